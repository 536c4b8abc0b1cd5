// What models outside the engine may ask of the simulated processor.
#ifndef SIM_CORE_CPU_H
#define SIM_CORE_CPU_H

#include <cstddef>
#include <cstdint>

namespace sim {

class Cpu {
 public:
  virtual ~Cpu() = default;
  // Core register by Unicorn id (UC_ARM_REG_R0 ...).
  virtual std::uint32_t reg(int uc_reg) const = 0;
  virtual void set_reg(int uc_reg, std::uint32_t value) = 0;
  // PRIMASK: true when processor interrupts are masked.
  virtual bool primask() const = 0;
  virtual void set_primask(bool masked) = 0;
  // Memory as the firmware sees it (flash, SRAM, ROM); false when a byte is not mapped.
  virtual bool read_memory(std::uint32_t address, void *out, std::size_t length) const = 0;
  virtual bool write_memory(std::uint32_t address, const void *in, std::size_t length) = 0;
  // Make the processor follow IPSR, CONTROL or xPSR written through set_reg (exception entry and return).
  virtual void refresh_mode_flags() = 0;
  // Charge extra cycles to emulated time (a ROM call's own cost, a peripheral access).
  virtual void add_cycles(std::uint64_t cycles) = 0;
  // Stop the run for good: the firmware did something the board cannot go on from.
  virtual void fail(const char *what) = 0;
  // True once `fail` was called.
  virtual bool failed() const = 0;
};

}  // namespace sim

#endif  // SIM_CORE_CPU_H
