// The SysTick timer (ARMv7-M B3.3): it counts down from LOAD at the processor clock or PIOSC / 4,
// reloads after 0 with COUNTFLAG set (cleared by a read of CSR), pends SysTick at the wrap when
// TICKINT is set, and a write of CVR clears it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/systick.h"

namespace sim {
namespace {

constexpr std::uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kClkSource = 4, kCountFlag = 1u << 16;
constexpr Picos kCycle = 12'500;     // 80 MHz
constexpr Picos kAltTick = 250'000;  // 4 MHz

struct FakeTime : TimeSource {
  Picos t = 0;
  Picos now() const override { return t; }
};

struct Rig {
  FakeTime time;
  unsigned pends = 0;
  SysTick systick{time, [] { return 80'000'000u; }, [this] { ++pends; }};

  std::uint32_t read(std::uint32_t offset) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(systick.read(offset, 4, v), Access::Done) << std::hex << offset;
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value) { EXPECT_EQ(systick.write(offset, 4, value), Access::Done); }
  // Time moves to `t`, the board bringing the model up to it as it does at each event.
  void at(Picos t) {
    time.t = t;
    systick.advance(t);
  }
};

// A step: a write, time passing, or a check of CVR, of CSR (its read clears COUNTFLAG) or of the pends.
struct Step {
  enum Kind { Write, At, Cvr, Csr, Pends, NextEvent } kind;
  std::uint32_t offset_or_value;
  std::uint64_t value;
};

struct TimerCase {
  const char *name;
  std::vector<Step> steps;
};

void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }

class Timer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timer, CountsReloadsAndPends) {
  Rig rig;
  unsigned k = 0;
  for (const Step &s : GetParam().steps) {
    ++k;
    switch (s.kind) {
      case Step::Write: rig.write(s.offset_or_value, static_cast<std::uint32_t>(s.value)); break;
      case Step::At: rig.at(s.value); break;
      case Step::Cvr: EXPECT_EQ(rig.read(kCvr), s.value) << "step " << k; break;
      case Step::Csr: EXPECT_EQ(rig.read(kCsr), s.value) << "step " << k; break;
      case Step::Pends: EXPECT_EQ(rig.pends, s.value) << "step " << k; break;
      case Step::NextEvent: EXPECT_EQ(rig.systick.next_event(), s.value) << "step " << k; break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SysTick, Timer,
    ::testing::Values(
        // A cleared counter wraps to LOAD at the next count, with COUNTFLAG and the pend; then
        // every LOAD + 1 counts (here 100 cycles at 80 MHz).
        TimerCase{"ProcessorClockWrapsAndPends",
                  {{Step::Write, kRvr, 99}, {Step::Write, kCvr, 0},
                   {Step::Write, kCsr, kEnable | kTickInt | kClkSource}, {Step::NextEvent, 0, kCycle},
                   {Step::At, 0, kCycle}, {Step::Pends, 0, 1}, {Step::Cvr, 0, 99},
                   {Step::At, 0, 41 * kCycle}, {Step::Cvr, 0, 59}, {Step::NextEvent, 0, 101 * kCycle},
                   {Step::Csr, 0, kEnable | kTickInt | kClkSource | kCountFlag},
                   {Step::Csr, 0, kEnable | kTickInt | kClkSource}, {Step::At, 0, 101 * kCycle},
                   {Step::Pends, 0, 2}}},
        TimerCase{"AlternateClockIsFourMegahertz",
                  {{Step::Write, kRvr, 1000}, {Step::Write, kCsr, kEnable}, {Step::At, 0, kAltTick},
                   {Step::Cvr, 0, 1000}, {Step::At, 0, 11 * kAltTick}, {Step::Cvr, 0, 990},
                   {Step::NextEvent, 0, kNever}, {Step::Pends, 0, 0}}},
        TimerCase{"WithoutTickintTheWrapOnlySetsCountflag",
                  {{Step::Write, kRvr, 9}, {Step::Write, kCsr, kEnable | kClkSource}, {Step::At, 0, 25 * kCycle},
                   {Step::Csr, 0, kEnable | kClkSource | kCountFlag}, {Step::Pends, 0, 0}}},
        TimerCase{"CvrWriteClearsTheCounterAndCountflag",
                  {{Step::Write, kRvr, 9}, {Step::Write, kCsr, kEnable | kClkSource}, {Step::At, 0, 25 * kCycle},
                   {Step::Write, kCvr, 1234}, {Step::Cvr, 0, 0}, {Step::Csr, 0, kEnable | kClkSource},
                   {Step::At, 0, 26 * kCycle}, {Step::Cvr, 0, 9}}},
        TimerCase{"DisabledHoldsItsValue",
                  {{Step::Write, kRvr, 9}, {Step::Write, kCsr, kEnable | kClkSource}, {Step::At, 0, 4 * kCycle},
                   {Step::Write, kCsr, kClkSource}, {Step::At, 0, 400 * kCycle}, {Step::Cvr, 0, 6}}},
        TimerCase{"LoadZeroNeverWraps",
                  {{Step::Write, kCsr, kEnable | kTickInt | kClkSource}, {Step::NextEvent, 0, kNever},
                   {Step::At, 0, 1000 * kCycle}, {Step::Pends, 0, 0}, {Step::Cvr, 0, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SysTick, CalibHasNoReferenceAndOnlyWordsAreModelled) {
  Rig rig;
  EXPECT_EQ(rig.read(kCalib), 0x80000000u);
  std::uint32_t v = 0;
  EXPECT_EQ(rig.systick.read(kCvr, 2, v), Access::NotModelled);
  EXPECT_EQ(rig.systick.write(kCsr, 1, 1), Access::NotModelled);
  rig.write(kRvr, 0xFFFFFFFF);
  EXPECT_EQ(rig.read(kRvr), 0x00FFFFFFu) << "24 bits";
}

}  // namespace
}  // namespace sim
