// Exception entry and return as the ARMv7-M processor performs them (B1.5.6-B1.5.8),
// done by the simulator between runs of the engine, which has no exception model of its own.
#ifndef SIM_MODELS_EXCEPTIONS_H
#define SIM_MODELS_EXCEPTIONS_H

#include <cstdint>
#include <string>

#include "sim/core/cpu.h"
#include "sim/core/exception_model.h"
#include "sim/models/exception_numbers.h"
#include "sim/models/exception_table.h"
#include "sim/models/scb.h"

namespace sim {

// The board hands it to the engine (Engine::set_exception_model).
class Exceptions final : public ExceptionModel {
 public:
  // `table` holds the exception state; `scb` the vector table's place, the fault status and CPACR.
  Exceptions(Cpu &cpu, ExceptionTable &table, Scb &scb, bool trace);

  // The exception that would be taken now: pending, enabled, and of higher priority than the
  // execution priority (active exceptions, PRIMASK, BASEPRI); 0 when none.
  unsigned ready() const;
  // Take `ready()`, if any; true when an exception was entered.
  bool deliver();
  // Exception entry: stack the frame, `return_address` as its PC, and branch to the vector.
  void enter(unsigned exception, std::uint32_t return_address);

  // ExceptionModel: what the engine asks.
  // `ready()` is not 0; cheap while nothing at all is pending.
  bool deliverable() const override;
  // CPACR grants CP10 and CP11.
  bool fpu_enabled() const override { return scb_.fpu_enabled(); }
  // Unstack the frame EXC_RETURN names and go back to where the exception was taken.
  void exception_return(std::uint32_t exc_return) override;
  // Take SVCall with `next_pc` as the return address, or fault when SVCall cannot preempt.
  void supervisor_call(std::uint32_t next_pc) override;
  // Taken as its own exception when enabled and able to preempt, otherwise escalated to
  // HardFault; a fault in HardFault or NMI locks the processor up.
  void fault(Fault kind, std::uint32_t pc, std::uint32_t address, const std::string &reason) override;

  // Exception number running now (IPSR), 0 in thread mode.
  unsigned current() const;
  // What the last fault was, for the report when the firmware stops in its handler.
  const std::string &last_fault() const { return last_fault_; }
  // The vector of `exception` from the table at VTOR.
  std::uint32_t vector(unsigned exception) const;
  // Human-readable name of an exception number ("HardFault", "interrupt 5").
  static std::string name(unsigned exception);

 private:
  Cpu &cpu_;
  ExceptionTable &table_;
  Scb &scb_;
  bool trace_;
  std::string last_fault_;

  // B1.5.4: the priority of the active exceptions, boosted by PRIMASK and BASEPRI.
  int execution_priority() const;
};

}  // namespace sim

#endif  // SIM_MODELS_EXCEPTIONS_H
