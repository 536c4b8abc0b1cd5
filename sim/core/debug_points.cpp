#include "sim/core/debug_points.h"

#include <algorithm>

#include "sim/core/soc.h"
#include "sim/core/uc_check.h"

namespace sim {

DebugPoints::DebugPoints(uc_struct *uc, std::function<void()> retranslate, Locate locate)
    : uc_(uc), retranslate_(std::move(retranslate)), locate_(std::move(locate)) {}

bool DebugPoints::set_breakpoint(std::uint32_t address, bool on) {
  address &= ~1u;
  if (!soc::kFlash.contains(address, 2) && !soc::kSram.contains(address, 2) && !soc::kRom.contains(address, 2)) {
    return false;
  }
  const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                               [address](const Breakpoint &b) { return b.address == address; });
  if (on && it == breakpoints_.end()) {
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&DebugPoints::breakpoint_thunk), this, address,
                      address),
          "breakpoint hook");
    breakpoints_.push_back({address, h});
  } else if (!on && it != breakpoints_.end()) {
    uc_hook_del(uc_, it->hook);
    breakpoints_.erase(it);
  } else {
    return true;
  }
  // Blocks already translated hold no call to the hook (or a stale one).
  uc_ctl_remove_cache(uc_, address, address + 4);
  return true;
}

bool DebugPoints::set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on) {
  if (length == 0) return false;
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                         [&](const Watchpoint &w) { return w.address == address && w.length == length; });
  if (on) {
    if (it == watchpoints_.end()) {
      Watchpoint w{address, length, false, false, 0, 0};
      // An access that starts up to 3 bytes before the range still covers it.
      const std::uint64_t first = address - std::min<std::uint32_t>(address, 3);
      const std::uint64_t last = address + length - 1;
      check(uc_hook_add(uc_, &w.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&DebugPoints::watch_thunk), this,
                        first, last),
            "watchpoint hook");
      check(uc_hook_add(uc_, &w.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&DebugPoints::watch_thunk),
                        this, first, last),
            "watchpoint hook");
      watchpoints_.push_back(w);
      it = watchpoints_.end() - 1;
    }
    it->read = it->read || read;
    it->write = it->write || write;
  } else if (it != watchpoints_.end()) {
    it->read = it->read && !read;
    it->write = it->write && !write;
    if (!it->read && !it->write) {
      uc_hook_del(uc_, it->read_hook);
      uc_hook_del(uc_, it->write_hook);
      watchpoints_.erase(it);
    }
  }
  if (watchpoints_.empty()) {
    watch_hit_ = late_ = false;
    access_stop_.reset();
  }
  retranslate_();  // translated blocks lack (or hold stale) hook calls
  return true;
}

const DebugPoints::Watchpoint *DebugPoints::watch_taking(std::uint32_t first, std::uint32_t length,
                                                         bool write) const {
  for (const Watchpoint &w : watchpoints_) {
    const bool overlaps = std::uint64_t{first} < std::uint64_t{w.address} + w.length &&
                          std::uint64_t{w.address} < std::uint64_t{first} + length;
    if (overlaps && (write ? w.write : w.read)) return &w;
  }
  return nullptr;
}

void DebugPoints::resume_past_breakpoint(std::uint32_t pc) {
  skip_breakpoint_ = 1;
  for (const Breakpoint &b : breakpoints_) {
    if (b.address == pc) skip_breakpoint_ = pc;
  }
}

void DebugPoints::begin_step(bool completing) {
  // A code hook over all code stops before the second instruction. (Unicorn's own instruction
  // count would do it too, but its removal flushes every translation, at a cost of about a
  // second on this machine's next run.)
  check(uc_hook_add(uc_, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(&DebugPoints::step_thunk), this, 1, 0),
        "step hook");
  retranslate_();  // translated blocks hold no call to the new hook
  stopped_ = false;
  stepping_ = true;
  completing_ = completing;
  stepped_ = 0;
  // Completing a watched access: the access is seen again, and is the hit already recorded.
  watch_hit_ = completing;
  if (!completing) hit_ = Hit{Hit::Kind::Step, 0, false};
}

void DebugPoints::end_step() {
  uc_hook_del(uc_, step_hook_);
  stepping_ = false;
  completing_ = false;
  replay_.clear();
  retranslate_();  // and none of the old one: full speed again
  skip_breakpoint_ = 1;
}

void DebugPoints::replay(const std::optional<Span> &span) {
  replay_.clear();
  replayed_ = 0;
  if (!span) return;
  std::size_t first = block_mmio_count_;
  while (first > 0 && span->contains(block_mmio_[first - 1].address)) --first;
  replay_.assign(block_mmio_.begin() + static_cast<std::ptrdiff_t>(first),
                 block_mmio_.begin() + static_cast<std::ptrdiff_t>(block_mmio_count_));
}

bool DebugPoints::replayed(std::uint32_t address, unsigned size, bool write, std::uint32_t &value) {
  if (!completing_ || replayed_ == replay_.size()) return false;
  const MmioAccess &done = replay_[replayed_];
  if (done.address != address || done.size != size || done.write != write) return false;
  ++replayed_;
  value = done.value;
  return true;
}

void DebugPoints::step_done() {
  watch_hit_ = false;
  // A watched access in the stepped instruction ends the step as a watchpoint hit; a breakpoint
  // at the next instruction is simply where the step ends.
  if (hit_.kind != Hit::Kind::Watchpoint) hit_ = Hit{Hit::Kind::Step, 0, false};
}

std::optional<std::uint32_t> DebugPoints::take_stop() {
  if (!stopped_) return std::nullopt;
  stopped_ = false;
  return stop_pc_;
}

void DebugPoints::stop_at(std::uint32_t address) {
  stopped_ = true;
  stop_pc_ = address;
  uc_emu_stop(uc_);
}

void DebugPoints::breakpoint_reached(std::uint32_t address) {
  if (address == skip_breakpoint_) {
    skip_breakpoint_ = 1;
    return;
  }
  // A step ends before the next instruction anyway (and as a watchpoint hit, when it made one).
  if (stopped_ || (stepping_ && stepped_ > 0)) return;
  hit_ = Hit{Hit::Kind::Breakpoint, address, false};
  stop_at(address);
}

void DebugPoints::watch_access(std::uint32_t address, std::uint32_t size, bool write) {
  if (watch_hit_) return;
  const Watchpoint *w = watch_taking(address, size, write);
  if (!w) return;
  watch_hit_ = true;
  hit_ = Hit{Hit::Kind::Watchpoint, std::max(address, w->address), write};
  if (stepping_) return;  // the step ends after this instruction anyway
  if (const std::optional<std::uint32_t> insn = locate_(address, write)) {
    // WARNING: the emulator stops right after this access, inside the instruction and with its
    // PC at the block's start; the engine takes it from take_access().
    access_stop_ = insn;
    uc_emu_stop(uc_);
  } else {
    late_ = true;
  }
}

void DebugPoints::step_reached(std::uint32_t address) {
  if (stepped_++ == 0 || stopped_) return;
  stop_at(address);
}

void DebugPoints::breakpoint_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  static_cast<DebugPoints *>(user)->breakpoint_reached(static_cast<std::uint32_t>(address));
}

void DebugPoints::step_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  static_cast<DebugPoints *>(user)->step_reached(static_cast<std::uint32_t>(address));
}

void DebugPoints::watch_thunk(uc_struct *, int type, std::uint64_t address, int size, std::int64_t, void *user) {
  static_cast<DebugPoints *>(user)->watch_access(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size),
                                                 type == UC_MEM_WRITE);
}

}  // namespace sim
