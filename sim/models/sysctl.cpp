// System control of the TM4C123GH6PM: the clock tree as RCC/RCC2 select it,
// PLL lock, clock gating, presence and ready bits (datasheet 5.5).
#include "sim/models/sysctl.h"

#include <cstdio>

#include "sim/core/registers.h"

namespace sim {
namespace {

// 5.5 register map, offsets from 0x400FE000.
constexpr std::uint32_t kRis = 0x050;        // 5.5 RIS: raw interrupt status
constexpr std::uint32_t kMisc = 0x058;       // 5.5 MISC: write 1 to clear a RIS bit
constexpr std::uint32_t kRcc = 0x060;        // 5.5 RCC: run-mode clock configuration
constexpr std::uint32_t kGpioHbCtl = 0x06C;  // 5.5 GPIOHBCTL: APB or AHB aperture per port
constexpr std::uint32_t kRcc2 = 0x070;       // 5.5 RCC2: run-mode clock configuration 2
constexpr std::uint32_t kPllStat = 0x168;    // 5.5 PLLSTAT: PLL status
constexpr std::uint32_t kPpBase = 0x300;     // 5.5 PPxxx: peripheral present, +group
constexpr std::uint32_t kRcgcBase = 0x600;   // 5.5 RCGCxxx: run-mode clock gating, +group
constexpr std::uint32_t kPrBase = 0xA00;     // 5.5 PRxxx: peripheral ready, +group

// 5.5 register map (the modelled registers and the device identification); every read is quiet
// (MISC clears on a write of ones).
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kNames[] = {
    {0x000, 1, "DID0", kQ},     {0x004, 1, "DID1", kQ},       {kRis, 1, "RIS", kQ},   {0x054, 1, "IMC", kQ},
    {kMisc, 1, "MISC", kQ},     {0x05C, 1, "RESC", kQ},       {kRcc, 1, "RCC", kQ},   {kGpioHbCtl, 1, "GPIOHBCTL", kQ},
    {kRcc2, 1, "RCC2", kQ},     {kPllStat, 1, "PLLSTAT", kQ}, {kPpBase + 0x08, 1, "PPGPIO", kQ},
    {kPpBase + 0x18, 1, "PPUART", kQ},     {kRcgcBase + 0x08, 1, "RCGCGPIO", kQ}, {kRcgcBase + 0x18, 1, "RCGCUART", kQ},
    {kPrBase + 0x08, 1, "PRGPIO", kQ},     {kPrBase + 0x18, 1, "PRUART", kQ},
};

// 5.5 RIS bits.
constexpr std::uint32_t kRisPllLock = 1u << 6;  // PLLLRIS
// 5.5 PLLSTAT bits.
constexpr std::uint32_t kPllStatLock = 1u << 0;

// 5.5 RCC fields.
constexpr std::uint32_t kRccMoscDis = 1u << 0;
constexpr unsigned kRccOscSrcShift = 4;  // OSCSRC 5:4
constexpr unsigned kRccXtalShift = 6;    // XTAL 10:6
constexpr std::uint32_t kRccBypass = 1u << 11;
constexpr std::uint32_t kRccPwrDn = 1u << 13;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr unsigned kRccSysDivShift = 23;  // SYSDIV 26:23

// 5.5 RCC2 fields.
constexpr unsigned kRcc2OscSrcShift = 4;  // OSCSRC2 6:4
constexpr std::uint32_t kRcc2Bypass = 1u << 11;
constexpr std::uint32_t kRcc2PwrDn = 1u << 13;
constexpr std::uint32_t kRcc2SysDivLsb = 1u << 22;
constexpr unsigned kRcc2SysDivShift = 23;  // SYSDIV2 28:23
constexpr std::uint32_t kRcc2Div400 = 1u << 30;
constexpr std::uint32_t kRcc2UseRcc2 = 1u << 31;

// 5.5 PPGPIO / PPUART of the TM4C123GH6PM: GPIO ports A-F, UART0-7.
constexpr std::uint32_t kPresentGpio = 0x3F;
constexpr std::uint32_t kPresentUart = 0xFF;

constexpr std::uint32_t kPiosc = 16'000'000;      // precision internal oscillator
constexpr std::uint32_t kLfiosc = 30'000;         // low-frequency internal oscillator (nominal)
constexpr std::uint32_t kHibOsc = 32'768;         // hibernation oscillator (OSCSRC2 = 7)
constexpr std::uint64_t kPllOut = 400'000'000;    // PLL output with a supported crystal

// 5.5 RCC XTAL field, values 0x06-0x15: crystal frequency in Hz (0 = reserved).
constexpr std::uint32_t kXtalHz[32] = {
    0,         0,         0,         0,         0,          0,          4'000'000,  4'096'000,
    4'915'200, 5'000'000, 5'120'000, 6'000'000, 6'144'000,  7'372'800,  8'000'000,  8'192'000,
    10'000'000, 12'000'000, 12'288'000, 13'560'000, 14'318'180, 16'000'000, 16'384'000, 18'000'000,
    20'000'000, 24'000'000, 25'000'000, 0,      0,          0,          0,          0};

// Frequency of the oscillator source `oscsrc` (RCC2 encoding; RCC uses values 0-3 of it).
std::uint32_t oscillator_hz(unsigned oscsrc, std::uint32_t rcc) {
  switch (oscsrc) {
    case 0: return kXtalHz[(rcc >> kRccXtalShift) & 0x1F];  // main oscillator
    case 1: return kPiosc;
    case 2: return kPiosc / 4;
    case 3: return kLfiosc;
    case 7: return kHibOsc;
    default: return kPiosc;  // reserved encodings: decode unconfirmed, assume the PIOSC
  }
}

}  // namespace

std::span<const RegisterName> SysCtl::registers() const { return kNames; }

bool SysCtl::pll_powered() const {
  if (rcc2_ & kRcc2UseRcc2) return (rcc2_ & kRcc2PwrDn) == 0;
  return (rcc_ & kRccPwrDn) == 0;
}

void SysCtl::update_pll() {
  // Lock takes no emulated time here; the ROM's clock set-up charges the wait itself.
  // The status is an event: once cleared through MISC it stays clear until the next lock.
  const bool powered = pll_powered();
  if (powered && !pll_was_powered_) ris_ |= kRisPllLock;
  if (!powered) ris_ &= ~kRisPllLock;
  pll_was_powered_ = powered;
}

Access SysCtl::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  const Lanes lanes(offset, size);
  std::uint32_t word = 0;
  switch (lanes.reg) {
    case kRis: word = ris_; break;
    case kMisc: word = 0; break;  // masked status: IMC is not modelled, so nothing is unmasked
    case kRcc: word = rcc_; break;
    case kGpioHbCtl: word = gpiohbctl_; break;
    case kRcc2: word = rcc2_; break;
    case kPllStat: word = pll_powered() ? kPllStatLock : 0; break;
    case kPpBase + static_cast<std::uint32_t>(Group::Gpio): word = kPresentGpio; break;
    case kPpBase + static_cast<std::uint32_t>(Group::Uart): word = kPresentUart; break;
    case kRcgcBase + static_cast<std::uint32_t>(Group::Gpio): word = rcgcgpio_; break;
    case kRcgcBase + static_cast<std::uint32_t>(Group::Uart): word = rcgcuart_; break;
    // Ready follows the gate at once: the 3-clock wake-up is shorter than any access after it.
    case kPrBase + static_cast<std::uint32_t>(Group::Gpio): word = rcgcgpio_; break;
    case kPrBase + static_cast<std::uint32_t>(Group::Uart): word = rcgcuart_; break;
    default: return Access::NotModelled;
  }
  value = lanes.read(word);
  return Access::Done;
}

