// Nested vectored interrupt controller: ISER/ICER/ISPR/ICPR/IPR (ARMv7-M B3.4).
#ifndef SIM_MODELS_NVIC_H
#define SIM_MODELS_NVIC_H

#include <array>
#include <cstdint>

#include "sim/core/device.h"
#include "sim/core/soc.h"

namespace sim {

class Nvic : public Device {
 public:
  static constexpr unsigned kInterrupts = soc::kInterrupts;

  std::string name() const override { return "NVIC"; }
  std::string register_name(std::uint32_t offset) const override;
  // Offsets from 0xE000E100.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // A peripheral's level-sensitive interrupt line; a high line pends the interrupt.
  void set_line(unsigned irq, bool level);
  void enable(unsigned irq);
  void disable(unsigned irq);
  bool enabled(unsigned irq) const;
  bool pending(unsigned irq) const;
  // Highest-priority interrupt that is enabled, pending and not active; -1 when none. Masking
  // (PRIMASK, BASEPRI, active exceptions) is the caller's. Constant time (the engine asks every
  // block): kept up to date as the registers and lines change.
  int deliverable() const { return deliverable_; }
  // Exception entry for `irq`: clears pending, marks it active.
  void activate(unsigned irq);
  // Exception return from `irq`: no longer active; a line still high pends it again.
  void deactivate(unsigned irq);
  bool active(unsigned irq) const;
  // Priority byte of `irq` as IPR holds it (the top 3 bits are implemented).
  std::uint8_t priority(unsigned irq) const { return irq < kInterrupts ? priority_[irq] : 0; }

 private:
  std::array<bool, kInterrupts> enabled_{};
  std::array<bool, kInterrupts> pending_{};
  std::array<bool, kInterrupts> active_{};
  std::array<bool, kInterrupts> line_{};
  std::array<std::uint8_t, kInterrupts> priority_{};
  int deliverable_ = -1;
  // The IPR word holding `offset`'s priority byte: four interrupts' priorities.
  std::uint32_t priority_word(std::uint32_t offset) const;
  // Recomputes deliverable_; called after every change of enable, pending, active or priority state.
  void update_deliverable();
  // The same after a change of `irq`'s enable, pending or active state alone.
  void update_deliverable(unsigned irq);
};

}  // namespace sim

#endif  // SIM_MODELS_NVIC_H
