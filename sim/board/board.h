// The simulated board: its settings (settings.h), the resources it was given (the serial line,
// the inputs, a debugger's port), the chip built from the settings (chip.h), the run loop
// (run_loop.h) and the debugger's target (board_target.h). A reset builds the chip and the run
// loop anew from the same settings and resources.
#ifndef SIM_BOARD_BOARD_H
#define SIM_BOARD_BOARD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/settings.h"
#include "sim/core/elf_image.h"
#include "sim/core/errors.h"
#include "sim/core/time.h"
#include "sim/debug/server.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"

namespace sim {

// The settings and what the board takes over for its lifetime.
struct BoardConfig : BoardSettings {
  std::unique_ptr<ByteStream> serial;   // UART0's line
  std::unique_ptr<InputSource> inputs;  // port B pins; null: all low
  std::unique_ptr<debug::Server> gdb;   // a debugger's port: the board is its target
};

struct Chip;
class RunLoop;
class BoardTarget;

class Board {
 public:
  // Loads the image and resets the processor from its vector table. Throws UsageError.
  explicit Board(BoardConfig config);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Run for `duration` of emulated time, or until the firmware stops.
  RunResult run_for(Picos duration);
  // Run until the firmware stops, a stop is requested, or (when idle_exit is set) the board is idle:
  // the serial input has ended, all of it reached the UART, and nothing was sent for idle_exit.
  RunResult run(std::optional<Picos> idle_exit);

  Picos now() const;
  std::uint64_t instructions() const;   // executed so far
  std::uint64_t fast_forwarded() const; // of those, counted in busy-wait passes the engine skipped
  std::uint64_t cycles() const;         // estimated processor cycles so far
  std::uint32_t sysclk_hz() const;

  // Address and size of a symbol of the image; UsageError when it has none.
  std::pair<std::uint32_t, std::uint32_t> symbol(const std::string &name) const;
  // Bytes of memory as the firmware sees them now.
  std::vector<std::uint8_t> read_memory(std::uint32_t address, std::uint32_t length) const;

  // With BoardConfig::track_stack, the lowest SP since SP first stood at the stack's top (the
  // start-up's move there); nullopt before that or when not tracking. SP is read at each block's
  // start, and the block's own pushes and subtractions are added (see BlockCost::stack_dip).
  std::optional<StackUse> stack_use() const;

  // Observe each byte as its stop bit leaves UART0's transmit pin, with the time it did.
  void on_line_tx(std::function<void(std::uint8_t, Picos)> observer);
  // Observe each executed block (address, instruction count, cycles), for the benchmark.
  void on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer);

  // Wall-clock pacing statistics of a realtime run: emulated seconds per wall second so far,
  // and the worst lag behind the wall clock seen.
  double realtime_factor() const;
  double worst_lag_seconds() const;

  // Ask the run to end (StopReason::Interrupted) at its next look outside, within a run slice
  // (1 ms of emulated time realtime, 10 ms fast). Safe from a signal handler or another thread;
  // a request made while not running ends the next run at once.
  void request_stop();

  // Reset as the debugger's `monitor reset` does: the chip and the run loop made anew from the
  // same settings and resources, with the flash kept as it is now (the image file is not read
  // again: its symbols stay those the board started with) and the observers still attached.
  void reset();

 private:
  BoardSettings settings_;
  ElfImage image_;  // as read when the board was made
  std::unique_ptr<ByteStream> serial_;
  std::unique_ptr<InputSource> inputs_;
  std::vector<std::function<void(std::uint8_t, Picos)>> tx_observers_;
  std::function<void(std::uint32_t, unsigned, unsigned)> block_observer_;
  // Set by request_stop (a signal handler, another thread), taken by the run loop.
  std::atomic<bool> stop_requested_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "request_stop must be safe in a signal handler");
  std::unique_ptr<BoardTarget> target_;
  std::unique_ptr<Chip> chip_;
  std::unique_ptr<RunLoop> loop_;

  // The chip from the settings, with the inputs and the block observer (and handed to the
  // debugger's target); then the run loop, with the serial line, the debugger's target and the
  // byte observers.
  void build_chip();
  void build_loop();
};

}  // namespace sim

#endif  // SIM_BOARD_BOARD_H
