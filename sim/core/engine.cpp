#include "sim/core/engine.h"

#include <unicorn/unicorn.h>

#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/core/elf_image.h"
#include "sim/core/errors.h"
#include "sim/core/soc.h"

namespace sim {
namespace {

// An address the processor never reaches: `uc_emu_start` runs until a hook stops it.
constexpr std::uint64_t kNoUntil = 0xFFFFFFFE;
constexpr std::uint32_t kExceptionExit = 8;  // Unicorn's EXCP_EXCEPTION_EXIT
constexpr std::uint32_t kUdef = 1, kSwi = 2, kBkpt = 7, kNocp = 17, kInvState = 18;

// The one translation of the simulator's register names into Unicorn's ids.
constexpr auto kUcIds = [] {
  std::array<int, static_cast<std::size_t>(Reg::Count)> ids{};
  for (unsigned n = 0; n <= 12; ++n) ids[static_cast<unsigned>(core_reg(n))] = UC_ARM_REG_R0 + static_cast<int>(n);
  ids[static_cast<unsigned>(Reg::Sp)] = UC_ARM_REG_SP;
  ids[static_cast<unsigned>(Reg::Lr)] = UC_ARM_REG_LR;
  ids[static_cast<unsigned>(Reg::Pc)] = UC_ARM_REG_PC;
  ids[static_cast<unsigned>(Reg::Xpsr)] = UC_ARM_REG_XPSR;
  // A plain xPSR write drops the GE bits.
  ids[static_cast<unsigned>(Reg::XpsrFlags)] = UC_ARM_REG_XPSR_NZCVQG;
  ids[static_cast<unsigned>(Reg::Ipsr)] = UC_ARM_REG_IPSR;
  ids[static_cast<unsigned>(Reg::Msp)] = UC_ARM_REG_MSP;
  ids[static_cast<unsigned>(Reg::Psp)] = UC_ARM_REG_PSP;
  ids[static_cast<unsigned>(Reg::Primask)] = UC_ARM_REG_PRIMASK;
  ids[static_cast<unsigned>(Reg::Basepri)] = UC_ARM_REG_BASEPRI;
  ids[static_cast<unsigned>(Reg::Faultmask)] = UC_ARM_REG_FAULTMASK;
  ids[static_cast<unsigned>(Reg::Control)] = UC_ARM_REG_CONTROL;
  ids[static_cast<unsigned>(Reg::Fpscr)] = UC_ARM_REG_FPSCR;
  for (unsigned n = 0; n < 32; ++n) ids[static_cast<unsigned>(s_reg(n))] = UC_ARM_REG_S0 + static_cast<int>(n);
  for (unsigned n = 0; n < 16; ++n) ids[static_cast<unsigned>(d_reg(n))] = UC_ARM_REG_D0 + static_cast<int>(n);
  return ids;
}();
constexpr int uc_id(Reg r) { return kUcIds[static_cast<unsigned>(r)]; }

void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw EngineError(std::string("engine: ") + what + ": " + uc_strerror(err));
  }
}

}  // namespace

Engine::Engine(Bus &bus, std::function<void(std::uint32_t)> rom_execute)
    : bus_(bus), rom_execute_(std::move(rom_execute)) {
  bus_.connect(*this, [this](std::uint32_t address, bool write) { return access_pc(address, write); });
  uc_struct *uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  uc_.reset(uc);  // closed however the rest of the constructor ends
  // MCLASS would build an ARMv8-M core; the Cortex-M4 model is ARMv7E-M.
  check(uc_ctl_set_cpu_model(uc_.get(), UC_CPU_ARM_CORTEX_M4), "cpu model");
  map_memory();
  uc_hook h;
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Engine::block_thunk), this, 1, 0), "block hook");
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Engine::code_thunk), this, soc::kRom.base,
                    soc::kRom.end() - 1),
        "ROM hook");
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Engine::interrupt_thunk), this, 1, 0),
        "interrupt hook");
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Engine::unmapped_thunk), this, 1, 0),
        "unmapped hook");
}

