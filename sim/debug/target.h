// What the debugger's stub asks of the board it debugs. The board implements it above this
// layer; the stub knows nothing else of the simulator.
#ifndef SIM_DEBUG_TARGET_H
#define SIM_DEBUG_TARGET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace sim::debug {

// Register numbers as the stub's target description lays them out (the debugger's `p`/`P`).
namespace reg {
inline constexpr unsigned kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16;
inline constexpr unsigned kD0 = 17;  // d0-d15: 64 bits each
inline constexpr unsigned kFpscr = 33;
inline constexpr unsigned kMsp = 34, kPsp = 35, kPrimask = 36, kBasepri = 37, kFaultmask = 38, kControl = 39;
inline constexpr unsigned kCount = 40;
// Bytes of register `n` in the `g` packet.
inline constexpr unsigned size(unsigned n) { return n >= kD0 && n < kD0 + 16 ? 8 : 4; }
}  // namespace reg

enum class BreakKind { Software, Hardware };            // Z0, Z1
enum class WatchKind { Write = 2, Read = 3, Access = 4 };  // Z2, Z3, Z4

// Why the target stopped.
struct Stop {
  enum class Why {
    Interrupted,  // the debugger asked (Ctrl-C) or the board starts halted
    Step,         // a single step ended
    Breakpoint,   // reached a breakpoint
    Watchpoint,   // an access hit a watchpoint
    Fault,        // the firmware stopped in a fault handler or the board cannot go on
    Exited,       // the board ended (it was asked to quit)
  };
  Why why = Why::Interrupted;
  BreakKind break_kind = BreakKind::Software;
  WatchKind watch_kind = WatchKind::Write;
  std::uint32_t address = 0;  // the watched address accessed
  std::string message;        // for Fault: what happened, shown to the debugger's user

  static Stop of(Why why) {
    Stop s;
    s.why = why;
    return s;
  }
  static Stop breakpoint(BreakKind kind) {
    Stop s = of(Why::Breakpoint);
    s.break_kind = kind;
    return s;
  }
  static Stop watchpoint(WatchKind kind, std::uint32_t address) {
    Stop s = of(Why::Watchpoint);
    s.watch_kind = kind;
    s.address = address;
    return s;
  }
  static Stop fault(std::string message) {
    Stop s = of(Why::Fault);
    s.message = std::move(message);
    return s;
  }
};

// Cycles and emulated time since reset, for `monitor cycles`.
struct Clock {
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  std::uint64_t picoseconds = 0;
  std::uint32_t hz = 0;
};

class Target {
 public:
  virtual ~Target() = default;
  // Register `n` (reg::...); false when there is no such register.
  virtual bool read_register(unsigned n, std::uint64_t &value) = 0;
  virtual bool write_register(unsigned n, std::uint64_t value) = 0;
  // Memory as the processor sees it; false when part of the range is not mapped (nothing done).
  virtual bool read_memory(std::uint32_t address, std::uint8_t *out, std::size_t length) = 0;
  virtual bool write_memory(std::uint32_t address, const std::uint8_t *in, std::size_t length) = 0;
  // Flash programming: erase a block-aligned range, write bytes in erased flash, then finish.
  virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
  virtual bool flash_write(std::uint32_t address, const std::uint8_t *in, std::size_t length) = 0;
  virtual void flash_done() = 0;
  // Break- and watchpoints; false when the address or length cannot be served.
  virtual bool set_breakpoint(BreakKind kind, std::uint32_t address, bool on) = 0;
  virtual bool set_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length, bool on) = 0;
  // Run one instruction, later: how it ended (Step, a watchpoint, or a Fault) is reported
  // through Stub::stopped, as a resumed run's stop is.
  virtual void step() = 0;
  // Let the board run; a later stop is reported through Stub::stopped.
  virtual void resume() = 0;
  // Stop the running board now (between two of its runs).
  virtual void halt() = 0;
  // Reset the processor and the peripherals; the board stays halted or runs.
  virtual void reset(bool run) = 0;
  virtual Clock clock() = 0;
  // The debugger left: the board runs on without it.
  virtual void detach() = 0;
  // The debugger asked the simulator to end.
  virtual void kill() = 0;
};

}  // namespace sim::debug

#endif  // SIM_DEBUG_TARGET_H
