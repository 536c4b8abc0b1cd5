// The cycle counter model: DEMCR.TRCENA and DWT_CTRL.CYCCNTENA enable it, it counts the
// processor's cycles, holds while either enable is clear, wraps at 2^32 and can be written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/dwt.h"

namespace {

// Offsets: DEMCR from the debug control block at 0xE000EDF0, the rest from the DWT at 0xE0001000.
constexpr std::uint32_t kDemcr = 0xC, kCtrl = 0x0, kCyccnt = 0x4, kCpicnt = 0x8;
constexpr std::uint32_t kTrcEna = 1u << 24, kCyccntEna = 1u, kCtrlReset = 0x40000000;

struct Rig {
  std::uint64_t cycles = 0;
  sim::Dwt dwt{[this] { return cycles; }};
  sim::DebugControl dcb{dwt};

  std::uint32_t dwt_read(std::uint32_t offset) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(dwt.read(offset, 4, v), sim::Access::Done) << std::hex << offset;
    return v;
  }
};

TEST(DwtTest, ResetValues) {
  Rig rig;
  std::uint32_t demcr = 1;
  EXPECT_EQ(rig.dcb.read(kDemcr, 4, demcr), sim::Access::Done);
  EXPECT_EQ(demcr, 0u);
  EXPECT_EQ(rig.dwt_read(kCtrl), kCtrlReset);  // four comparators, cycle counter present and off
  EXPECT_EQ(rig.dwt_read(kCyccnt), 0u);
}

// One step of a case: a register write, cycles passing, or a read of CYCCNT that must match.
struct Step {
  enum Kind { Demcr, Ctrl, Cyccnt, Run, Expect } kind;
  std::uint64_t value;
};

struct CounterCase {
  const char *name;
  std::vector<Step> steps;
};

void PrintTo(const CounterCase &c, std::ostream *os) { *os << c.name; }

class Counter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(Counter, FollowsItsEnables) {
  Rig rig;
  unsigned k = 0;
  for (const Step &s : GetParam().steps) {
    ++k;
    switch (s.kind) {
      case Step::Demcr: EXPECT_EQ(rig.dcb.write(kDemcr, 4, static_cast<std::uint32_t>(s.value)), sim::Access::Done); break;
      case Step::Ctrl: EXPECT_EQ(rig.dwt.write(kCtrl, 4, static_cast<std::uint32_t>(s.value)), sim::Access::Done); break;
      case Step::Cyccnt: EXPECT_EQ(rig.dwt.write(kCyccnt, 4, static_cast<std::uint32_t>(s.value)), sim::Access::Done); break;
      case Step::Run: rig.cycles += s.value; break;
      case Step::Expect: EXPECT_EQ(rig.dwt_read(kCyccnt), s.value) << "step " << k; break;
    }
  }
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Dwt, Counter,
    ::testing::Values(
        CounterCase{"CountsCyclesWithBothEnables",
                    {{S::Demcr, kTrcEna}, {S::Ctrl, kCyccntEna}, {S::Run, 100}, {S::Expect, 100},
                     {S::Run, 16384 * 7}, {S::Expect, 100 + 16384 * 7}}},
        CounterCase{"TrcenaAloneDoesNotCount", {{S::Demcr, kTrcEna}, {S::Run, 100}, {S::Expect, 0}}},
        CounterCase{"CyccntenaIgnoredWhileTrcenaIsClear",
                    {{S::Ctrl, kCyccntEna}, {S::Demcr, kTrcEna}, {S::Run, 100}, {S::Expect, 0}}},
        CounterCase{"HoldsWhileCyccntenaIsClearAndGoesOnFromThere",
                    {{S::Demcr, kTrcEna}, {S::Ctrl, kCyccntEna}, {S::Run, 50}, {S::Ctrl, 0}, {S::Run, 100},
                     {S::Expect, 50}, {S::Ctrl, kCyccntEna}, {S::Run, 10}, {S::Expect, 60}}},
        CounterCase{"HoldsWhileTrcenaIsClear",
                    {{S::Demcr, kTrcEna}, {S::Ctrl, kCyccntEna}, {S::Run, 50}, {S::Demcr, 0}, {S::Run, 100},
                     {S::Expect, 50}, {S::Demcr, kTrcEna}, {S::Run, 1}, {S::Expect, 51}}},
        CounterCase{"WrapsAt2To32",
                    {{S::Demcr, kTrcEna}, {S::Cyccnt, 0xFFFFFFF0}, {S::Ctrl, kCyccntEna}, {S::Run, 0x20},
                     {S::Expect, 0x10}, {S::Run, 0x100000000ULL}, {S::Expect, 0x10}}},
        CounterCase{"WriteWhileCountingGoesOnFromTheValueWritten",
                    {{S::Demcr, kTrcEna}, {S::Ctrl, kCyccntEna}, {S::Run, 10}, {S::Cyccnt, 1000}, {S::Run, 5},
                     {S::Expect, 1005}}},
        CounterCase{"WriteIgnoredWhileTrcenaIsClear",
                    {{S::Demcr, kTrcEna}, {S::Cyccnt, 500}, {S::Demcr, 0}, {S::Cyccnt, 7}, {S::Expect, 500}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DwtTest, WhatIsNotModelledIsReported) {
  Rig rig;
  std::uint32_t v = 0;
  ASSERT_EQ(rig.dcb.write(kDemcr, 4, kTrcEna), sim::Access::Done);
  EXPECT_EQ(rig.dwt.read(kCpicnt, 4, v), sim::Access::NotModelled);        // the other counters
  EXPECT_EQ(rig.dwt.read(kCyccnt, 2, v), sim::Access::NotModelled);        // not a word access
  EXPECT_EQ(rig.dcb.write(0x4, 4, 0), sim::Access::NotModelled);           // DCRSR: no debugger to serve it
  // An event or sampling enable is kept but logged; the counter's own enable still takes effect.
  EXPECT_EQ(rig.dwt.write(kCtrl, 4, kCyccntEna | (1u << 12)), sim::Access::BitsIgnored);
  EXPECT_EQ(rig.dwt_read(kCtrl), kCtrlReset | kCyccntEna | (1u << 12));
  rig.cycles += 3;
  EXPECT_EQ(rig.dwt_read(kCyccnt), 3u);
}

}  // namespace
