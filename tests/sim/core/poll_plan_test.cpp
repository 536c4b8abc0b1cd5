// The poll planner on its own: which passes it plans, the steps and compares it finds, and how
// many passes after the analysed one it says come out alike (each worked out by hand from the
// instructions, in the comments). The code is Thumb as the cross assembler encodes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/decoder.h"
#include "sim/core/poll_plan.h"

namespace sim {
namespace {

struct PlanCase {
  const char *name;
  std::uint32_t address;
  std::vector<std::uint8_t> code;  // one pass
  std::vector<std::pair<unsigned, std::uint32_t>> before;  // loop registers by index; the rest 0
  std::vector<std::pair<unsigned, std::uint32_t>> after;   // the same, after the pass
  bool planned;
  std::vector<std::pair<unsigned, std::int64_t>> steps;    // the counter registers that move
  std::size_t compares;
  std::uint64_t alike;                                     // from the registers after the pass
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

LoopRegs regs(const std::vector<std::pair<unsigned, std::uint32_t>> &values) {
  LoopRegs r{};
  for (const auto &[index, value] : values) r[index] = value;
  return r;
}

constexpr unsigned kXpsr = 15;  // index of xPSR among the loop registers
constexpr std::uint64_t kForever = PollPlan::kForever;

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, OfThePassAndItsRegisters) {
  const PlanCase &c = GetParam();
  Decoder decoder;
  DecodedPass pass;
  pass.complete = decoder.decode(c.address, c.code.data(), c.code.size(), pass.insns) == c.code.size();
  ASSERT_TRUE(pass.complete);
  const LoopRegs before = regs(c.before), after = regs(c.after);
  const std::optional<PollPlan> plan = plan_poll(pass, before, after);
  ASSERT_EQ(plan.has_value(), c.planned);
  if (!plan) return;
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    std::int64_t expected = 0;
    for (const auto &[index, step] : c.steps) {
      if (index == i) expected = step;
    }
    EXPECT_EQ(plan->step[i], expected) << "r" << i;
  }
  EXPECT_EQ(plan->compares.size(), c.compares);
  EXPECT_EQ(plan->alike(after), c.alike);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, Plans,
    ::testing::Values(
        // subs r0, #1; bne: the result 99 - j of pass j is zero first at j = 99.
        PlanCase{"CountDownToZero", 0x0, {0x01, 0x38, 0xfd, 0xd1}, {{0, 100}}, {{0, 99}}, true, {{0, -1}}, 1, 98},
        // ldr r1, [r2]; cmp r1, r3; beq: a stable read compared with a fixed register moves nothing.
        PlanCase{"WaitOnAStableRead", 0x4, {0x11, 0x68, 0x99, 0x42, 0xfc, 0xd0},
                 {{1, 5}, {2, 0x40005000}, {3, 5}}, {{1, 5}, {2, 0x40005000}, {3, 5}}, true, {}, 0, kForever},
        // The firmware's wait: subs r2, #1; beq; ldr.w r4, [r5, #1020]; cmp r4, r3; beq. The time-out
        // counter's result 999 - j is zero first at j = 999.
        PlanCase{"FirmwareWaitWithTimeOut", 0xa,
                 {0x01, 0x3a, 0x03, 0xd0, 0xd5, 0xf8, 0xfc, 0x43, 0x9c, 0x42, 0xf9, 0xd0},
                 {{2, 1000}, {5, 0x40005000}}, {{2, 999}, {5, 0x40005000}}, true, {{2, -1}}, 1, 998},
        // adds r0, #2; subs r1, #1; cmp r0, r1; bne: the compare's (2j + 2) - (99 - j) turns
        // non-negative first at j = 33; the other two compares change much later.
        PlanCase{"TwoCountersAndTheirCompare", 0x26, {0x02, 0x30, 0x01, 0x39, 0x88, 0x42, 0xfb, 0xd1},
                 {{0, 0}, {1, 100}}, {{0, 2}, {1, 99}}, true, {{0, 2}, {1, -1}}, 3, 32},
        // sub.w r0, r0, #1; cbz r0; b: the counter after the subtraction, 49 - j, is zero at j = 49.
        PlanCase{"CbzOnACounter", 0x2e, {0xa0, 0xf1, 0x01, 0x00, 0x00, 0xb1, 0xfb, 0xe7}, {{0, 50}}, {{0, 49}}, true,
                 {{0, -1}}, 1, 48},
        // adds r0, #1; cmp r0, r6; blt: the addition overflows (V) first at j = 15.
        PlanCase{"SignedOverflowOfACounter", 0x3c, {0x01, 0x30, 0xb0, 0x42, 0xfc, 0xdb},
                 {{0, 0x7FFFFFF0}, {6, 0x10}}, {{0, 0x7FFFFFF1}, {6, 0x10}}, true, {{0, 1}}, 2, 14},
        // ldr r1, [r0]; adds r0, #4; b: a load whose address moves reads something else each pass.
        PlanCase{"MovingLoadAddressIsRefused", 0x16, {0x01, 0x68, 0x04, 0x30, 0xfc, 0xe7}, {{0, 0x20000000}},
                 {{0, 0x20000004}}, false, {}, 0, 0},
        // it eq; moveq r0, #1; b: a predicated instruction.
        PlanCase{"ItBlockIsRefused", 0x1c, {0x08, 0xbf, 0x01, 0x20, 0xfc, 0xe7}, {}, {}, false, {}, 0, 0},
        // lsls r0, r0, #1; b: the register doubles; no constant step.
        PlanCase{"DoublingIsNoConstantStep", 0x22, {0x40, 0x00, 0xfd, 0xe7}, {{0, 1}}, {{0, 2}}, false, {}, 0, 0},
        // subs r0, #1; bne, but xPSR differs between the arrivals: not a pass of a poll.
        PlanCase{"StatusRegisterChangeIsRefused", 0x0, {0x01, 0x38, 0xfd, 0xd1}, {{0, 100}, {kXpsr, 0}},
                 {{0, 99}, {kXpsr, 0x20000000}}, false, {}, 0, 0},
        // subs r0, #1; bne with a step the code does not make (r0 went down by 2).
        PlanCase{"StepTheCodeDoesNotMakeIsRefused", 0x0, {0x01, 0x38, 0xfd, 0xd1}, {{0, 100}}, {{0, 98}}, false, {},
                 0, 0},
        // Each flag on its own. subs r0, #1; tst.w r3, #0xff; bne: TST of a fixed register sets Z alike
        // in every pass (it leaves C or sets it from the immediate, and leaves V).
        PlanCase{"TstOfAFixedRegisterSetsZAlike", 0x0, {0x01, 0x38, 0x13, 0xf0, 0xff, 0x0f, 0xfb, 0xd1},
                 {{0, 100}, {3, 5}}, {{0, 99}, {3, 5}}, true, {{0, -1}}, 1, 98},
        // subs r0, #1; lsls r2, r3, #1; bne: a shift of a fixed register, the same.
        PlanCase{"ShiftOfAFixedRegisterSetsZAlike", 0x0, {0x01, 0x38, 0x5a, 0x00, 0xfc, 0xd1},
                 {{0, 100}, {2, 10}, {3, 5}}, {{0, 99}, {2, 10}, {3, 5}}, true, {{0, -1}}, 1, 98},
        // subs r0, #1; lsls r2, r0, #2; movs r2, #0; bcc: C comes from shifting the counter, and
        // MOVS sets only N and Z.
        PlanCase{"CarryOfAShiftedCounterPastMovsIsRefused", 0x0, {0x01, 0x38, 0x82, 0x00, 0x00, 0x22, 0xfb, 0xd3},
                 {{0, 100}}, {{0, 99}}, false, {}, 0, 0},
        // subs r0, #1; adds.w r2, r5, r0, lsl #1; movs r2, #0; bvc: V from an addition of the
        // shifted counter, past MOVS.
        PlanCase{"OverflowOfAShiftedCounterPastMovsIsRefused", 0x0,
                 {0x01, 0x38, 0x15, 0xeb, 0x40, 0x02, 0x00, 0x22, 0xfa, 0xd7}, {{0, 100}}, {{0, 99}}, false, {}, 0, 0},
        // subs r0, #1; ssat r2, #8, r0; cbz r2; b: SSAT reads the counter.
        PlanCase{"SsatOfTheCounterIsRefused", 0x0, {0x01, 0x38, 0x00, 0xf3, 0x07, 0x02, 0x02, 0xb1, 0xfa, 0xe7},
                 {{0, 100}}, {{0, 99}}, false, {}, 0, 0},
        // subs r0, #1; mov r2, r0; umlal r2, r3, r4, r5; teq.w r2, r8; mov r2, r6; bne: UMLAL adds to
        // its accumulators, here the counter.
        PlanCase{"UmlalAccumulatorsAreRead", 0x0,
                 {0x01, 0x38, 0x02, 0x46, 0xe4, 0xfb, 0x05, 0x23, 0x92, 0xea, 0x08, 0x0f, 0x32, 0x46, 0xf7, 0xd1},
                 {{0, 100}}, {{0, 99}}, false, {}, 0, 0},
        // subs r0, #1; umlal r2, r3, r4, r5; bne, the accumulators fixed (r4 * r5 = 0): planned.
        PlanCase{"UmlalOfFixedRegistersIsPlanned", 0x0, {0x01, 0x38, 0xe4, 0xfb, 0x05, 0x23, 0xfb, 0xd1}, {{0, 100}},
                 {{0, 99}}, true, {{0, -1}}, 1, 98},
        // subs r0, #1; qadd r2, r0, r3; mov r2, r4; bne: QADD of the counter may saturate in any
        // pass, and Q stays set.
        PlanCase{"QaddOfTheCounterIsRefused", 0x0, {0x01, 0x38, 0x83, 0xfa, 0x80, 0xf2, 0x22, 0x46, 0xfa, 0xd1},
                 {{0, 100}}, {{0, 99}}, false, {}, 0, 0},
        // subs r0, #1; qadd r2, r1, r3; mov r2, r4; bne: of fixed registers it saturates in every
        // pass or in none.
        PlanCase{"QaddOfFixedRegistersIsPlanned", 0x0, {0x01, 0x38, 0x83, 0xfa, 0x81, 0xf2, 0x22, 0x46, 0xfa, 0xd1},
                 {{0, 100}}, {{0, 99}}, true, {{0, -1}}, 1, 98},
        // subs r0, #1; uadd16 r2, r0, r9; mov r2, r5; sel r4, r10, r11; bne: SEL reads the GE bits
        // UADD16 set from the counter.
        PlanCase{"SelOfGeFromTheCounterIsRefused", 0x0,
                 {0x01, 0x38, 0x90, 0xfa, 0x49, 0xf2, 0x2a, 0x46, 0xaa, 0xfa, 0x8b, 0xf4, 0xf8, 0xd1}, {{0, 100}},
                 {{0, 99}}, false, {}, 0, 0},
        // add.w r1, r1, #2; lsls r2, r1, #2; orr.w r3, r5, r6, rrx; cmp r3, r7; mov r3, r4; mov r2, r4;
        // bne: the RRX operand shifts in C, which the shift of the counter set.
        PlanCase{"RrxOperandReadsCarry", 0x0,
                 {0x01, 0xf1, 0x02, 0x01, 0x8a, 0x00, 0x45, 0xea, 0x36, 0x03, 0xbb, 0x42, 0x23, 0x46, 0x22, 0x46,
                  0xf6, 0xd1},
                 {{1, 0x100}}, {{1, 0x102}}, false, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Plans, APassNotWhollyDecodedIsRefused) {
  Decoder decoder;
  DecodedPass pass;
  const std::uint8_t code[] = {0x01, 0x38, 0xfd, 0xd1};
  decoder.decode(0, code, sizeof code, pass.insns);
  pass.complete = false;
  EXPECT_FALSE(plan_poll(pass, regs({{0, 100}}), regs({{0, 99}})));
}

}  // namespace
}  // namespace sim
