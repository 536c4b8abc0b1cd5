// SysTick registers (ARMv7-M B3.3.2), offsets from 0xE000E010.
// The counter runs down from LOAD to 0 at the selected clock, reloads, and sets COUNTFLAG;
// with TICKINT set the wrap pends exception 15.
#include "sim/models/systick.h"

#include "sim/core/registers.h"

namespace sim {
namespace {

constexpr std::uint32_t kCtrl = 0x0;   // B3.3.3 SYST_CSR
constexpr std::uint32_t kLoad = 0x4;   // B3.3.4 SYST_RVR
constexpr std::uint32_t kVal = 0x8;    // B3.3.5 SYST_CVR
constexpr std::uint32_t kCalib = 0xC;  // B3.3.6 SYST_CALIB: no reference clock calibration

// B3.3.2 register map: a read of CSR clears COUNTFLAG; the others read quietly.
constexpr RegisterName kNames[] = {
    {kCtrl, 1, "CSR"}, {kLoad, 1, "RVR", kQuietRead}, {kVal, 1, "CVR", kQuietRead}, {kCalib, 1, "CALIB", kQuietRead}};

constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSource = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FFFFFF;
constexpr std::uint32_t kCalibNoRef = 0x80000000;
constexpr std::uint32_t kAltClockHz = 4'000'000;  // PIOSC / 4 on this chip

}  // namespace

SysTick::SysTick(const TimeSource &time, std::function<std::uint32_t()> sysclk_hz, std::function<void()> pend)
    : time_(time), sysclk_hz_(std::move(sysclk_hz)), pend_(std::move(pend)) {}

std::span<const RegisterName> SysTick::registers() const { return kNames; }

Picos SysTick::tick() const {
  const std::uint32_t hz = (ctrl_ & kClkSource) ? sysclk_hz_() : kAltClockHz;
  return hz == 0 ? 0 : kPicosPerSecond / hz;
}

std::uint32_t SysTick::value_at(Picos now) const {
  if (!(ctrl_ & kEnable) || now <= since_ || tick() == 0) return val_;
  const Picos counts = (now - since_) / tick();
  if (counts <= val_) return static_cast<std::uint32_t>(val_ - counts);
  if (load_ == 0) return 0;
  return static_cast<std::uint32_t>(load_ - (counts - val_ - 1) % (static_cast<Picos>(load_) + 1));
}

void SysTick::schedule(Picos now) {
  since_ = now;
  // The wrap from 0 to LOAD is one count after the counter reaches 0.
  // Without a clock (an undefined system clock, which also stops the board) the counter holds.
  const Picos t = tick();
  wrap_at_ = ((ctrl_ & kEnable) && load_ != 0 && t != 0) ? now + (static_cast<Picos>(val_) + 1) * t : kNever;
}

Access SysTick::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4) return Access::NotModelled;
  const Picos now = time_.now();
  advance(now);
  switch (offset) {
    case kCtrl:
      value = ctrl_;
      ctrl_ &= ~kCountFlag;  // COUNTFLAG clears on read
      return Access::Done;
    case kLoad: value = load_; return Access::Done;
    case kVal: value = value_at(now); return Access::Done;
    case kCalib: value = kCalibNoRef; return Access::Done;
    default: return Access::NotModelled;
  }
}

Access SysTick::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4) return Access::NotModelled;
  const Picos now = time_.now();
  advance(now);
  switch (offset) {
    case kCtrl:
      val_ = value_at(now);
      ctrl_ = (ctrl_ & kCountFlag) | (value & (kEnable | kTickInt | kClkSource));
      schedule(now);
      return Access::Done;
    case kLoad: load_ = value & kCounterMask; return Access::Done;
    case kVal:
      // Any write clears the counter and COUNTFLAG; it reloads at the next count.
      val_ = 0;
      ctrl_ &= ~kCountFlag;
      schedule(now);
      return Access::Done;
    case kCalib: return Access::Done;
    default: return Access::NotModelled;
  }
}

Picos SysTick::next_event() const { return (ctrl_ & kTickInt) ? wrap_at_ : kNever; }

void SysTick::advance(Picos now) {
  while (wrap_at_ != kNever && wrap_at_ <= now) {
    ctrl_ |= kCountFlag;
    if (ctrl_ & kTickInt) pend_();
    val_ = load_;
    schedule(wrap_at_);
  }
}

}  // namespace sim
