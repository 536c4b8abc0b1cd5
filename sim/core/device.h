// What every modelled peripheral of the simulated board offers the bus and the board loop.
#ifndef SIM_CORE_DEVICE_H
#define SIM_CORE_DEVICE_H

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace sim {

// Emulated time in picoseconds since reset (80 MHz is 12500 ps a cycle).
using Picos = std::uint64_t;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;

// Picoseconds in one time unit written "s", "ms", "us", "ns" or "ps"; 0 for any other text.
constexpr Picos picos_per_unit(std::string_view unit) {
  if (unit == "s") return kPicosPerSecond;
  if (unit == "ms") return 1'000'000'000;
  if (unit == "us") return 1'000'000;
  if (unit == "ns") return 1'000;
  if (unit == "ps") return 1;
  return 0;
}

// Where a model reads the time. The board's time base implements it.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Picos now() const = 0;
};

// A level-sensitive interrupt line into the NVIC (interrupt number, not vector number).
using IrqLine = std::function<void(unsigned irq, bool level)>;

// A memory-mapped peripheral model. Offsets are from the device's base address.
class Device {
 public:
  virtual ~Device() = default;
  // Short name for logs, such as "UART0".
  virtual std::string name() const = 0;
  // Name of the register at `offset` for logs and traces, such as "FR"; empty when it has none.
  virtual std::string register_name(std::uint32_t /*offset*/) const { return {}; }
  // Register read; false when the register is not modelled (the bus logs it and reads 0).
  virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) = 0;
  // Register write; false when the register is not modelled (the bus logs it).
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Time of the model's next internal event (a bit time ending, a time-out), or kNever.
  virtual Picos next_event() const { return kNever; }
  // Bring the model's state up to `now` (events at or before `now` take effect).
  virtual void advance(Picos /*now*/) {}
};

}  // namespace sim

#endif  // SIM_CORE_DEVICE_H
