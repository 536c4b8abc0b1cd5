// The board as the debugger's target: the stub's requests on the chip (registers, memory, flash,
// break- and watchpoints), the debugger's hold on the run (halted, running, one step asked for,
// reset, gone), and the words of a stop. It is served between two slices of the run loop, so the
// board is always at an instruction boundary when the debugger looks at it; what the debugger
// asks the board to do (run, step, end the run) the run loop does when serve() returns, and the
// stop comes back through engine_stopped.
#ifndef SIM_BOARD_BOARD_TARGET_H
#define SIM_BOARD_BOARD_TARGET_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board/chip.h"
#include "sim/core/engine.h"
#include "sim/debug/server.h"
#include "sim/debug/stub.h"
#include "sim/debug/target.h"

namespace sim {

class BoardTarget final : public debug::Target {
 public:
  // What the run loop does next, once the debugger was served.
  struct Turn {
    enum class Go {
      Run,   // a slice of the run (the debugger has no hold on the board, or let it go)
      Step,  // one instruction; its stop goes to engine_stopped
      Look,  // nothing: a stop was requested while the debugger holds the board
      End,   // the run ends (kill, reset)
    } go = Go::Run;
    bool pace_afresh = false;  // the board was let go: no catching up for the time it stood still
  };

  // Serves `server` on `chip` (the board starts halted when `start_halted`); a request of
  // `stop_requested` ends a wait for the debugger.
  BoardTarget(Chip &chip, std::unique_ptr<debug::Server> server, bool start_halted,
              const std::atomic<bool> &stop_requested);

  // The board was reset: the debugger's requests go to `chip` from now on.
  void chip_replaced(Chip &chip) { chip_ = &chip; }
  // Take connections and packets; while the debugger holds the board, wait for them.
  Turn serve();
  bool attached() const { return server_->connected(); }
  // The processor stopped for the debugger, or the firmware stopped, or a step ended.
  void engine_stopped(const debug::Stop &stop);
  // The stop the debugger is told of for `hit`, after a run or a single step.
  debug::Stop stop_for(const Engine::DebugHit &hit, bool stepped) const;

  // A reset was asked for (the run has ended for it).
  bool reset_requested() const { return reset_pending_; }
  // Take the debugger's points off the processor, before it is replaced.
  void forget_points();
  // The board was reset: halted or running as asked.
  void reset_done() {
    reset_pending_ = false;
    hold_ = reset_run_ ? Hold::Running : Hold::Halted;
  }

  // debug::Target
  bool read_register(unsigned n, std::uint64_t &value) override;
  bool write_register(unsigned n, std::uint64_t value) override;
  bool read_memory(std::uint32_t address, std::uint8_t *out, std::size_t length) override;
  bool write_memory(std::uint32_t address, const std::uint8_t *in, std::size_t length) override;
  bool flash_erase(std::uint32_t address, std::uint32_t length) override;
  bool flash_write(std::uint32_t address, const std::uint8_t *in, std::size_t length) override;
  void flash_done() override { engine().code_changed(); }
  bool set_breakpoint(debug::BreakKind kind, std::uint32_t address, bool on) override;
  bool set_watchpoint(debug::WatchKind kind, std::uint32_t address, std::uint32_t length, bool on) override;
  void step() override { hold_ = Hold::Stepping; }
  void resume() override;
  void halt() override { hold_ = Hold::Halted; }
  void reset(bool run) override {
    reset_pending_ = true;
    reset_run_ = run;
  }
  debug::Clock clock() override;
  void detach() override;
  void kill() override;

 private:
  // The debugger's hold on the board.
  enum class Hold { Running, Halted, Stepping };
  struct Watch {
    std::uint32_t address, length;
    debug::WatchKind kind;
  };

  Chip *chip_;
  std::unique_ptr<debug::Server> server_;
  const std::atomic<bool> &stop_requested_;
  debug::Stub stub_;
  Hold hold_;
  bool pace_afresh_ = false;
  bool quit_ = false;
  bool reset_pending_ = false;
  bool reset_run_ = false;
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watch> watchpoints_;

  Engine &engine() { return *chip_->engine; }
  // The debugger lets go: its points off, the board running, pacing afresh.
  void let_go();
  // How to report a watched access: as the kind of watchpoint set on it that takes it.
  debug::WatchKind watch_kind(const Engine::DebugHit &hit) const;
};

}  // namespace sim

#endif  // SIM_BOARD_BOARD_TARGET_H
