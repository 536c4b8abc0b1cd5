// `--inputs` text: either a source whose levels agree however they are read, or an InputError
// with a one-line message. VCD items are left to the VCD target (they would read files).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/line/inputs.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("vcd") != std::string::npos) return -1;  // not added to the corpus
  std::unique_ptr<sim::InputSource> forward, backward;
  try {
    forward = sim::parse_inputs(text);
    backward = sim::parse_inputs(text);
  } catch (const sim::InputError &e) {
    FUZZ_CHECK(fuzz::one_clean_line(e.what()), e.what());
    return 0;
  }
  // The levels are kept between changes: reading forwards (which keeps them) must agree with
  // reading backwards (which recomputes them) at every point, on a fine grid near the start
  // and a coarse one out to the longest duration an item takes.
  std::vector<sim::Picos> times;
  for (sim::Picos t = 0; t < 200'000; t += 997) times.push_back(t);
  for (sim::Picos t = 1; t < 1'000'000ULL * sim::kPicosPerSecond; t = t * 7 + 3) times.push_back(t);
  std::sort(times.begin(), times.end());
  std::vector<std::uint8_t> seen;
  for (sim::Picos t : times) seen.push_back(forward->levels(t));
  for (std::size_t i = times.size(); i-- > 0;) {
    FUZZ_CHECK(backward->levels(times[i]) == seen[i], "levels at " + std::to_string(times[i]) + " ps differ");
  }
  return 0;
}
