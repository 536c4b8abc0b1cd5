// The errors the simulator reports to its user as bad usage or input (exit status 2).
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

}  // namespace sim

#endif  // SIM_CORE_ERRORS_H