Engine::~Engine() = default;

void Engine::on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer) {
  observer_ = std::move(observer);
  update_fast_forward();
}

void Engine::set_fast_forward(bool on) {
  ff_wanted_ = on;
  update_fast_forward();
}

void Engine::update_fast_forward() {
  // A skipped pass would pass over a breakpoint or a watched access in the loop.
  ff_.set_enabled(ff_wanted_ && !observer_ && breakpoints_.empty() && watchpoints_.empty());
}

void Engine::UcClose::operator()(uc_struct *uc) const { uc_close(uc); }

void Engine::map_memory() {
  check(uc_mem_map(uc_.get(), soc::kFlash.base, soc::kFlash.size, UC_PROT_READ | UC_PROT_EXEC), "map flash");
  check(uc_mem_map(uc_.get(), soc::kSram.base, soc::kSram.size, UC_PROT_ALL), "map SRAM");
  check(uc_mem_map(uc_.get(), soc::kRom.base, soc::kRom.size, UC_PROT_READ | UC_PROT_EXEC), "map ROM");
  for (Bus::Page *page : bus_.pages()) {
    regions_.push_back(std::make_unique<MmioRegion>(MmioRegion{this, page}));
    check(uc_mmio_map(uc_.get(), page->address, Bus::kPage, &Engine::mmio_read_thunk, regions_.back().get(),
                      &Engine::mmio_write_thunk, regions_.back().get()),
          "map peripherals");
  }
}

void Engine::set_halt_addresses(const std::vector<std::uint32_t> &addresses) {
  halt_.fill(1);
  for (std::size_t i = 0; i < addresses.size() && i < halt_.size(); ++i) halt_[i] = addresses[i] & ~1u;
}

void Engine::set_clock_hz(std::uint32_t hz) {
  time_.set_clock_hz(hz);
}

void Engine::load(const ElfImage &image) {
  for (const Segment &s : image.segments()) load(s.address, s.bytes);
}

void Engine::load(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
  ff_.touch();
  check(uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()), "load image");
  cost_.clear();
}

void Engine::reset() {
  std::uint32_t vectors[2] = {0, 0};
  read_memory(0, vectors, sizeof vectors);
  set_reg(Reg::Msp, vectors[0]);
  set_reg(Reg::Sp, vectors[0]);
  set_reg(Reg::Pc, vectors[1] | 1);
  set_reg(Reg::Lr, 0xFFFFFFFF);
  set_reg(Reg::Control, 0);
  set_reg(Reg::Primask, 0);
  set_reg(Reg::Basepri, 0);
  refresh_mode_flags();
}

std::uint64_t Engine::reg64(Reg r) const {
  std::uint64_t v = 0;
  uc_reg_read(uc_.get(), uc_id(r), &v);
  return v;
}

void Engine::set_reg64(Reg r, std::uint64_t value) {
  ff_.touch();
  uc_reg_write(uc_.get(), uc_id(r), &value);
}

std::uint32_t Engine::reg(Reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_.get(), uc_id(r), &v);
  return v;
}

void Engine::set_reg(Reg r, std::uint32_t value) {
  ff_.touch();
  uc_reg_write(uc_.get(), uc_id(r), &value);
}

bool Engine::primask() const { return reg(Reg::Primask) & 1; }

void Engine::set_primask(bool masked) {
  set_reg(Reg::Primask, masked ? 1 : 0);
}

void Engine::fail(const char *what) {
  if (failure_.empty()) failure_ = what;  // the next block stops the run
}

std::uint32_t Engine::pc() const { return reg(Reg::Pc) & ~1u; }

bool Engine::read_memory(std::uint32_t address, void *out, std::size_t length) const {
  return uc_mem_read(uc_.get(), address, out, length) == UC_ERR_OK;
}

bool Engine::write_memory(std::uint32_t address, const void *in, std::size_t length) {
  ff_.touch();
  return uc_mem_write(uc_.get(), address, in, length) == UC_ERR_OK;
}

