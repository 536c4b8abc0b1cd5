// The bridge's client side and delivery on any bytes: the first two bytes pick the device's interval
// (a fraction of a picosecond up to 100 ns and more) and a capture's pattern, the rest is the client's
// command stream. For every run command the plan never sends more than asked nor a sample outside the
// window, a trigger plan puts a matching sample at the client's marker with at least marker + 1
// samples, and the streamed delivery gives exactly the planned count, each byte the device sample its
// grid names.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/delivery.h"
#include "bridge/sump.h"
#include "tests/fuzz/check.h"

namespace {

// A capture with runs of values whose lengths and values come from `seed`.
std::vector<std::uint8_t> capture(std::uint8_t seed) {
  std::vector<std::uint8_t> s(bridge::kDeviceSamples);
  std::uint32_t x = seed * 2654435761u + 1;
  std::uint8_t value = seed;
  for (std::uint32_t i = 0; i < s.size(); ++i) {
    if ((i & ((1u << (seed % 9)) - 1)) == 0) {
      x = x * 1103515245u + 12345u;
      value = static_cast<std::uint8_t>(x >> 16);
    }
    s[i] = value;
  }
  return s;
}

void check_plan(const bridge::Plan &p, const bridge::Interval &t, const std::vector<std::uint8_t> &samples,
                unsigned groups, bool rle) {
  FUZZ_CHECK(p.count <= p.asked, "more than asked");
  FUZZ_CHECK(p.count <= p.window, "more than the window holds");
  if (p.count == 0) return;
  FUZZ_CHECK(static_cast<unsigned __int128>(p.start) + static_cast<unsigned __int128>(p.count - 1) * p.period_ps * t.den <=
                 static_cast<unsigned __int128>(bridge::kDeviceSamples - 1) * t.num,
             "a sample after the window's end");
  std::vector<std::uint8_t> wire(samples.rbegin(), samples.rend()), out;
  bridge::Delivery d(p, t, groups, rle);
  // Fed in uneven pieces, as a serial line hands them over.
  for (std::size_t at = 0, piece = 1; at < wire.size(); at += piece, piece = piece * 3 % 997 + 1)
    d.feed(wire.data() + at, std::min(piece, wire.size() - at), out);
  FUZZ_CHECK(d.done() && d.sent() == p.count, "delivered " + std::to_string(d.sent()) + " of " + std::to_string(p.count));
  if (rle) return;
  FUZZ_CHECK(out.size() == std::size_t{p.count} * groups, "bytes for the samples");
  for (std::uint32_t k = 0; k < p.count; k += 1 + p.count / 64) {
    const std::uint32_t i = bridge::device_index(p, t, k);
    FUZZ_CHECK(out[std::size_t{p.count - 1 - k} * groups] == samples[i], "sample " + std::to_string(k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return -1;
  const bridge::Interval t{std::uint64_t{data[0]} * 997 + 1, std::uint64_t{data[1]} % 16 + 1};
  const std::vector<std::uint8_t> samples = capture(data[1]);
  bridge::CommandReader reader;
  bridge::Settings settings;
  unsigned runs = 0;
  for (std::size_t i = 2; i < size && runs < 4; ++i) {
    const auto c = reader.feed(data[i]);
    if (!c) continue;
    settings.apply(*c);
    if (c->op != bridge::kRun) continue;
    ++runs;
    const unsigned groups = std::max(1u, settings.groups());
    const bool rle = (settings.flags & bridge::kFlagRle) != 0;
    const std::uint64_t period = settings.period_ps();
    check_plan(bridge::plain_plan(t, period, settings.count()), t, samples, groups, rle);
    if (const auto trigger = settings.trigger()) {
      const std::int64_t position = settings.trigger_position();
      if (position < 0) continue;
      const auto tp = bridge::trigger_plan(t, period, settings.count(), static_cast<std::uint32_t>(position),
                                           *trigger, samples);
      if (!tp.plan) continue;
      FUZZ_CHECK(tp.plan->count > static_cast<std::uint32_t>(position), "fewer samples than the marker");
      FUZZ_CHECK(bridge::device_index(*tp.plan, t, static_cast<std::uint32_t>(position)) == *tp.plan->trigger_sample,
                 "the marker off its sample");
      FUZZ_CHECK(trigger->matches(samples[*tp.plan->trigger_sample]), "the marker's sample does not match");
      check_plan(*tp.plan, t, samples, groups, rle);
    }
  }
  return 0;
}
