// SysTick timer (ARMv7-M B3.3): CTRL, LOAD, VAL, CALIB; exception 15 when TICKINT is set.
#ifndef SIM_MODELS_SYSTICK_H
#define SIM_MODELS_SYSTICK_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"

namespace sim {

class SysTick : public Device {
 public:
  // `sysclk_hz` is the processor clock (CLKSOURCE 1); the other source is PIOSC / 4 = 4 MHz.
  // `pend` is called when the counter wraps with TICKINT set.
  SysTick(const TimeSource &time, std::function<std::uint32_t()> sysclk_hz, std::function<void()> pend);

  std::string name() const override { return "SysTick"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0xE000E010.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  Picos next_event() const override;
  void advance(Picos now) override;

 private:
  const TimeSource &time_;
  std::function<std::uint32_t()> sysclk_hz_;
  std::function<void()> pend_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  std::uint32_t val_ = 0;      // counter value at `since_`
  Picos since_ = 0;
  Picos wrap_at_ = kNever;     // the counter next reaches zero

  Picos tick() const;          // one count of the selected clock; 0 without one
  std::uint32_t value_at(Picos now) const;
  void schedule(Picos now);
};

}  // namespace sim

#endif  // SIM_MODELS_SYSTICK_H
