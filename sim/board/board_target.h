// The board as the debugger's target: the stub's requests on the chip (registers, memory, flash,
// break- and watchpoints), the debugger's hold on the run (halted, resumed, reset, gone), and the
// words of a stop. It is served between two runs of the engine, so the board is always at an
// instruction boundary when the debugger looks at it.
#ifndef SIM_BOARD_BOARD_TARGET_H
#define SIM_BOARD_BOARD_TARGET_H

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/core/engine.h"
#include "sim/debug/server.h"
#include "sim/debug/stub.h"
#include "sim/debug/target.h"

namespace sim {

class Board;

class BoardTarget final : public debug::Target {
 public:
  // Serves `server` for `board`; the board starts halted when `start_halted`.
  BoardTarget(Board &board, std::unique_ptr<debug::Server> server, bool start_halted);

  // Take connections and packets; while halted, wait for them. False when the run must end
  // (kill, reset).
  bool serve();
  bool attached() const { return server_->connected(); }
  // The processor stopped for the debugger, or the firmware stopped.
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
    halted_ = !reset_run_;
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
  debug::Stop step() override;
  void resume() override;
  void halt() override { halted_ = true; }
  void reset(bool run) override {
    reset_pending_ = true;
    reset_run_ = run;
  }
  debug::Clock clock() override;
  void detach() override;
  void kill() override;

 private:
  struct Watch {
    std::uint32_t address, length;
    debug::WatchKind kind;
  };

  Board &board_;
  std::unique_ptr<debug::Server> server_;
  debug::Stub stub_;
  bool halted_;
  bool quit_ = false;
  bool reset_pending_ = false;
  bool reset_run_ = false;
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watch> watchpoints_;

  Engine &engine();
  // The debugger lets go: its points off, the board running, pacing afresh.
  void let_go();
  // How to report a watched access: as the kind of watchpoint set on it that takes it.
  debug::WatchKind watch_kind(const Engine::DebugHit &hit) const;
};

}  // namespace sim

#endif  // SIM_BOARD_BOARD_TARGET_H
