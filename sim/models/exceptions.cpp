/*
 * Moves the simulated processor into and out of exception handlers by editing its registers and
 * stack memory directly. An exception offered by the table is compared with the execution
 * priority, then entered: a frame is written, LR receives an EXC_RETURN code, and PC receives the
 * vector. The return path decodes that code to find the frame and undoes the entry, so both
 * directions must agree on the frame layout and code bits. Faults and supervisor calls join the
 * same entry path, and IPSR and the table's active state have to change together.
 */
#include "sim/models/exceptions.h"

#include "sim/core/soc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace sim {
namespace {

using namespace exception_numbers;

constexpr std::uint32_t kBasicFrame = 0x20;           // r0-r3, r12, lr, pc, xPSR
constexpr std::uint32_t kFpFrame = 0x68;              // + s0-s15, FPSCR, a reserved word
constexpr std::uint32_t kXpsrAlign = 1u << 9;         // the frame was padded to 8 bytes
constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kExcReturnThread = 1u << 3;   // EXC_RETURN bit 3: return to thread mode
constexpr std::uint32_t kExcReturnPsp = 1u << 2;      // bit 2: the frame is on the process stack
constexpr std::uint32_t kExcReturnNoFp = 1u << 4;     // bit 4: basic frame
constexpr unsigned kEntryCycles = 12;                 // Cortex-M4 interrupt latency, zero wait states
constexpr unsigned kReturnCycles = 10;


// Listed in stacking order: index i is frame word i for both entry and return, so reordering one
// side alone would swap registers.
constexpr Reg kFrameRegs[6] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::Lr};

}  // namespace

Exceptions::Exceptions(Cpu &cpu, ExceptionTable &table, Scb &scb, bool trace)
    : cpu_(cpu), table_(table), scb_(scb), trace_(trace) {}

std::string Exceptions::name(unsigned exception) {
  switch (exception) {
    case 0: return "thread mode";
    case kNmi: return "NMI";
    case kHardFault: return "HardFault";
    case kMemManage: return "MemManage";
    case kBusFault: return "BusFault";
    case kUsageFault: return "UsageFault";
    case kSvCall: return "SVCall";
    case kDebugMonitor: return "DebugMonitor";
    case kPendSv: return "PendSV";
    case kSysTick: return "SysTick";
    default:
      if (exception >= kFirstInterrupt) return "interrupt " + std::to_string(exception - kFirstInterrupt);
      return "reserved exception " + std::to_string(exception);
  }
}

unsigned Exceptions::current() const { return cpu_.reg(Reg::Ipsr) & kIpsrBits; }

// Each vector takes four bytes, so exception 15 is read at VTOR + 0x3C. A read that fills nothing
// leaves 0, which enter() treats as a vector without the Thumb bit.
std::uint32_t Exceptions::vector(unsigned exception) const {
  std::uint32_t v = 0;
  cpu_.read_memory(scb_.vtor() + 4 * exception, &v, sizeof v);
  return v;
}

// Lower numbers are more urgent, so each mask can only lower the result. BASEPRI 0 means no
// masking, not priority 0. With an active priority of 0x60 and a masked BASEPRI of 0x40 the result
// is 0x40, and ready() then holds back 0x40 as well, because equal priority does not preempt.
int Exceptions::execution_priority() const {
  int p = table_.active_priority();
  const std::uint32_t basepri = cpu_.reg(Reg::Basepri) & soc::kPriorityMask;
  if (basepri != 0) p = std::min(p, static_cast<int>(basepri));
  if (cpu_.primask()) p = std::min(p, 0);
  return p;
}

unsigned Exceptions::ready() const {
  const unsigned offered = table_.offered();
  if (offered == 0 || table_.priority(offered) >= execution_priority()) return 0;
  return offered;
}

bool Exceptions::deliverable() const { return table_.offered() != 0 && ready() != 0; }

bool Exceptions::deliver() {
  const unsigned e = ready();
  if (e == 0) return false;
  // The PC is the next instruction to run, so the interrupted code resumes there.
  enter(e, cpu_.reg(Reg::Pc) & ~1u);
  return !cpu_.failed();
}

