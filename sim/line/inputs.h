// Levels of port B pins 0-7 as functions of emulated time, from `--inputs SOURCE`.
#ifndef SIM_LINE_INPUTS_H
#define SIM_LINE_INPUTS_H

#include <cstdint>
#include <memory>
#include <string>

#include "sim/core/errors.h"
#include "sim/core/time.h"

namespace sim {

// Port B's pins from `--inputs`: levels(t), and next_change(t) for the poll fast-forward.
class InputSource : public PinSource {};

// Parse a source description (grammar in inputs_help()). Throws InputError.
std::unique_ptr<InputSource> parse_inputs(const std::string &source);
// The grammar of `--inputs`, with examples, for --help.
std::string inputs_help();

}  // namespace sim

#endif  // SIM_LINE_INPUTS_H
