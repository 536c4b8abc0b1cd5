// The board's run loop: the chip, UART0's serial line and its receive timing, wall-clock pacing
// and the debugger's hold, run slice by slice. Between two slices the debugger is served; then
// each slice brings the models and the line up to now, takes the exceptions that are ready, runs
// the processor to the slice's deadline (or one instruction, when the debugger asked for a step)
// and flushes the line. A run's slice and a step's differ only in what they make of the end.
#ifndef SIM_BOARD_RUN_LOOP_H
#define SIM_BOARD_RUN_LOOP_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/board/chip.h"
#include "sim/board/settings.h"
#include "sim/debug/target.h"
#include "sim/line/pacer.h"
#include "sim/line/receive_line.h"
#include "sim/line/serial.h"

namespace sim {

class BoardTarget;

class RunLoop {
 public:
  // Runs `chip` with `serial` on UART0 (may be null) at `speed`; `stop_requested` ends a run
  // (request_stop), `target` is the debugger's hold on the board (may be null), and every
  // transmitted byte goes to `tx_observers` too.
  RunLoop(Chip &chip, ByteStream *serial, Speed speed, std::atomic<bool> &stop_requested, BoardTarget *target,
          const std::vector<std::function<void(std::uint8_t, Picos)>> &tx_observers);
  RunLoop(const RunLoop &) = delete;
  RunLoop &operator=(const RunLoop &) = delete;

  // Run until emulated time `until`, the firmware stops, a stop is requested, the debugger ends
  // the run, or (with `idle_exit`) the board is idle: the serial input has ended, all of it
  // reached the UART, and nothing was sent for idle_exit. The debugger's steps run in it too.
  RunResult run(Picos until, std::optional<Picos> idle_exit);

  const Pacer &pacer() const { return pacer_; }

 private:
  enum class Mode { Run, Step };
  struct Slice {
    std::optional<RunResult> ended;  // the run ended before the processor ran (time limit, idle)
    bool ran = false;                // false: the firmware had failed before the processor ran
    Engine::Exit exit = Engine::Exit::Deadline;
  };

  Chip &chip_;
  ByteStream *serial_;
  Speed speed_;
  Picos slice_;  // the longest stretch of emulated time between looks at the outside
  std::atomic<bool> &stop_requested_;
  BoardTarget *target_;
  const std::vector<std::function<void(std::uint8_t, Picos)>> &tx_observers_;
  ReceiveLine rx_;     // UART0's receive pin, fed from the serial line
  Picos last_tx_ = 0;  // when the last byte left the transmit pin
  Picos stop_at_ = 0;  // the slice ends here (limit, slice end, idle expiry)
  Pacer pacer_;

  Slice slice(Mode mode, Picos until, std::optional<Picos> idle_exit);
  // One instruction for the debugger, and how it ended.
  debug::Stop step();
  // Models and the receive line up to now; the time of the next event after it.
  Picos service();
  // The earliest model or receive-line event, as the models stand.
  Picos next_event() const { return std::min(chip_.next_event(), rx_.next_event()); }
  void pump_serial();
  void flush() {
    if (serial_) serial_->flush();
  }
  RunResult stopped(Engine::Exit exit) const { return {StopReason::FirmwareStopped, chip_.stop_message(exit)}; }
};

}  // namespace sim

#endif  // SIM_BOARD_RUN_LOOP_H
