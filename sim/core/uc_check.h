// For the engine's units that call the processor emulator: a call that failed is an EngineError.
#ifndef SIM_CORE_UC_CHECK_H
#define SIM_CORE_UC_CHECK_H

#include <unicorn/unicorn.h>

#include <string>

#include "sim/core/errors.h"

namespace sim {

// Throws EngineError naming `what` unless `err` is UC_ERR_OK.
inline void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) throw EngineError(std::string("engine: ") + what + ": " + uc_strerror(err));
}

}  // namespace sim

#endif  // SIM_CORE_UC_CHECK_H
