/*
 * Puts a debugger in charge of the simulated board. serve(), called by the run loop between
 * slices, feeds received bytes to the stub, which calls back into the register, memory, point and
 * run-control methods here. Those that control the run leave their wish in hold_, quit_ or
 * reset_pending_; serve() turns it into the loop's next move, and engine_stopped() brings the
 * outcome back to the stub. The lists of points record what was set on the engine, so that it can
 * be taken off when the debugger leaves or the board is reset.
 */
#include "sim/board/board_target.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <utility>

#include "sim/core/soc.h"

namespace sim {
namespace {

using namespace soc;

// Register numbers of the debugger's target description as the processor's registers.
std::optional<Reg> target_register(unsigned n) {
  using namespace debug::reg;
  if (n <= kPc) return core_reg(n);
  if (n >= kD0 && n < kD0 + 16) return d_reg(n - kD0);
  switch (n) {
    case kXpsr: return Reg::Xpsr;
    case kFpscr: return Reg::Fpscr;
    case kMsp: return Reg::Msp;
    case kPsp: return Reg::Psp;
    case kPrimask: return Reg::Primask;
    case kBasepri: return Reg::Basepri;
    case kFaultmask: return Reg::Faultmask;
    case kControl: return Reg::Control;
    default: return std::nullopt;
  }
}

// Flash, SRAM and the ROM region: memory the debugger reads and writes as it likes.
bool code_or_data(std::uint32_t address, std::size_t length) {
  return kFlash.contains(address, length) || kSram.contains(address, length) || kRom.contains(address, length);
}

// What the debugger is shown of the board's memory: the peripheral pages from the bus.
debug::MemoryLayout layout(const Bus &bus) {
  return debug::MemoryLayout{kFlash.base, kFlash.size, kFlashBlock, kSram.base, kSram.size,
                             kRom.base,   kRom.size,   bus.ranges()};
}

}  // namespace

// The layout is taken once, from the first chip: a chip made by a reset attaches the same devices
// at the same addresses. The stub's send callback uses server_, which is declared, and so
// initialised, before stub_.
BoardTarget::BoardTarget(Chip &chip, std::unique_ptr<debug::Server> server, bool start_halted,
                         const std::atomic<bool> &stop_requested)
    : chip_(&chip),
      server_(std::move(server)),
      stop_requested_(stop_requested),
      stub_(*this, layout(chip.bus), [this](std::string_view bytes) { server_->send(bytes); }),
      hold_(start_halted ? Hold::Halted : Hold::Running) {
  std::fprintf(stderr, "pravolin-sim: gdb: listening on 127.0.0.1:%u%s\n", server_->port(),
               start_halted ? " (board halted at the reset vector)" : "");
}

BoardTarget::Turn BoardTarget::serve() {
  for (;;) {
    if (server_->accept()) {
      std::fprintf(stderr, "pravolin-sim: gdb: debugger attached; board halted\n");
      stub_.connected();
      hold_ = Hold::Halted;
    }
    incoming_.clear();
    // Taken before reading, since both the read and the answers may drop the connection. A kill
    // drops it too, but there quit_ keeps the board from being let go.
    const bool was = server_->connected();
    server_->read(incoming_);
    if (!incoming_.empty()) stub_.receive(incoming_.data(), incoming_.size());
    // Gone while it was read, or dropped while answered (a debugger that reads nothing).
    if (was && !server_->connected() && !quit_) {
      std::fprintf(stderr, "pravolin-sim: gdb: debugger gone; the board runs on\n");
      let_go();
    }
    if (quit_ || reset_pending_) return {Turn::Go::End};
    if (hold_ == Hold::Running) {
      // The flag is handed over once, so pacing restarts on the first slice after a halt and not
      // on each one.
      const bool afresh = std::exchange(pace_afresh_, false);
      return {Turn::Go::Run, afresh};
    }
    // The request is only looked at here, not cleared: the run loop takes it at the top of its
    // next round and ends the run as interrupted.
    if (stop_requested_.load()) return {Turn::Go::Look};
    if (hold_ == Hold::Stepping) return {Turn::Go::Step};
    server_->wait(200);
  }
}

void BoardTarget::engine_stopped(const debug::Stop &stop) {
  hold_ = Hold::Halted;
  stub_.stopped(stop);
}

debug::Stop BoardTarget::stop_for(const Engine::DebugHit &hit, bool stepped) const {
  // A watchpoint hit during a step is still reported as a watchpoint; another hit in a step counts
  // as the step's normal end.
  if (hit.kind == Engine::DebugHit::Kind::Watchpoint) return debug::Stop::watchpoint(watch_kind(hit), hit.address);
  return stepped ? debug::Stop::of(debug::Stop::Why::Step) : debug::Stop::breakpoint(debug::BreakKind::Hardware);
}

debug::WatchKind BoardTarget::watch_kind(const Engine::DebugHit &hit) const {
  const debug::WatchKind exact = hit.write ? debug::WatchKind::Write : debug::WatchKind::Read;
  for (const Watch &w : watchpoints_) {
    // The first comparison keeps the subtraction from wrapping, and no sum can overflow at the top
    // of memory. For 4 bytes at 0x20000100, a hit at 0x20000103 gives 3 and matches, while
    // 0x20000104 gives 4 and does not.
    if (w.kind == exact && hit.address >= w.address && hit.address - w.address < w.length) return exact;
  }
  return debug::WatchKind::Access;
}

void BoardTarget::forget_points() {
  for (std::uint32_t a : breakpoints_) engine().set_breakpoint(a, false);
  for (const Watch &w : watchpoints_) engine().set_watchpoint(w.address, w.length, true, true, false);
  breakpoints_.clear();
  watchpoints_.clear();
}

void BoardTarget::let_go() {
  forget_points();
  hold_ = Hold::Running;
  pace_afresh_ = true;
}

bool BoardTarget::read_register(unsigned n, std::uint64_t &value) {
  const std::optional<Reg> r = target_register(n);
  if (!r) return false;
  if (debug::reg::size(n) == 8) {
    value = engine().reg64(*r);
  } else if (n == debug::reg::kPc) {
    value = engine().pc();
  } else if (n == debug::reg::kXpsr) {
    value = engine().reg(*r) | (1u << 24);  // Thumb state: always, on this core
  } else {
    value = engine().reg(*r);
  }
  return true;
}

bool BoardTarget::write_register(unsigned n, std::uint64_t value) {
  const std::optional<Reg> r = target_register(n);
  if (!r) return false;
  if (debug::reg::size(n) == 8) {
    engine().set_reg64(*r, value);
  } else if (n == debug::reg::kPc) {
    // Bit 0 marks Thumb state, the only one this core runs: 0x1234 is set as 0x1235.
    engine().set_reg(*r, static_cast<std::uint32_t>(value) | 1);
  } else if (n == debug::reg::kXpsr) {
    engine().set_reg(Reg::XpsrFlags, static_cast<std::uint32_t>(value));
    engine().refresh_mode_flags();
  } else {
    engine().set_reg(*r, static_cast<std::uint32_t>(value));
    // CONTROL selects thread mode's stack pointer and privilege, so the engine's mode flags have
    // to follow a change of it.
    if (n == debug::reg::kControl) engine().refresh_mode_flags();
  }
  return true;
}

bool BoardTarget::read_memory(std::uint32_t address, std::uint8_t *out, std::size_t length) {
  if (code_or_data(address, length)) return engine().read_memory(address, out, length);
  // Peripheral registers, word by word, each only when its read changes nothing; gdb says no
  // more than "Cannot access memory", so the reason goes to the log.
  std::vector<std::uint8_t> bytes;
  // Summed in 64 bits, so a range that ends at the top of the address space does not wrap to 0.
  // Six bytes at 0x40004003 end at 0x40004009: the words at 0x40004000, 0x40004004 and 0x40004008
  // are read, 12 bytes in all, and the copy below starts at byte 3.
  const std::uint64_t end = std::uint64_t{address} + length;
  for (std::uint64_t word = address & ~3u; word < end; word += 4) {
    std::uint32_t value = 0;
    std::string why;
    if (!chip_->bus.peek(static_cast<std::uint32_t>(word), value, why)) {
      std::fprintf(stderr, "pravolin-sim: gdb: read of 0x%08" PRIx32 " refused: %s\n", address, why.c_str());
      return false;
    }
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::copy_n(bytes.begin() + (address & 3u), length, out);
  return true;
}

bool BoardTarget::write_memory(std::uint32_t address, const std::uint8_t *in, std::size_t length) {
  if (!code_or_data(address, length)) {
    std::fprintf(stderr, "pravolin-sim: gdb: write of 0x%08" PRIx32 " refused: the debugger writes flash, SRAM and the ROM region only\n",
                 address);
    return false;
  }
  if (!engine().write_memory(address, in, length)) return false;
  if (address < kSram.base) engine().code_changed();
  return true;
}

bool BoardTarget::flash_erase(std::uint32_t address, std::uint32_t length) {
  if (address % kFlashBlock != 0 || length % kFlashBlock != 0 || !kFlash.contains(address, length)) return false;
  // Erased flash reads as all ones. Neither this nor flash_write() tells the engine that code
  // changed; flash_done() does so after the blocks are written.
  const std::vector<std::uint8_t> erased(length, 0xFF);
  return engine().write_memory(address, erased.data(), erased.size());
}

bool BoardTarget::flash_write(std::uint32_t address, const std::uint8_t *in, std::size_t length) {
  return kFlash.contains(address, length) && engine().write_memory(address, in, length);
}

bool BoardTarget::set_breakpoint(debug::BreakKind, std::uint32_t address, bool on) {
  if (!engine().set_breakpoint(address, on)) return false;
  // The address is taken out before it is added, so setting a point twice leaves one entry. Bit 0
  // is cleared, which makes 0x1235 and 0x1234 the same entry.
  std::erase(breakpoints_, address & ~1u);
  if (on) breakpoints_.push_back(address & ~1u);
  return true;
}

bool BoardTarget::set_watchpoint(debug::WatchKind kind, std::uint32_t address, std::uint32_t length, bool on) {
  const bool read = kind != debug::WatchKind::Write, write = kind != debug::WatchKind::Read;
  if (!engine().set_watchpoint(address, length, read, write, on)) return false;
  std::erase_if(watchpoints_, [&](const Watch &w) { return w.address == address && w.length == length && w.kind == kind; });
  if (on) watchpoints_.push_back({address, length, kind});
  return true;
}

void BoardTarget::resume() {
  hold_ = Hold::Running;
  engine().resume_past_breakpoint();
  pace_afresh_ = true;  // no catch-up for the halted time
}

debug::Clock BoardTarget::clock() {
  return debug::Clock{engine().cycles(), engine().instructions(), engine().now(), chip_->sysctl.sysclk_hz()};
}

void BoardTarget::detach() {
  let_go();
  server_->drop();
  std::fprintf(stderr, "pravolin-sim: gdb: debugger detached; the board runs on\n");
}

void BoardTarget::kill() {
  // Set before the drop, so that serve() sees a wanted end and not a lost debugger. Nothing clears
  // it: a later serve() returns End as well.
  quit_ = true;
  server_->drop();
}

}  // namespace sim
