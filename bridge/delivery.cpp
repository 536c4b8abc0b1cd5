// Sample and hold on the device's grid, and the trigger's alignment.
#include "bridge/delivery.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <utility>

namespace bridge {
namespace {

using Wide = unsigned __int128;

constexpr std::uint32_t kLast = kDeviceSamples - 1;

// Client samples from `start` (ps x den) to the window's last sample, the one at `start` included.
std::uint32_t samples_from(const Interval &t, std::uint64_t period_ps, Wide start) {
  // Times here are in ps x den, where device sample i lies at i x num, so the one division below
  // is the only rounding. With 100 ns a device sample and a 1 us period, end is 1638300000 and n
  // is 1638 + 1 = 1639. period_ps is a divisor and must not be 0.
  const Wide end = Wide{kLast} * t.num;
  if (start > end) return 0;
  const Wide n = (end - start) / (Wide{period_ps} * t.den) + 1;
  return static_cast<std::uint32_t>(std::min<Wide>(n, 0xFFFFFFFFu));
}

}  // namespace

std::optional<Interval> parse_interval(const std::string &text) {
  std::size_t i = 0;
  std::uint64_t mantissa = 0, scale = 1;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Tested before the digit goes in, so the mantissa is at most 10^12 + 9 and cannot wrap.
      if (mantissa > 100'000'000'000ULL) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) scale *= 10;
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  const std::string unit = text.substr(i);
  std::uint64_t unit_ps = 0;
  if (unit == "s") unit_ps = 1'000'000'000'000ULL;
  else if (unit == "ms") unit_ps = 1'000'000'000ULL;
  else if (unit == "us") unit_ps = 1'000'000ULL;
  else if (unit == "ns") unit_ps = 1'000ULL;
  else if (unit == "ps") unit_ps = 1;
  // The rest of the text must be exactly a unit: "100 ns" with its space and a bare "100" both end
  // here.
  if (!digits || unit_ps == 0 || mantissa == 0) return std::nullopt;
  // mantissa / scale units: reduce before multiplying so a second in picoseconds still fits.
  const std::uint64_t g = std::gcd(unit_ps, scale);
  const Wide num = Wide{mantissa} * (unit_ps / g);
  if (num > 0xFFFFFFFFFFFFULL) return std::nullopt;  // beyond any sampling interval (281 s)
  Interval t{static_cast<std::uint64_t>(num), scale / g};
  // Mantissa and scale can still share a factor: "1.5ps" arrives here as 15/10 and leaves as 3/2.
  const std::uint64_t r = std::gcd(t.num, t.den);
  return Interval{t.num / r, t.den / r};
}

std::optional<Interval> measured_interval(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (cycles == 0 || clock_hz == 0) return std::nullopt;
  // 64 bits of cycles times a 40-bit constant fits in 128. For example, 131072 cycles at 80 MHz
  // reduce to 100000/1 ps, which is 8 cycles of 12.5 ns a pass.
  Wide num = Wide{cycles} * 1'000'000'000'000ULL, den = Wide{clock_hz} * kDeviceSamples;
  // Euclid on 128 bits (std::gcd does not take them everywhere).
  Wide a = num, b = den;
  while (b != 0) a = std::exchange(b, a % b);
  num /= a;
  den /= a;
  if (num > 0xFFFFFFFFFFFFFFFFULL || den > 0xFFFFFFFFFFFFFFFFULL) return std::nullopt;
  return Interval{static_cast<std::uint64_t>(num), static_cast<std::uint64_t>(den)};
}

std::uint32_t window_samples(const Interval &t, std::uint64_t period_ps) { return samples_from(t, period_ps, 0); }

std::uint32_t device_index(const Plan &p, const Interval &t, std::uint32_t k) {
  // The division by num rounds down, which is the hold: at 90500 ps a device sample and a 1 us
  // period, k = 3 gives 3000000 / 90500, device sample 33. The result never falls as k grows, and
  // feed() depends on that.
  const Wide at = Wide{p.start} + Wide{k} * p.period_ps * t.den;
  return static_cast<std::uint32_t>(std::min<Wide>(at / t.num, kLast));
}

Plan plain_plan(const Interval &t, std::uint64_t period_ps, std::uint32_t asked) {
  Plan p;
  p.period_ps = period_ps;
  p.asked = asked;
  p.window = window_samples(t, period_ps);
  p.count = std::min(asked, p.window);
  return p;
}

std::uint32_t first_trigger_room(const Interval &t, std::uint64_t period_ps, std::uint32_t position) {
  const Wide before = Wide{position} * period_ps * t.den;
  // Rounded up, so that the pre-trigger periods fit whole: 10 periods of 1 us at 90500 ps need
  // 110.5 device samples, hence 111.
  const Wide first = (before + t.num - 1) / t.num;
  return static_cast<std::uint32_t>(std::min<Wide>(first, kDeviceSamples));
}

TriggerPlan trigger_plan(const Interval &t, std::uint64_t period_ps, std::uint32_t asked, std::uint32_t position,
                         const Trigger &trigger, const std::vector<std::uint8_t> &samples) {
  TriggerPlan out;
  const std::uint32_t room = first_trigger_room(t, period_ps, position);
  if (room > kLast) {
    out.miss = TriggerMiss::kNoRoom;
    return out;
  }
  const std::uint32_t end = std::min<std::uint32_t>(static_cast<std::uint32_t>(samples.size()), kDeviceSamples);
  for (std::uint32_t i = room; i < end; ++i) {
    if (!trigger.matches(samples[i])) continue;
    Plan p;
    p.period_ps = period_ps;
    p.asked = asked;
    // Not negative, because i is at least room. With the 111 above, start is 10045500 - 10000000 =
    // 45500, which puts client sample `position` exactly on device sample i.
    const Wide start = Wide{i} * t.num - Wide{position} * period_ps * t.den;
    p.start = static_cast<std::uint64_t>(start);
    p.window = samples_from(t, period_ps, start);
    p.count = std::min(asked, p.window);
    p.trigger_sample = i;
    out.plan = p;
    return out;
  }
  out.miss = TriggerMiss::kNoMatch;
  return out;
}

Delivery::Delivery(const Plan &plan, const Interval &t, unsigned groups, bool rle)
    : plan_(plan), t_(t), groups_(groups), rle_(rle && groups == 1) {}

void Delivery::end_run(std::vector<std::uint8_t> &out) {
  // A run of five 0x41 goes out as 0x84 0x41, a single sample without a count byte. The count has
  // seven bits, so emit() must end a run at 128.
  if (run_length_ > 1) out.push_back(static_cast<std::uint8_t>(0x80 | (run_length_ - 1)));
  if (run_length_ > 0) out.push_back(run_value_);
  run_length_ = 0;
}

void Delivery::emit(std::uint8_t sample, std::vector<std::uint8_t> &out) {
  // Counted first, so that done() is already true for the last sample and its run is flushed
  // below.
  ++sent_;
  if (!rle_) {
    out.push_back(sample);
    for (unsigned g = 1; g < groups_; ++g) out.push_back(0);
    return;
  }
  sample &= 0x7F;
  if (run_length_ > 0 && (sample != run_value_ || run_length_ == 128)) end_run(out);
  run_value_ = sample;
  ++run_length_;
  if (done()) end_run(out);
}

void Delivery::feed(const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out) {
  for (std::size_t b = 0; b < n && received_ < kDeviceSamples; ++b) {
    const std::uint32_t j = received_++;  // device byte j holds device sample kLast - j
    newest_ = bytes[b];
    // A loop, because one device byte fills several client samples when the client's period is
    // shorter than the device's interval. With a longer period, many device bytes fill none.
    while (sent_ < plan_.count) {
      const std::uint32_t k = plan_.count - 1 - sent_;
      const std::uint32_t needed = kLast - device_index(plan_, t_, k);
      if (needed != j) break;  // a later device byte (never an earlier one: the grid runs one way)
      emit(newest_, out);
    }
  }
}

}  // namespace bridge