void Engine::refresh_mode_flags() {
  // Writing IPSR, CONTROL or xPSR leaves the engine's cached translation flags stale (a
  // handler's `bx lr` would act as a thread-mode branch); rewriting APSR refreshes them.
  std::uint32_t apsr = 0;
  uc_reg_read(uc_.get(), UC_ARM_REG_APSR_NZCV, &apsr);
  ff_.touch();
  uc_reg_write(uc_.get(), UC_ARM_REG_APSR_NZCV, &apsr);
}

std::vector<std::uint8_t> Engine::fetch(std::uint32_t address, std::uint32_t size) const {
  std::vector<std::uint8_t> code(size);
  if (!read_memory(address, code.data(), size)) code.clear();
  return code;
}

std::uint32_t Engine::locate(std::uint32_t block, std::uint32_t size, std::uint32_t address, bool write) const {
  const std::vector<std::uint8_t> code = fetch(block, size);
  const std::uint32_t at = cost_.locate_access(block, code.data(), code.size(), address, write,
                                               [this](unsigned r) { return reg(core_reg(r)); });
  return at ? at : block;
}

std::uint32_t Engine::access_pc(std::uint32_t address, bool write) const {
  return locate(current_block_, current_size_, address, write);
}

Engine::Exit Engine::run(Picos deadline) {
  time_.set_deadline(deadline);
  for (;;) {
    hook_stopped_ = false;
    const std::uint32_t start = pc();
    if (fp_probe_) {
      // Up to a faulting floating-point instruction: its block is translated again, ending there.
      uc_ctl_remove_cache(uc_.get(), start, fp_fault_pc_ + 4);
    }
    const uc_err err = uc_emu_start(uc_.get(), start | 1, fp_probe_ ? fp_fault_pc_ : kNoUntil, 0, 0);
    if (hook_stopped_) {
      // Once blocks are chained the engine's PC is stale after a stop from the block hook.
      set_reg(Reg::Pc, stop_pc_ | 1);
    }
    if (debug_stop_) {
      debug_stop_ = false;
      if (!fault_.set && failure_.empty()) {
        set_reg(Reg::Pc, debug_pc_ | 1);
        uncharge_rest_of_block(debug_pc_);
        return Exit::Debug;
      }
    }
    const auto fp_faults = [this] {
      fault_ = PendingFault{true, Fault::NoCoprocessor, fp_fault_pc_, 0, false, false,
                            "floating-point instruction with CPACR CP10/CP11 off"};
    };
    if (fp_probe_) {
      // Ran up to the floating-point instruction; now it faults.
      fp_probe_ = false;
      fp_faults();
    }
    if (fp_fault_) {
      fp_fault_ = false;
      if (fp_fault_pc_ != stop_pc_) {
        fp_probe_ = true;
        continue;
      }
      fp_faults();
    }
    if (err == UC_ERR_INSN_INVALID && !fault_.set && failure_.empty()) {
      // The engine stops at the hints it does not execute itself, PC past them, and at an
      // undefined instruction, PC on it (measured: see hint_before).
      switch (hint_before(pc())) {
        case Hint::Yield: continue;           // a no-op on a single processor
        case Hint::WaitForEvent: return Exit::Sleeping;  // wakes as WFI does: any event may end it
        case Hint::None:
          fault_ = PendingFault{true, Fault::Undefined, pc(), 0, false, false, "undefined instruction"};
          break;
      }
    }
    if (err != UC_ERR_OK && !fault_.set && failure_.empty()) {
      char text[160];
      std::snprintf(text, sizeof text, "engine error at pc 0x%08" PRIx32 ": %s", pc(), uc_strerror(err));
      fail(text);
    }
    const bool faulted = fault_.set;
    if (faulted) take_pending_fault();
    if (!failure_.empty()) return Exit::Failed;
    if (hook_stopped_) return stop_exit_;
    if (faulted) continue;  // go on in the fault's handler
    // The engine returned by itself: WFI or WFE.
    return Exit::Sleeping;
  }
}

