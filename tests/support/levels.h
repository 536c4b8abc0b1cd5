// Reading a channel's levels out of captured samples, for the client tests.
#ifndef TESTS_SUPPORT_LEVELS_H
#define TESTS_SUPPORT_LEVELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// Lengths of the runs of equal level of `pin` in `samples` (time order), the partial first and last
// runs left out.
inline std::vector<std::size_t> inner_runs(const std::vector<std::uint8_t> &samples, unsigned pin) {
  std::vector<std::size_t> runs;
  std::size_t start = 0;
  bool seen_edge = false;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (((samples[i] ^ samples[i - 1]) >> pin & 1) == 0) continue;
    if (seen_edge) runs.push_back(i - start);
    seen_edge = true;
    start = i;
  }
  return runs;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_LEVELS_H
