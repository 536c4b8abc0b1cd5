// Fuzz target: the firmware's own command loop and console, compiled for the host against the
// single-threaded fake of the platform seam (tests/platform/step_platform.*), fed random SUMP
// traffic and checked against the reference model (tests/support/sump_model.*).
//
// The input is a list of segments, each a header byte and its bytes: h < 0x80 gives h + 1
// bytes, h >= 0x80 and the next byte n give ((h & 0x7F) << 8 | n) + 1. A segment is cut where
// the model's rule ends (replies before a run command within the budget, at most 4096 bytes
// behind it) and the rest starts the next one. The host sends a segment at line pace once the
// firmware has answered the one before; after each, the line must carry exactly the model's
// reply (a capture of the fake's port B, which counts up at every read, must count steadily),
// and `index` and `sample` must be the model's. The greeting comes first. A difference, or a
// firmware that waits for something that never comes, aborts with one line saying what.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/fake_platform.h"
#include "tests/platform/power_on.h"
#include "tests/platform/step_platform.h"
#include "tests/support/sump_model.h"
#include "utils/uartstdio.h"
// Last: on the host it renames `index`, which the C library also declares.
#include "pravolin.h"

namespace {

using sump::Bytes;

// The run is over: every segment was answered.
struct Done {};

// Power-on state of both fakes, the console and the application.
void power_on() {
  fake::power_on();
  fake::step::reset();
}

[[noreturn]] void fail(std::size_t segment, const std::string &what) {
  std::fprintf(stderr, "firmware_fuzz: segment %zu: %s\n", segment, what.c_str());
  std::abort();
}

// The longest prefix of `raw` that keeps the model's rule for a segment sent to `fw`.
std::size_t fit(const sump::Firmware &fw, const Bytes &raw) {
  sump::Firmware probe = fw;
  std::vector<sump::Expect> out;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    probe.take(raw[k], out);
    if (!out.empty() && out.back().capture) return std::min(raw.size(), k + 1 + sump::kSegmentTailMax);
    if (sump::size(out) > sump::kSegmentReplyBudget) return k;
  }
  return raw.size();
}

class Host {
 public:
  Host(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {
    expect_.push_back({false, sump::greeting()});
  }

  // In a quiet frame: check the segment just answered, then send the next one.
  void on_quiet() {
    const Bytes line = std::exchange(fake::state().uart[0].line, {});
    const std::string diff = sump::check(expect_, line, 1);
    if (!diff.empty()) fail(segment_, diff);
    if (index != fw_.log_count()) {
      fail(segment_, "index " + std::to_string(index) + ", model " + std::to_string(fw_.log_count()));
    }
    for (std::size_t k = 0; k < fw_.log().size(); ++k) {
      if (sample[k] != fw_.log()[k]) fail(segment_, "sample[" + std::to_string(k) + "] differs from the model's");
    }
    if (pending_.empty() && !next_raw()) throw Done{};
    const std::size_t n = std::max<std::size_t>(1, fit(fw_, pending_));
    const Bytes seg(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    expect_ = sump::run_segment(fw_, seg);
    ++segment_;
    fake::step::Line &l = fake::step::line();
    l.host.assign(seg.begin(), seg.end());
    // Room for the segment, its reply and the firmware's own pace, many times over.
    l.frame_limit = l.frames + 4 * (seg.size() + sump::size(expect_)) + 1000;
  }

  std::size_t segment() const { return segment_; }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
  Bytes pending_;  // bytes of the input not yet sent
  sump::Firmware fw_;
  std::vector<sump::Expect> expect_;
  std::size_t segment_ = 0;

  // The next segment of the input into pending_; false at its end.
  bool next_raw() {
    if (at_ >= size_) return false;
    std::size_t n = data_[at_++];
    if (n >= 0x80) n = at_ < size_ ? ((n & 0x7F) << 8 | data_[at_++]) : 0;
    n = std::min(n + 1, size_ - at_);
    pending_.assign(data_ + at_, data_ + at_ + n);
    at_ += n;
    return !pending_.empty();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  power_on();
  fake::state().record_calls = false;
  std::uint32_t level = 0;
  fake::state().port_b = [&level] { return level++; };
  Host host(data, size);
  fake::step::line().on_quiet = [&host] { host.on_quiet(); };
  fake::step::line().frame_limit = 100000;  // the greeting
  bringup();
  try {
    for (;;) command_step();
  } catch (const Done &) {
  } catch (const fake::step::Stuck &) {
    fail(host.segment(), "the firmware still waits after the segment's frame budget");
  }
  return 0;
}