void Engine::uncharge_rest_of_block(std::uint32_t pc) {
  const std::uint32_t end = current_block_ + current_size_;
  if (pc < current_block_ || pc >= end) return;
  const std::vector<std::uint8_t> code = fetch(pc, end - pc);
  const BlockCost rest = cost_.estimate(pc, code.data(), code.size());
  time_.uncount(rest.instructions, rest.cycles);
  // The block's own final branch did not run; the next block is charged when it starts.
  time_.forget_branch();
  current_size_ = pc - current_block_;
}

void Engine::code_changed() {
  cost_.clear();
  for (const soc::Region &r : {soc::kFlash, soc::kSram, soc::kRom}) uc_ctl_remove_cache(uc_.get(), r.base, r.end());
}

bool Engine::set_breakpoint(std::uint32_t address, bool on) {
  address &= ~1u;
  if (!soc::kFlash.contains(address, 2) && !soc::kSram.contains(address, 2) && !soc::kRom.contains(address, 2)) {
    return false;
  }
  const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                               [address](const Breakpoint &b) { return b.address == address; });
  if (on && it == breakpoints_.end()) {
    // A code hook on the one address: code elsewhere runs as fast as without it.
    uc_hook h = 0;
    check(uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Engine::breakpoint_thunk), this, address,
                      address),
          "breakpoint hook");
    breakpoints_.push_back({address, h});
  } else if (!on && it != breakpoints_.end()) {
    uc_hook_del(uc_.get(), it->hook);
    breakpoints_.erase(it);
  } else {
    return true;
  }
  // Blocks already translated hold no call to the hook (or a stale one).
  uc_ctl_remove_cache(uc_.get(), address, address + 4);
  update_fast_forward();
  return true;
}

bool Engine::set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on) {
  if (length == 0 || !soc::kSram.contains(address, length)) return false;
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
    return w.address == address && w.length == length;
  });
  if (on) {
    if (it == watchpoints_.end()) {
      Watchpoint w{address, length, false, false, 0, 0};
      // An access that starts up to 3 bytes before the range still covers it.
      const std::uint64_t first = address - std::min<std::uint32_t>(address - soc::kSram.base, 3);
      const std::uint64_t last = address + length - 1;
      check(uc_hook_add(uc_.get(), &w.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Engine::watch_thunk), this,
                        first, last),
            "watchpoint hook");
      check(uc_hook_add(uc_.get(), &w.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Engine::watch_thunk),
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
      uc_hook_del(uc_.get(), it->read_hook);
      uc_hook_del(uc_.get(), it->write_hook);
      watchpoints_.erase(it);
    }
  }
  if (!watchpoints_.empty() && !has_watch_step_hook_) {
    // The stop comes at the instruction after the access: a code hook over all code finds it.
    check(uc_hook_add(uc_.get(), &watch_step_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(&Engine::watch_step_thunk),
                      this, 1, 0),
          "watchpoint step hook");
    has_watch_step_hook_ = true;
  } else if (watchpoints_.empty() && has_watch_step_hook_) {
    uc_hook_del(uc_.get(), watch_step_hook_);
    has_watch_step_hook_ = false;
    watch_hit_ = false;
  }
  code_changed();  // translated blocks lack (or hold stale) hook calls
  update_fast_forward();
  return true;
}

void Engine::resume_past_breakpoint() {
  const std::uint32_t at = pc();
  skip_breakpoint_ = 1;
  for (const Breakpoint &b : breakpoints_) {
    if (b.address == at) skip_breakpoint_ = at;
  }
}

