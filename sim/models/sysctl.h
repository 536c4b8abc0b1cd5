// System control: clock configuration (RCC/RCC2), PLL lock, clock gating and
// peripheral presence and ready registers of the TM4C123GH6PM (datasheet 5.5).
#ifndef SIM_MODELS_SYSCTL_H
#define SIM_MODELS_SYSCTL_H

#include <cstdint>
#include <string>

#include "sim/core/device.h"

namespace sim {

class SysCtl : public Device {
 public:
  // Register groups that hold one bit per peripheral instance.
  enum class Group : std::uint8_t { Gpio = 0x08, Uart = 0x18 };

  std::string name() const override { return "SYSCTL"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0x400FE000.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // System clock in Hz as RCC/RCC2 select it now (16 MHz from reset); 0 when the setting
  // gives no defined clock (the main oscillator with a reserved XTAL value).
  std::uint32_t sysclk_hz() const;
  // Why sysclk_hz() is 0, for the message that stops the run; empty when it is not.
  std::string clock_problem() const;
  // Clock gate of peripheral `instance` of `group` (RCGCGPIO / RCGCUART bit).
  bool clocked(Group group, unsigned instance) const;
  bool present(Group group, unsigned instance) const;
  // ROM peripheral identifiers (0xF0000800 GPIO A ...): decode into group and instance.
  static bool decode_peripheral(std::uint32_t id, Group &group, unsigned &instance);
  // Effect of the ROM calls on the registers.
  void enable_peripheral(Group group, unsigned instance);
  void clock_set(std::uint32_t config);

 private:
  std::uint32_t ris_ = 0;            // 5.5 RIS: PLLLRIS bit 6
  std::uint32_t rcc_ = 0x078E3AD1;   // 5.5 RCC reset
  std::uint32_t rcc2_ = 0x07C06810;  // 5.5 RCC2 reset
  std::uint32_t gpiohbctl_ = 0x7E00; // 5.5 GPIOHBCTL reset: every port on the APB aperture
  std::uint32_t rcgcgpio_ = 0;
  std::uint32_t rcgcuart_ = 0;
  bool pll_was_powered_ = false;     // for the lock event of update_pll
  // The PLL is powered as RCC/RCC2 select it now; lock is immediate in this model.
  bool pll_powered() const;
  // Raise the lock status when the PLL comes up; drop it when the PLL is powered down.
  void update_pll();
};

}  // namespace sim

#endif  // SIM_MODELS_SYSCTL_H
