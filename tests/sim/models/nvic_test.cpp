// Which interrupt the NVIC offers next, as enable, pending, line and active state change one
// interrupt at a time (ARMv7-M B3.4: lowest priority value first; of equal ones, the lowest number).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/nvic.h"

namespace sim {
namespace {

// Replays short scripts of interrupt operations against an Nvic and checks which interrupt it
// offers after every single step. Each Sequence is one test case, run by the parameterised body on
// its own Nvic, so no state carries over between cases. Within a case the steps build on one
// another, so moving or removing one changes the expectations after it.
struct Step {
  enum Op { Priority, Enable, Disable, LineHigh, LineLow, Activate, Deactivate } op;
  unsigned irq;
  unsigned value;  // Priority: the IPR byte
  int expect;      // deliverable() after the step
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

class Offered : public ::testing::TestWithParam<Sequence> {};

TEST_P(Offered, HighestPriorityEnabledPendingAndNotActive) {
  Nvic nvic;
  for (const Step &s : GetParam().steps) {
    switch (s.op) {
      // Priorities are byte-wide registers from offset 0x300, one per interrupt, so irq 9 is
      // written at 0x309.
      case Step::Priority: nvic.write(0x300 + s.irq, 1, s.value); break;
      case Step::Enable: nvic.enable(s.irq); break;
      case Step::Disable: nvic.disable(s.irq); break;
      case Step::LineHigh: nvic.set_line(s.irq, true); break;
      case Step::LineLow: nvic.set_line(s.irq, false); break;
      case Step::Activate: nvic.activate(s.irq); break;
      case Step::Deactivate: nvic.deactivate(s.irq); break;
    }
    // An expectation of -1 means no interrupt can be delivered, as when a line is high but its
    // interrupt is still disabled.
    EXPECT_EQ(nvic.deliverable(), s.expect) << "after step on irq " << s.irq;
  }
}

// In the first case 70 (0x60), 5 (0x40) and 9 (0x20) are enabled in turn and each takes over,
// having the lower value. Disabling 5 leaves 9; disabling 9 then falls to 70, because 5 is already
// off. Where no Priority step appears, the interrupts keep equal starting priorities.
INSTANTIATE_TEST_SUITE_P(
    Changes, Offered,
    ::testing::Values(
        Sequence{"DisablingTheChosenFallsBackToTheNext",
                 {{Step::Priority, 5, 0x40, -1}, {Step::Priority, 9, 0x20, -1}, {Step::Priority, 70, 0x60, -1},
                  {Step::LineHigh, 5, 0, -1}, {Step::LineHigh, 9, 0, -1}, {Step::LineHigh, 70, 0, -1},
                  {Step::Enable, 70, 0, 70}, {Step::Enable, 5, 0, 5}, {Step::Enable, 9, 0, 9},
                  {Step::Disable, 5, 0, 9}, {Step::Disable, 9, 0, 70}, {Step::Enable, 5, 0, 5},
                  {Step::Disable, 70, 0, 5}, {Step::Disable, 5, 0, -1}}},
        Sequence{"EqualPrioritiesGoToTheLowestNumber",
                 {{Step::Enable, 40, 0, -1}, {Step::Enable, 12, 0, -1}, {Step::Enable, 3, 0, -1},
                  {Step::LineHigh, 40, 0, 40}, {Step::LineHigh, 12, 0, 12}, {Step::LineHigh, 3, 0, 3},
                  {Step::Disable, 3, 0, 12}, {Step::Enable, 3, 0, 3},
                  {Step::Disable, 12, 0, 3}, {Step::Enable, 12, 0, 3}}},
        Sequence{"ActiveIsNotOfferedAndAHighLinePendsAgainAtReturn",
                 {{Step::Priority, 2, 0xE0, -1}, {Step::Enable, 1, 0, -1}, {Step::Enable, 2, 0, -1},
                  {Step::LineHigh, 1, 0, 1}, {Step::LineHigh, 2, 0, 1}, {Step::Activate, 1, 0, 2},
                  {Step::Activate, 2, 0, -1}, {Step::LineLow, 2, 0, -1}, {Step::Deactivate, 2, 0, -1},
                  {Step::Deactivate, 1, 0, 1}}},
        Sequence{"ALowerPriorityDoesNotDisplaceTheChosen",
                 {{Step::Priority, 8, 0x80, -1}, {Step::Enable, 7, 0, -1}, {Step::LineHigh, 7, 0, 7},
                  {Step::Enable, 8, 0, 7}, {Step::LineHigh, 8, 0, 7}, {Step::Activate, 7, 0, 8}}}),
    [](const ::testing::TestParamInfo<Sequence> &info) { return info.param.name; });

}  // namespace
}  // namespace sim
