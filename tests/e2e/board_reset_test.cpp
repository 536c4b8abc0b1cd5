// A reset of the board (what a debugger's `monitor reset` does) keeps every setting and resource
// it was made with: each case makes a board with one of them, runs it a little, resets it, and
// then looks for that setting's effect on the new chip.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim/board/board.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"

namespace {

using sim::Picos;

constexpr Picos kMillis = 1'000'000'000;
constexpr std::size_t kGreeting = 22;

struct After {
  sim::Board &board;
  sim::MemoryStream &line;
  std::string log;            // stderr from the reset on
  std::size_t greeted_at = 0;  // bytes on the line when the greeting after the reset was whole
};

struct ResetCase {
  const char *name;
  std::function<void(sim::BoardConfig &)> set;
  std::function<void(After &)> check;
};

void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

class SurvivesReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(SurvivesReset, SettingTakesEffectOnTheNewChip) {
  ASSERT_TRUE(std::filesystem::exists(PRAVOLIN_FIRMWARE_ELF)) << "build the image with `make firmware`";
  auto stream = std::make_unique<sim::MemoryStream>();
  sim::MemoryStream &line = *stream;
  sim::BoardConfig config;
  config.elf_path = PRAVOLIN_FIRMWARE_ELF;
  config.serial = std::move(stream);
  GetParam().set(config);
  sim::Board board(std::move(config));
  board.run_for(2 * kMillis);  // into the boot, as a debugger's reset would come

  testing::internal::CaptureStderr();
  board.reset();
  line.sent().clear();
  while (line.sent().size() < kGreeting && board.now() < 100 * kMillis) board.run_for(kMillis);
  After after{board, line, {}, line.sent().size()};
  line.push_input({0x01});  // SUMP run: the wait for an input change
  board.run_for(5 * kMillis);
  after.log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(after.greeted_at, kGreeting) << "the greeting again on the same line";
  GetParam().check(after);
}

INSTANTIATE_TEST_SUITE_P(
    Board, SurvivesReset,
    ::testing::Values(
        ResetCase{"NoFastForward", [](sim::BoardConfig &c) { c.fast_forward = false; },
                  [](After &a) { EXPECT_EQ(a.board.fast_forwarded(), 0u) << "every pass ran"; }},
        // The same check with the fast-forward on, to show it tells the two apart.
        ResetCase{"FastForward", [](sim::BoardConfig &) {},
                  [](After &a) { EXPECT_GT(a.board.fast_forwarded(), 0u) << "passes skipped"; }},
        ResetCase{"StackReport", [](sim::BoardConfig &c) { c.track_stack = true; },
                  [](After &a) { EXPECT_TRUE(a.board.stack_use().has_value()); }},
        ResetCase{"TraceRom", [](sim::BoardConfig &c) { c.trace.rom = true; },
                  [](After &a) { EXPECT_NE(a.log.find("rom: SC[23] SysCtlClockSet"), std::string::npos) << a.log.substr(0, 200); }},
        ResetCase{"TraceIrq", [](sim::BoardConfig &c) { c.trace.irq = true; },
                  [](After &a) { EXPECT_NE(a.log.find("irq enter interrupt 5"), std::string::npos) << a.log.substr(0, 200); }},
        ResetCase{"TraceMmio", [](sim::BoardConfig &c) { c.trace.mmio = true; },
                  [](After &a) { EXPECT_NE(a.log.find("mmio read32 0x400053fc GPIOB.DATA"), std::string::npos) << a.log.substr(0, 200); }},
        ResetCase{"Realtime", [](sim::BoardConfig &c) { c.speed = sim::Speed::Realtime; },
                  [](After &a) { EXPECT_GT(a.board.realtime_factor(), 0.0) << "paced against the wall clock"; }},
        // A counter on the pins: the wait sees a change, and the first sample byte (the newest)
        // holds the count; without the inputs the pins read low and the wait goes on.
        ResetCase{"Inputs", [](sim::BoardConfig &c) { c.inputs = sim::parse_inputs("counter:1ms"); },
                  [](After &a) {
                    ASSERT_GT(a.line.sent().size(), a.greeted_at) << "a sample byte";
                    EXPECT_NE(a.line.sent()[a.greeted_at], 0u);
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