Engine::Exit Engine::step(Picos deadline) {
  time_.set_deadline(deadline);
  const std::uint32_t start = pc();
  const std::uint64_t before = time_.instructions();
  resume_past_breakpoint();
  // A code hook over all code stops before the second instruction. (Unicorn's own instruction
  // count would do it too, but its removal flushes every translation, at a cost of about a
  // second on this machine's next run.)
  uc_hook h = 0;
  check(uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Engine::step_thunk), this, 1, 0), "step hook");
  code_changed();  // translated blocks hold no call to the new hook
  ff_.set_enabled(false);
  hook_stopped_ = false;
  debug_stop_ = false;
  stepped_ = 0;
  hit_ = DebugHit{DebugHit::Kind::Step, 0, false};
  const uc_err err = uc_emu_start(uc_.get(), start | 1, kNoUntil, 0, 0);
  uc_hook_del(uc_.get(), h);
  code_changed();  // and none of the old one: full speed again
  update_fast_forward();
  skip_breakpoint_ = 1;
  if (hook_stopped_) set_reg(Reg::Pc, stop_pc_ | 1);
  if (debug_stop_) {
    debug_stop_ = false;
    set_reg(Reg::Pc, debug_pc_ | 1);
  }
  // A stepped YIELD or WFE completes as the hint it is (a WFE may always end at once);
  // an undefined instruction faults.
  if (err == UC_ERR_INSN_INVALID && !fault_.set && failure_.empty() && hint_before(pc()) == Hint::None) {
    fault_ = PendingFault{true, Fault::Undefined, pc(), 0, false, false, "undefined instruction"};
  }
  if (err != UC_ERR_OK && err != UC_ERR_INSN_INVALID && !fault_.set && failure_.empty()) {
    char text[160];
    std::snprintf(text, sizeof text, "engine error at pc 0x%08" PRIx32 ": %s", pc(), uc_strerror(err));
    fail(text);
  }
  if (fault_.set) take_pending_fault();  // the step ends at the fault handler's first instruction
  if (!failure_.empty()) return Exit::Failed;
  if (!hook_stopped_) uncharge_rest_of_block(pc());
  if (hook_stopped_ && time_.instructions() == before) return stop_exit_;  // nothing ran: the board first
  watch_hit_ = false;
  // A watched access in the stepped instruction ends the step as a watchpoint hit; a breakpoint
  // at the next instruction is simply where the step ends.
  if (hit_.kind != DebugHit::Kind::Watchpoint) hit_ = DebugHit{DebugHit::Kind::Step, 0, false};
  return Exit::Debug;
}

void Engine::step_reached(std::uint32_t address) {
  if (stepped_++ == 0 || debug_stop_) return;
  debug_stop_ = true;
  debug_pc_ = address;
  uc_emu_stop(uc_.get());
}

void Engine::step_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  static_cast<Engine *>(user)->step_reached(static_cast<std::uint32_t>(address));
}

void Engine::breakpoint_reached(std::uint32_t address) {
  if (address == skip_breakpoint_) {
    skip_breakpoint_ = 1;
    return;
  }
  if (debug_stop_) return;
  hit_ = DebugHit{DebugHit::Kind::Breakpoint, address, false};
  debug_stop_ = true;
  debug_pc_ = address;
  uc_emu_stop(uc_.get());
}

void Engine::watch_access(std::uint32_t address, std::uint32_t size, bool write) {
  if (watch_hit_) return;
  for (const Watchpoint &w : watchpoints_) {
    const bool overlaps = address < w.address + w.length && w.address < address + size;
    if (overlaps && (write ? w.write : w.read)) {
      watch_hit_ = true;
      hit_ = DebugHit{DebugHit::Kind::Watchpoint, std::max(address, w.address), write};
      return;
    }
  }
}

void Engine::watch_step(std::uint32_t address) {
  if (!watch_hit_ || debug_stop_) return;
  watch_hit_ = false;
  debug_stop_ = true;
  debug_pc_ = address;
  uc_emu_stop(uc_.get());
}

void Engine::breakpoint_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  static_cast<Engine *>(user)->breakpoint_reached(static_cast<std::uint32_t>(address));
}

void Engine::watch_step_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  static_cast<Engine *>(user)->watch_step(static_cast<std::uint32_t>(address));
}

void Engine::watch_thunk(uc_struct *, int type, std::uint64_t address, int size, std::int64_t, void *user) {
  static_cast<Engine *>(user)->watch_access(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size),
                                            type == UC_MEM_WRITE);
}

