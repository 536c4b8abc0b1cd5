// The processor's exception state, held once, as the ARMv7-M NVIC holds it (B1.5.2, B3.4): for
// every exception number whether it is enabled, pending and active, and its priority; for every
// interrupt the level of its input line. The NVIC's and the SCB's registers are views over it,
// exception entry and return change it, and after every change one recompute keeps the exception
// it would offer next.
#ifndef SIM_MODELS_EXCEPTION_TABLE_H
#define SIM_MODELS_EXCEPTION_TABLE_H

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/soc.h"
#include "sim/models/exception_numbers.h"

namespace sim {

class ExceptionTable {
 public:
  // Exception numbers 0 to kCount - 1: the 16 of the architecture, then the chip's interrupts.
  static constexpr unsigned kCount = exception_numbers::kFirstInterrupt + soc::kInterrupts;
  // Priority of no active exception (lower than any priority byte).
  static constexpr int kThreadPriority = 256;

  // Reset: nothing pending or active, every priority 0; the system exceptions that cannot be
  // disabled (NMI, HardFault, SVCall, DebugMonitor, PendSV, SysTick) enabled, the rest not.
  ExceptionTable();

  // Priority as the processor compares them (B1.5.4): NMI -2, HardFault -1, otherwise the priority
  // byte (lower is more urgent). Out of range: 0.
  int priority(unsigned exception) const;
  std::uint8_t priority_byte(unsigned exception) const { return exception < kCount ? entries_[exception].priority : 0; }
  // The priority byte of a configurable exception (4 and above), its unimplemented bits cleared.
  void set_priority(unsigned exception, std::uint8_t byte);

  bool enabled(unsigned exception) const { return exception < kCount && entries_[exception].enabled; }
  bool pending(unsigned exception) const { return exception < kCount && entries_[exception].pending; }
  bool active(unsigned exception) const { return exception < kCount && entries_[exception].active; }
  // Enable, pend or set active; the fixed system exceptions stay enabled.
  void set_enabled(unsigned exception, bool on);
  void set_pending(unsigned exception, bool on);
  void set_active(unsigned exception, bool on);
  // Clear pending, except that an interrupt whose line is high and that is not active pends again at once.
  void unpend(unsigned exception);

  // An interrupt's level-sensitive line (interrupt number, not exception number): a rising edge
  // pends it even while active (its handler will run again), a high line pends it while not active.
  void set_line(unsigned irq, bool level);
  bool line(unsigned irq) const;

  // Exception entry: pending cleared, active set.
  void activate(unsigned exception);
  // Exception return: no longer active; an interrupt whose line is still high pends again.
  void deactivate(unsigned exception);

  // The exception enabled, pending and not active with the lowest priority (of equal ones, the
  // lowest number): the one entry would take if the execution priority allows; 0 when none.
  // Constant time: the engine asks every block.
  unsigned offered() const { return offered_; }
  // The highest priority (lowest value) of the active exceptions; kThreadPriority when none is.
  int active_priority() const { return active_priority_; }
  // How many exceptions are active (nesting depth).
  unsigned active_count() const { return static_cast<unsigned>(active_list_.size()); }
  // For ICSR (B3.2.4): of the enabled pending exceptions the one of the lowest priority (active ones
  // included), 0 when none; whether any interrupt is pending. Looked up on each read.
  unsigned highest_pending() const;
  bool interrupt_pending() const;

 private:
  struct Entry {
    bool enabled = false, pending = false, active = false, line = false;
    std::uint8_t priority = 0;
  };
  std::array<Entry, kCount> entries_{};
  std::vector<unsigned> active_list_;  // the active exceptions, for active_priority_
  unsigned offered_ = 0;
  int active_priority_ = kThreadPriority;

  bool candidate(unsigned exception) const;
  // Active or not, without the recompute of the offered exception.
  void mark_active(unsigned exception, bool on);
  // True when `a` goes before `b` (both candidates).
  bool before(unsigned a, unsigned b) const;
  // After a change of `exception`'s enable, pending or active state alone.
  void update(unsigned exception);
  // After a change of priorities: every exception looked at again.
  void recompute();
  void update_active_priority();
};

}  // namespace sim

#endif  // SIM_MODELS_EXCEPTION_TABLE_H
