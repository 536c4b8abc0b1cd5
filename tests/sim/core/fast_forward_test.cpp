// The fast-forward, on the board's run loop: every loop shape runs with it on and off, and the
// two runs end with the same cycles, emulated time, instruction count and registers. Where a
// shape can be skipped, the run with it on must have skipped passes (or the test would prove
// nothing).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/line/inputs.h"

namespace {

using sim::Picos;

constexpr Picos kCycle = 62'500;  // 16 MHz: the images never start the PLL
constexpr Picos kMicros = 1'000'000;
constexpr Picos kMillis = 1'000 * kMicros;

std::string image(int shape) { return std::string(SIM_POLL_IMAGES) + "/polls_" + std::to_string(shape) + ".elf"; }

// All pins low until `edge`, then all high.
class Step : public sim::InputSource {
 public:
  explicit Step(Picos edge) : edge_(edge) {}
  std::uint8_t levels(Picos t) const override { return t < edge_ ? 0x00 : 0xFF; }
  Picos next_change(Picos t, std::uint8_t) const override { return t < edge_ ? edge_ : sim::kNever; }

 private:
  Picos edge_;
};

struct End {
  std::uint64_t cycles = 0, instructions = 0, fast_forwarded = 0;
  Picos now = 0;
  std::vector<std::uint8_t> regs;  // r0-r11 and APSR as the image stored them
  std::string stop;
};

End run(int shape, const std::function<std::unique_ptr<sim::InputSource>()> &inputs, bool fast_forward) {
  sim::BoardConfig config;
  config.elf_path = image(shape);
  config.inputs = inputs ? inputs() : nullptr;
  config.fast_forward = fast_forward;
  sim::Board board(std::move(config));
  const sim::RunResult r = board.run_for(3 * sim::kPicosPerSecond);
  End e;
  e.stop = r.reason == sim::StopReason::FirmwareStopped ? r.message : "did not stop";
  e.cycles = board.cycles();
  e.instructions = board.instructions();
  e.fast_forwarded = board.fast_forwarded();
  e.now = board.now();
  e.regs = board.read_memory(0x20000000, 13 * 4);
  return e;
}

void expect_same(const End &on, const End &off, const std::string &what) {
  EXPECT_NE(off.stop.find("IntDefaultHandler"), std::string::npos) << what << ": " << off.stop;
  EXPECT_EQ(on.stop, off.stop) << what;
  EXPECT_EQ(on.cycles, off.cycles) << what;
  EXPECT_EQ(on.now, off.now) << what;
  EXPECT_EQ(on.instructions, off.instructions) << what;
  EXPECT_EQ(on.regs, off.regs) << what;
  EXPECT_EQ(off.fast_forwarded, 0u) << what << ": fast-forwarded while off";
}

struct Shape {
  const char *name;
  int image;
  const char *inputs;  // --inputs text; empty: all low
  bool skips;          // the run with the fast-forward on must skip passes
};

class LoopShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(LoopShapes, EndExactlyAsWithEveryPassRun) {
  const Shape &s = GetParam();
  const auto inputs = [&s]() -> std::unique_ptr<sim::InputSource> {
    return *s.inputs ? sim::parse_inputs(s.inputs) : nullptr;
  };
  const End on = run(s.image, inputs, true);
  const End off = run(s.image, inputs, false);
  expect_same(on, off, s.name);
  EXPECT_EQ(on.fast_forwarded > 0, s.skips) << s.name << ": " << on.fast_forwarded << " instructions skipped";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoopShapes,
    ::testing::Values(Shape{"CountDownToZero", 1, "", true},
                      Shape{"CountUpToAnImmediate", 2, "", true},
                      Shape{"CountUpPastARegister", 3, "", true},
                      Shape{"TwoCounters", 4, "", true},
                      // Pins 0, 1 and 3-7 change every microsecond; the masked read sees pin 2 only.
                      Shape{"MaskedDataAddress", 5, "counter:1us,square:2:40ms", true},
                      Shape{"TimeOutOnQuietInputs", 6, "", true},
                      // Pin 7 of a 100-ns counter changes every 12.8 us, about 25 passes.
                      Shape{"CounterOf100ns", 7, "counter:100ns", false},
                      Shape{"CounterOf100nsSlowPin", 7, "counter:10us", true},
                      Shape{"InterruptsMidWait", 8, "", true},
                      Shape{"DelayLoopTouchingNothing", 9, "", true},
                      // A fixed point (the older fast-forward) that the poll one must not upset.
                      Shape{"MemoryWordAnInterruptCounts", 10, "", true},
                      // Reads every pin of a counter changing every 10 ns: nothing is stable.
                      Shape{"InputsAlwaysChanging", 6, "counter:10ns", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Loops whose exit comes through a flag or a read the fast-forward's decoding does not follow:
// they must end exactly as with every pass run.
INSTANTIATE_TEST_SUITE_P(
    UnfollowedState, LoopShapes,
    ::testing::Values(Shape{"CarryOfLslsPastTst", 11, "", false},
                      Shape{"OverflowOfShiftedAddsPastMovs", 12, "", false},
                      Shape{"SsatOfTheCounter", 13, "", false},
                      Shape{"PkhbtSecondOperand", 14, "", false},
                      Shape{"UmlalAccumulators", 15, "", false},
                      Shape{"SelOfGeFlags", 16, "", false},
                      Shape{"QaddSaturatesMidway", 17, "", false},
                      Shape{"CallToStmNamingSp", 18, "", false},
                      Shape{"CallToCodeRewrittenInSram", 19, "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The firmware's wait with an input edge swept over every cycle of the loop's first passes, and
// over two passes around 1 ms, one picosecond either side of each cycle too: the loop must see
// the change in the very pass it sees it in when every pass runs.
TEST(LoopShapes, ChangeSeenInThePassFullExecutionSeesItIn) {
  std::vector<Picos> edges;
  for (Picos c = 0; c < 64; ++c) edges.push_back(c * kCycle);
  for (Picos c = 0; c < 16; ++c) {
    for (const Picos offset : {kCycle - 1, kCycle, kCycle + 1}) edges.push_back(kMillis + c * kCycle + offset);
  }
  std::uint64_t skipped = 0;
  for (const Picos edge : edges) {
    const auto inputs = [edge] { return std::make_unique<Step>(edge); };
    const End on = run(6, inputs, true);
    const End off = run(6, inputs, false);
    expect_same(on, off, "edge at " + std::to_string(edge) + " ps");
    skipped += on.fast_forwarded;
  }
  EXPECT_GT(skipped, 0u) << "no run skipped a pass";
}

}  // namespace
