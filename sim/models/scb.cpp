// System control block (ARMv7-M B3.2.2), offsets from 0xE000ED00, and the
// floating-point registers of the system control space (B3.2.20-B3.2.23).
#include "sim/models/scb.h"

#include "sim/core/registers.h"
#include "sim/core/soc.h"

#include <bit>

#include "sim/models/exception_numbers.h"

namespace sim {
namespace {

using namespace exception_numbers;

constexpr std::uint32_t kCpuid = 0x000;   // B3.2.3, Cortex-M4 r0p1: 0x410FC241
constexpr std::uint32_t kIcsr = 0x004;    // B3.2.4
constexpr std::uint32_t kVtor = 0x008;    // B3.2.5
constexpr std::uint32_t kAircr = 0x00C;   // B3.2.6
constexpr std::uint32_t kScr = 0x010;     // B3.2.7
constexpr std::uint32_t kCcr = 0x014;     // B3.2.8
constexpr std::uint32_t kShpr1 = 0x018;   // B3.2.10-12: SHPR1-3
constexpr std::uint32_t kShpr3 = 0x020;
constexpr std::uint32_t kShcsr = 0x024;   // B3.2.13
constexpr std::uint32_t kCfsr = 0x028;    // B3.2.15
constexpr std::uint32_t kHfsr = 0x02C;    // B3.2.16
constexpr std::uint32_t kMmfar = 0x034;   // B3.2.17
constexpr std::uint32_t kBfar = 0x038;    // B3.2.18
constexpr std::uint32_t kAfsr = 0x03C;    // B3.2.19
constexpr std::uint32_t kCpacr = 0x088;   // B3.2.20
constexpr std::uint32_t kFpccr = 0x234;   // B3.2.21 (0xE000EF34)
constexpr std::uint32_t kFpcar = 0x238;   // B3.2.22
constexpr std::uint32_t kFpdscr = 0x23C;  // B3.2.23

// B3.2.2 system control block and B3.2.20-23 floating-point registers. Every read is quiet (the fault status registers clear on a write of ones, not on a read).
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kNames[] = {
    {kCpuid, 1, "CPUID", kQ}, {kIcsr, 1, "ICSR", kQ},   {kVtor, 1, "VTOR", kQ},   {kAircr, 1, "AIRCR", kQ},
    {kScr, 1, "SCR", kQ},     {kCcr, 1, "CCR", kQ},     {0x018, 1, "SHPR1", kQ},  {0x01C, 1, "SHPR2", kQ},
    {kShpr3, 1, "SHPR3", kQ}, {kShcsr, 1, "SHCSR", kQ}, {kCfsr, 1, "CFSR", kQ},   {kHfsr, 1, "HFSR", kQ},
    {0x030, 1, "DFSR", kQ},   {kMmfar, 1, "MMFAR", kQ}, {kBfar, 1, "BFAR", kQ},   {kAfsr, 1, "AFSR", kQ},
    {kCpacr, 1, "CPACR", kQ}, {kFpccr, 1, "FPCCR", kQ}, {kFpcar, 1, "FPCAR", kQ}, {kFpdscr, 1, "FPDSCR", kQ},
};

constexpr std::uint32_t kCpuidValue = 0x410FC241;
// B3.2.4 ICSR.
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
constexpr std::uint32_t kIcsrPendStClr = 1u << 25;
constexpr std::uint32_t kIcsrIsrPending = 1u << 22;
constexpr unsigned kIcsrVectPendingShift = 12;
constexpr std::uint32_t kIcsrRetToBase = 1u << 11;
// B3.2.5: the table is aligned to the power of two that holds all its vectors (155: 1 KiB).
constexpr std::uint32_t kVtorMask = ~(std::bit_ceil(4 * soc::kVectors) - 1);
constexpr std::uint32_t kAircrVectKey = 0x05FA0000;
constexpr std::uint32_t kAircrPriGroup = 0x700;
// B3.2.13 SHCSR: each bit an enable, active or pending flag of one system exception.
struct ShcsrBit {
  unsigned bit;
  unsigned exception;
  enum Kind { Active, Pending, Enabled } kind;
};
constexpr ShcsrBit kShcsrBits[] = {
    {0, kMemManage, ShcsrBit::Active},   {1, kBusFault, ShcsrBit::Active},     {3, kUsageFault, ShcsrBit::Active},
    {7, kSvCall, ShcsrBit::Active},      {8, kDebugMonitor, ShcsrBit::Active}, {10, kPendSv, ShcsrBit::Active},
    {11, kSysTick, ShcsrBit::Active},    {12, kUsageFault, ShcsrBit::Pending}, {13, kMemManage, ShcsrBit::Pending},
    {14, kBusFault, ShcsrBit::Pending},  {15, kSvCall, ShcsrBit::Pending},     {16, kMemManage, ShcsrBit::Enabled},
    {17, kBusFault, ShcsrBit::Enabled},  {18, kUsageFault, ShcsrBit::Enabled},
};
constexpr std::uint32_t kCpacrCp10Cp11 = 0x00F00000;
constexpr std::uint32_t kFpccrWritable = 0xC0000000 | 0x1FF;

}  // namespace

std::span<const RegisterName> Scb::registers() const { return kNames; }

std::uint32_t Scb::shpr(std::uint32_t reg) const {
  const unsigned first = kMemManage + (reg - kShpr1);
  std::uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) word |= static_cast<std::uint32_t>(table_.priority_byte(first + i)) << (8 * i);
  return word;
}

