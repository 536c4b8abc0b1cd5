// A GPIO port of the TM4C123GH6PM on its APB aperture (datasheet 10.5).
#include "sim/models/gpio.h"

#include "sim/core/registers.h"

namespace sim {
namespace {

// 10.5 register map, offsets from the port base.
constexpr std::uint32_t kDataEnd = 0x3FC;  // 10.5 GPIODATA: 0x000-0x3FC, address bits 9:2 mask
constexpr std::uint32_t kDir = 0x400;      // 10.5 GPIODIR: 1 = output
constexpr std::uint32_t kAfsel = 0x420;    // 10.5 GPIOAFSEL: 1 = peripheral function
constexpr std::uint32_t kDr2r = 0x500;     // 10.5 GPIODR2R: 2-mA drive
constexpr std::uint32_t kDr4r = 0x504;     // 10.5 GPIODR4R: 4-mA drive
constexpr std::uint32_t kDr8r = 0x508;     // 10.5 GPIODR8R: 8-mA drive
constexpr std::uint32_t kOdr = 0x50C;      // 10.5 GPIOODR: open drain
constexpr std::uint32_t kPur = 0x510;      // 10.5 GPIOPUR: pull-up
constexpr std::uint32_t kPdr = 0x514;      // 10.5 GPIOPDR: pull-down
constexpr std::uint32_t kSlr = 0x518;      // 10.5 GPIOSLR: slew-rate control
constexpr std::uint32_t kDen = 0x51C;      // 10.5 GPIODEN: digital enable
constexpr std::uint32_t kLock = 0x520;     // 10.5 GPIOLOCK: commit lock
constexpr std::uint32_t kCr = 0x524;       // 10.5 GPIOCR: commit
constexpr std::uint32_t kAmsel = 0x528;    // 10.5 GPIOAMSEL: analog mode select
constexpr std::uint32_t kPctl = 0x52C;     // 10.5 GPIOPCTL: 4 bits of function per pin

// 10.5 register map (the interrupt, ADC and DMA registers are not modelled). Every read is
// quiet: DATA reads the pins, and ICR is write-only.
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kNames[] = {
    {0x000, 256, "DATA", kWindow | kQ}, {kDir, 1, "DIR", kQ},     {0x404, 1, "IS", kQ},     {0x408, 1, "IBE", kQ},
    {0x40C, 1, "IEV", kQ},              {0x410, 1, "IM", kQ},     {0x414, 1, "RIS", kQ},    {0x418, 1, "MIS", kQ},
    {0x41C, 1, "ICR"},                  {kAfsel, 1, "AFSEL", kQ}, {kDr2r, 1, "DR2R", kQ},   {kDr4r, 1, "DR4R", kQ},
    {kDr8r, 1, "DR8R", kQ},             {kOdr, 1, "ODR", kQ},     {kPur, 1, "PUR", kQ},     {kPdr, 1, "PDR", kQ},
    {kSlr, 1, "SLR", kQ},               {kDen, 1, "DEN", kQ},     {kLock, 1, "LOCK", kQ},   {kCr, 1, "CR", kQ},
    {kAmsel, 1, "AMSEL", kQ},           {kPctl, 1, "PCTL", kQ},   {0x530, 1, "ADCCTL", kQ}, {0x534, 1, "DMACTL", kQ},
};

constexpr std::uint32_t kUnlockKey = 0x4C4F434B;  // 10.5 GPIOLOCK: the key that unlocks CR
// 10.5 GPIOCR: no pin of ports A or B is a protected (NMI/JTAG) pin, so every commit bit
// stays 1 and the lock guards nothing here.
constexpr std::uint32_t kCommitAll = 0xFF;

}  // namespace

Gpio::Gpio(std::string name, std::uint32_t pctl_reset, const TimeSource &time)
    : name_(std::move(name)), time_(time), pctl_(pctl_reset) {}

std::span<const RegisterName> Gpio::registers() const { return kNames; }

std::uint8_t Gpio::pins() const {
  // A pin handed to its peripheral (AFSEL) reads 0; without DEN neither an input nor an
  // output reaches the digital input path. Outputs read back their latch.
  const std::uint8_t outside = source_ ? source_->levels(time_.now()) : 0;
  const std::uint8_t level = static_cast<std::uint8_t>((dir_ & data_) | (~dir_ & outside));
  return static_cast<std::uint8_t>(level & den_ & ~afsel_);
}

Access Gpio::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  // A byte or halfword access reaches its lanes of the 32-bit register (the pins are in bits 7:0;
  // the bus's lane rule, unconfirmed for this chip's GPIO module).
  const Lanes lanes(offset, size);
  std::uint32_t word = 0;
  if (lanes.reg <= kDataEnd) {
    // Address bits 9:2 of the access select the pins it sees.
    word = pins() & static_cast<std::uint8_t>(lanes.reg >> 2);
  } else {
    switch (lanes.reg) {
      case kDir: word = dir_; break;
      case kAfsel: word = afsel_; break;
      case kDr2r: word = dr2r_; break;
      case kDr4r: word = dr4r_; break;
      case kDr8r: word = dr8r_; break;
      case kOdr: word = odr_; break;
      case kPur: word = pur_; break;
      case kPdr: word = pdr_; break;
      case kSlr: word = slr_; break;
      case kDen: word = den_; break;
      case kLock: word = locked_ ? 1 : 0; break;
      case kCr: word = kCommitAll; break;
      case kAmsel: word = amsel_; break;
      case kPctl: word = pctl_; break;
      default: return Access::NotModelled;
    }
  }
  value = lanes.read(word);
  return Access::Done;
}

