// The processor: Unicorn as a Cortex-M4 (Thumb, ARMv7E-M) with the board's memory map, and the
// hooks that drive the simulator's units from it: the block hook (the time base, the fast-forward,
// the stack watch, halt detection), the ROM hook, exception returns and faults (fault capture),
// and the peripheral pages (the bus). The debugger's points have hooks of their own (debug_points.h).
#ifndef SIM_CORE_ENGINE_H
#define SIM_CORE_ENGINE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/cycle_cost.h"
#include "sim/core/debug_points.h"
#include "sim/core/device.h"
#include "sim/core/exception_model.h"
#include "sim/core/fast_forward.h"
#include "sim/core/fault_capture.h"
#include "sim/core/stack_watch.h"
#include "sim/core/time_base.h"

struct uc_struct;

namespace sim {

class ElfImage;

class Engine : public Cpu, private LoopProbe {
 public:
  // Why `run` returned.
  enum class Exit {
    Deadline,  // emulated time reached the deadline
    Attention, // an exception became deliverable (or a faulting FP instruction is next)
    Halted,    // a branch-to-self in handler mode (the firmware has stopped), or at a halt address
    Failed,    // the board cannot go on (see failure())
    Sleeping,  // WFI/WFE: nothing to do until the next event
    Debug,     // a breakpoint or watchpoint was reached, or a single step ended (see debug_hit())
  };

  // What stopped the processor for the debugger.
  using DebugHit = DebugPoints::Hit;

  // Maps flash, SRAM, the ROM region (empty until `load`) and the bus's peripheral
  // pages; `rom_execute` runs when the processor reaches a ROM address. Throws EngineError.
  Engine(Bus &bus, std::function<void(std::uint32_t pc)> rom_execute);
  ~Engine() override;
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // The exception model the engine hands exception returns, SVCs and faults to, and asks at
  // every block whether to stop for an exception. Without one, a fault stops the run, nothing
  // is ever deliverable, and floating point is disabled (CPACR's reset value).
  void set_exception_model(ExceptionModel *exceptions) { exceptions_ = exceptions; }
  // A branch-to-self while an exception is active (IPSR non-zero) ends the run, whatever the
  // handler is called; at these addresses one ends it in thread mode too (a test's `done`).
  void set_halt_addresses(const std::vector<std::uint32_t> &addresses);
  // The system clock now; sets the picoseconds per cycle.
  void set_clock_hz(std::uint32_t hz) { time_.set_clock_hz(hz); }
  // Called in the block hook when emulated time reaches the deadline: bring the models up to
  // now and return the next deadline, or 0 (or a time not after now) to end the run.
  void on_deadline(std::function<Picos()> handler) { on_deadline_ = std::move(handler); }
  // The earliest model event as things stand, asked after an access that may have scheduled one.
  void on_event_changed(std::function<Picos()> next_event) { next_event_ = std::move(next_event); }
  // Called after every ROM call (it may have changed the clock).
  void on_rom_call(std::function<void()> after) { after_rom_ = std::move(after); }
  // Keep the stack high-water from `top` (StackWatch).
  void track_stack(std::uint32_t top) { stack_.track(top); }
  // The lowest SP since tracking began; nullopt while not tracking or before SP reached the top.
  std::optional<std::uint32_t> lowest_sp() const { return stack_.lowest(); }
  // Observe every executed block: address, instructions, cycles (without a taken-branch cycle).
  // The busy-wait fast-forward is off while an observer is set.
  void on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer);
  // Turn the busy-wait fast-forward on or off (on by default; a check turns it off).
  void set_fast_forward(bool on);

