// Replay of a value change dump (VCD) file onto port B pins 0-7.
#ifndef SIM_LINE_VCD_H
#define SIM_LINE_VCD_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/time.h"

namespace sim {

// A signal of the file, by its reference name or its dotted scope path, placed at a pin.
// A vector of width w occupies pins pin .. pin+w-1, its bit 0 at `pin`.
struct VcdPinMap {
  std::string name;
  unsigned pin = 0;
};

// A file reduced to the levels of the pins it drives, as a step function of time.
struct VcdTrace {
  std::vector<Picos> times;           // strictly ascending, times[0] == 0
  std::vector<std::uint8_t> levels;   // levels[i] holds from times[i] to times[i+1]
  Picos duration = 0;                 // the file's last timestamp
  std::uint8_t pins = 0;              // the pins the file drives
};

// Parse VCD text; without `map`, signals take pins in declaration order. `name` labels the
// messages. Throws InputError "vcd NAME:LINE: problem" (or without LINE for file-wide ones).
VcdTrace parse_vcd(std::string_view text, const std::string &name, const std::vector<VcdPinMap> &map);
// Read and parse the file at `path`. Throws InputError.
VcdTrace load_vcd(const std::string &path, const std::vector<VcdPinMap> &map);

}  // namespace sim

#endif  // SIM_LINE_VCD_H
