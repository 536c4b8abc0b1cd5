// System control block: CPUID, ICSR, VTOR, AIRCR, SHPR1-3, SHCSR, CFSR, CPACR, FPCCR (ARMv7-M B3.2).
// ICSR, SHPR1-3 and SHCSR are views of the system exceptions' entries in the exception table.
#ifndef SIM_MODELS_SCB_H
#define SIM_MODELS_SCB_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/models/exception_table.h"

namespace sim {

class Scb : public Device {
 public:
  // CFSR bits (B3.2.15) and HFSR bits (B3.2.16) the simulator sets.
  static constexpr std::uint32_t kCfsrMmarValid = 1u << 7, kCfsrIbusErr = 1u << 8, kCfsrPreciseErr = 1u << 9,
                                 kCfsrBfarValid = 1u << 15;
  static constexpr std::uint32_t kCfsrUndefInstr = 1u << 16, kCfsrInvState = 1u << 17, kCfsrNoCp = 1u << 19;
  static constexpr std::uint32_t kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;

  // `current` tells the exception running now (IPSR), for ICSR.VECTACTIVE.
  Scb(ExceptionTable &table, std::function<unsigned()> current) : table_(table), current_(std::move(current)) {}

  std::string name() const override { return "SCB"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0xE000ED00 (CPACR is 0x88, FPCCR 0x234).
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t cpacr() const { return cpacr_; }
  void set_cpacr(std::uint32_t value) { cpacr_ = value; }
  std::uint32_t fpccr() const { return fpccr_; }
  void set_fpccr(std::uint32_t value) { fpccr_ = value; }
  // True when CP10 and CP11 both have full access (CPACR bits 20-23).
  bool fpu_enabled() const { return ((cpacr_ >> 20) & 0xF) == 0xF; }

  // Record a fault: CFSR and HFSR bits to set; `address` goes to BFAR (MMFAR) with BFARVALID (MMARVALID).
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address);
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t bfar() const { return bfar_; }

 private:
  ExceptionTable &table_;
  std::function<unsigned()> current_;
  std::uint32_t vtor_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t fpccr_ = 0xC0000000;
  std::uint32_t cfsr_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t aircr_ = 0xFA050000;
  std::uint32_t hfsr_ = 0;
  std::uint32_t mmfar_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0x200;  // STKALIGN
  std::uint32_t fpcar_ = 0;
  std::uint32_t fpdscr_ = 0;

  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;
  void set_shcsr(std::uint32_t value);
  // SHPR1-3: the priority bytes of exceptions 4-15, four to a word from SHPR1.
  std::uint32_t shpr(std::uint32_t reg) const;
};

}  // namespace sim

#endif  // SIM_MODELS_SCB_H