Engine::Hint Engine::hint_before(std::uint32_t pc) const {
  // Walk the running block's instructions to the one that ends at `pc` (ARMv7-M A5.1: a first
  // halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction).
  std::uint32_t at = current_block_, last = 0;
  bool found = false;
  while (at < pc && at - current_block_ < current_size_ + 4) {
    std::uint16_t h = 0;
    if (!read_memory(at, &h, sizeof h)) return Hint::None;
    last = at;
    found = true;
    at += (h >> 11) >= 0x1D ? 4 : 2;
  }
  if (!found || at != pc) return Hint::None;
  std::uint16_t h[2] = {0, 0};
  if (!read_memory(last, h, pc - last)) return Hint::None;
  // A7.7.261 YIELD, A7.7.262 WFE: T1 0xBF10 / 0xBF20, T2 0xF3AF 0x8001 / 0x8002.
  const std::uint32_t op = pc - last == 2 ? h[0] : (static_cast<std::uint32_t>(h[0]) << 16) | h[1];
  if (op == 0xBF10 || op == 0xF3AF8001) return Hint::Yield;
  if (op == 0xBF20 || op == 0xF3AF8002) return Hint::WaitForEvent;
  return Hint::None;
}

void Engine::take_pending_fault() {
  PendingFault f = fault_;
  fault_ = PendingFault{};
  if (f.locate) f.pc = locate(f.pc, current_size_, f.address, f.write);
  time_.forget_branch();
  if (!exceptions_) {
    char text[200];
    std::snprintf(text, sizeof text, "fault at pc 0x%08" PRIx32 ", address 0x%08" PRIx32 ": %s", f.pc, f.address,
                  f.reason.c_str());
    fail(text);
    return;
  }
  exceptions_->fault(f.kind, f.pc, f.address, f.reason);
}

bool Engine::next_deadline() {
  const Picos next = on_deadline_ ? on_deadline_() : 0;
  if (next <= time_.now()) return false;
  time_.set_deadline(next);
  return true;
}

bool Engine::attention() const {
  return !failure_.empty() || (exceptions_ && exceptions_->deliverable());
}

void Engine::hook_block(std::uint64_t address64, std::uint32_t size) {
  const auto address = static_cast<std::uint32_t>(address64);
  const bool taken = time_.enter_block(address);  // the previous block's branch cycle, when taken
  const bool backward = taken && address <= current_block_;
  Exit why = Exit::Deadline;
  bool stop = false;
  if (recheck_deadline_) {
    // The access may have scheduled an event before the deadline (a UART frame starting).
    recheck_deadline_ = false;
    if (next_event_) time_.set_deadline(std::min(time_.deadline(), next_event_()));
  }
  const Pass *fixed = fp_probe_ ? nullptr : ff_.fixed_pass(address);
  if (backward && !fixed && !fp_probe_) {
    // A poll loop's head: whole passes may be counted as executed from here, up to the deadline,
    // unless something needs the processor now.
    ff_.poll_arrival(address, time_, ff_.may_skip() && attention() ? time_.now() : time_.deadline());
  }
  if (!fp_probe_) {
    if (fixed) {
      // The loop repeats exactly until something happens: its passes are counted, deadline after
      // deadline, while nothing needs the processor.
      stop = ff_.count_fixed(*fixed, time_, [this] { return attention(); }, [this] { return next_deadline(); });
    } else if (time_.deadline_passed()) {
      stop = !next_deadline();
    }
    if (!stop && attention()) {
      stop = true;
      why = Exit::Attention;
    }
  }
  const BlockCost *b = nullptr;
  if (!stop) {
    b = &cost_.lookup(address, size, [this](std::uint32_t a, std::uint32_t n) { return fetch(a, n); });
    if (b->self_loop && (address == halt_[0] || address == halt_[1] || address == halt_[2] || address == halt_[3])) {
      stop = true;
      why = Exit::Halted;
      halted_at_ = address;
    } else if (b->uses_fp && !fp_probe_ && !(exceptions_ && exceptions_->fpu_enabled())) {
      stop = true;
      why = Exit::Attention;
      fp_fault_ = true;
      fp_fault_pc_ = b->first_fp;
    }
  }
  if (stop) {
    uc_emu_stop(uc_.get());
    hook_stopped_ = true;
    stop_pc_ = address;
    stop_exit_ = why;
    return;
  }
  if (stack_top_ != 0) note_stack(b->stack_dip);
  if (backward) ff_.arrival(address, time_.cycles(), time_.instructions());
  ff_.block_ran(address, size, b->uses_fp, b->stores);
  current_block_ = address;
  current_size_ = size;
  time_.count(b->instructions, b->cycles);
  if (b->ends_in_branch) time_.branch_at_end(address + size);
  if (observer_) observer_(address, b->instructions, b->cycles);
}

