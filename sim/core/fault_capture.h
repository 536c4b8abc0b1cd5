// The emulator's ways of stopping short of the next instruction, told as the architecture's
// faults: its exception numbers, its unmapped and protected accesses, a peripheral's bus error,
// an instruction it cannot decode; and a floating-point instruction while CPACR leaves the FPU
// off, which the emulator would run, so its block is translated again up to that instruction and
// the fault is taken there; the same for an instruction the emulator runs that this processor
// does not have. The fault waits here until the engine hands it to the exception model.
#ifndef SIM_CORE_FAULT_CAPTURE_H
#define SIM_CORE_FAULT_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/core/exception_model.h"

namespace sim {

class FaultCapture {
 public:
  struct Pending {
    Fault kind = Fault::BusData;
    std::uint32_t pc = 0;
    std::uint32_t address = 0;
    bool locate = false;  // pc is the block's start: the access's own instruction is found in it
    bool write = false;
    std::string reason;
  };
  // A hint the emulator stops at instead of executing it (ARMv7-M A7.7.261, A7.7.262).
  enum class Hint { None, Yield, WaitForEvent };

  bool pending() const { return pending_.has_value(); }
  std::optional<Pending> take() {
    std::optional<Pending> f = std::move(pending_);
    pending_.reset();
    return f;
  }

  // The emulator raised exception `intno` (Unicorn's numbering) at `pc` (after the SVC and
  // exception-return cases, which are the exception model's).
  void exception(std::uint32_t intno, std::uint32_t pc);
  // An access of unmapped or protected memory (Unicorn's memory access type) in the block at `block`.
  void unmapped(int type, std::uint32_t address, std::uint32_t block);
  // A peripheral access refused by the bus (a clock gate off), in the block at `block`.
  void bus(std::uint32_t address, bool write, std::uint32_t block, std::string reason);
  // The instruction at `pc` is undefined.
  void undefined(std::uint32_t pc);
  // An SVC with no exception model to take it.
  void supervisor_call(std::uint32_t pc);

  // The block about to run holds, at `pc`, an instruction the emulator would run but this
  // processor faults on as `kind` for `reason`: a floating-point one with the FPU off, or one
  // that ARMv7-M does not have (SETEND).
  void trap(Fault kind, std::uint32_t pc, const char *reason) {
    trap_ = true;
    trap_kind_ = kind;
    trap_pc_ = pc;
    trap_reason_ = reason;
  }
  // Running up to the trapped instruction: it is the end of the run.
  bool probing() const { return probe_; }
  std::uint32_t trap_pc() const { return trap_pc_; }
  // After a run stopped: true when it must run again, up to the trapped instruction, because
  // the trap's block began before it (`block` is where the block hook stopped); otherwise the
  // trap's fault is pending, if there was a trap.
  bool settle_trap(std::uint32_t block);

  // The hint in the block at `block` (`size` bytes) that ends right before `pc`, the code read
  // through `read`; None when the instruction at `pc` is an undefined one instead.
  static Hint hint_before(std::uint32_t block, std::uint32_t size, std::uint32_t pc,
                          const std::function<bool(std::uint32_t address, void *out, std::size_t length)> &read);

 private:
  std::optional<Pending> pending_;
  bool trap_ = false;   // the block hook stopped for an instruction to trap
  bool probe_ = false;  // running up to it
  Fault trap_kind_ = Fault::Undefined;
  std::uint32_t trap_pc_ = 0;
  const char *trap_reason_ = "";

  void set(Fault kind, std::uint32_t pc, std::uint32_t address, bool locate, bool write, std::string reason) {
    pending_ = Pending{kind, pc, address, locate, write, std::move(reason)};
  }
};

}  // namespace sim

#endif  // SIM_CORE_FAULT_CAPTURE_H
