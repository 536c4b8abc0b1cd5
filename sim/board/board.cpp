/*
 * Owns one simulated machine and keeps it usable across resets. The constructor loads the image,
 * builds the chip, then the debugger's target if a port was given, and last the run loop, which
 * works on both. Running hands control to the loop, while the queries ask the current chip, so
 * nothing may hold on to a chip over a reset. The serial line, inputs and observers live here and
 * are passed on to each new chip or loop.
 */
#include "sim/board/board.h"

#include <cinttypes>
#include <cstdio>

#include "sim/board/board_target.h"
#include "sim/board/chip.h"
#include "sim/board/run_loop.h"
#include "sim/core/soc.h"

namespace sim {

Board::Board(BoardConfig config)
    : settings_(config),
      image_(ElfImage::load(settings_.elf_path)),
      serial_(std::move(config.serial)),
      inputs_(std::move(config.inputs)) {
  build_chip();
  // On this first pass build_chip() finds target_ null and skips it: the target gets the chip
  // through its constructor, and must exist before build_loop() passes its pointer on.
  if (config.gdb) {
    target_ = std::make_unique<BoardTarget>(*chip_, std::move(config.gdb), settings_.start_halted, stop_requested_);
  }
  build_loop();
}

Board::~Board() = default;

void Board::build_chip() {
  const ChipOptions options{settings_.trace.rom, settings_.trace.irq, settings_.trace.mmio, settings_.fast_forward,
                            settings_.track_stack};
  chip_ = std::make_unique<Chip>(image_, options);
  chip_->gpio_b.set_source(inputs_.get());
  if (block_observer_) chip_->engine->on_block(block_observer_);
  if (target_) target_->chip_replaced(*chip_);
}

void Board::build_loop() {
  loop_ = std::make_unique<RunLoop>(*chip_, serial_.get(), settings_.speed, stop_requested_, target_.get(), tx_observers_);
}

void Board::reset() {
  std::vector<std::uint8_t> flash(soc::kFlash.size);
  chip_->engine->read_memory(soc::kFlash.base, flash.data(), flash.size());
  // The loop goes first, as it works on the chip by reference. The Chip constructor loads the
  // board's first image again, so the saved flash has to be written back after it.
  loop_.reset();
  chip_.reset();
  build_chip();
  build_loop();
  // The flash as it was (a debugger's `load` may have written a new image).
  Engine &engine = *chip_->engine;
  engine.write_memory(soc::kFlash.base, flash.data(), flash.size());
  engine.code_changed();
  // A second reset, now that the saved flash is in place: the one in the Chip constructor took its
  // vectors from the first image.
  engine.reset();
}

RunResult Board::run_for(Picos duration) { return loop_->run(chip_->engine->now() + duration, std::nullopt); }

RunResult Board::run(std::optional<Picos> idle_exit) {
  for (;;) {
    RunResult r = loop_->run(kNever, idle_exit);
    // A debugger's reset and its kill both end the loop's run, but only a pending reset goes round
    // again. reset_done() must clear that request, or serve() would end the next run at once.
    if (!target_ || !target_->reset_requested()) return r;
    target_->forget_points();
    reset();
    target_->reset_done();
  }
}

Picos Board::now() const { return chip_->engine->now(); }
std::uint64_t Board::instructions() const { return chip_->engine->instructions(); }
std::uint64_t Board::fast_forwarded() const { return chip_->engine->fast_forwarded(); }
std::uint64_t Board::cycles() const { return chip_->engine->cycles(); }
std::uint32_t Board::sysclk_hz() const { return chip_->sysctl.sysclk_hz(); }

std::pair<std::uint32_t, std::uint32_t> Board::symbol(const std::string &name) const {
  const auto s = chip_->image.symbol(name);
  if (!s) throw UsageError("no symbol `" + name + "` in " + settings_.elf_path);
  return {s->address, s->size};
}

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> bytes(length);
  if (!chip_->engine->read_memory(address, bytes.data(), length)) {
    char text[96];
    std::snprintf(text, sizeof text, "memory 0x%08" PRIx32 "+%" PRIu32 " is not mapped", address, length);
    throw UsageError(text);
  }
  return bytes;
}

std::optional<StackUse> Board::stack_use() const {
  const std::optional<std::uint32_t> lowest = chip_->engine->lowest_sp();
  if (!lowest) return std::nullopt;
  StackUse use;
  use.top = chip_->stack_top;
  use.lowest_sp = *lowest;
  const auto start = chip_->image.symbol("__stack_start__");
  const auto end = chip_->image.symbol("__stack_end__");
  // Without both symbols, or with the end not above the start, size keeps its default. From
  // 0x20000000 to 0x20000400 it is 0x400.
  if (start && end && end->address > start->address) use.size = end->address - start->address;
  return use;
}

void Board::on_line_tx(std::function<void(std::uint8_t, Picos)> observer) { tx_observers_.push_back(std::move(observer)); }

void Board::on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer) {
  block_observer_ = std::move(observer);
  chip_->engine->on_block(block_observer_);
}

double Board::realtime_factor() const { return loop_->pacer().factor(); }
double Board::worst_lag_seconds() const { return loop_->pacer().worst_lag_seconds(); }

void Board::request_stop() { stop_requested_.store(true); }

}  // namespace sim
