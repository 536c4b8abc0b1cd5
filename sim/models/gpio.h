// A GPIO port of the TM4C123GH6PM on its APB aperture (datasheet 10.5).
#ifndef SIM_MODELS_GPIO_H
#define SIM_MODELS_GPIO_H

#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/device.h"

namespace sim {

class Gpio : public Device {
 public:
  // `pctl_reset` is the port's GPIOPCTL reset value (A: 0x00222211, B: 0x00003300).
  Gpio(std::string name, std::uint32_t pctl_reset, const TimeSource &time);

  std::string name() const override { return name_; }
  std::span<const RegisterName> registers() const override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // DATA, when every pin the access sees is an input: until the source's next change.
  Picos stable_until(std::uint32_t offset, unsigned size) const override;

  // Outside levels of the pins (the source outlives the port); without a source they read low.
  void set_source(const PinSource *source) { source_ = source; }
  // Effects of the ROM calls on the registers.
  void set_pctl_field(unsigned pin, unsigned function);   // pin function select
  void set_afsel_den(std::uint8_t pins);                  // UART pin set-up
  std::uint32_t pctl() const;
  std::uint32_t afsel() const;
  std::uint32_t den() const;
  std::uint32_t dir() const;

 private:
  std::string name_;
  const TimeSource &time_;
  const PinSource *source_ = nullptr;
  // 10.5 registers (one bit per pin unless noted).
  std::uint8_t data_ = 0;   // output latch
  std::uint8_t dir_ = 0;
  std::uint8_t afsel_ = 0;
  std::uint8_t dr2r_ = 0xFF;
  std::uint8_t dr4r_ = 0;
  std::uint8_t dr8r_ = 0;
  std::uint8_t odr_ = 0;
  std::uint8_t pur_ = 0;
  std::uint8_t pdr_ = 0;
  std::uint8_t slr_ = 0;
  std::uint8_t den_ = 0;
  bool locked_ = true;
  std::uint8_t amsel_ = 0;
  std::uint32_t pctl_;
  // Level of every pin as DATA reads it, before the address mask.
  std::uint8_t pins() const;
};

}  // namespace sim

#endif  // SIM_MODELS_GPIO_H
