// System control block: CPUID, ICSR, VTOR, AIRCR, SHCSR, CFSR, CPACR, FPCCR (ARMv7-M B3.2).
#ifndef SIM_SCB_H
#define SIM_SCB_H

#include <cstdint>

#include "sim/device.h"

namespace sim {

class Scb : public Device {
 public:
  std::string name() const override { return "SCB"; }
  // Offsets from 0xE000ED00 (CPACR is 0x88, FPCCR 0x234).
  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t cpacr() const { return cpacr_; }
  void set_cpacr(std::uint32_t value) { cpacr_ = value; }
  std::uint32_t fpccr() const { return fpccr_; }
  void set_fpccr(std::uint32_t value) { fpccr_ = value; }
  // True when CP10 and CP11 both have full access (CPACR bits 20-23).
  bool fpu_enabled() const { return ((cpacr_ >> 20) & 0xF) == 0xF; }

 private:
  std::uint32_t vtor_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t fpccr_ = 0xC0000000;
  std::uint32_t shcsr_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t aircr_ = 0xFA050000;
};

}  // namespace sim

#endif  // SIM_SCB_H
