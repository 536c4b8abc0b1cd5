// Emulated time: the unit every model, line end and input source counts in.
#ifndef SIM_CORE_TIME_H
#define SIM_CORE_TIME_H

#include <cstdint>
#include <limits>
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

// Levels driven onto a port's pins from outside, as functions of emulated time.
class PinSource {
 public:
  virtual ~PinSource() = default;
  // Bit n = level of pin n at time `t`.
  virtual std::uint8_t levels(Picos t) const = 0;
  // A time after `t` before which no level of `pins` differs from levels(t) (t + 1 when not known).
  virtual Picos next_change(Picos t, std::uint8_t /*pins*/ = 0xFF) const { return t + 1; }
};

}  // namespace sim

#endif  // SIM_CORE_TIME_H