void Engine::note_stack(std::uint32_t dip) {
  const std::uint32_t sp = reg(Reg::Sp);
  if (!stack_armed_) {
    if (sp < stack_top_) return;
    stack_armed_ = true;
  }
  lowest_sp_ = std::min(lowest_sp_, sp - std::min(sp, dip));
}

void Engine::read_loop_regs(LoopRegs &out) const {
  // Unicorn's batch read takes the ids as `int *` but only reads them.
  static constexpr auto kIds = [] {
    std::array<int, kLoopRegCount> ids{};
    for (unsigned i = 0; i < kLoopRegCount; ++i) ids[i] = uc_id(kLoopRegs[i]);
    return ids;
  }();
  void *ptrs[kLoopRegCount];
  for (unsigned i = 0; i < kLoopRegCount; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_.get(), const_cast<int *>(kIds.data()), ptrs, kLoopRegCount);
}

void Engine::read_sram(std::uint8_t *out) const { read_memory(soc::kSram.base, out, soc::kSram.size); }

void Engine::write_counter_regs(const LoopRegs &in) {
  static constexpr auto kIds = [] {
    std::array<int, kCounterRegs> ids{};
    for (unsigned i = 0; i < kCounterRegs; ++i) ids[i] = uc_id(kLoopRegs[i]);
    return ids;
  }();
  void *ptrs[kCounterRegs];
  std::uint32_t values[kCounterRegs];
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    values[i] = in[i];
    ptrs[i] = &values[i];
  }
  uc_reg_write_batch(uc_.get(), const_cast<int *>(kIds.data()), ptrs, kCounterRegs);
}

bool Engine::read_code(std::uint32_t address, std::uint8_t *out, std::uint32_t size) const {
  return read_memory(address, out, size);
}

void Engine::hook_interrupt(std::uint32_t intno) {
  ff_.touch();
  const std::uint32_t at = pc();
  if (intno == kExceptionExit && exceptions_) {
    // A handler's `bx lr` to an EXC_RETURN value: PC reads it with bit 0 clear, nothing unstacked yet.
    time_.forget_branch();
    exceptions_->exception_return(at | 1);
    return;
  }
  fault_.set = true;
  fault_.pc = at;
  fault_.address = 0;
  fault_.locate = false;
  switch (intno) {
    case kUdef: fault_.kind = Fault::Undefined; fault_.reason = "undefined instruction"; break;
    case kNocp: fault_.kind = Fault::NoCoprocessor; fault_.reason = "coprocessor instruction"; break;
    case kInvState: fault_.kind = Fault::InvalidState; fault_.reason = "branch to ARM state"; break;
    case kBkpt: fault_.kind = Fault::Breakpoint; fault_.reason = "breakpoint"; break;
    case kSwi:
      // SVC: the exception of its own; the return address is the next instruction (PC already there).
      fault_.set = false;
      if (exceptions_) {
        exceptions_->supervisor_call(at);
        return;
      }
      fault_.set = true;
      fault_.kind = Fault::Undefined;
      fault_.reason = "supervisor call";
      break;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "processor exception %" PRIu32, intno);
      fault_.kind = Fault::Undefined;
      fault_.reason = text;
      break;
    }
  }
  uc_emu_stop(uc_.get());
}