Picos Gpio::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  if (offset > kDataEnd + 3) return 0;  // control registers: not declared
  // Pins the port drives, or hands to a peripheral, are never promised; pins without DEN read 0.
  // A byte or halfword read is taken as the word it is a lane of (the upper lanes read 0 anyway).
  const std::uint8_t mask = static_cast<std::uint8_t>((offset & ~3u) >> 2);
  if (mask & den_ & (dir_ | afsel_)) return 0;
  if (!(mask & den_) || !source_) return kNever;
  return source_->next_change(time_.now(), static_cast<std::uint8_t>(mask & den_));
}

Access Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Lanes lanes(offset, size);
  if (lanes.reg <= kDataEnd) {
    // Only the masked pins change; a write into bits 15:8 or above reaches no pin.
    const std::uint8_t mask = static_cast<std::uint8_t>(lanes.reg >> 2);
    data_ = static_cast<std::uint8_t>((data_ & ~mask) | (lanes.merge(data_, value) & mask));
    return Access::Done;
  }
  // A one-bit-per-pin register after the write: its lanes from `value`, the rest as they were.
  const auto pins_of = [&](std::uint8_t old) { return static_cast<std::uint8_t>(lanes.merge(old, value)); };
  switch (lanes.reg) {
    case kDir: dir_ = pins_of(dir_); break;
    case kAfsel: afsel_ = pins_of(afsel_); break;
    // 10.5: setting a pin's bit in one drive-strength register clears it in the other two.
    case kDr2r: dr2r_ = pins_of(dr2r_); dr4r_ &= ~dr2r_; dr8r_ &= ~dr2r_; break;
    case kDr4r: dr4r_ = pins_of(dr4r_); dr2r_ &= ~dr4r_; dr8r_ &= ~dr4r_; break;
    case kDr8r: dr8r_ = pins_of(dr8r_); dr2r_ &= ~dr8r_; dr4r_ &= ~dr8r_; break;
    case kOdr: odr_ = pins_of(odr_); break;
    // 10.5: setting a pull-up clears the pull-down of that pin and the other way round.
    case kPur: pur_ = pins_of(pur_); pdr_ &= ~pur_; break;
    case kPdr: pdr_ = pins_of(pdr_); pur_ &= ~pdr_; break;
    case kSlr: slr_ = pins_of(slr_); break;
    case kDen: den_ = pins_of(den_); break;
    case kLock: locked_ = lanes.place(value) != kUnlockKey; break;  // the key is a word
    case kCr: break;  // every commit bit is fixed at 1 on these ports
    case kAmsel: amsel_ = pins_of(amsel_); break;
    case kPctl: pctl_ = lanes.merge(pctl_, value); break;
    default: return Access::NotModelled;
  }
  return Access::Done;
}

void Gpio::set_pctl_field(unsigned pin, unsigned function) {
  if (pin >= 8) return;
  const unsigned shift = pin * 4;
  pctl_ = (pctl_ & ~(0xFu << shift)) | ((function & 0xFu) << shift);
}

void Gpio::set_afsel_den(std::uint8_t pins) {
  afsel_ |= pins;
  den_ |= pins;
}

std::uint32_t Gpio::pctl() const { return pctl_; }
std::uint32_t Gpio::afsel() const { return afsel_; }
std::uint32_t Gpio::den() const { return den_; }
std::uint32_t Gpio::dir() const { return dir_; }

}  // namespace sim