void Exceptions::enter(unsigned exception, std::uint32_t return_address) {
  const unsigned from = current();
  const std::uint32_t control = cpu_.reg(Reg::Control);
  const bool fp = control & kControlFpca;
  const bool psp = from == 0 && (control & kControlSpsel);
  const std::uint32_t sp = cpu_.reg(psp ? Reg::Psp : Reg::Sp);
  const std::uint32_t size = fp ? kFpFrame : kBasicFrame;
  // B1.5.7: the frame starts 8-byte aligned; bit 9 of the stacked xPSR records the pad.
  const bool pad = sp & 4;
  // Rounds down to 8 bytes. SP 0x20001004 with a basic frame gives 0x20000FE4, then 0x20000FE0; SP
  // 0x20001000 gives the same frame address, so the return needs the pad bit to tell them apart.
  const std::uint32_t frame = (sp - size) & ~4u;
  std::uint32_t words[kFpFrame / 4] = {};
  for (unsigned i = 0; i < 6; ++i) words[i] = cpu_.reg(kFrameRegs[i]);
  words[6] = return_address & ~1u;
  // Must be read before IPSR changes below: the stacked copy holds the preempted exception's
  // number, which a return to handler mode restores.
  words[7] = (cpu_.reg(Reg::Xpsr) & ~kXpsrAlign) | (pad ? kXpsrAlign : 0);
  if (fp) {
    for (unsigned i = 0; i < 16; ++i) words[8 + i] = cpu_.reg(s_reg(i));
    words[24] = cpu_.reg(Reg::Fpscr);
  }
  // The frame is written before any register or table entry changes, so a failed entry leaves the
  // interrupted state in place for the report.
  if (!cpu_.write_memory(frame, words, size)) {
    char text[160];
    std::snprintf(text, sizeof text, "stack overflow: exception frame of %s at 0x%08" PRIx32 " is outside SRAM (pc 0x%08" PRIx32 ")",
                  name(exception).c_str(), frame, return_address);
    cpu_.fail(text);
    return;
  }
  cpu_.set_reg(psp ? Reg::Psp : Reg::Sp, frame);
  std::uint32_t exc_return = from != 0 ? 0xFFFFFFF1 : psp ? 0xFFFFFFFD : 0xFFFFFFF9;
  // Clearing bit 4 turns 0xFFFFFFF9 into 0xFFFFFFE9, which tells the return to unstack the longer
  // frame.
  if (fp) exc_return &= ~kExcReturnNoFp;
  cpu_.set_reg(Reg::Lr, exc_return);
  cpu_.set_reg(Reg::Ipsr, exception);
  // With FPCA clear the handler starts without floating-point context, so a nested exception
  // stacks a basic frame unless the handler has used the FPU.
  cpu_.set_reg(Reg::Control, control & ~(kControlFpca | (psp ? kControlSpsel : 0)));
  // Handlers run on the main stack, so the live SP leaves the process stack here.
  if (psp) cpu_.set_reg(Reg::Sp, cpu_.reg(Reg::Msp));
  cpu_.refresh_mode_flags();

  table_.activate(exception);
  cpu_.add_cycles(kEntryCycles);
  const std::uint32_t handler = vector(exception);
  if (trace_) {
    std::fprintf(stderr, "pravolin-sim: irq enter %s (exception %u) at pc 0x%08" PRIx32 " -> 0x%08" PRIx32 "%s\n",
                 name(exception).c_str(), exception, return_address & ~1u, handler & ~1u, fp ? " (FP frame)" : "");
  }
  cpu_.set_reg(Reg::Pc, handler | 1);
  // IPSR and the active state are already updated, so this recursion ends: a bad interrupt vector
  // raises UsageFault, a bad UsageFault vector escalates to HardFault, and a bad HardFault vector
  // is a lockup.
  if (!(handler & 1)) {
    // B1.5.6: a vector without the Thumb bit faults on its first instruction (INVSTATE).
    fault(Fault::InvalidState, handler & ~1u, 0, "vector of " + name(exception) + " without the Thumb bit");
  }
}