std::uint32_t Scb::icsr() const {
  // VECTPENDING leaves out BASEPRI's effect (B3.2.4 includes it): not modelled.
  const unsigned active = current_ ? current_() : 0;
  return active | (table_.highest_pending() << kIcsrVectPendingShift) |
         (table_.interrupt_pending() ? kIcsrIsrPending : 0) | (table_.pending(kNmi) ? kIcsrNmiPendSet : 0) |
         (table_.pending(kPendSv) ? kIcsrPendSvSet : 0) | (table_.pending(kSysTick) ? kIcsrPendStSet : 0) |
         (table_.active_count() <= 1 ? kIcsrRetToBase : 0);
}

std::uint32_t Scb::shcsr() const {
  std::uint32_t value = 0;
  for (const ShcsrBit &b : kShcsrBits) {
    const bool on = b.kind == ShcsrBit::Active    ? table_.active(b.exception)
                    : b.kind == ShcsrBit::Pending ? table_.pending(b.exception)
                                                  : table_.enabled(b.exception);
    if (on) value |= 1u << b.bit;
  }
  return value;
}

void Scb::set_shcsr(std::uint32_t value) {
  // B3.2.13: writes set the state itself (changing an active bit without the stacked state to match
  // is the software's own risk).
  for (const ShcsrBit &b : kShcsrBits) {
    const bool on = (value >> b.bit) & 1;
    switch (b.kind) {
      case ShcsrBit::Active: table_.set_active(b.exception, on); break;
      case ShcsrBit::Pending: table_.set_pending(b.exception, on); break;
      case ShcsrBit::Enabled: table_.set_enabled(b.exception, on); break;
    }
  }
}

void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (cfsr_bits & kCfsrBfarValid) bfar_ = address;
  if (cfsr_bits & kCfsrMmarValid) mmfar_ = address;
}

Access Scb::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  const Lanes lanes(offset, size);
  // B3.2.10-12: the priority registers take byte, halfword and word accesses; the others words only.
  if (lanes.reg >= kShpr1 && lanes.reg <= kShpr3) {
    value = lanes.read(shpr(lanes.reg));
    return Access::Done;
  }
  if (size != 4) return Access::NotModelled;
  switch (offset) {
    case kCpuid: value = kCpuidValue; return Access::Done;
    case kIcsr: value = icsr(); return Access::Done;
    case kVtor: value = vtor_; return Access::Done;
    case kAircr: value = (aircr_ & 0xFFFF) | 0xFA050000; return Access::Done;
    case kScr: value = scr_; return Access::Done;
    case kCcr: value = ccr_; return Access::Done;
    case kShcsr: value = shcsr(); return Access::Done;
    case kCfsr: value = cfsr_; return Access::Done;
    case kHfsr: value = hfsr_; return Access::Done;
    case kMmfar: value = mmfar_; return Access::Done;
    case kBfar: value = bfar_; return Access::Done;
    case kAfsr: value = 0; return Access::Done;
    case kCpacr: value = cpacr_; return Access::Done;
    case kFpccr: value = fpccr_; return Access::Done;
    case kFpcar: value = fpcar_; return Access::Done;
    case kFpdscr: value = fpdscr_; return Access::Done;
    default: return Access::NotModelled;
  }
}

Access Scb::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Lanes lanes(offset, size);
  if (lanes.reg >= kShpr1 && lanes.reg <= kShpr3) {
    const std::uint32_t word = lanes.merge(shpr(lanes.reg), value);
    const unsigned first = kMemManage + (lanes.reg - kShpr1);
    for (unsigned i = 0; i < 4; ++i) table_.set_priority(first + i, static_cast<std::uint8_t>(word >> (8 * i)));
    return Access::Done;
  }
  if (size != 4) return Access::NotModelled;
  switch (offset) {
    case kIcsr:
      if (value & kIcsrNmiPendSet) table_.set_pending(kNmi, true);
      if (value & kIcsrPendSvSet) table_.set_pending(kPendSv, true);
      if (value & kIcsrPendSvClr) table_.set_pending(kPendSv, false);
      if (value & kIcsrPendStSet) table_.set_pending(kSysTick, true);
      if (value & kIcsrPendStClr) table_.set_pending(kSysTick, false);
      return Access::Done;
    case kVtor: vtor_ = value & kVtorMask; return Access::Done;
    case kAircr:
      // Without the key the write is ignored. SYSRESETREQ and VECTRESET are not modelled.
      if ((value & 0xFFFF0000) == kAircrVectKey) {
        aircr_ = (aircr_ & ~kAircrPriGroup) | (value & kAircrPriGroup);
        if (value & 0x5) return Access::BitsIgnored;
      }
      return Access::Done;
    case kScr: scr_ = value & 0x16; return Access::Done;
    case kCcr: ccr_ = (value & 0x31B) | 0x200; return Access::Done;
    case kShcsr: set_shcsr(value); return Access::Done;
    case kCfsr: cfsr_ &= ~value; return Access::Done;   // write one to clear
    case kHfsr: hfsr_ &= ~value; return Access::Done;
    case kMmfar: mmfar_ = value; return Access::Done;
    case kBfar: bfar_ = value; return Access::Done;
    case kAfsr: return Access::Done;
    case kCpacr: cpacr_ = value & kCpacrCp10Cp11; return Access::Done;
    case kFpccr: fpccr_ = (fpccr_ & ~kFpccrWritable) | (value & kFpccrWritable); return Access::Done;
    case kFpcar: fpcar_ = value & ~7u; return Access::Done;
    case kFpdscr: fpdscr_ = value & 0x07C00000; return Access::Done;
    default: return Access::NotModelled;
  }
}

}  // namespace sim
