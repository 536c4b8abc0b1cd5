// The debugger's breakpoints, watchpoints and single steps on the engine, with hooks of their own:
// a code hook on each breakpoint's address and memory hooks on each watched range (code elsewhere
// runs as fast as without them), and a code hook over all code for the length of one step. A hook
// that stops the emulator records where; the engine asks after the run.
//
// A watched access stops the emulator inside the accessing instruction, its access done and the
// rest of it not, with the engine's PC left at the block's start. The instruction is found from
// the block's code and the registers at the access (access_span.h); the engine then runs it again
// from its start as a single step (a store to SRAM or a load from it repeated has the same effect;
// the peripheral accesses it already made are replayed, not repeated: while a watchpoint is set,
// the running block's peripheral accesses are kept for that) and the stop comes after it.
// When the registers cannot tell which instruction of the block made the access, or it cannot run
// again (inside an IT block, an exclusive store), the run goes on to the end of the block and
// stops there.
#ifndef SIM_CORE_DEBUG_POINTS_H
#define SIM_CORE_DEBUG_POINTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/core/access_span.h"

struct uc_struct;

namespace sim {

class DebugPoints {
 public:
  // What stopped the processor for the debugger.
  struct Hit {
    enum class Kind { None, Breakpoint, Watchpoint, Step } kind = Kind::None;
    std::uint32_t address = 0;  // the breakpoint, or the watched byte accessed
    bool write = false;         // a watchpoint's access
  };

  // A peripheral access, as made or as replayed.
  struct MmioAccess {
    std::uint32_t address = 0;
    unsigned size = 0;
    bool write = false;
    std::uint32_t value = 0;  // written, or read
  };

  // The instruction of the running block that made a read or write at an address, as
  // accessing_insn() finds it from the registers now; nullopt when it cannot tell.
  using Locate = std::function<std::optional<std::uint32_t>(std::uint32_t address, bool write)>;

  // Hooks into `uc`; `retranslate` makes the emulator translate all code afresh (translated
  // blocks hold the hook calls there were when they were translated).
  DebugPoints(uc_struct *uc, std::function<void()> retranslate, Locate locate);
  DebugPoints(const DebugPoints &) = delete;
  DebugPoints &operator=(const DebugPoints &) = delete;

  // A breakpoint at `address` in flash, SRAM or the ROM region; false when it is in none of them.
  bool set_breakpoint(std::uint32_t address, bool on);
  // Stops after an instruction that reads (`read`) or writes (`write`) a byte in
  // [address, address + length) (the engine says which ranges it serves); false when the length
  // is 0. Calls with the same range add up (`on`) or take away (`!on`) access kinds.
  bool set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on);
  // A breakpoint or a watchpoint is set.
  bool any() const { return !breakpoints_.empty() || !watchpoints_.empty(); }
  // A watchpoint is set.
  bool watching() const { return !watchpoints_.empty(); }
  // The next run goes past a breakpoint at `pc` (resuming from it).
  void resume_past_breakpoint(std::uint32_t pc);

  // From begin_step to end_step the emulator stops before the second instruction it reaches;
  // with `completing`, the step runs the instruction of a watched access again (take_access())
  // and ends as that watchpoint's hit, its peripheral accesses replayed (replay()).
  void begin_step(bool completing = false);
  void end_step();
  // A step that completes a watched access is running.
  bool completing() const { return completing_; }
  // After a step: a watched access in the stepped instruction is its hit, anything else a step.
  void step_done();

  // Where a hook stopped the emulator, before that instruction ran; once, then nullopt.
  std::optional<std::uint32_t> take_stop();
  // The instruction a watched access stopped the emulator in (PC stale, the instruction not
  // finished); once, then nullopt.
  std::optional<std::uint32_t> take_access() {
    const std::optional<std::uint32_t> at = access_stop_;
    access_stop_.reset();
    return at;
  }
  // A watched access whose instruction could not be told was made: stop at the next block.
  bool watch_pending() const { return late_; }
  void clear_pending() { late_ = watch_hit_ = false; }
  const Hit &hit() const { return hit_; }

  // A block starts: the peripheral accesses kept are its own from now on.
  void block_entered() { block_mmio_count_ = 0; }
  // A peripheral access the running block made: kept while a watchpoint is set.
  void keep(const MmioAccess &access) {
    if (!watchpoints_.empty() && block_mmio_count_ < block_mmio_.size()) block_mmio_[block_mmio_count_++] = access;
  }
  // The instruction of a watched access will run again (begin_step(true)), `span` the bytes it
  // accesses (nullopt: none known): its accesses are the last ones kept, each inside the span,
  // and those are replayed instead of made again.
  void replay(const std::optional<Span> &span);
  // While completing: the peripheral access about to happen is the next one replayed, and must
  // not reach the device again (`value` filled with what a read returned).
  bool replayed(std::uint32_t address, unsigned size, bool write, std::uint32_t &value);

 private:
  struct Breakpoint {
    std::uint32_t address;
    std::size_t hook;
  };
  struct Watchpoint {
    std::uint32_t address, length;
    bool read, write;
    std::size_t read_hook, write_hook;
  };

  uc_struct *uc_;
  std::function<void()> retranslate_;
  Locate locate_;
  std::vector<Breakpoint> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::size_t step_hook_ = 0;
  bool stepping_ = false;
  std::uint32_t skip_breakpoint_ = 1;  // odd: none
  bool stopped_ = false;               // a hook stopped the emulator before `stop_pc_` ran
  std::uint32_t stop_pc_ = 0;
  bool watch_hit_ = false;             // this run or step made a watched access (hit_ says which)
  std::optional<std::uint32_t> access_stop_;  // the instruction it stopped the emulator in
  bool late_ = false;                  // its instruction unknown: the next block stops
  unsigned stepped_ = 0;               // instructions reached in a single step
  bool completing_ = false;            // the step completes a watched access
  Hit hit_;
  std::array<MmioAccess, 16> block_mmio_{};  // the running block's peripheral accesses
  std::size_t block_mmio_count_ = 0;
  std::vector<MmioAccess> replay_;     // those of a watched access's instruction
  std::size_t replayed_ = 0;           // of them, replayed so far

  // The watchpoint that takes a read (`write` false) or a write of a byte in [first, first + length).
  const Watchpoint *watch_taking(std::uint32_t first, std::uint32_t length, bool write) const;
  void stop_at(std::uint32_t address);
  void breakpoint_reached(std::uint32_t address);
  void watch_access(std::uint32_t address, std::uint32_t size, bool write);
  void step_reached(std::uint32_t address);
  static void breakpoint_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void step_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void watch_thunk(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value, void *user);
};

}  // namespace sim

#endif  // SIM_CORE_DEBUG_POINTS_H
