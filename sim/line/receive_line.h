// The serial line's receive side: bytes the client sent wait here for their frame times on
// the way to the UART's receive pin.
#ifndef SIM_LINE_RECEIVE_LINE_H
#define SIM_LINE_RECEIVE_LINE_H

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/core/time.h"

namespace sim {

// A byte reaches the receiver one frame after the line became free: after the moment it was
// started, or after the previous byte's stop bit, whichever is later. While the receiver is not
// receiving, nothing is on its way (the client's bytes wait, as if sent once the port is up).
class ReceiveLine {
 public:
  // The most bytes the line holds ahead of the receiver: the board takes no more from the
  // client while it is full, so the client's writes wait on its side of the line (a pipe, the
  // pty), as they would on a serial bridge. Far more than a run slice's worth at any baud rate.
  static constexpr std::size_t kCapacity = 4096;
  // How many more bytes it takes now.
  std::size_t room() const { return queue_.size() < kCapacity ? kCapacity - queue_.size() : 0; }
  // Bytes from the client, in order, behind those still waiting.
  void push(const std::vector<std::uint8_t> &bytes) { queue_.insert(queue_.end(), bytes.begin(), bytes.end()); }
  // True when no byte is waiting.
  bool empty() const { return queue_.empty(); }
  // When the head byte's stop bit reaches the pin; kNever while none is on its way.
  Picos next_event() const { return head_at_; }
  // When the last byte reached the receiver; 0 before the first.
  Picos last_delivered() const { return last_; }

  // The head byte, taken off the line, when its stop bit has arrived by `now`; starts it (one
  // `frame_time` from now) when it was not yet on its way. Nothing while not `receiving`.
  std::optional<std::uint8_t> take(Picos now, bool receiving, Picos frame_time);
  // Start the head byte at `now` unless it is on its way, there is none, or the receiver is off.
  void start(Picos now, bool receiving, Picos frame_time);

 private:
  std::deque<std::uint8_t> queue_;
  Picos head_at_ = kNever;  // the head byte's stop bit reaches the pin
  Picos last_ = 0;
};

}  // namespace sim

#endif  // SIM_LINE_RECEIVE_LINE_H
