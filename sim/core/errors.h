// The errors the simulator reports to its user: bad usage or input (exit status 2), and a
// failure of the simulator's own machinery at run time (exit status 1).
#ifndef SIM_CORE_ERRORS_H
#define SIM_CORE_ERRORS_H

#include <stdexcept>

namespace sim {

// Bad usage or input (ELF, symbol, memory range): what() is a one-line message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bad `--inputs` text or an unreadable or malformed VCD file; what() is a one-line message.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The processor emulator or the disassembler refused what the simulator asked of it (mapping
// memory, adding a hook, opening): what() is a one-line message naming what failed.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sim

#endif  // SIM_CORE_ERRORS_H