bool Engine::hook_unmapped(int type, std::uint64_t address, int /*size*/) {
  fault_.set = true;
  fault_.address = static_cast<std::uint32_t>(address);
  const bool fetch_fault = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  fault_.kind = fetch_fault ? Fault::BusInstruction : Fault::BusData;
  fault_.pc = fetch_fault ? static_cast<std::uint32_t>(address) : current_block_;
  fault_.locate = !fetch_fault;
  fault_.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  switch (type) {
    case UC_MEM_READ_UNMAPPED: fault_.reason = "read of unmapped memory"; break;
    case UC_MEM_WRITE_UNMAPPED: fault_.reason = "write of unmapped memory"; break;
    case UC_MEM_FETCH_UNMAPPED: fault_.reason = "instruction fetch from unmapped memory"; break;
    case UC_MEM_WRITE_PROT: fault_.reason = "write of read-only memory"; break;
    case UC_MEM_FETCH_PROT: fault_.reason = "instruction fetch from non-executable memory"; break;
    default: fault_.reason = "access of protected memory"; break;
  }
  return false;
}

void Engine::bus_fault(std::uint64_t address, bool write) {
  // The access must not complete: stop here (the engine rewinds PC to the block's start;
  // the fault is taken from the access's own instruction, found by decoding the block).
  fault_ = PendingFault{true, Fault::BusData, current_block_, static_cast<std::uint32_t>(address), true, write,
                        bus_.fault_reason()};
  uc_emu_stop(uc_.get());
}

void Engine::block_thunk(uc_struct *, std::uint64_t address, std::uint32_t size, void *user) {
  static_cast<Engine *>(user)->hook_block(address, size);
}

void Engine::code_thunk(uc_struct *, std::uint64_t address, std::uint32_t, void *user) {
  auto *self = static_cast<Engine *>(user);
  self->ff_.touch();
  self->recheck_deadline_ = true;
  self->rom_execute_(static_cast<std::uint32_t>(address));
  if (self->after_rom_) self->after_rom_();
}

void Engine::interrupt_thunk(uc_struct *, std::uint32_t intno, void *user) {
  static_cast<Engine *>(user)->hook_interrupt(intno);
}

bool Engine::unmapped_thunk(uc_struct *, int type, std::uint64_t address, int size, std::int64_t, void *user) {
  return static_cast<Engine *>(user)->hook_unmapped(type, address, size);
}

std::uint64_t Engine::mmio_read_thunk(uc_struct *, std::uint64_t offset, unsigned size, void *user) {
  auto *r = static_cast<MmioRegion *>(user);
  Engine &e = *r->engine;
  const auto at = static_cast<std::uint32_t>(offset);
  // A read the device calls stable (no side effect, a known time until it can change) is no
  // activity for the poll fast-forward.
  const Picos stable = e.ff_.polls_enabled() ? r->page->bus->stable_until(*r->page, at, size) : 0;
  const std::uint64_t touches = e.ff_.touches();
  e.ff_.touch();
  e.recheck_deadline_ = e.recheck_deadline_ || r->page->timed;
  std::uint32_t value = 0;
  if (!r->page->bus->access(*r->page, at, size, false, value)) {
    e.bus_fault(r->page->address + offset, false);
  } else if (stable > e.time_.now()) {
    e.ff_.stable_read(touches, stable);
  }
  return value;
}

void Engine::mmio_write_thunk(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
  auto *r = static_cast<MmioRegion *>(user);
  r->engine->ff_.touch();
  r->engine->recheck_deadline_ = r->engine->recheck_deadline_ || r->page->timed;
  std::uint32_t word = static_cast<std::uint32_t>(value);
  if (!r->page->bus->access(*r->page, static_cast<std::uint32_t>(offset), size, true, word)) {
    r->engine->bus_fault(r->page->address + offset, true);
  }
}

}  // namespace sim
