// Text from outside the simulator (file names, file contents, the command line) made fit
// for a message: one line, and nothing a terminal would take as a control sequence.
#ifndef SIM_CORE_TEXT_H
#define SIM_CORE_TEXT_H

#include <string>
#include <string_view>

namespace sim {

// `text` with its control bytes (C0, DEL, the C1 range) and every byte that is not part of a
// well-formed UTF-8 character written as \n, \r, \t or \xHH. Idempotent.
std::string printable(std::string_view text);

}  // namespace sim

#endif  // SIM_CORE_TEXT_H
