// The device's handshake, step by step.
#include "bridge/handshake.h"

#include <algorithm>

#include "bridge/lines.h"

namespace bridge {

// The drain is timed from construction, so a silent line is identified after kQuiet.
Handshake::Handshake(Time now) : started_(now), since_(now), last_(now) {}

void Handshake::fail(std::string why) {
  step_ = Step::kFailed;
  why_ = std::move(why);
}

void Handshake::begin(Step step, Time now) {
  step_ = step;
  since_ = now;
  if (step == Step::kIdentify) {
    // A long SUMP command is an opcode and four parameter bytes. If the device was left in the
    // middle of one, up to four resets are swallowed as parameters and the fifth still acts.
    output_ = {kReset, kReset, kReset, kReset, kReset, kIdentify};
  } else if (step == Step::kMetadata) {
    output_ = {kMetadata};
  }
}

void Handshake::feed(const std::uint8_t *bytes, std::size_t n, Time now) {
  for (std::size_t i = 0; i < n; ++i) {
    // The step is looked up again for each byte, so metadata that arrives in the same chunk as the
    // identity reaches the reader.
    switch (step_) {
      case Step::kDrain:
        ++drained_;
        last_ = now;
        break;
      case Step::kIdentify:
        reply_.push_back(bytes[i]);
        if (reply_.size() < 4) break;
        if (reply_ != std::vector<std::uint8_t>(kIdentity, kIdentity + 4)) {
          fail("reply '" + escaped(reply_.data(), reply_.size()) + "' to the identify command, not '1ALS'");
          return;
        }
        begin(Step::kMetadata, now);
        break;
      case Step::kMetadata:
        if (reader_.feed(bytes[i])) {
          if (!reader_.valid()) {
            fail("a metadata reply that is not SUMP metadata");
            return;
          }
          step_ = Step::kDone;
        }
        break;
      default:
        return;  // done or failed: later bytes are not the handshake's
    }
  }
}

Handshake::Step Handshake::update(Time now) {
  switch (step_) {
    case Step::kDrain:
      // The second limit ends the drain on a line that never falls quiet. Only update() leaves
      // this step, so the caller must call it even when no bytes come.
      if (now - last_ >= kQuiet || now - started_ >= kDrainLimit) begin(Step::kIdentify, now);
      break;
    case Step::kIdentify:
      // A reply shown here has fewer than four bytes, since feed() judges the fourth at once.
      if (now - since_ >= kReplyLimit)
        fail(reply_.empty() ? "no reply to the identify command"
                            : "reply '" + escaped(reply_.data(), reply_.size()) + "' to the identify command, not '1ALS'");
      break;
    case Step::kMetadata:
      if (now - since_ >= kReplyLimit) fail("no complete metadata reply");
      break;
    default:
      break;
  }
  return step_;
}

std::vector<std::uint8_t> Handshake::take_output() {
  std::vector<std::uint8_t> out;
  out.swap(output_);
  return out;
}

Time Handshake::deadline() const {
  switch (step_) {
    // These are the same sums that update() tests with >=, so a caller that wakes exactly at the
    // deadline moves on. Change both together.
    case Step::kDrain: return std::min(last_ + kQuiet, started_ + kDrainLimit);
    case Step::kIdentify:
    case Step::kMetadata: return since_ + kReplyLimit;
    default: return Time::max();
  }
}

}  // namespace bridge
