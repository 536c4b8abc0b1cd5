// Which exception the table offers next as enable, pending, line, active and priority state change
// one exception at a time (ARMv7-M B1.5.4, B3.4: lowest priority value first; of equal ones, the
// lowest number), and the priority of the active ones, through the NVIC's and the SCB's registers
// where the firmware would change them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/exception_table.h"
#include "sim/models/nvic.h"
#include "sim/models/scb.h"

namespace sim {
namespace {

using namespace exception_numbers;

constexpr unsigned irq(unsigned n) { return kFirstInterrupt + n; }

struct Step {
  enum Op { Priority, Enable, Disable, LineHigh, LineLow, Pend, Activate, Deactivate } op;
  unsigned exception;
  unsigned value;        // Priority: the priority byte
  unsigned offered;      // offered() after the step
  int active_priority;   // active_priority() after the step
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const Sequence &s, std::ostream *os) { *os << s.name; }

class Offered : public ::testing::TestWithParam<Sequence> {};

TEST_P(Offered, HighestPriorityEnabledPendingAndNotActive) {
  ExceptionTable table;
  Nvic nvic{table};
  Scb scb{table, [] { return 0u; }};
  for (const Step &s : GetParam().steps) {
    const unsigned e = s.exception;
    switch (s.op) {
      case Step::Priority:
        // IPR for an interrupt, SHPR for a system exception: one byte each.
        if (e >= kFirstInterrupt) {
          nvic.write(0x300 + (e - kFirstInterrupt), 1, s.value);
        } else {
          scb.write(0x018 + (e - 4), 1, s.value);
        }
        break;
      case Step::Enable: table.set_enabled(e, true); break;
      case Step::Disable: table.set_enabled(e, false); break;
      case Step::LineHigh: nvic.set_line(e - kFirstInterrupt, true); break;
      case Step::LineLow: nvic.set_line(e - kFirstInterrupt, false); break;
      case Step::Pend: table.set_pending(e, true); break;
      case Step::Activate: table.activate(e); break;
      case Step::Deactivate: table.deactivate(e); break;
    }
    EXPECT_EQ(table.offered(), s.offered) << "after step on exception " << e;
    EXPECT_EQ(table.active_priority(), s.active_priority) << "after step on exception " << e;
  }
}

constexpr int kNone = ExceptionTable::kThreadPriority;

INSTANTIATE_TEST_SUITE_P(
    Changes, Offered,
    ::testing::Values(
        Sequence{"DisablingTheChosenFallsBackToTheNext",
                 {{Step::Priority, irq(5), 0x40, 0, kNone}, {Step::Priority, irq(9), 0x20, 0, kNone},
                  {Step::Priority, irq(70), 0x60, 0, kNone}, {Step::LineHigh, irq(5), 0, 0, kNone},
                  {Step::LineHigh, irq(9), 0, 0, kNone}, {Step::LineHigh, irq(70), 0, 0, kNone},
                  {Step::Enable, irq(70), 0, irq(70), kNone}, {Step::Enable, irq(5), 0, irq(5), kNone},
                  {Step::Enable, irq(9), 0, irq(9), kNone}, {Step::Disable, irq(5), 0, irq(9), kNone},
                  {Step::Disable, irq(9), 0, irq(70), kNone}, {Step::Enable, irq(5), 0, irq(5), kNone},
                  {Step::Disable, irq(70), 0, irq(5), kNone}, {Step::Disable, irq(5), 0, 0, kNone}}},
        Sequence{"EqualPrioritiesGoToTheLowestNumber",
                 {{Step::Enable, irq(40), 0, 0, kNone}, {Step::Enable, irq(12), 0, 0, kNone},
                  {Step::Enable, irq(3), 0, 0, kNone}, {Step::LineHigh, irq(40), 0, irq(40), kNone},
                  {Step::LineHigh, irq(12), 0, irq(12), kNone}, {Step::LineHigh, irq(3), 0, irq(3), kNone},
                  {Step::Disable, irq(3), 0, irq(12), kNone}, {Step::Enable, irq(3), 0, irq(3), kNone},
                  {Step::Disable, irq(12), 0, irq(3), kNone}, {Step::Enable, irq(12), 0, irq(3), kNone}}},
        Sequence{"ActiveIsNotOfferedAndAHighLinePendsAgainAtReturn",
                 {{Step::Priority, irq(2), 0xE0, 0, kNone}, {Step::Enable, irq(1), 0, 0, kNone},
                  {Step::Enable, irq(2), 0, 0, kNone}, {Step::LineHigh, irq(1), 0, irq(1), kNone},
                  {Step::LineHigh, irq(2), 0, irq(1), kNone}, {Step::Activate, irq(1), 0, irq(2), 0},
                  {Step::Activate, irq(2), 0, 0, 0}, {Step::LineLow, irq(2), 0, 0, 0},
                  {Step::Deactivate, irq(2), 0, 0, 0}, {Step::Deactivate, irq(1), 0, irq(1), kNone}}},
        Sequence{"ALowerPriorityDoesNotDisplaceTheChosen",
                 {{Step::Priority, irq(8), 0x80, 0, kNone}, {Step::Enable, irq(7), 0, 0, kNone},
                  {Step::LineHigh, irq(7), 0, irq(7), kNone}, {Step::Enable, irq(8), 0, irq(7), kNone},
                  {Step::LineHigh, irq(8), 0, irq(7), kNone}, {Step::Activate, irq(7), 0, irq(8), 0}}},
        // System exceptions and interrupts in one order: SysTick (15) before an interrupt of equal
        // priority, after one of higher priority; NMI before everything; a fault pended while
        // disabled is not offered until it is enabled, and wins a tie with SysTick by its number.
        Sequence{"SystemExceptionsAndInterruptsInOneOrder",
                 {{Step::Priority, kSysTick, 0x40, 0, kNone}, {Step::Priority, irq(4), 0x40, 0, kNone},
                  {Step::Enable, irq(4), 0, 0, kNone}, {Step::LineHigh, irq(4), 0, irq(4), kNone},
                  {Step::Pend, kSysTick, 0, kSysTick, kNone}, {Step::Priority, irq(4), 0x20, irq(4), kNone},
                  {Step::Pend, kUsageFault, 0, irq(4), kNone}, {Step::Pend, kNmi, 0, kNmi, kNone},
                  {Step::Activate, kNmi, 0, irq(4), -2}, {Step::Activate, irq(4), 0, kSysTick, -2},
                  {Step::Deactivate, kNmi, 0, kSysTick, 0x20}, {Step::Enable, kUsageFault, 0, kUsageFault, 0x20},
                  {Step::Priority, kSysTick, 0x00, kUsageFault, 0x20}}},
        // An active exception's priority counts as it is now: raising it lowers the execution priority.
        Sequence{"ActivePriorityFollowsItsPriorityByte",
                 {{Step::Priority, irq(0), 0x60, 0, kNone}, {Step::Enable, irq(0), 0, 0, kNone},
                  {Step::LineHigh, irq(0), 0, irq(0), kNone}, {Step::Activate, irq(0), 0, 0, 0x60},
                  {Step::Priority, irq(0), 0x3F, 0, 0x20}, {Step::Deactivate, irq(0), 0, irq(0), kNone}}}),
    [](const ::testing::TestParamInfo<Sequence> &info) { return info.param.name; });

}  // namespace
}  // namespace sim
