// What a real analyser at the client's rate would have recorded, made from the device's capture:
// sample and hold on the device's sampling grid, the client's trigger aligned on a matching sample.
// Pure arithmetic on integers (picoseconds, rationals of them): no rounding decides an edge.
#ifndef BRIDGE_DELIVERY_H
#define BRIDGE_DELIVERY_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sump.h"

namespace bridge {

// Samples in one device capture, sent newest first.
inline constexpr std::uint32_t kDeviceSamples = 16384;
// The most samples the bridge hands a client in one run: one fewer than a device capture, so that a
// saved file of exactly kDeviceSamples is always one taken straight from the firmware (tools/retime
// retimes only those).
inline constexpr std::uint32_t kMostHanded = kDeviceSamples - 1;

// The device's sampling interval, num / den picoseconds (den > 0, num > 0).
struct Interval {
  std::uint64_t num = 0;
  std::uint64_t den = 1;
  double ns() const { return static_cast<double>(num) / static_cast<double>(den) / 1000; }
};

// "100ns", "0.1us", "90500ps"... as an exact rational of picoseconds; nothing for
// text that is not a positive time with one of the units s, ms, us, ns, ps.
std::optional<Interval> parse_interval(const std::string &text);

// The sampling interval of a capture whose kDeviceSamples passes took `cycles` cycles of a `clock_hz`
// clock (the firmware's capture_cycles): cycles / (kDeviceSamples x clock_hz), exactly; nothing when
// either is 0 or the result does not fit an Interval.
std::optional<Interval> measured_interval(std::uint64_t cycles, std::uint64_t clock_hz);

// Samples at period `period_ps` that the device's window holds from its first sample:
// floor((kDeviceSamples - 1) x T / period) + 1.
std::uint32_t window_samples(const Interval &t, std::uint64_t period_ps);

// Where the client's samples lie on the device's window.
struct Plan {
  std::uint64_t period_ps = 0;  // the client's sampling period
  std::uint64_t start = 0;      // time of client sample 0 after the first device sample, in ps x T.den
  std::uint32_t count = 0;      // client samples to send (M)
  std::uint32_t asked = 0;      // client samples asked (N = 4 x readcount)
  std::uint32_t window = 0;     // samples the window holds from `start` at this period
  std::optional<std::uint32_t> trigger_sample;  // device sample (time order) at the client's marker
};

// Device sample (time order, 0 = the first reading) that client sample `k` holds: the one at or
// before start + k x period.
std::uint32_t device_index(const Plan &p, const Interval &t, std::uint32_t k);

// The untriggered plan: the grid starts on the first device sample; M = min(N, window).
Plan plain_plan(const Interval &t, std::uint64_t period_ps, std::uint32_t asked);

// Why a triggered plan cannot be made from a capture.
enum class TriggerMiss {
  kNoRoom,    // the window cannot hold the pre-trigger samples at this rate, whatever the capture
  kNoMatch,   // no sample with room before it matches
};

// The triggered plan on `samples` (time order): client sample `position` lands on the first device
// sample that matches and has at least `position` client periods of window before it;
// M = min(N, window from the grid's start), never below position + 1.
struct TriggerPlan {
  std::optional<Plan> plan;
  TriggerMiss miss = TriggerMiss::kNoMatch;
};
TriggerPlan trigger_plan(const Interval &t, std::uint64_t period_ps, std::uint32_t asked, std::uint32_t position,
                         const Trigger &trigger, const std::vector<std::uint8_t> &samples);

// The first device sample (time order) that can sit at client sample `position`: enough window
// before it; kDeviceSamples when there is none.
std::uint32_t first_trigger_room(const Interval &t, std::uint64_t period_ps, std::uint32_t position);

// Streams a plan: fed the device's bytes as they come (newest first), it gives the client's bytes
// (newest first, `groups` bytes a sample, channel group 0 carrying the inputs) as soon as the device
// sample each one holds has arrived. With `rle` (one group only) runs of equal samples go as SUMP's
// run-length code as sigrok's driver reads it: a count byte (bit 7 set, repeats - 1 in bits 0-6)
// before the sample it repeats; bit 7 of a sample is the count flag, so channel 7 is not sent.
class Delivery {
 public:
  Delivery(const Plan &plan, const Interval &t, unsigned groups, bool rle = false);
  // Take the device's next bytes; append to `out` the client bytes they complete.
  void feed(const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out);
  // Client samples given out so far (a run still being counted included).
  std::uint32_t sent() const { return sent_; }
  bool done() const { return sent_ == plan_.count; }

 private:
  void emit(std::uint8_t sample, std::vector<std::uint8_t> &out);
  void end_run(std::vector<std::uint8_t> &out);

  Plan plan_;
  Interval t_;
  unsigned groups_;
  bool rle_;
  std::uint8_t run_value_ = 0;
  unsigned run_length_ = 0;     // samples of the run not yet given out
  std::uint32_t received_ = 0;  // device bytes taken
  std::uint32_t sent_ = 0;
  std::uint8_t newest_ = 0;     // the last device byte taken (the oldest sample so far)
};

}  // namespace bridge

#endif  // BRIDGE_DELIVERY_H
