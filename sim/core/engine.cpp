#include "sim/core/engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "sim/core/access_span.h"
#include "sim/core/elf_image.h"
#include "sim/core/soc.h"
#include "sim/core/translation_buffer.h"
#include "sim/core/uc_check.h"

namespace sim {
namespace {

// An address the processor never reaches: `uc_emu_start` runs until a hook stops it.
constexpr std::uint64_t kNoUntil = 0xFFFFFFFE;
constexpr std::uint32_t kExceptionExit = 8, kSwi = 2;  // Unicorn's EXCP_EXCEPTION_EXIT and EXCP_SWI

// The one translation of the simulator's register names into Unicorn's ids.
constexpr auto kUcIds = [] {
  std::array<int, static_cast<std::size_t>(Reg::Count)> ids{};
  for (unsigned n = 0; n <= 12; ++n) ids[static_cast<unsigned>(core_reg(n))] = UC_ARM_REG_R0 + static_cast<int>(n);
  for (unsigned n = 0; n < 32; ++n) ids[static_cast<unsigned>(s_reg(n))] = UC_ARM_REG_S0 + static_cast<int>(n);
  for (unsigned n = 0; n < 16; ++n) ids[static_cast<unsigned>(d_reg(n))] = UC_ARM_REG_D0 + static_cast<int>(n);
  // XpsrFlags: a plain xPSR write drops the GE bits.
  const std::pair<Reg, int> named[] = {
      {Reg::Sp, UC_ARM_REG_SP},           {Reg::Lr, UC_ARM_REG_LR},       {Reg::Pc, UC_ARM_REG_PC},
      {Reg::Xpsr, UC_ARM_REG_XPSR},       {Reg::XpsrFlags, UC_ARM_REG_XPSR_NZCVQG}, {Reg::Ipsr, UC_ARM_REG_IPSR},
      {Reg::Msp, UC_ARM_REG_MSP},         {Reg::Psp, UC_ARM_REG_PSP},     {Reg::Primask, UC_ARM_REG_PRIMASK},
      {Reg::Basepri, UC_ARM_REG_BASEPRI}, {Reg::Faultmask, UC_ARM_REG_FAULTMASK}, {Reg::Control, UC_ARM_REG_CONTROL},
      {Reg::Fpscr, UC_ARM_REG_FPSCR},
  };
  for (const auto &[reg, id] : named) ids[static_cast<unsigned>(reg)] = id;
  return ids;
}();
constexpr int uc_id(Reg r) { return kUcIds[static_cast<unsigned>(r)]; }

}  // namespace

Engine::Engine(Bus &bus, std::function<void(std::uint32_t)> rom_execute)
    : bus_(bus), rom_execute_(std::move(rom_execute)) {
  bus_.connect(*this, [this](std::uint32_t address, bool write) { return access_pc(address, write); });
  uc_struct *uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  uc_.reset(uc);  // closed however the rest of the constructor ends
  check(size_translation_buffer(uc), "translation buffer");
  // MCLASS would build an ARMv8-M core; the Cortex-M4 model is ARMv7E-M.
  check(uc_ctl_set_cpu_model(uc_.get(), UC_CPU_ARM_CORTEX_M4), "cpu model");
  map_memory();
  points_ = std::make_unique<DebugPoints>(
      uc_.get(), [this] { code_changed(); },
      [this](std::uint32_t address, bool write) { return watched_insn(address, write); });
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

void Engine::on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer) {
  observer_ = std::move(observer);
  update_fast_forward();
}

void Engine::set_fast_forward(bool on) {
  ff_wanted_ = on;
  update_fast_forward();
}

void Engine::update_fast_forward() {
  // The debugger's points leave it on (see set_breakpoint in engine.h).
  ff_.set_enabled(ff_wanted_ && !observer_);
}

bool Engine::set_breakpoint(std::uint32_t address, bool on) {
  const bool served = points_->set_breakpoint(address, on);
  ff_.forget();
  return served;
}

void Engine::resume_past_breakpoint() {
  points_->resume_past_breakpoint(pc());
  ff_.forget();
}

bool Engine::set_watchpoint(std::uint32_t address, std::uint32_t length, bool read, bool write, bool on) {
  const bool in_page = std::any_of(regions_.begin(), regions_.end(), [&](const std::unique_ptr<MmioRegion> &r) {
    return soc::Region{r->page->address, Bus::kPage}.contains(address, length);
  });
  if (!soc::kSram.contains(address, length) && !in_page) return false;
  const bool served = points_->set_watchpoint(address, length, read, write, on);
  ff_.forget();
  return served;
}

void Engine::set_halt_addresses(const std::vector<std::uint32_t> &addresses) {
  halt_.fill(1);
  for (std::size_t i = 0; i < addresses.size() && i < halt_.size(); ++i) halt_[i] = addresses[i] & ~1u;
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

void Engine::code_changed() {
  cost_.clear();
  for (const soc::Region &r : {soc::kFlash, soc::kSram, soc::kRom}) uc_ctl_remove_cache(uc_.get(), r.base, r.end());
}

// ---- Registers and memory ----

template <typename T>
T Engine::read_reg(Reg r) const {
  T v = 0;
  uc_reg_read(uc_.get(), uc_id(r), &v);
  return v;
}

template <typename T>
void Engine::write_reg(Reg r, T value) {
  ff_.touch();
  uc_reg_write(uc_.get(), uc_id(r), &value);
}

std::uint64_t Engine::reg64(Reg r) const { return read_reg<std::uint64_t>(r); }
void Engine::set_reg64(Reg r, std::uint64_t value) { write_reg(r, value); }
std::uint32_t Engine::reg(Reg r) const { return read_reg<std::uint32_t>(r); }
void Engine::set_reg(Reg r, std::uint32_t value) { write_reg(r, value); }

bool Engine::primask() const { return reg(Reg::Primask) & 1; }

void Engine::set_primask(bool masked) { set_reg(Reg::Primask, masked ? 1 : 0); }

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

// ---- Running ----

Engine::Exit Engine::run(Picos deadline) {
  time_.set_deadline(deadline);
  const Exit exit = run_to_stop();
  if (exit == Exit::Debug) ff_.forget();
  return exit;
}

Engine::Exit Engine::run_to_stop() {
  for (;;) {
    hook_stopped_ = false;
    const std::uint32_t start = pc();
    if (faults_.probing()) {
      // Up to a trapped instruction: its block is translated again, ending there.
      uc_ctl_remove_cache(uc_.get(), start, faults_.trap_pc() + 4);
    }
    const uc_err err = uc_emu_start(uc_.get(), start | 1, faults_.probing() ? faults_.trap_pc() : kNoUntil, 0, 0);
    const Stop stop = finish(err, false);
    if (stop.access) {
      // Inside the instruction of a watched access: it runs again from its start, alone, its
      // peripheral accesses so far replayed.
      points_->replay(span_of(*stop.access));
      set_reg(Reg::Pc, *stop.access | 1);
      uncharge_rest_of_block(*stop.access);
      return step_one(true);
    }
    if (stop.debug) return Exit::Debug;
    if (points_->watch_pending() && !stop.failed) {
      // A watched access by an instruction the registers could not tell: the stop comes now.
      points_->clear_pending();
      return Exit::Debug;
    }
    if (stop.again || stop.hint == FaultCapture::Hint::Yield) continue;  // YIELD: a no-op on one processor
    if (stop.hint == FaultCapture::Hint::WaitForEvent) return Exit::Sleeping;  // wakes as WFI does
    if (stop.failed) return Exit::Failed;
    if (stop.hook) return stop_exit_;
    if (stop.faulted) continue;  // go on in the fault's handler
    // The engine returned by itself: WFI.
    return Exit::Sleeping;
  }
}

Engine::Exit Engine::step(Picos deadline) {
  time_.set_deadline(deadline);
  return step_one(false);
}

Engine::Exit Engine::step_one(bool completing) {
  const std::uint32_t start = pc();
  const std::uint64_t before = time_.instructions();
  resume_past_breakpoint();
  points_->begin_step(completing);
  ff_.set_enabled(false);
  hook_stopped_ = false;
  const uc_err err = uc_emu_start(uc_.get(), start | 1, kNoUntil, 0, 0);
  points_->end_step();
  update_fast_forward();
  // A stepped YIELD or WFE completes as the hint it is (a WFE may always end at once); a fault
  // ends the step at its handler's first instruction.
  const Stop stop = finish(err, true);
  if (stop.failed) return Exit::Failed;
  if (!stop.hook) uncharge_rest_of_block(pc());
  if (stop.hook && time_.instructions() == before) return stop_exit_;  // nothing ran: the board first
  points_->step_done();
  return Exit::Debug;
}

Engine::Stop Engine::finish(int err, bool stepping) {
  Stop stop;
  stop.hook = hook_stopped_;
  // Once blocks are chained the engine's PC is stale after a stop from the block hook.
  if (hook_stopped_) set_reg(Reg::Pc, stop_pc_ | 1);
  if (const std::optional<std::uint32_t> insn = points_->take_access()) {
    if (!faults_.pending() && !failed()) {
      stop.access = insn;
      return stop;
    }
  }
  if (const std::optional<std::uint32_t> at = points_->take_stop()) {
    const bool clean = !faults_.pending() && !failed();
    if (stepping || clean) set_reg(Reg::Pc, *at | 1);
    if (!stepping && clean) {
      uncharge_rest_of_block(*at);
      stop.debug = true;
      return stop;
    }
  }
  if (!stepping && faults_.settle_trap(stop_pc_)) {
    stop.again = true;
    return stop;
  }
  if (err == UC_ERR_INSN_INVALID && !faults_.pending() && !failed()) {
    // The engine stops at the hints it does not execute itself, PC past them, and at an
    // undefined instruction, PC on it.
    stop.hint = FaultCapture::hint_before(current_block_, current_size_, pc(),
                                          [this](std::uint32_t a, void *out, std::size_t n) { return read_memory(a, out, n); });
    if (stop.hint != FaultCapture::Hint::None) return stop;
    faults_.undefined(pc());
  }
  if (err != UC_ERR_OK && err != UC_ERR_INSN_INVALID && !faults_.pending() && !failed()) {
    char text[160];
    std::snprintf(text, sizeof text, "engine error at pc 0x%08" PRIx32 ": %s", pc(), uc_strerror(static_cast<uc_err>(err)));
    fail(text);
  }
  if (faults_.pending()) {
    take_pending_fault();
    stop.faulted = true;
  }
  stop.failed = failed();
  return stop;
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

void Engine::take_pending_fault() {
  FaultCapture::Pending f = *faults_.take();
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

bool Engine::attention() const { return !failure_.empty() || (exceptions_ && exceptions_->deliverable()); }

// ---- Hooks ----

void Engine::hook_block(std::uint32_t address, std::uint32_t size) {
  const bool taken = time_.enter_block(address);  // the previous block's branch cycle, when taken
  points_->block_entered();
  if (points_->watch_pending()) {
    // The block that made a watched access has ended: the debugger's stop comes here.
    points_->clear_pending();
    stop_block(address, Exit::Debug);
    return;
  }
  const bool backward = taken && address <= current_block_;
  const bool probing = faults_.probing();
  Exit why = Exit::Deadline;
  bool stop = false;
  if (recheck_deadline_) {
    // The access may have scheduled an event before the deadline (a UART frame starting).
    recheck_deadline_ = false;
    if (next_event_) time_.set_deadline(std::min(time_.deadline(), next_event_()));
  }
  const Pass *fixed = probing ? nullptr : ff_.fixed_pass(address);
  if (backward && !fixed && !probing) {
    // A poll loop's head: whole passes may be counted as executed from here, up to the deadline,
    // unless something needs the processor now.
    ff_.poll_arrival(address, time_, ff_.may_skip() && attention() ? time_.now() : time_.deadline());
  }
  if (!probing && !points_->completing()) {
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
  bool whole = false;
  if (!stop) {
    const CachedBlock &block = cost_.block(address, size, [this](std::uint32_t a, std::uint32_t n) { return fetch(a, n); });
    b = &block.cost;
    whole = block.whole;
    // Only an exception leaves a branch-to-self. In a handler only one of higher priority can
    // come, and it returns there: the firmware has stopped (a fault handler, an interrupt
    // nobody serves). In thread mode it is an idle loop beside the interrupts' work.
    if (b->self_loop &&
        ((reg(Reg::Ipsr) & kIpsrBits) != 0 || std::find(halt_.begin(), halt_.end(), address) != halt_.end())) {
      stop = true;
      why = Exit::Halted;
      halted_at_ = address;
    } else if (!probing) {
      // The first instruction of the block this processor faults on and the emulator would run.
      const bool fp_off = b->uses_fp && !(exceptions_ && exceptions_->fpu_enabled());
      if (b->not_armv7m && !(fp_off && b->first_fp < b->first_not_armv7m)) {
        faults_.trap(Fault::Undefined, b->first_not_armv7m, "undefined instruction");
      } else if (fp_off) {
        faults_.trap(Fault::NoCoprocessor, b->first_fp, "floating-point instruction with CPACR CP10/CP11 off");
      }
      if (b->not_armv7m || fp_off) {
        stop = true;
        why = Exit::Attention;
      }
    }
  }
  if (stop) {
    stop_block(address, why);
    return;
  }
  if (stack_.tracking()) stack_.note(reg(Reg::Sp), b->stack_dip);
  if (backward) ff_.arrival(address, time_.cycles(), time_.instructions());
  ff_.block_ran(address, size, b->uses_fp, b->stores, whole);
  current_block_ = address;
  current_size_ = size;
  time_.count(b->instructions, b->cycles);
  if (b->ends_in_branch) time_.branch_at_end(address + size);
  if (observer_) observer_(address, b->instructions, b->cycles);
}

void Engine::stop_block(std::uint32_t address, Exit why) {
  uc_emu_stop(uc_.get());
  hook_stopped_ = true;
  stop_pc_ = address;
  stop_exit_ = why;
}

std::optional<Span> Engine::span_of(std::uint32_t insn) {
  const std::vector<Insn> *block = block_code(current_block_, current_size_);
  if (!block) return std::nullopt;
  const auto it = std::find_if(block->begin(), block->end(), [insn](const Insn &i) { return i.address == insn; });
  if (it == block->end()) return std::nullopt;
  return access_span(*it, [this](unsigned r) { return reg(core_reg(r)); });
}

std::optional<std::uint32_t> Engine::watched_insn(std::uint32_t address, bool write) {
  const std::vector<Insn> *block = block_code(current_block_, current_size_);
  if (!block) return std::nullopt;
  return accessing_insn(*block, address, write, [this](unsigned r) { return reg(core_reg(r)); });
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
  if (intno == kSwi && exceptions_) {
    // SVC: the exception of its own; the return address is the next instruction (PC already there).
    exceptions_->supervisor_call(at);
    return;
  }
  if (intno == kSwi) {
    faults_.supervisor_call(at);
  } else {
    faults_.exception(intno, at);
  }
  uc_emu_stop(uc_.get());
}

// ---- LoopProbe ----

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

const std::vector<Insn> *Engine::block_code(std::uint32_t address, std::uint32_t size) {
  const CachedBlock &b = cost_.block(address, size, [this](std::uint32_t a, std::uint32_t n) { return fetch(a, n); });
  return b.whole ? &b.insns : nullptr;
}

// ---- Thunks ----

void Engine::block_thunk(uc_struct *, std::uint64_t address, std::uint32_t size, void *user) {
  static_cast<Engine *>(user)->hook_block(static_cast<std::uint32_t>(address), size);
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

bool Engine::unmapped_thunk(uc_struct *, int type, std::uint64_t address, int, std::int64_t, void *user) {
  auto *self = static_cast<Engine *>(user);
  self->faults_.unmapped(type, static_cast<std::uint32_t>(address), self->current_block_);
  return false;
}

std::uint64_t Engine::mmio_read_thunk(uc_struct *, std::uint64_t offset, unsigned size, void *user) {
  auto *r = static_cast<MmioRegion *>(user);
  Engine &e = *r->engine;
  const auto at = static_cast<std::uint32_t>(offset);
  std::uint32_t value = 0;
  if (e.points_->replayed(r->page->address + at, size, false, value)) return value;
  // A read the device calls stable (no side effect, a known time until it can change) is no
  // activity for the poll fast-forward.
  const Picos stable = e.ff_.polls_enabled() ? r->page->bus->stable_until(*r->page, at, size) : 0;
  const std::uint64_t touches = e.ff_.touches();
  e.ff_.touch();
  e.recheck_deadline_ = e.recheck_deadline_ || r->page->timed;
  if (!r->page->bus->access(*r->page, at, size, false, value)) {
    // The access must not complete: stop here (the engine rewinds PC to the block's start; the
    // fault is taken from the access's own instruction, found by decoding the block).
    e.faults_.bus(r->page->address + at, false, e.current_block_, e.bus_.fault_reason());
    uc_emu_stop(e.uc_.get());
  } else if (stable > e.time_.now()) {
    e.ff_.stable_read(touches, stable);
  }
  e.points_->keep({r->page->address + at, size, false, value});
  return value;
}

void Engine::mmio_write_thunk(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
  auto *r = static_cast<MmioRegion *>(user);
  Engine &e = *r->engine;
  std::uint32_t word = static_cast<std::uint32_t>(value);
  const auto at = static_cast<std::uint32_t>(offset);
  if (e.points_->replayed(r->page->address + at, size, true, word)) return;
  e.ff_.touch();
  e.recheck_deadline_ = e.recheck_deadline_ || r->page->timed;
  e.points_->keep({r->page->address + at, size, true, word});
  if (!r->page->bus->access(*r->page, at, size, true, word)) {
    e.faults_.bus(r->page->address + at, true, e.current_block_, e.bus_.fault_reason());
    uc_emu_stop(e.uc_.get());
  }
}

}  // namespace sim
