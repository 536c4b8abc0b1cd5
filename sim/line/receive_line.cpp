/*
 * Times queued bytes one by one: start() fixes when the head arrives, take() releases it once due.
 */
#include "sim/line/receive_line.h"

#include <algorithm>

namespace sim {

std::optional<std::uint8_t> ReceiveLine::take(Picos now, bool receiving, Picos frame_time) {
  // Switching the receiver off discards the head's progress: it later needs a whole frame again.
  if (queue_.empty() || !receiving) {
    head_at_ = kNever;
    return std::nullopt;
  }
  start(now, receiving, frame_time);
  if (now < head_at_) return std::nullopt;
  const std::uint8_t byte = queue_.front();
  queue_.pop_front();
  last_ = head_at_;
  head_at_ = kNever;
  return byte;
}

void ReceiveLine::start(Picos now, bool receiving, Picos frame_time) {
  if (queue_.empty() || !receiving || head_at_ != kNever) return;
  head_at_ = std::max(now, last_) + frame_time;
}

}  // namespace sim
