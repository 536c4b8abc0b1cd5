// The VCD reader: either a trace whose change points rise strictly from 0 with levels only on
// the pins it drives, or an InputError with a one-line message. The first byte picks a pin map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/errors.h"
#include "sim/line/vcd.h"
#include "tests/fuzz/check.h"

namespace {

// Map entries the first byte's bits select (names of the seed files' signals among them).
const sim::VcdPinMap kEntries[] = {{"clk", 0}, {"data", 2}, {"top.clk", 7}, {"en", 1},
                                   {"w", 6},   {"sig", 4},  {"top.data", 3}, {"a.b.c", 5}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return -1;
  std::vector<sim::VcdPinMap> map;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (data[0] & (1u << bit)) map.push_back(kEntries[bit]);
  }
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  sim::VcdTrace trace;
  try {
    trace = sim::parse_vcd(text, "fuzz.vcd", map);
  } catch (const sim::InputError &e) {
    FUZZ_CHECK(fuzz::one_clean_line(e.what()), e.what());
    return 0;
  }
  FUZZ_CHECK(!trace.times.empty() && trace.times[0] == 0, "the trace starts at 0");
  FUZZ_CHECK(trace.times.size() == trace.levels.size(), "a level for every change point");
  FUZZ_CHECK(trace.pins != 0, "a trace drives some pin");
  for (std::size_t i = 0; i < trace.times.size(); ++i) {
    FUZZ_CHECK((trace.levels[i] & ~trace.pins) == 0, "level on an undriven pin at " + std::to_string(i));
    if (i == 0) continue;
    FUZZ_CHECK(trace.times[i] > trace.times[i - 1], "times rise strictly at " + std::to_string(i));
    FUZZ_CHECK(trace.levels[i] != trace.levels[i - 1], "a change point changes something at " + std::to_string(i));
  }
  FUZZ_CHECK(trace.duration >= trace.times.back(), "the duration covers the last change");
  if (!map.empty()) {
    // Mapped pins only: each entry's pin is driven, and nothing below the lowest mapped pin.
    std::uint8_t lowest = 7;
    for (const auto &m : map) lowest = static_cast<std::uint8_t>(std::min<unsigned>(lowest, m.pin));
    for (const auto &m : map) FUZZ_CHECK(trace.pins & (1u << m.pin), "mapped pin " + std::to_string(m.pin) + " driven");
    FUZZ_CHECK((trace.pins & ((1u << lowest) - 1)) == 0, "no pin below the lowest mapped one");
  }
  return 0;
}
