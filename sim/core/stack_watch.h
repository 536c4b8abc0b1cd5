// The stack's high-water mark: from the first block that starts with SP at the stack's top or
// above (the firmware's move there), the lowest SP seen at a block's start less that block's own
// descent (BlockCost::stack_dip).
#ifndef SIM_CORE_STACK_WATCH_H
#define SIM_CORE_STACK_WATCH_H

#include <algorithm>
#include <cstdint>
#include <optional>

namespace sim {

class StackWatch {
 public:
  // Start over, counting from `top` (0: not tracking).
  void track(std::uint32_t top) {
    top_ = top;
    armed_ = false;
    lowest_ = 0xFFFFFFFF;
  }
  bool tracking() const { return top_ != 0; }
  // A block starts with `sp` and goes at most `dip` bytes below it.
  void note(std::uint32_t sp, std::uint32_t dip) {
    if (!armed_) {
      if (sp < top_) return;
      armed_ = true;
    }
    lowest_ = std::min(lowest_, sp - std::min(sp, dip));
  }
  // The lowest SP since tracking began; nullopt while not tracking or before SP reached the top.
  std::optional<std::uint32_t> lowest() const { return armed_ ? std::optional<std::uint32_t>(lowest_) : std::nullopt; }

 private:
  std::uint32_t top_ = 0;
  bool armed_ = false;
  std::uint32_t lowest_ = 0xFFFFFFFF;
};

}  // namespace sim

#endif  // SIM_CORE_STACK_WATCH_H
