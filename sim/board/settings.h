// The board's settings and what its runs give back: plain values, with nothing of the chip, the
// run loop or the debugger, so any part of the board (and any user of it) can name them.
#ifndef SIM_BOARD_SETTINGS_H
#define SIM_BOARD_SETTINGS_H

#include <cstdint>
#include <string>

namespace sim {

enum class Speed { Fast, Realtime };

struct Trace {
  bool rom = false;
  bool irq = false;
  bool mmio = false;
  bool operator==(const Trace &) const = default;
};

// How the board runs: a plain value, kept whole across a reset.
struct BoardSettings {
  std::string elf_path;
  Speed speed = Speed::Fast;
  Trace trace;
  bool track_stack = false;   // keep the stack high-water (stack_use)
  bool start_halted = false;  // with gdb: halted at the reset vector until the debugger resumes it
  bool fast_forward = true;   // false: every pass of every loop runs (checks, benchmarks, a debugger)
  bool operator==(const BoardSettings &) const = default;
};

// How deep the firmware's stack went: SP's lowest value and the region it is counted in.
struct StackUse {
  std::uint32_t top = 0;         // where the count starts: __stack_end__, or the reset SP
  std::uint32_t size = 0;        // __stack_end__ - __stack_start__; 0 when the image names no region
  std::uint32_t lowest_sp = 0;   // the lowest SP seen
  // Bytes below the top SP went; 0 when it never went below it.
  std::uint32_t used() const { return lowest_sp < top ? top - lowest_sp : 0; }
};

// Why a run ended.
enum class StopReason {
  TimeLimit,      // run_for's duration passed
  Idle,           // input at end, all of it delivered, and the line quiet for the idle time
  FirmwareStopped,// a branch-to-self in a handler (a fault, an unexpected interrupt), or a fault the board reports
  Interrupted,    // request_stop (pravolin-sim: SIGINT / SIGTERM / SIGHUP)
  OutputClosed,   // the line's client stopped reading for good (stdout a pipe whose reader left)
};

struct RunResult {
  StopReason reason = StopReason::TimeLimit;
  std::string message;  // for FirmwareStopped: handler, exception, faulting pc / address
};

}  // namespace sim

#endif  // SIM_BOARD_SETTINGS_H