Access SysCtl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Lanes lanes(offset, size);
  switch (lanes.reg) {
    case kRis: break;  // read-only
    case kMisc: ris_ &= ~lanes.place(value); break;  // write 1 to clear
    case kRcc: rcc_ = lanes.merge(rcc_, value); update_pll(); break;
    case kGpioHbCtl: gpiohbctl_ = lanes.merge(gpiohbctl_, value); break;
    case kRcc2: rcc2_ = lanes.merge(rcc2_, value); update_pll(); break;
    case kPllStat: break;  // read-only
    case kPpBase + static_cast<std::uint32_t>(Group::Gpio):
    case kPpBase + static_cast<std::uint32_t>(Group::Uart): break;  // read-only
    case kRcgcBase + static_cast<std::uint32_t>(Group::Gpio):
      rcgcgpio_ = lanes.merge(rcgcgpio_, value) & kPresentGpio;
      break;
    case kRcgcBase + static_cast<std::uint32_t>(Group::Uart):
      rcgcuart_ = lanes.merge(rcgcuart_, value) & kPresentUart;
      break;
    case kPrBase + static_cast<std::uint32_t>(Group::Gpio):
    case kPrBase + static_cast<std::uint32_t>(Group::Uart): break;  // read-only
    default: return Access::NotModelled;
  }
  return Access::Done;
}

