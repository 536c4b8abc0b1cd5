// The processor: Unicorn as a Cortex-M4 (Thumb, ARMv7E-M), the board's memory map,
// the block hook that keeps the time base, and the hooks that hand exception
// returns, ROM calls and bus faults to the rest of the simulator.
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
#include "sim/core/device.h"
#include "sim/core/exception_model.h"
#include "sim/core/fast_forward.h"
#include "sim/core/time_base.h"

struct uc_struct;

namespace sim {

class ElfImage;

class Engine : public Cpu, private FastForward::Probe {
 public:
  // Why `run` returned.
  enum class Exit {
    Deadline,  // emulated time reached the deadline
    Attention, // an exception became deliverable (or a faulting FP instruction is next)
    Halted,    // a branch-to-self at one of the halt addresses
    Failed,    // the board cannot go on (see failure())
    Sleeping,  // WFI/WFE: nothing to do until the next event
    Debug,     // a breakpoint or watchpoint was reached, or a single step ended (see debug_hit())
  };

  // What stopped the processor for the debugger.
  struct DebugHit {
    enum class Kind { None, Breakpoint, Watchpoint, Step } kind = Kind::None;
    std::uint32_t address = 0;  // the breakpoint, or the watched byte accessed
    bool write = false;         // a watchpoint's access
  };

  // Maps flash, SRAM, the ROM region (empty until `load`) and the bus's peripheral
  // pages; `rom_execute` runs when the processor reaches a ROM address.
  Engine(Bus &bus, std::function<void(std::uint32_t pc)> rom_execute);
  ~Engine() override;
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // The exception model the engine hands exception returns, SVCs and faults to, and asks at
  // every block whether to stop for an exception. Without one, a fault stops the run, nothing
  // is ever deliverable, and floating point is disabled (CPACR's reset value).
  void set_exception_model(ExceptionModel *exceptions) { exceptions_ = exceptions; }
  // Addresses where a branch-to-self means the firmware has stopped (FaultISR ...).
  void set_halt_addresses(const std::vector<std::uint32_t> &addresses);
  // The system clock now; sets the picoseconds per cycle.
  void set_clock_hz(std::uint32_t hz);
  // Called in the block hook when emulated time reaches the deadline: bring the models up to
  // now and return the next deadline, or 0 (or a time not after now) to end the run.
  void on_deadline(std::function<Picos()> handler) { on_deadline_ = std::move(handler); }
  // The earliest model event as things stand, asked after an access that may have scheduled one.
  void on_event_changed(std::function<Picos()> next_event) { next_event_ = std::move(next_event); }
  // Called after every ROM call (it may have changed the clock).
  void on_rom_call(std::function<void()> after) { after_rom_ = std::move(after); }
  // Stack high-water: from the first block that starts with SP at `top` or above (the firmware's
  // move to its stack's top), the lowest SP seen at a block's start less that block's own descent
  // (BlockCost::stack_dip).
  void track_stack(std::uint32_t top) {
    stack_top_ = top;
    stack_armed_ = false;
    lowest_sp_ = 0xFFFFFFFF;
  }
  // The lowest SP since tracking began; nullopt while not tracking or before SP reached the top.
  std::optional<std::uint32_t> lowest_sp() const {
    return stack_armed_ ? std::optional<std::uint32_t>(lowest_sp_) : std::nullopt;
  }
  // Observe every executed block: address, instructions, cycles (without a taken-branch cycle).
  // The busy-wait fast-forward is off while an observer is set.
  void on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer);
  // Turn the busy-wait fast-forward on or off (on by default; a debugger or a check turns it off).
  void set_fast_forward(bool on);

