// Reference model of the firmware as a SUMP host sees it: the command table, the replies, the
// command log (`sample`, `index`) and the receive ring's loss rule. The soak (tests/soak/soak.cpp)
// checks the image on the simulator against it, the firmware fuzz target the host build.
//
// The loss rule is stated for traffic in segments: a segment is sent at line pace while the
// firmware waits for a command with both rings empty, and the next one only once everything it
// asked for has been sent. Then the firmware keeps up with every byte (it only waits for room in
// the transmit ring, and a segment's replies before its first run command are kept small enough
// never to wait), except during a capture: from the run command until its samples are queued it
// reads nothing, so the receive ring keeps the first 127 bytes behind the run command and drops
// the rest of the segment (which must have arrived by then).
#ifndef TESTS_SUPPORT_SUMP_MODEL_H
#define TESTS_SUPPORT_SUMP_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sump {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kCaptureSize = 16384;  // samples per run
inline constexpr std::size_t kLogSize = 1024;       // command bytes kept in `sample`
inline constexpr std::size_t kRxKept = 127;         // receive ring: 128 slots, one kept free
inline constexpr std::size_t kTxKept = 1023;        // transmit ring: 1024 slots, one kept free
// Replies a segment may ask for before its first run command: well inside the transmit ring, so
// that the firmware never waits for room while bytes still arrive.
inline constexpr std::size_t kSegmentReplyBudget = 900;
// Bytes a segment may carry behind a run command: they arrive long before the capture's last
// sample is queued (about 15,000 frames after the run command).
inline constexpr std::size_t kSegmentTailMax = 4096;

inline constexpr std::uint8_t kReset = 0x00, kRun = 0x01, kIdentify = 0x02, kMetadata = 0x04;

// The greeting after reset, the identification and the metadata reply.
const Bytes &greeting();
const Bytes &identification();
const Bytes &metadata();

// Parameter bytes that follow command byte `cmd`: 0, 1 or 4.
unsigned parameters(std::uint8_t cmd);

// What a host expects on the line: literal bytes, or a capture's 16384 samples.
struct Expect {
  bool capture = false;
  Bytes bytes;        // when !capture
  unsigned gaps = 0;  // a capture: samples an interrupt may delay (see check)
};

// The firmware's command loop, fed the bytes it takes from its receive ring in order.
class Firmware {
 public:
  // Take one byte: a command or a parameter. Appends what it answers to `out`.
  void take(std::uint8_t byte, std::vector<Expect> &out);
  // The command log as `sample` holds it (at most 1024 bytes), and its count as `index` holds it.
  const Bytes &log() const { return log_; }
  std::int32_t log_count() const { return static_cast<std::int32_t>(log_.size()); }
  // Command bytes taken so far (also those past the log's end) and runs among them.
  std::uint64_t commands() const { return commands_; }
  std::uint64_t captures() const { return captures_; }
  // Parameter bytes still owed by the command being read.
  unsigned pending() const { return pending_; }

 private:
  Bytes log_;
  unsigned pending_ = 0;
  std::uint64_t commands_ = 0;
  std::uint64_t captures_ = 0;
};

// Expected output of one segment sent to `fw` as the rule above states; `fw` moves on.
// `kept` gets the bytes the firmware takes, `dropped` the number of bytes the ring loses.
std::vector<Expect> run_segment(Firmware &fw, const Bytes &segment, Bytes *kept = nullptr,
                                std::size_t *dropped = nullptr);

// Bytes of reply the segment's bytes before its first run command ask for, from `fw`'s state
// (not changed); used to keep a segment within kSegmentReplyBudget.
std::size_t replies_before_run(const Firmware &fw, const Bytes &segment);

// Total bytes of a list of expectations.
std::size_t size(const std::vector<Expect> &expects);

// Compare what came off the line with the expectations; empty when it matches, else one line
// saying where it differs. A capture must count steadily, newest sample first, the inputs a
// counter: sample k - sample k+1 is one step of 1 to `max_step` all through, except at up to
// Expect::gaps places where it may be longer (but under 256), as when an interrupt delays a sample.
std::string check(const std::vector<Expect> &expects, const Bytes &line, unsigned max_step);

}  // namespace sump

#endif  // TESTS_SUPPORT_SUMP_MODEL_H
