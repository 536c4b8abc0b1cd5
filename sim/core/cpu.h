// What models outside the engine may ask of the simulated processor.
#ifndef SIM_CORE_CPU_H
#define SIM_CORE_CPU_H

#include <cstddef>
#include <cstdint>

namespace sim {

// The processor's registers (ARMv7-M B1.4): the core registers, the special-purpose ones and the
// floating-point extension's. Only the engine knows how its emulator numbers them.
enum class Reg : std::uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc,
  Xpsr,       // the whole xPSR (B1.4.2), as read
  XpsrFlags,  // its APSR part, N Z C V Q and GE: written without touching IPSR or EPSR
  Ipsr, Msp, Psp, Primask, Basepri, Faultmask, Control,
  Fpscr,
  S0,              // S0-S31 follow in order
  D0 = S0 + 32,    // D0-D15 (64 bits each) follow in order
  Count = D0 + 16,
};

// IPSR's bits of xPSR (ARMv7-M B1.4.2): the exception number active, 0 in thread mode.
inline constexpr std::uint32_t kIpsrBits = 0x1FF;

// Core register r0-r15, single-precision register s0-s31, double-precision register d0-d15.
constexpr Reg core_reg(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::R0) + n); }
constexpr Reg s_reg(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::S0) + n); }
constexpr Reg d_reg(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::D0) + n); }

class Cpu {
 public:
  virtual ~Cpu() = default;
  // A 32-bit register (for D0-D15 see the engine's reg64).
  virtual std::uint32_t reg(Reg r) const = 0;
  virtual void set_reg(Reg r, std::uint32_t value) = 0;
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
