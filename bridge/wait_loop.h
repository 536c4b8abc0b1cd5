// The cycles of one poll of the firmware's wait for a change, as the simulator's cycle model times
// the image (tools/loop-cycles, the one source of that figure), for the board's time-out.
#ifndef BRIDGE_WAIT_LOOP_H
#define BRIDGE_WAIT_LOOP_H

#include <cstdint>
#include <optional>
#include <string>

namespace bridge {

// Runs `tool` (loop-cycles) on `elf`, no shell between; its "wait CYCLES" figure, or nothing with
// `why`.
std::optional<std::uint64_t> model_wait_cycles(const std::string &tool, const std::string &elf, std::string &why);

}  // namespace bridge

#endif  // BRIDGE_WAIT_LOOP_H