  // Debugging. The processor stops before an instruction at a breakpoint (flash, SRAM or ROM;
  // the code is not patched); false when `address` is not in one of them.
  bool set_breakpoint(std::uint32_t address, bool on);
  // It stops after an instruction that reads (`read`) or writes (`write`) a byte of SRAM in
  // [address, address + length); false when the range is not all in SRAM. Calls with the same
  // range add up (`on`) or take away (`!on`) access kinds.
  bool set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on);
  // The next `run` goes past a breakpoint at the current pc (resuming from it).
  void resume_past_breakpoint();
  // Run exactly one instruction, or up to an exception the board must take first; the
  // time charged is that instruction's. Exit::Debug (step) unless something else stopped it.
  Exit step(Picos deadline);
  const DebugHit &debug_hit() const { return hit_; }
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
  std::array<std::uint32_t, 4> halt_{1, 1, 1, 1};  // odd: never a block address

  // Stack high-water (track_stack).
  std::uint32_t stack_top_ = 0;  // 0: not tracking
  bool stack_armed_ = false;
  std::uint32_t lowest_sp_ = 0xFFFFFFFF;
  void note_stack(std::uint32_t dip);

  TimeBase time_;

  // Stops and their causes.
  bool hook_stopped_ = false;      // the block hook stopped the engine before `stop_pc_` ran
  std::uint32_t stop_pc_ = 0;
  Exit stop_exit_ = Exit::Deadline;
  std::uint32_t current_block_ = 0;
  std::uint32_t current_size_ = 0;
  std::uint32_t halted_at_ = 0;
  std::string failure_;
  bool fp_probe_ = false;          // running up to a floating-point instruction that will fault
  std::uint32_t fp_fault_pc_ = 0;
  bool fp_fault_ = false;
  struct PendingFault {
    bool set = false;
    Fault kind = Fault::BusData;
    std::uint32_t pc = 0;
    std::uint32_t address = 0;
    bool locate = false;           // pc is the block's start: find the access in it
    bool write = false;
    std::string reason;
  } fault_;
  struct MmioRegion {
    Engine *engine;
    Bus::Page *page;
  };
  std::vector<std::unique_ptr<MmioRegion>> regions_;

  FastForward ff_{*this, cost_.decoder()};
  bool ff_wanted_ = true;  // set_fast_forward

  // The deadline has come: true when the run goes on (the handler moved it), false to stop.
  bool next_deadline();
  bool attention() const;
  // FastForward::Probe
  void read_loop_regs(LoopRegs &out) const override;
  void read_sram(std::uint8_t *out) const override;
  void write_counter_regs(const LoopRegs &in) override;
  bool read_code(std::uint32_t address, std::uint8_t *out, std::uint32_t size) const override;

  // Debugging state.
  struct Breakpoint {
    std::uint32_t address;
    std::size_t hook;
  };
  std::vector<Breakpoint> breakpoints_;
  struct Watchpoint {
    std::uint32_t address, length;
    bool read, write;
    std::size_t read_hook, write_hook;
  };
  std::vector<Watchpoint> watchpoints_;
  std::size_t watch_step_hook_ = 0;  // a code hook over all code while watchpoints are set
  bool has_watch_step_hook_ = false;
  std::uint32_t skip_breakpoint_ = 1;  // odd: none
  bool debug_stop_ = false;           // a debug hook stopped the engine before `debug_pc_` ran
  std::uint32_t debug_pc_ = 0;
  bool watch_hit_ = false;
  DebugHit hit_;
  void update_fast_forward();
  // The instructions from `pc` to the end of the block the block hook charged did not run.
  void uncharge_rest_of_block(std::uint32_t pc);
  void breakpoint_reached(std::uint32_t address);
  void watch_access(std::uint32_t address, std::uint32_t size, bool write);
  void watch_step(std::uint32_t address);
  unsigned stepped_ = 0;  // instructions reached in a single step
  void step_reached(std::uint32_t address);
  static void step_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void breakpoint_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void watch_step_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void watch_thunk(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value, void *user);

  void map_memory();
  void hook_block(std::uint64_t address, std::uint32_t size);
  void hook_interrupt(std::uint32_t intno);
  bool hook_unmapped(int type, std::uint64_t address, int size);
  void bus_fault(std::uint64_t address, bool write);
  void take_pending_fault();
  // After the engine stopped on an invalid instruction: the hint that ends right before `pc`
  // in the running block (YIELD, WFE), which the engine does not execute itself; None when the
  // instruction at `pc` is the undefined one.
  enum class Hint { None, Yield, WaitForEvent };
  Hint hint_before(std::uint32_t pc) const;
  std::vector<std::uint8_t> fetch(std::uint32_t address, std::uint32_t size) const;
  // Pc of the instruction of the block at `block` (`size` bytes) that reads (writes) `address`,
  // from the registers now; `block` itself when none does.
  std::uint32_t locate(std::uint32_t block, std::uint32_t size, std::uint32_t address, bool write) const;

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
