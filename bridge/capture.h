// One run's capture as the device sends it, judged by what came and when: whole (its 16384 bytes,
// nothing in them or right after them that is not a sample), or cut, and why. Pure: the caller gives
// the bytes and the times.
#ifndef BRIDGE_CAPTURE_H
#define BRIDGE_CAPTURE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/ports.h"

namespace bridge {

// The firmware's stream goes out back to back, a byte every 87 us at 115200 baud, waiting for nothing
// but the line. A board's USB serial delivers it in packets of up to 64 bytes a millisecond, and a
// loaded host may hold bytes back for tens of milliseconds: a gap of 500 ms (five times the clients'
// own 100 ms, ten times the longest hold seen) is a stream that stopped, never one that is slow.
inline constexpr std::chrono::milliseconds kStreamGap{500};
// After the 16384th byte the line must stay quiet this long: a stream that goes on sends its next byte
// within 87 us, its next USB packet within a millisecond. Every run waits it before its capture goes
// to the client, so it is kept short: a host that holds a board's next packet back longer lets bytes
// past the 16384th come unseen here; the capture is then still the run's first 16384 bytes, and the
// late ones are dropped with a line as bytes with no run pending.
inline constexpr std::chrono::milliseconds kSettle{20};

class CaptureCheck {
 public:
  enum class State { kWaiting, kStreaming, kSettling, kWhole, kCut };

  // A capture for the run command written at `run_sent`; the device must send its first byte within
  // `answer_limit`.
  CaptureCheck(Time run_sent, std::chrono::milliseconds answer_limit);
  // Take device bytes that came at `now`.
  void feed(const std::uint8_t *bytes, std::size_t n, Time now);
  // The state at `now` (deadlines passed decide it).
  State update(Time now);
  State state() const { return state_; }
  // When update() may next change the state without a byte.
  Time deadline() const;
  // The capture's bytes as they came (newest sample first); 16384 of them when whole.
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(bytes_); }
  Time run_sent() const { return run_sent_; }
  Time first_byte() const { return first_; }
  // Why it was cut, as the end of a line ("the device's stream stopped at byte 6475 of 16384 ...").
  const std::string &why() const { return why_; }
  // True when it was cut because no byte came at all.
  bool unanswered() const { return unanswered_; }

 private:
  void cut(std::string why);
  bool greeting_in(std::size_t from) const;

  Time run_sent_, first_{}, last_{};
  std::vector<std::uint8_t> after_;  // bytes after the 16384th (the first few)
  bool overflow_ = false;
  std::chrono::milliseconds answer_limit_;
  State state_ = State::kWaiting;
  std::vector<std::uint8_t> bytes_;
  std::string why_;
  bool unanswered_ = false;
};

}  // namespace bridge

#endif  // BRIDGE_CAPTURE_H
