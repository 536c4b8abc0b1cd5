// The debugger's breakpoints, watchpoints and single steps on the engine, with hooks of their own:
// a code hook on each breakpoint's address (code elsewhere runs as fast as without it), memory
// hooks on each watched range with a code hook over all code that stops after the accessing
// instruction, and a code hook over all code for the length of one step. A hook that stops the
// emulator records where; the engine asks after the run.
#ifndef SIM_CORE_DEBUG_POINTS_H
#define SIM_CORE_DEBUG_POINTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

  // Hooks into `uc`; `retranslate` makes the emulator translate all code afresh (translated
  // blocks hold the hook calls there were when they were translated).
  DebugPoints(uc_struct *uc, std::function<void()> retranslate);
  DebugPoints(const DebugPoints &) = delete;
  DebugPoints &operator=(const DebugPoints &) = delete;

  // A breakpoint at `address` in flash, SRAM or the ROM region; false when it is in none of them.
  bool set_breakpoint(std::uint32_t address, bool on);
  // Stops after an instruction that reads (`read`) or writes (`write`) a byte of SRAM in
  // [address, address + length); false when the range is not all in SRAM. Calls with the same
  // range add up (`on`) or take away (`!on`) access kinds.
  bool set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on);
  // A breakpoint or a watchpoint is set.
  bool any() const { return !breakpoints_.empty() || !watchpoints_.empty(); }
  // The next run goes past a breakpoint at `pc` (resuming from it).
  void resume_past_breakpoint(std::uint32_t pc);

  // From begin_step to end_step the emulator stops before the second instruction it reaches.
  void begin_step();
  void end_step();
  // After a step: a watched access in the stepped instruction is its hit, anything else a step.
  void step_done();

  // Where a hook stopped the emulator, before that instruction ran; once, then nullopt.
  std::optional<std::uint32_t> take_stop();
  const Hit &hit() const { return hit_; }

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
  std::vector<Breakpoint> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::size_t watch_step_hook_ = 0;  // a code hook over all code while watchpoints are set
  bool has_watch_step_hook_ = false;
  std::size_t step_hook_ = 0;
  std::uint32_t skip_breakpoint_ = 1;  // odd: none
  bool stopped_ = false;               // a hook stopped the emulator before `stop_pc_` ran
  std::uint32_t stop_pc_ = 0;
  bool watch_hit_ = false;
  unsigned stepped_ = 0;               // instructions reached in a single step
  Hit hit_;

  void stop_at(std::uint32_t address);
  void breakpoint_reached(std::uint32_t address);
  void watch_access(std::uint32_t address, std::uint32_t size, bool write);
  void watch_step(std::uint32_t address);
  void step_reached(std::uint32_t address);
  static void breakpoint_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void watch_step_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void step_thunk(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *user);
  static void watch_thunk(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value, void *user);
};

}  // namespace sim

#endif  // SIM_CORE_DEBUG_POINTS_H
