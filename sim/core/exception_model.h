// What the engine asks of the processor's exception model, which lives with the chip's models
// (sim/models/exceptions.*): the engine has no exception model of its own.
#ifndef SIM_CORE_EXCEPTION_MODEL_H
#define SIM_CORE_EXCEPTION_MODEL_H

#include <cstdint>
#include <string>

namespace sim {

// Faults the processor takes synchronously (ARMv7-M B1.5.14).
enum class Fault {
  BusData,         // precise data bus error (CFSR.PRECISERR)
  BusInstruction,  // instruction fetch bus error (CFSR.IBUSERR)
  NoCoprocessor,   // floating-point instruction with CP10/CP11 disabled (CFSR.NOCP)
  Undefined,       // undefined instruction (CFSR.UNDEFINSTR)
  InvalidState,    // execution in ARM state (CFSR.INVSTATE)
  Breakpoint,      // BKPT without a debugger: HardFault (HFSR.DEBUGEVT)
};

class ExceptionModel {
 public:
  virtual ~ExceptionModel() = default;
  // True when an exception would be taken now; asked at every block, so it must be cheap.
  virtual bool deliverable() const = 0;
  // True when floating-point instructions may run (CPACR grants CP10 and CP11).
  virtual bool fpu_enabled() const = 0;
  // Exception return for the EXC_RETURN value `exc_return` (a handler's `bx lr`).
  virtual void exception_return(std::uint32_t exc_return) = 0;
  // An SVC instruction; `next_pc` is the instruction after it.
  virtual void supervisor_call(std::uint32_t next_pc) = 0;
  // A synchronous fault at `pc` (`address` for a data bus error), described by `reason`.
  virtual void fault(Fault kind, std::uint32_t pc, std::uint32_t address, const std::string &reason) = 0;
};

}  // namespace sim

#endif  // SIM_CORE_EXCEPTION_MODEL_H