  // Debugging (DebugPoints): breakpoints in flash, SRAM or the ROM region, watchpoints on SRAM
  // or inside one of the bus's peripheral pages; false when the place cannot be served. The
  // fast-forward stays on: it skips only passes like one it saw run whole since it last forgot,
  // and it forgets whenever the points change, a debug stop comes or a run resumes past a
  // breakpoint; so that pass ran with the points as they are, stopped by none of them, and holds
  // no breakpoint and no watched access.
  bool set_breakpoint(std::uint32_t address, bool on);
  bool set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on);
  // The next `run` goes past a breakpoint at the current pc (resuming from it).
  void resume_past_breakpoint();
  // Run exactly one instruction, or up to an exception the board must take first; the
  // time charged is that instruction's. Exit::Debug (step) unless something else stopped it.
  Exit step(Picos deadline);
  const DebugHit &debug_hit() const { return points_->hit(); }
  // Code in memory changed from outside (the debugger wrote it): translate it afresh.
  void code_changed();

  // Write the image's segments into flash and SRAM.
  void load(const ElfImage &image);
  // Write raw bytes (test images).
  void load(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
  // Reset as the chip does: MSP from word 0 and PC from word 1 of the vector table at 0.
  void reset();

  // Run until emulated time reaches `deadline`, or something needs the board's attention.
  Exit run(Picos deadline);

  // The time base: emulated time, cycles and instructions since reset.
  const TimeBase &time() const { return time_; }
  Picos now() const { return time_.now(); }
  std::uint64_t cycles() const { return time_.cycles(); }
  std::uint64_t instructions() const { return time_.instructions(); }
  // Of those, the ones counted in fast-forwarded busy-wait passes rather than run.
  std::uint64_t fast_forwarded() const { return ff_.skipped(); }
  std::uint32_t pc() const;
  std::uint32_t halted_at() const { return halted_at_; }
  const std::string &failure() const { return failure_; }

  // Pc of the instruction reading (writing) `address` in the running block (for logs).
  std::uint32_t access_pc(std::uint32_t address, bool write) const;

  // Cpu
  // A 64-bit register (D0-D15).
  std::uint64_t reg64(Reg r) const;
  void set_reg64(Reg r, std::uint64_t value);
  std::uint32_t reg(Reg r) const override;
  void set_reg(Reg r, std::uint32_t value) override;
  bool primask() const override;
  void set_primask(bool masked) override;
  bool read_memory(std::uint32_t address, void *out, std::size_t length) const override;
  bool write_memory(std::uint32_t address, const void *in, std::size_t length) override;
  void refresh_mode_flags() override;
  void add_cycles(std::uint64_t cycles) override {
    ff_.touch();
    time_.charge(cycles);
  }
  void fail(const char *what) override;
  bool failed() const override { return !failure_.empty(); }

 private:
  struct UcClose {
    void operator()(uc_struct *uc) const;
  };
  std::unique_ptr<uc_struct, UcClose> uc_;
  Bus &bus_;
  ExceptionModel *exceptions_ = nullptr;
  std::function<void(std::uint32_t)> rom_execute_;
  std::function<void()> after_rom_;
  std::function<Picos()> on_deadline_;
  std::function<Picos()> next_event_;
  bool recheck_deadline_ = false;  // a timed device was accessed or a ROM call made
  std::function<void(std::uint32_t, unsigned, unsigned)> observer_;
  CycleCost cost_;
  TimeBase time_;
  StackWatch stack_;
  FaultCapture faults_;
  std::unique_ptr<DebugPoints> points_;  // made once the emulator is open
  std::array<std::uint32_t, 4> halt_{1, 1, 1, 1};  // odd: never a block address

  // The block hook's stop, and the block running.
  bool hook_stopped_ = false;  // the block hook stopped the engine before `stop_pc_` ran
  std::uint32_t stop_pc_ = 0;
  Exit stop_exit_ = Exit::Deadline;
  std::uint32_t current_block_ = 0;
  std::uint32_t current_size_ = 0;
  std::uint32_t halted_at_ = 0;
  std::string failure_;
  struct MmioRegion {
    Engine *engine;
    Bus::Page *page;
  };
  std::vector<std::unique_ptr<MmioRegion>> regions_;

  FastForward ff_{*this};
  bool ff_wanted_ = true;  // set_fast_forward

  // How a return of the emulator ended, once finish() did what every return needs.
  struct Stop {
    bool hook = false;     // the block hook stopped it (stop_exit_ says why)
    bool debug = false;    // a debug point stopped it and the run reports that (Exit::Debug)
    std::optional<std::uint32_t> access;  // a watched access stopped it inside this instruction
    bool again = false;    // run again: up to a floating-point instruction that will fault
    FaultCapture::Hint hint = FaultCapture::Hint::None;  // it stopped past a hint it does not execute
    bool faulted = false;  // a fault was taken: the processor is at its handler
    bool failed = false;   // the board cannot go on
  };
  // After `uc_emu_start` returned `err` in a run (`stepping` false) or a step: PC where a hook's
  // stop left it, a debug stop, the floating-point trap (runs only), an undefined instruction or
  // an emulator error turned into a fault or a failure, and the pending fault taken.
  Stop finish(int err, bool stepping);

  // One instruction from PC, as step() runs it; `completing` a watched access's instruction,
  // which runs whatever the models have due (they are served after it).
  Exit step_one(bool completing);
  // The deadline has come: true when the run goes on (the handler moved it), false to stop.
  bool next_deadline();
  bool attention() const;
  void update_fast_forward();
  // run() after the deadline is set.
  Exit run_to_stop();
  // The instructions from `pc` to the end of the block the block hook charged did not run.
  void uncharge_rest_of_block(std::uint32_t pc);
  void take_pending_fault();
  // A register of `T`'s width through the one translation of register names.
  template <typename T>
  T read_reg(Reg r) const;
  template <typename T>
  void write_reg(Reg r, T value);
  std::vector<std::uint8_t> fetch(std::uint32_t address, std::uint32_t size) const;
  // Pc of the instruction of the block at `block` (`size` bytes) that reads (writes) `address`,
  // from the registers now; `block` itself when none does.
  std::uint32_t locate(std::uint32_t block, std::uint32_t size, std::uint32_t address, bool write) const;

  // LoopProbe
  void read_loop_regs(LoopRegs &out) const override;
  void read_sram(std::uint8_t *out) const override;
  void write_counter_regs(const LoopRegs &in) override;
  const std::vector<Insn> *block_code(std::uint32_t address, std::uint32_t size) override;

  void map_memory();
  void hook_block(std::uint32_t address, std::uint32_t size);
  // The block hook's stop: before the block at `address` runs, for `why`.
  void stop_block(std::uint32_t address, Exit why);
  // The instruction of the running block that read or wrote `address` (a watched access).
  std::optional<std::uint32_t> watched_insn(std::uint32_t address, bool write);
  // The bytes the running block's instruction at `insn` accesses, from the registers now.
  std::optional<Span> span_of(std::uint32_t insn);
  void hook_interrupt(std::uint32_t intno);
  static void block_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void code_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void interrupt_thunk(uc_struct *uc, std::uint32_t intno, void *user);
  static bool unmapped_thunk(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value,
                             void *user);
  static std::uint64_t mmio_read_thunk(uc_struct *uc, std::uint64_t offset, unsigned size, void *user);
  static void mmio_write_thunk(uc_struct *uc, std::uint64_t offset, unsigned size, std::uint64_t value, void *user);
};

}  // namespace sim

#endif  // SIM_CORE_ENGINE_H