void Exceptions::exception_return(std::uint32_t exc_return) {
  const unsigned returning = current();
  // The mask leaves bits 2 to 4 free, the three that choose stack, mode and frame size. The other
  // tests refuse a return from thread mode or from an exception that is not active.
  if ((exc_return & 0xFFFFFFE3) != 0xFFFFFFE1 || returning == 0 || !table_.active(returning)) {
    char text[120];
    std::snprintf(text, sizeof text, "invalid exception return 0x%08" PRIx32 " from %s", exc_return,
                  name(returning).c_str());
    cpu_.fail(text);
    return;
  }
  const bool psp = exc_return & kExcReturnPsp;
  const bool fp = !(exc_return & kExcReturnNoFp);
  const std::uint32_t frame = cpu_.reg(psp ? Reg::Psp : Reg::Msp);
  const std::uint32_t size = fp ? kFpFrame : kBasicFrame;
  std::uint32_t words[kFpFrame / 4] = {};
  if (!cpu_.read_memory(frame, words, size)) {
    char text[120];
    std::snprintf(text, sizeof text, "exception frame at 0x%08" PRIx32 " is outside SRAM", frame);
    cpu_.fail(text);
    return;
  }
  for (unsigned i = 0; i < 6; ++i) cpu_.set_reg(kFrameRegs[i], words[i]);
  if (fp) {
    for (unsigned i = 0; i < 16; ++i) cpu_.set_reg(s_reg(i), words[8 + i]);
    cpu_.set_reg(Reg::Fpscr, words[24]);
  }
  const std::uint32_t xpsr = words[7];
  // Reverses the entry arithmetic: 0x20000FE0 + 0x20 + 4 gives back 0x20001004 when the pad bit is
  // set.
  const std::uint32_t sp = frame + size + ((xpsr & kXpsrAlign) ? 4 : 0);

  table_.deactivate(returning);  // an interrupt whose line is still high pends again

  const bool to_thread = exc_return & kExcReturnThread;
  std::uint32_t control = cpu_.reg(Reg::Control) & ~kControlFpca;
  if (fp) control |= kControlFpca;
  if (to_thread && psp) control |= kControlSpsel;
  cpu_.set_reg(Reg::XpsrFlags, xpsr & ~kXpsrAlign);
  cpu_.set_reg(Reg::Ipsr, to_thread ? 0 : (xpsr & kIpsrBits));
  cpu_.set_reg(Reg::Control, control);
  cpu_.set_reg(psp ? Reg::Psp : Reg::Msp, sp);
  if (!psp) cpu_.set_reg(Reg::Sp, sp);
  cpu_.refresh_mode_flags();
  cpu_.set_reg(Reg::Pc, words[6] | 1);
  cpu_.add_cycles(kReturnCycles);
  if (trace_) {
    std::fprintf(stderr, "pravolin-sim: irq return from %s to pc 0x%08" PRIx32 "\n", name(returning).c_str(), words[6]);
  }
}

void Exceptions::fault(Fault kind, std::uint32_t pc, std::uint32_t address, const std::string &reason) {
  char text[200];
  if (kind == Fault::BusData) {
    std::snprintf(text, sizeof text, "%s at address 0x%08" PRIx32 " (pc 0x%08" PRIx32 ")", reason.c_str(), address, pc);
  } else {
    std::snprintf(text, sizeof text, "%s at pc 0x%08" PRIx32, reason.c_str(), pc);
  }
  last_fault_ = text;
  const unsigned running = current();
  // HardFault and NMI have no higher fault handler to escalate to, so the simulation stops here.
  if (running == kHardFault || running == kNmi) {
    cpu_.fail(("lockup: " + last_fault_ + " in " + name(running)).c_str());
    return;
  }
  unsigned target = kHardFault;
  std::uint32_t cfsr = 0;
  switch (kind) {
    case Fault::BusData:
      cfsr = Scb::kCfsrPreciseErr | Scb::kCfsrBfarValid;
      target = kBusFault;
      break;
    case Fault::BusInstruction: cfsr = Scb::kCfsrIbusErr; target = kBusFault; break;
    case Fault::NoCoprocessor: cfsr = Scb::kCfsrNoCp; target = kUsageFault; break;
    case Fault::Undefined: cfsr = Scb::kCfsrUndefInstr; target = kUsageFault; break;
    case Fault::InvalidState: cfsr = Scb::kCfsrInvState; target = kUsageFault; break;
    case Fault::Breakpoint: target = kHardFault; break;
  }
  std::uint32_t hfsr = 0;
  // Equal priority also escalates, so a fault inside its own handler goes to HardFault.
  if (target != kHardFault && (!table_.enabled(target) || table_.priority(target) >= execution_priority())) {
    target = kHardFault;  // B1.5.15: escalation of a disabled or masked configurable fault
    hfsr = Scb::kHfsrForced;
  }
  if (kind == Fault::Breakpoint) hfsr = Scb::kHfsrDebugEvt;
  // Recorded before entry so the handler finds the status registers filled in.
  scb_.record_fault(cfsr, hfsr, address);
  if (trace_) std::fprintf(stderr, "pravolin-sim: fault: %s -> %s\n", last_fault_.c_str(), name(target).c_str());
  enter(target, pc);
}

void Exceptions::supervisor_call(std::uint32_t next_pc) {
  if (table_.priority(kSvCall) >= execution_priority()) {
    // SVC is a two-byte instruction, so next_pc - 2 is the SVC itself.
    fault(Fault::Undefined, next_pc - 2, 0, "SVC with SVCall masked");
    return;
  }
  enter(kSvCall, next_pc);
}

}  // namespace sim
