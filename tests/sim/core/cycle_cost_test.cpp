// The time base's cost of instruction sequences (tests/sim/images/cycle_cost.S):
// estimated per block, plus the taken-branch and peripheral cycles charged at run time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/cycle_cost.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"

namespace sim {
namespace {

// Checks the cycle model in two ways against sequences assembled into one test image. The static
// tests cut the bytes between two symbols out of the image and give them to CycleCost::estimate,
// which reports cycles, flags and stack depth for a block without running it. The run-time tests
// load the same image into an Engine, start at a label and compare the cycles counted, including
// branches, peripheral reads and skipped idle passes. The image is loaded once, on first use, and
// shared by all of them.
const ElfImage &image() {
  static const ElfImage elf = ElfImage::load(SIM_CYCLE_COST_IMAGE);
  return elf;
}

std::uint32_t at(const std::string &symbol) {
  const auto s = image().symbol(symbol);
  EXPECT_TRUE(s) << symbol;
  // A missing symbol is recorded as a failure, but the test goes on with address 0.
  return s ? s->address : 0;
}

// Bytes of the image from `begin` to `end`.
std::vector<std::uint8_t> code(std::uint32_t begin, std::uint32_t end) {
  for (const Segment &seg : image().segments()) {
    // The range is half-open, so `end` may equal the segment's end; both ends must lie in the same
    // segment.
    if (begin >= seg.address && end <= seg.address + seg.bytes.size()) {
      return {seg.bytes.begin() + (begin - seg.address), seg.bytes.begin() + (end - seg.address)};
    }
  }
  ADD_FAILURE() << "no segment holds " << std::hex << begin;
  return {};
}

struct Sequence {
  const char *name;          // seq_NAME .. seq_NAME_end in the image
  unsigned instructions;
  unsigned cycles;           // final branch not taken
  bool ends_in_branch;
};

class Estimate : public ::testing::TestWithParam<Sequence> {};

TEST_P(Estimate, CyclesOfTheSequence) {
  const Sequence &s = GetParam();
  const std::uint32_t begin = at(std::string("seq_") + s.name);
  const std::vector<std::uint8_t> bytes = code(begin, at(std::string("seq_") + s.name + "_end"));
  CycleCost cost;
  const BlockCost b = cost.estimate(begin, bytes.data(), bytes.size());
  EXPECT_EQ(b.instructions, s.instructions);
  EXPECT_EQ(b.cycles, s.cycles);
  // A block can end in a branch without being a self loop: capture_loop expects true here and
  // false for self_loop below.
  EXPECT_EQ(b.ends_in_branch, s.ends_in_branch);
  EXPECT_FALSE(b.self_loop);
  EXPECT_FALSE(b.uses_fp);
}

INSTANTIATE_TEST_SUITE_P(Timings, Estimate,
                         ::testing::Values(Sequence{"ldr_str", 2, 3, false},        // LDR; STR = 3
                                           Sequence{"ldr_ldr", 2, 3, false},
                                           Sequence{"ldr_dependent", 2, 4, false},
                                           Sequence{"str_ldr", 2, 3, false},        // nothing after a store
                                           Sequence{"ldr_str_ldr", 3, 5, false},
                                           Sequence{"alu_ldr", 2, 3, false},
                                           Sequence{"alu", 4, 4, false},
                                           Sequence{"push_pop", 2, 7, false},
                                           Sequence{"ldm", 1, 4, false},
                                           Sequence{"pop_pc", 1, 3, true},
                                           Sequence{"capture_loop", 4, 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Estimate, MarksFloatingPointAndSelfLoops) {
  CycleCost cost;
  const std::uint32_t fp = at("seq_fp");
  std::vector<std::uint8_t> bytes = code(fp, at("seq_fp_end"));
  const BlockCost f = cost.estimate(fp, bytes.data(), bytes.size());
  EXPECT_TRUE(f.uses_fp);
  // first_fp is an address, not an offset: the MOVS takes two bytes, so the VMOV starts at fp + 2.
  EXPECT_EQ(f.first_fp, fp + 2) << "the VMOV after the MOVS";

  const std::uint32_t self = at("seq_self");
  bytes = code(self, at("seq_self_end"));
  EXPECT_TRUE(cost.estimate(self, bytes.data(), bytes.size()).self_loop);
}

// SETEND is found by walking the instructions: ldr.w r11, [r0, #0x650] (its second halfword
// 0xB650 is no SETEND); movs r0, #1; setend be; nop.
TEST(Estimate, MarksSetendWhereItStarts) {
  CycleCost cost;
  // Halfwords are stored low byte first. The LDR.W fills offsets 0 to 3, the MOVS starts at 4 and
  // the SETEND at 6, which gives 0x200 + 6 = 0x206. A scan by halfwords alone would risk stopping
  // at 0xB650, at offset 2.
  const std::uint8_t code[] = {0xd0, 0xf8, 0x50, 0xb6, 0x01, 0x20, 0x58, 0xb6, 0x00, 0xbf};
  const BlockCost whole = cost.estimate(0x200, code, sizeof code);
  EXPECT_TRUE(whole.not_armv7m);
  EXPECT_EQ(whole.first_not_armv7m, 0x206u);
  // Six bytes end just before the SETEND but still hold the misleading 0xB650, so a false match
  // would show here.
  EXPECT_FALSE(cost.estimate(0x200, code, 6).not_armv7m) << "the LDR.W and the MOVS alone";
}

struct StackSequence {
  const char *name;  // seq_NAME .. seq_NAME_end in the image
  // Bytes between the entry sp and the lowest point reached, not the net change at the end:
  // push_pop expects 12, three words, and a sequence that never goes below its entry sp expects 0.
  std::uint32_t dip;
};

class StackDip : public ::testing::TestWithParam<StackSequence> {};

TEST_P(StackDip, LowestPointBelowTheEntrySp) {
  const StackSequence &s = GetParam();
  const std::uint32_t begin = at(std::string("seq_") + s.name);
  const std::vector<std::uint8_t> bytes = code(begin, at(std::string("seq_") + s.name + "_end"));
  CycleCost cost;
  EXPECT_EQ(cost.estimate(begin, bytes.data(), bytes.size()).stack_dip, s.dip);
}

INSTANTIATE_TEST_SUITE_P(Sequences, StackDip,
                         ::testing::Values(StackSequence{"push_pop", 12}, StackSequence{"capture_loop", 0},
                                           StackSequence{"ldr_str", 0}, StackSequence{"sp_frame", 36},
                                           StackSequence{"sp_deepest", 16},
                                           StackSequence{"sp_fp_and_writeback", 20},
                                           StackSequence{"sp_wide", 1032}, StackSequence{"sp_post_index", 12},
                                           StackSequence{"sp_lost", 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// A stand-in peripheral: reads 0.
class Port : public Device {
 public:
  std::string name() const override { return "PORT"; }
  Access read(std::uint32_t, unsigned, std::uint32_t &value) override {
    value = 0;
    return Access::Done;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t) override { return Access::Done; }
};

struct Program {
  const char *name;
  const char *start;
  std::uint32_t r0;
  std::uint64_t cycles;  // from start to `done`
};

class RunTime : public ::testing::TestWithParam<Program> {};

TEST_P(RunTime, TakenBranchesAndPeripheralAccessesCostMore) {
  Port port;
  Bus bus;
  // The port fills the whole page at 0x40005000, the address that the PortRead program gets in R0.
  bus.attach(0x40005000, 0, Bus::kPage, port);
  Engine engine(bus, [](std::uint32_t) {});
  engine.load(image());
  engine.reset();
  engine.set_halt_addresses({at("done")});
  engine.set_reg(Reg::R0, GetParam().r0);
  // Bit 0 set marks Thumb state, the only instruction set a Cortex-M core runs.
  engine.set_reg(Reg::Pc, at(GetParam().start) | 1);
  // One simulated second is only a ceiling. Halted shows that `done` was reached; after any other
  // exit the cycle count would not be that of the whole program.
  ASSERT_EQ(engine.run(kPicosPerSecond), Engine::Exit::Halted) << engine.failure();
  EXPECT_EQ(engine.cycles(), GetParam().cycles);
}

// Each total covers the whole path to `done`, not the branch alone, which is how the taken path
// can come to 3 cycles and the other to 5.
INSTANTIATE_TEST_SUITE_P(Programs, RunTime,
                         ::testing::Values(Program{"BranchTaken", "run_branch", 1, 3},
                                           Program{"BranchNotTaken", "run_branch", 0, 5},
                                           Program{"PortRead", "run_port_read", 0x40005000, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Loop {
  const char *name;
  const char *start;
  unsigned pass_instructions;
  unsigned pass_cycles;
  bool fast_forwarded;  // a pass changes nothing: the engine may skip passes
};

class Loops : public ::testing::TestWithParam<Loop> {};

// Whether passes run or are skipped, the counts are those of whole passes, and a pass
// with an effect on memory is never skipped.
TEST_P(Loops, PassesCountedWholeAndOnlyIdlePassesSkipped) {
  Bus bus;
  Engine engine(bus, [](std::uint32_t) {});
  engine.load(image());
  engine.reset();
  engine.set_clock_hz(80'000'000);
  // The word that is read back at the end of the test to count the passes that wrote memory.
  engine.set_reg(Reg::R0, 0x20000100);
  engine.set_reg(Reg::Pc, at(GetParam().start) | 1);
  // These loops never finish by themselves, so running out the 1 ms is the expected exit.
  ASSERT_EQ(engine.run(kPicosPerSecond / 1000), Engine::Exit::Deadline) << engine.failure();
  // The division is exact only if the remainder check on the next line holds; together with the
  // cycle check it shows that the run stopped between passes.
  const std::uint64_t passes = engine.instructions() / GetParam().pass_instructions;
  EXPECT_EQ(engine.instructions() % GetParam().pass_instructions, 0u);
  EXPECT_EQ(engine.cycles(), passes * GetParam().pass_cycles);
  EXPECT_GE(engine.cycles(), 80'000u) << "1 ms at 80 MHz";
  // The run may overshoot the deadline by less than one pass. CountInMemory takes 7 cycles a pass,
  // and 80,000 is no multiple of 7, so it ends after 11,429 passes at 80,003 cycles; IdlePoll, at
  // 5, ends after 16,000 passes at exactly 80,000.
  EXPECT_LT(engine.cycles(), 80'000u + GetParam().pass_cycles);
  EXPECT_EQ(engine.fast_forwarded() > 0, GetParam().fast_forwarded);
  std::uint32_t count = 0;
  ASSERT_TRUE(engine.read_memory(0x20000100, &count, sizeof count));
  // For the loop that writes memory, a pass that was counted but not run would leave this word
  // below `passes`; for the idle loop it must still be 0.
  EXPECT_EQ(count, GetParam().fast_forwarded ? 0u : passes) << "passes that wrote memory";
}

INSTANTIATE_TEST_SUITE_P(Programs, Loops,
                         ::testing::Values(Loop{"IdlePoll", "run_poll", 3, 5, true},
                                           Loop{"CountInMemory", "run_count", 5, 7, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
