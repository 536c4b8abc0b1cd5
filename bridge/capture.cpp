// A run's capture, checked.
#include "bridge/capture.h"

#include <algorithm>
#include <cstdio>

#include "bridge/delivery.h"
#include "bridge/firmware.h"
#include "bridge/lines.h"

namespace bridge {
namespace {

std::string seconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

const std::uint8_t *greeting() { return reinterpret_cast<const std::uint8_t *>(kGreeting); }

}  // namespace

CaptureCheck::CaptureCheck(Time run_sent, std::chrono::milliseconds answer_limit)
    : run_sent_(run_sent), answer_limit_(answer_limit) {}

// The search starts kGreetingSize bytes before `from`, so a greeting split over two feeds is found
// when its last part arrives; the test against kGreetingSize keeps the unsigned subtraction from
// wrapping.
bool CaptureCheck::greeting_in(std::size_t from) const {
  from = from > kGreetingSize ? from - kGreetingSize : 0;
  return std::search(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.end(), greeting(),
                     greeting() + kGreetingSize) != bytes_.end();
}

void CaptureCheck::cut(std::string why) {
  state_ = State::kCut;
  why_ = std::move(why);
}

void CaptureCheck::feed(const std::uint8_t *bytes, std::size_t n, Time now) {
  // An empty feed must not start the stream or renew last_; a whole or cut capture is final.
  if (n == 0 || state_ == State::kWhole || state_ == State::kCut) return;
  if (state_ == State::kSettling) {
    // More than the firmware ever sends: which 16384 of them are the capture cannot be told. The
    // line is read until quiet to tell what came.
    overflow_ = true;
    last_ = now;
    // after_ stops at 64 bytes: with 60 held and 10 new, 4 are kept.
    after_.insert(after_.end(), bytes, bytes + std::min<std::size_t>(n, 64 - std::min<std::size_t>(64, after_.size())));
    return;
  }
  if (state_ == State::kWaiting) {
    first_ = now;
    state_ = State::kStreaming;
  }
  last_ = now;
  const std::size_t before = bytes_.size();
  // While streaming, fewer than kDeviceSamples bytes are held, so the subtraction cannot wrap.
  // With 16380 held and 10 new, 4 are taken here and the other 6 go through the call below as
  // overflow.
  const std::size_t take = std::min<std::size_t>(n, kDeviceSamples - before);
  bytes_.insert(bytes_.end(), bytes, bytes + take);
  // Checked before the count, so that a greeting completed by the very last byte cuts the capture
  // instead of letting it settle.
  if (greeting_in(before)) {
    const auto at = std::search(bytes_.begin(), bytes_.end(), greeting(), greeting() + kGreetingSize) - bytes_.begin();
    cut("the device sent its greeting at byte " + std::to_string(at) + " of its stream (a board reset)");
    return;
  }
  if (bytes_.size() == kDeviceSamples) {
    state_ = State::kSettling;
    if (take < n) feed(bytes + take, n - take, now);
  }
}

CaptureCheck::State CaptureCheck::update(Time now) {
  switch (state_) {
    case State::kWaiting:
      if (now - run_sent_ >= answer_limit_) {
        unanswered_ = true;
        cut("the device sent nothing for " + seconds(now - run_sent_) + " after the run command");
      }
      break;
    case State::kStreaming:
      if (now - last_ >= kStreamGap) {
        // A stream that ends in the start of the greeting is a board that was reset mid-stream.
        std::size_t tail = 0;
        // The longest match wins, and fewer than 4 matching bytes are taken for samples. If 6480
        // bytes came and the last 5 are the greeting's first 5, tail is 5 and the stop is reported
        // at byte 6475.
        for (std::size_t k = std::min(kGreetingSize - 1, bytes_.size()); k >= 4 && tail == 0; --k)
          if (std::equal(bytes_.end() - static_cast<std::ptrdiff_t>(k), bytes_.end(), greeting())) tail = k;
        cut(tail > 0 ? "the device's stream stopped at byte " + std::to_string(bytes_.size() - tail) +
                           " of 16384 and its greeting began (a board reset)"
                     : "the device's stream stopped at byte " + std::to_string(bytes_.size()) + " of 16384 (no byte for " +
                           seconds(now - last_) + ")");
      }
      break;
    case State::kSettling:
      // Overflow bytes renew last_ too, so the quiet time runs from the last byte received.
      if (now - last_ < kSettle) break;
      if (!overflow_) {
        state_ = State::kWhole;
      } else if (std::search(after_.begin(), after_.end(), greeting(), greeting() + kGreetingSize) != after_.end()) {
        cut("the device sent its greeting right after its 16384 bytes (a board reset)");
      } else {
        cut("the device sent more than 16384 bytes ('" + escaped(after_.data(), after_.size()) + "' after them)");
      }
      break;
    default:
      break;
  }
  return state_;
}

// The same sums that update() compares against, so a caller that wakes at this time finds the
// limit reached; a whole or cut capture waits for nothing more.
Time CaptureCheck::deadline() const {
  switch (state_) {
    case State::kWaiting: return run_sent_ + answer_limit_;
    case State::kStreaming: return last_ + kStreamGap;
    case State::kSettling: return last_ + kSettle;
    default: return Time::max();
  }
}

}  // namespace bridge
