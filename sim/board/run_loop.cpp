#include "sim/board/run_loop.h"

#include <algorithm>

#include "sim/board/board_target.h"

namespace sim {
namespace {

constexpr Picos kSliceFast = 10 * kPicosPerSecond / 1000;
constexpr Picos kSliceRealtime = kPicosPerSecond / 1000;

}  // namespace

RunLoop::RunLoop(Chip &chip, ByteStream *serial, Speed speed, std::atomic<bool> &stop_requested, BoardTarget *target,
                 const std::vector<std::function<void(std::uint8_t, Picos)>> &tx_observers)
    : chip_(chip),
      serial_(serial),
      speed_(speed),
      slice_(speed == Speed::Realtime ? kSliceRealtime : kSliceFast),
      stop_requested_(stop_requested),
      target_(target),
      tx_observers_(tx_observers) {
  Engine &engine = *chip_.engine;
  // Within a slice (up to stop_at_), model events are served from the engine's block hook
  // without leaving the run; after an access that may have scheduled one (a UART write), the
  // engine looks again.
  engine.on_event_changed([this] {
    chip_.follow_clock();  // the access may have been to RCC
    return std::min(next_event(), stop_at_);
  });
  engine.on_deadline([this]() -> Picos {
    if (chip_.engine->now() >= stop_at_) return 0;
    return std::min(service(), stop_at_);
  });
  chip_.uart0.on_transmit([this](std::uint8_t byte) {
    last_tx_ = chip_.engine->now();
    if (serial_) serial_->send(byte);
    for (const auto &observer : tx_observers_) observer(byte, last_tx_);
  });
}

void RunLoop::pump_serial() {
  if (!serial_ || rx_.room() == 0) return;
  std::vector<std::uint8_t> in;
  serial_->poll_input(in, rx_.room());
  rx_.push(in);
}

Picos RunLoop::service() {
  const Picos t = chip_.engine->now();
  if (auto byte = rx_.take(t, chip_.uart0.receiving(), chip_.uart0.frame_time())) chip_.uart0.receive(*byte);
  chip_.advance(t);
  chip_.follow_clock();
  rx_.start(t, chip_.uart0.receiving(), chip_.uart0.frame_time());
  return std::max(next_event(), t + 1);
}

RunLoop::Slice RunLoop::slice(Mode mode, Picos until, std::optional<Picos> idle_exit) {
  Engine &engine = *chip_.engine;
  const Picos next = service();
  const Picos t = engine.now();  // the slice is measured from before the entry of an exception taken now
  while (chip_.exceptions->deliver()) {
  }
  if (engine.failed()) return {};
  if (t >= until) {
    flush();
    return {RunResult{StopReason::TimeLimit, {}}};
  }
  stop_at_ = std::min(until, t + slice_);
  const bool input_done = serial_ ? serial_->input_closed() && rx_.empty() : rx_.empty();
  if (idle_exit && input_done) {
    const Picos quiet_since = std::max(last_tx_, rx_.last_delivered());
    if (t >= quiet_since + *idle_exit) {
      flush();
      return {RunResult{StopReason::Idle, {}}};
    }
    stop_at_ = std::min(stop_at_, quiet_since + *idle_exit);
  }
  const Picos deadline = std::max(std::min(stop_at_, next), t + 1);
  Slice s;
  s.ran = true;
  if (mode == Mode::Step) {
    s.exit = engine.step(deadline);
  } else {
    // While the line is full new input is not taken, so it must not end the wait either.
    if (speed_ == Speed::Realtime) pacer_.pace(engine.now(), serial_ && rx_.room() > 0 ? serial_->wait_fd() : -1);
    s.exit = engine.run(deadline);
  }
  flush();
  return s;
}

RunResult RunLoop::run(Picos until, std::optional<Picos> idle_exit) {
  for (;;) {
    if (stop_requested_.exchange(false)) {
      flush();
      return {StopReason::Interrupted, "interrupted"};
    }
    // While the debugger holds the board, nothing moves: time, the line and the inputs wait.
    if (target_) {
      const BoardTarget::Turn turn = target_->serve();
      if (turn.pace_afresh) pacer_.restart();
      if (turn.go == BoardTarget::Turn::Go::End) return {StopReason::Interrupted, "ended by the debugger"};
      if (turn.go == BoardTarget::Turn::Go::Look) continue;
      if (turn.go == BoardTarget::Turn::Go::Step) {
        target_->engine_stopped(step());
        continue;
      }
    }
    pump_serial();
    const Slice s = slice(Mode::Run, until, idle_exit);
    if (s.ended) return *s.ended;
    const Engine::Exit exit = s.ran ? s.exit : Engine::Exit::Failed;
    if (s.ran && serial_ && serial_->output_closed()) return {StopReason::OutputClosed, "stdout closed by its reader"};
    switch (exit) {
      case Engine::Exit::Halted:
      case Engine::Exit::Failed:
        if (!target_ || !target_->attached()) return stopped(exit);
        target_->engine_stopped(debug::Stop::fault(chip_.stop_message(exit)));
        break;
      case Engine::Exit::Debug:
        if (target_) target_->engine_stopped(target_->stop_for(chip_.engine->debug_hit(), false));
        break;
      case Engine::Exit::Sleeping: {
        // WFI/WFE: nothing happens until the next event.
        Engine &engine = *chip_.engine;
        const Picos wake = std::min(stop_at_, service());
        if (engine.now() < wake) engine.add_cycles((wake - engine.now()) * chip_.sysctl.sysclk_hz() / kPicosPerSecond + 1);
        break;
      }
      case Engine::Exit::Deadline:
      case Engine::Exit::Attention:
        break;
    }
  }
}

debug::Stop RunLoop::step() {
  // A handful of tries: the models may have an event due before the instruction runs.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const Slice s = slice(Mode::Step, kNever, std::nullopt);
    if (!s.ran) return debug::Stop::fault(chip_.stop_message(Engine::Exit::Failed));
    switch (s.exit) {
      case Engine::Exit::Debug:
        return target_->stop_for(chip_.engine->debug_hit(), true);
      case Engine::Exit::Halted:
      case Engine::Exit::Failed:
        return debug::Stop::fault(chip_.stop_message(s.exit));
      case Engine::Exit::Attention:
        // An exception first: the step ends at its handler's first instruction.
        while (chip_.exceptions->deliver()) {
        }
        return debug::Stop::of(debug::Stop::Why::Step);
      case Engine::Exit::Sleeping:
        return debug::Stop::of(debug::Stop::Why::Step);
      case Engine::Exit::Deadline:
        break;  // nothing ran yet: bring the models up to now and try again
    }
  }
  return debug::Stop::of(debug::Stop::Why::Step);
}

}  // namespace sim
