/*
 * Predicts the bytes a SUMP host should receive for the segments it sends, and compares a received
 * line with that prediction. Firmware::take turns command bytes into Expect entries, and
 * run_segment wraps it with the receive ring's losses during a capture. The resulting list goes to
 * check, which walks it with a single offset into the line. Unfinished parameters carry over
 * inside the Firmware object, so segments must be fed to the same object in the order they were
 * sent.
 */
#include "tests/support/sump_model.h"

#include <algorithm>
#include <cstdio>

namespace sump {
namespace {

Bytes text(const char *s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where `line` and `want` first differ, for messages.
std::string first_difference(const Bytes &want, const Bytes &line, std::size_t at) {
  std::size_t k = 0;
  while (k < want.size() && at + k < line.size() && want[k] == line[at + k]) ++k;
  char msg[160];
  if (at + k >= line.size()) {
    std::snprintf(msg, sizeof msg, "line ends at byte %zu, inside a %zu-byte reply expected there", line.size(),
                  want.size());
  } else {
    // want[k] is in range only because check calls this after the comparison has failed: with
    // enough line left, some byte of want must differ.
    std::snprintf(msg, sizeof msg, "byte %zu is 0x%02x, expected 0x%02x (byte %zu of a %zu-byte reply)", at + k,
                  line[at + k], want[k], k, want.size());
  }
  return msg;
}

}  // namespace

const Bytes &greeting() {
  static const Bytes b = cat(text("Hello I am QLPX VMD"), Bytes{0x0D, 0x0D, 0x0A});
  return b;
}

const Bytes &identification() {
  static const Bytes b = text("1ALS");
  return b;
}

const Bytes &metadata() {
  // The four-byte values go out high byte first: 00 00 40 00 is 0x4000, or 16384.
  static const Bytes b = cat(cat(Bytes{0x01}, text("Quillantropex v0.1")),
                             Bytes{0x00,                          // end of the name
                                   0x21, 0x00, 0x00, 0x40, 0x00,  // sample memory 16384
                                   0x23, 0x00, 0x98, 0x96, 0x80,  // sample rate 10000000
                                   0x40, 0x08,                    // 8 probes
                                   0x41, 0x02,                    // protocol version 2
                                   0x00});                        // end of metadata
  return b;
}

unsigned parameters(std::uint8_t cmd) {
  switch (cmd) {
    case kReset:
    case kRun:
    case kIdentify:
    case kMetadata:
      return 0;
    case 0x80: case 0x81: case 0x82:              // divider, counts, flags
    case 0xC0: case 0xC1: case 0xC2:              // trigger stage 0: mask, value, configuration
    case 0xC4: case 0xC5: case 0xC6:              // stage 1
    case 0xC8: case 0xC9: case 0xCA:              // stage 2
    case 0xCC: case 0xCD: case 0xCE:              // stage 3
      return 4;
    // An unlisted byte still takes the next byte as its parameter, so a run command right behind
    // it starts nothing.
    default:
      return 1;
  }
}

void Firmware::take(std::uint8_t byte, std::vector<Expect> &out) {
  // Parameters are neither logged nor acted on: in 80 01 02 04 00 the 01 starts no capture and the
  // 02 asks for no reply.
  if (pending_ > 0) {
    --pending_;
    return;
  }
  ++commands_;
  if (log_.size() < kLogSize) log_.push_back(byte);
  pending_ = parameters(byte);
  switch (byte) {
    case kRun:
      ++captures_;
      out.push_back({true, {}});
      break;
    case kIdentify:
      out.push_back({false, identification()});
      break;
    case kMetadata:
      out.push_back({false, metadata()});
      break;
    default:
      break;
  }
}

// `kept` is appended to, not cleared, while `dropped` is overwritten, with 0 when nothing is lost.
// With 200 bytes behind the run command, 127 are kept and 73 dropped.
std::vector<Expect> run_segment(Firmware &fw, const Bytes &segment, Bytes *kept, std::size_t *dropped) {
  std::vector<Expect> out;
  Bytes ring;          // bytes held while a capture runs
  bool busy = false;   // a capture is running: nothing is read
  std::size_t lost = 0;
  for (std::uint8_t byte : segment) {
    if (busy) {
      if (ring.size() < kRxKept) {
        ring.push_back(byte);
      } else {
        ++lost;
      }
      continue;
    }
    if (kept) kept->push_back(byte);
    const std::uint64_t runs = fw.captures();
    fw.take(byte, out);
    // Comparing the capture count, not the byte with kRun, keeps a parameter of value 0x01 from
    // setting busy.
    busy = fw.captures() != runs;
  }
  // After the capture the kept bytes are read; nothing else arrives before they are done.
  for (std::uint8_t byte : ring) {
    // A run command among these bytes adds a further capture but loses nothing. If the loss cut a
    // command short, its missing parameters are taken from the next segment.
    if (kept) kept->push_back(byte);
    fw.take(byte, out);
  }
  if (dropped) *dropped = lost;
  return out;
}

std::size_t replies_before_run(const Firmware &fw, const Bytes &segment) {
  Firmware probe = fw;
  std::vector<Expect> out;
  for (std::uint8_t byte : segment) {
    probe.take(byte, out);
    // The loop stops at the first capture, so it can only be the last entry. Removing it leaves
    // the replies alone: 02 04 01 gives 4 + 35 = 39 bytes.
    if (!out.empty() && out.back().capture) {
      out.pop_back();
      break;
    }
  }
  return size(out);
}

std::size_t size(const std::vector<Expect> &expects) {
  std::size_t n = 0;
  for (const Expect &e : expects) n += e.capture ? kCaptureSize : e.bytes.size();
  return n;
}

std::string check(const std::vector<Expect> &expects, const Bytes &line, unsigned max_step) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < expects.size(); ++i) {
    const Expect &e = expects[i];
    if (!e.capture) {
      // The length test must come first, or std::equal would read past the end of the line.
      if (line.size() < at + e.bytes.size() || !std::equal(e.bytes.begin(), e.bytes.end(), line.begin() + at)) {
        return first_difference(e.bytes, line, at);
      }
      at += e.bytes.size();
      continue;
    }
    char msg[160];
    if (line.size() < at + kCaptureSize) {
      std::snprintf(msg, sizeof msg, "line ends at byte %zu, inside a capture expected from byte %zu", line.size(), at);
      return msg;
    }
    // The step is the smallest difference: gaps are only ever longer.
    unsigned step = 256;
    for (std::size_t k = 0; k + 1 < kCaptureSize; ++k) {
      // The cast takes the difference modulo 256, so a counter passing zero still counts evenly:
      // 0x02 then 0xFF is a step of 3.
      step = std::min<unsigned>(step, static_cast<std::uint8_t>(line[at + k] - line[at + k + 1]));
    }
    if (step < 1 || step > max_step) {
      std::snprintf(msg, sizeof msg, "capture at byte %zu: samples %u apart at least, not 1 to %u", at, step, max_step);
      return msg;
    }
    unsigned longer = 0;
    for (std::size_t k = 0; k + 1 < kCaptureSize; ++k) {
      // Only a differing step raises `longer`, and as `step` is the minimum, it is a longer one.
      // With gaps at 0 the first such place fails.
      if (static_cast<std::uint8_t>(line[at + k] - line[at + k + 1]) != step && ++longer > e.gaps) {
        std::snprintf(msg, sizeof msg,
                      "capture at byte %zu: sample %zu is 0x%02x after 0x%02x, step %u expected (%u longer allowed)",
                      at, k + 1, line[at + k + 1], line[at + k], step, e.gaps);
        return msg;
      }
    }
    at += kCaptureSize;
  }
  // With an empty list of expectations, a single received byte is already an error.
  if (line.size() > at) {
    char msg[120];
    std::snprintf(msg, sizeof msg, "%zu bytes more than expected, from byte %zu (0x%02x)", line.size() - at, at,
                  line[at]);
    return msg;
  }
  return {};
}

}  // namespace sump
