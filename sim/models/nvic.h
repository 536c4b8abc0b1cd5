// Nested vectored interrupt controller: ISER/ICER/ISPR/ICPR/IABR/IPR (ARMv7-M B3.4), a view of the
// interrupts' entries in the exception table.
#ifndef SIM_MODELS_NVIC_H
#define SIM_MODELS_NVIC_H

#include <cstdint>

#include "sim/core/device.h"
#include "sim/core/soc.h"
#include "sim/models/exception_table.h"

namespace sim {

class Nvic : public Device {
 public:
  static constexpr unsigned kInterrupts = soc::kInterrupts;

  explicit Nvic(ExceptionTable &table) : table_(table) {}

  std::string name() const override { return "NVIC"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0xE000E100.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // A peripheral's level-sensitive interrupt line; a high line pends the interrupt.
  void set_line(unsigned irq, bool level) { table_.set_line(irq, level); }
  // What ISER and ICER do to one interrupt (the ROM's IntEnable and IntDisable).
  void enable(unsigned irq) { table_.set_enabled(exception(irq), true); }
  void disable(unsigned irq) { table_.set_enabled(exception(irq), false); }
  bool enabled(unsigned irq) const { return table_.enabled(exception(irq)); }
  bool pending(unsigned irq) const { return table_.pending(exception(irq)); }
  bool active(unsigned irq) const { return table_.active(exception(irq)); }

 private:
  ExceptionTable &table_;
  // Exception number of interrupt `irq`; out of the table for an interrupt the chip lacks.
  static unsigned exception(unsigned irq) {
    return irq < kInterrupts ? exception_numbers::kFirstInterrupt + irq : ExceptionTable::kCount;
  }
};

}  // namespace sim

#endif  // SIM_MODELS_NVIC_H
