// The processor's cycle counter and its enables: DEMCR in the debug control block
// (ARMv7-M C1.6.5) and the Data Watchpoint and Trace unit's DWT_CTRL and DWT_CYCCNT
// (C1.8.7, C1.8.8). The counter counts the simulator's processor cycles.
#ifndef SIM_MODELS_DWT_H
#define SIM_MODELS_DWT_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"

namespace sim {

// DWT at 0xE0001000: DWT_CTRL and DWT_CYCCNT. The other counters, the comparators, PC
// sampling and trace packets are not modelled: their registers are logged by the bus.
class Dwt : public Device {
 public:
  // `cycles` gives the processor cycles executed so far.
  explicit Dwt(std::function<std::uint64_t()> cycles);

  std::string name() const override { return "DWT"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0xE0001000.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // DEMCR.TRCENA, the global enable of the DWT (set by DebugControl).
  void set_trace_enable(bool on);

 private:
  std::function<std::uint64_t()> cycles_;
  bool trcena_ = false;
  std::uint32_t ctrl_;          // C1.8.7 DWT_CTRL
  std::uint32_t held_ = 0;      // C1.8.8 DWT_CYCCNT while stopped, or its value at `since_` while counting
  std::uint64_t since_ = 0;     // processor cycles when the counter last started or was written
  bool warned_ = false;

  bool counting() const;
  std::uint32_t cyccnt() const;
  // Hold the counter's present value, then let the enables take their new values.
  void restart();
};

// Debug control block at 0xE000EDF0: DHCSR, DCRSR, DCRDR, DEMCR. Only DEMCR is modelled
// (there is no debugger): its TRCENA bit gates the DWT; the vector-catch and monitor bits
// are kept but act on nothing.
class DebugControl : public Device {
 public:
  explicit DebugControl(Dwt &dwt) : dwt_(dwt) {}

  std::string name() const override { return "DCB"; }
  std::span<const RegisterName> registers() const override;
  // Offsets from 0xE000EDF0.
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  Dwt &dwt_;
  std::uint32_t demcr_ = 0;  // C1.6.5: 0 after a power-on reset
};

}  // namespace sim

#endif  // SIM_MODELS_DWT_H