std::uint32_t SysCtl::sysclk_hz() const {
  // 5.3 clock tree. With USERCC2 the RCC2 fields replace RCC's oscillator, bypass,
  // power-down and divider fields; USESYSDIV in RCC still decides whether a bypassed
  // oscillator is divided (the divider is always used behind the PLL).
  const bool rcc2 = (rcc2_ & kRcc2UseRcc2) != 0;
  const unsigned oscsrc = rcc2 ? (rcc2_ >> kRcc2OscSrcShift) & 0x7 : (rcc_ >> kRccOscSrcShift) & 0x3;
  const bool bypass = rcc2 ? (rcc2_ & kRcc2Bypass) != 0 : (rcc_ & kRccBypass) != 0;
  const bool pll_on = pll_powered();
  const bool use_div = (rcc_ & kRccUseSysDiv) != 0;
  const std::uint32_t sysdiv = (rcc2 ? (rcc2_ >> kRcc2SysDivShift) & 0x3F : (rcc_ >> kRccSysDivShift) & 0xF) + 1;

  if (!bypass && pll_on) {
    if (rcc2 && (rcc2_ & kRcc2Div400)) {
      // 400 MHz divided by SYSDIV2:SYSDIV2LSB + 1 (0xC1000540: divisor 5, 80 MHz).
      const std::uint32_t div =
          ((((rcc2_ >> kRcc2SysDivShift) & 0x3F) << 1) | ((rcc2_ & kRcc2SysDivLsb) ? 1 : 0)) + 1;
      return static_cast<std::uint32_t>(kPllOut / div);
    }
    return static_cast<std::uint32_t>(kPllOut / 2 / sysdiv);
  }
  // Bypassed (or PLL selected but powered down: decode unconfirmed, taken as bypassed).
  const std::uint32_t osc = oscillator_hz(oscsrc, rcc_);
  if (!use_div) return osc;
  return osc / sysdiv;
}

std::string SysCtl::clock_problem() const {
  if (sysclk_hz() != 0) return {};
  // Only the main oscillator decodes to no frequency: XTAL 0x00-0x05 and 0x1B-0x1F are reserved.
  char text[120];
  std::snprintf(text, sizeof text,
                "RCC selects the main oscillator with XTAL 0x%02X, a reserved value (RCC 0x%08X, RCC2 0x%08X)",
                static_cast<unsigned>((rcc_ >> kRccXtalShift) & 0x1F), static_cast<unsigned>(rcc_),
                static_cast<unsigned>(rcc2_));
  return text;
}

bool SysCtl::clocked(Group group, unsigned instance) const {
  if (instance >= 32) return false;
  const std::uint32_t gate = group == Group::Gpio ? rcgcgpio_ : rcgcuart_;
  return (gate >> instance) & 1;
}

bool SysCtl::present(Group group, unsigned instance) const {
  if (instance >= 32) return false;
  const std::uint32_t pp = group == Group::Gpio ? kPresentGpio : kPresentUart;
  return (pp >> instance) & 1;
}

bool SysCtl::decode_peripheral(std::uint32_t id, Group &group, unsigned &instance) {
  // Identifier layout (inferred, unconfirmed): 0xF000ggbb, gg the register group's
  // offset in the PP/RCGC/PR blocks, bb the bit within it.
  if ((id & 0xFFFF0000u) != 0xF0000000u) return false;
  const std::uint32_t gg = (id >> 8) & 0xFF;
  const unsigned bit = id & 0xFF;
  if (gg == static_cast<std::uint32_t>(Group::Gpio)) group = Group::Gpio;
  else if (gg == static_cast<std::uint32_t>(Group::Uart)) group = Group::Uart;
  else return false;
  if (bit >= 32) return false;
  instance = bit;
  return true;
}

void SysCtl::enable_peripheral(Group group, unsigned instance) {
  if (!present(group, instance)) return;
  if (group == Group::Gpio) rcgcgpio_ |= 1u << instance;
  else rcgcuart_ |= 1u << instance;
}

void SysCtl::clock_set(std::uint32_t config) {
  // The configuration word carries RCC and RCC2 fields at their register positions
  // (layout inferred from the register maps, unconfirmed): XTAL 10:6, OSCSRC 5:4, BYPASS 11, PWRDN 13, SYSDIV 26:23 / SYSDIV2 28:23, SYSDIV2LSB 22,
  // DIV400 30, USERCC2 31. The ROM first runs from the raw oscillator, then sets the
  // dividers, then waits for lock and selects the PLL; the end state is what is kept.
  constexpr std::uint32_t kRccFields = kRccMoscDis | (0x3u << kRccOscSrcShift) | (0x1Fu << kRccXtalShift) |
                                       kRccBypass | kRccPwrDn | (0xFu << kRccSysDivShift);
  rcc_ = (rcc_ & ~(kRccFields | kRccUseSysDiv)) | (config & kRccFields) | kRccUseSysDiv;

  // Bit 6 of the word is XTAL's, so OSCSRC2 takes only bits 5:4 (its bit 6, the 32-kHz
  // source, is not reachable from this word in the model).
  constexpr std::uint32_t kRcc2Fields = kRcc2Bypass | kRcc2PwrDn | kRcc2SysDivLsb |
                                        (0x3Fu << kRcc2SysDivShift) | kRcc2Div400 | kRcc2UseRcc2;
  rcc2_ = (rcc2_ & ~(kRcc2Fields | (0x7u << kRcc2OscSrcShift))) | (config & kRcc2Fields) |
          (config & (0x3u << kRcc2OscSrcShift));
  update_pll();
}

}  // namespace sim
