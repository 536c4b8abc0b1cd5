// Delivery: what an analyser at the client's rate would have recorded from the device's window,
// checked as behaviour (counts, measured periods, streaming order, the trigger's sample), not as
// the formula restated.
#include "bridge/delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using bridge::Interval;
using bridge::kDeviceSamples;

// Test data: an interval of 7 cycles of 12.5 ns (the window counts below follow from it, whatever
// interval a model or a board has).
const Interval kModel{87'500, 1};

// The device's capture as it sends it (newest first) from levels in time order.
std::vector<std::uint8_t> newest_first(const std::vector<std::uint8_t> &time_order) {
  return {time_order.rbegin(), time_order.rend()};
}

// A device capture of a square wave on pin `pin` with half period `half_ps`, sampled every `t`.
std::vector<std::uint8_t> square(const Interval &t, std::uint64_t half_ps, unsigned pin, std::uint64_t phase_ps = 0) {
  std::vector<std::uint8_t> s(kDeviceSamples);
  for (std::uint32_t i = 0; i < kDeviceSamples; ++i) {
    const std::uint64_t at_ps = i * t.num / t.den + phase_ps;
    s[i] = static_cast<std::uint8_t>(((at_ps / half_ps) & 1) << pin);
  }
  return s;
}

// The client's samples in time order, as sigrok stores them (it reverses the stream).
std::vector<std::uint8_t> deliver(const bridge::Plan &plan, const Interval &t, const std::vector<std::uint8_t> &time_order,
                                  unsigned groups = 1) {
  bridge::Delivery d(plan, t, groups);
  std::vector<std::uint8_t> out;
  const auto wire = newest_first(time_order);
  d.feed(wire.data(), wire.size(), out);
  EXPECT_TRUE(d.done());
  return {out.rbegin(), out.rend()};
}

TEST(Interval, ParsesExactTimes) {
  const struct {
    const char *text;
    std::optional<Interval> t;
  } cases[] = {
      {"87.5ns", Interval{87'500, 1}}, {"0.0875us", Interval{87'500, 1}}, {"87500ps", Interval{87'500, 1}},
      {"100ns", Interval{100'000, 1}}, {"0.0001ps", Interval{1, 10'000}}, {"1s", Interval{1'000'000'000'000, 1}},
      {"", std::nullopt},              {"ns", std::nullopt},               {"87.5", std::nullopt},
      {"-1ns", std::nullopt},          {"0ns", std::nullopt},              {"1.2.3ns", std::nullopt},
      {"5 ns", std::nullopt},          {"5 hours", std::nullopt},          {"1000s", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto got = bridge::parse_interval(c.text);
    ASSERT_EQ(got.has_value(), c.t.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->num * c.t->den, c.t->num * got->den) << c.text;
    }
  }
}

// The window holds floor(16383 T f) + 1 samples: what the client is told when it asks more.
TEST(Plan, WindowAtEachRate) {
  const struct {
    std::uint64_t period_ps;
    std::uint32_t window;
  } cases[] = {{100'000, 14336}, {200'000, 7168}, {500'000, 2868}, {1'000'000, 1434}, {5'000'000, 287},
               {120'000, 11946}, {87'500, 16384}};
  for (const auto &c : cases) {
    EXPECT_EQ(bridge::window_samples(kModel, c.period_ps), c.window) << c.period_ps << " ps";
    EXPECT_EQ(bridge::plain_plan(kModel, c.period_ps, 100).count, std::min(100u, c.window));
    EXPECT_EQ(bridge::plain_plan(kModel, c.period_ps, 60000).count, c.window);
  }
}

// A square wave delivered at each rate keeps its period: every half period within one client
// sample, and the edges spanning exactly their count of half periods.
TEST(Delivery, SquareWaveKeepsItsPeriodAtEveryRate) {
  const std::uint64_t half_ps = 5'000'000;  // 10 us period
  const std::vector<std::uint8_t> capture = square(kModel, half_ps, 3, 1'234'567);
  for (std::uint64_t period : {100'000ULL, 200'000ULL, 500'000ULL, 1'000'000ULL}) {
    SCOPED_TRACE(std::to_string(period) + " ps");
    const bridge::Plan plan = bridge::plain_plan(kModel, period, 65536);
    const auto got = deliver(plan, kModel, capture);
    ASSERT_EQ(got.size(), plan.window);
    std::vector<std::size_t> edges;
    for (std::size_t k = 1; k < got.size(); ++k)
      if ((got[k] ^ got[k - 1]) & 0x08) edges.push_back(k);
    ASSERT_GE(edges.size(), 100u);
    const double half = static_cast<double>(half_ps) / static_cast<double>(period);
    for (std::size_t e = 1; e < edges.size(); ++e)
      EXPECT_LE(std::abs(static_cast<double>(edges[e] - edges[e - 1]) - half), 1.0) << "edge " << e;
    EXPECT_LE(std::abs(static_cast<double>(edges.back() - edges.front()) - half * (edges.size() - 1)), 1.0);
  }
}

// Each client byte goes out with the device byte it holds, not later: the run takes no longer than
// the device's own stream. And with more channel groups enabled, the others are zero.
TEST(Delivery, StreamsAsTheDeviceSends) {
  std::vector<std::uint8_t> capture(kDeviceSamples);
  for (std::uint32_t i = 0; i < kDeviceSamples; ++i) capture[i] = static_cast<std::uint8_t>(i * 7);
  const auto wire = newest_first(capture);
  const bridge::Plan plan = bridge::plain_plan(kModel, 100'000, 1000);
  bridge::Delivery d(plan, kModel, 2);
  std::vector<std::uint8_t> out;
  std::uint32_t last_device_byte = 0;
  for (std::uint32_t j = 0; j < kDeviceSamples; ++j) {
    const std::size_t before = out.size();
    d.feed(&wire[j], 1, out);
    if (out.size() > before) last_device_byte = j;
    for (std::size_t b = before; b < out.size(); b += 2) {
      EXPECT_EQ(out[b], wire[j]) << "a client sample holds the device byte that released it";
      EXPECT_EQ(out[b + 1], 0);
    }
  }
  EXPECT_EQ(d.sent(), 1000u);
  EXPECT_EQ(out.size(), 2000u);
  EXPECT_EQ(last_device_byte, kDeviceSamples - 1) << "the oldest client sample is the first device sample";
  // The first 1000 client samples at 10 MHz hold device samples 0 .. 1142 (99.9 us / 87.5 ns).
  EXPECT_EQ(bridge::device_index(plan, kModel, 999), 1141u);
}

TEST(Delivery, TriggerLandsOnAMatchingSampleWithTheAskedHistory) {
  // Pin 5 goes high at device sample 9000 and stays; pin 0 toggles every sample.
  std::vector<std::uint8_t> capture(kDeviceSamples);
  for (std::uint32_t i = 0; i < kDeviceSamples; ++i)
    capture[i] = static_cast<std::uint8_t>((i & 1) | (i >= 9000 ? 0x20 : 0));
  const bridge::Trigger high5{0x20, 0x20, 1};
  struct Case {
    const char *what;
    std::uint64_t period_ps;
    std::uint32_t asked, position;
    std::optional<std::uint32_t> at;  // device sample at the marker; nothing: no plan
    bridge::TriggerMiss miss;
  };
  const Case cases[] = {
      {"ratio 50 at 1 MHz: the edge itself", 1'000'000, 1000, 499, 9000, {}},
      {"ratio 10 at 10 MHz", 100'000, 8000, 799, 9000, {}},
      {"more history than the edge has: a later matching sample", 1'000'000, 1000, 900, 10286, {}},
      {"more history than the window holds", 1'000'000, 4000, 1500, std::nullopt, bridge::TriggerMiss::kNoRoom},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto tp = bridge::trigger_plan(kModel, c.period_ps, c.asked, c.position, high5, capture);
    ASSERT_EQ(tp.plan.has_value(), c.at.has_value());
    if (!tp.plan) {
      EXPECT_EQ(tp.miss, c.miss);
      continue;
    }
    EXPECT_EQ(*tp.plan->trigger_sample, *c.at);
    EXPECT_GT(tp.plan->count, c.position) << "never fewer samples than the client's marker";
    const auto got = deliver(*tp.plan, kModel, capture);
    ASSERT_GT(got.size(), c.position);
    EXPECT_TRUE(high5.matches(got[c.position]));
    EXPECT_EQ(bridge::device_index(*tp.plan, kModel, c.position), *c.at) << "exactly on the device's sample";
  }
  const std::vector<std::uint8_t> never(kDeviceSamples, 0x01);
  const auto tp = bridge::trigger_plan(kModel, 1'000'000, 1000, 10, high5, never);
  EXPECT_FALSE(tp.plan);
  EXPECT_EQ(tp.miss, bridge::TriggerMiss::kNoMatch);
}

// Run-length code as sigrok's ols driver reads it (a count byte, bit 7 set, applies to the sample after
// it): decoded, the same samples as the plain delivery, channel 7 cleared; runs past 128 split.
TEST(Delivery, RunLengthCodeDecodesToThePlainSamples) {
  std::vector<std::uint8_t> capture(kDeviceSamples);
  for (std::uint32_t i = 0; i < kDeviceSamples; ++i)
    capture[i] = static_cast<std::uint8_t>(0x80 | (i < 3000 ? 0x01 : (i / 40) & 0x0F));  // one long run, then short ones
  const auto wire = newest_first(capture);
  for (std::uint64_t period : {100'000ULL, 1'000'000ULL}) {
    SCOPED_TRACE(std::to_string(period) + " ps");
    const bridge::Plan plan = bridge::plain_plan(kModel, period, 65536);
    std::vector<std::uint8_t> plain, coded;
    bridge::Delivery(plan, kModel, 1).feed(wire.data(), wire.size(), plain);
    bridge::Delivery rle(plan, kModel, 1, true);
    rle.feed(wire.data(), wire.size(), coded);
    EXPECT_TRUE(rle.done());
    EXPECT_LT(coded.size(), plain.size() / 2);
    std::vector<std::uint8_t> decoded;
    unsigned repeat = 0;
    for (std::uint8_t b : coded) {
      if (b & 0x80) {
        EXPECT_EQ(repeat, 0u) << "two counts in a row";
        repeat = b & 0x7F;
        continue;
      }
      decoded.insert(decoded.end(), repeat + 1, b);
      repeat = 0;
    }
    for (auto &b : plain) b &= 0x7F;
    EXPECT_EQ(decoded, plain);
  }
}

// A measured interval (capture_cycles / 16384 cycles of 12.5 ns) is a fraction of a picosecond: the
// grid stays exact.
TEST(Delivery, FractionalIntervalStaysExact) {
  const Interval measured{114'700ULL * 12'500, 16384};  // 114,700 cycles for 16384 samples: 87.509 ns
  const bridge::Plan plan = bridge::plain_plan(measured, 100'000, 65536);
  const std::uint32_t last = bridge::device_index(plan, measured, plan.count - 1);
  EXPECT_LE(last, kDeviceSamples - 1);
  EXPECT_EQ(bridge::window_samples(measured, 100'000), plan.count);
  EXPECT_EQ(plan.count, static_cast<std::uint32_t>(16383.0 * measured.ns() / 100.0) + 1);
}

// capture_cycles over 16384 samples at the image's clock, exactly: the interval in picoseconds times
// 16384 is the cycles' time; nothing where there is no interval.
TEST(Delivery, MeasuredIntervalIsTheCyclesOverTheSamples) {
  const struct {
    std::uint64_t cycles, clock_hz;
    std::optional<double> ps;  // the interval; nothing: none
  } cases[] = {
      {114'692, 80'000'000, 87'503.0517578125},         // the simulator's capture: 7 cycles a pass and 4 more
      {16384 * 8, 80'000'000, 100'000},                 // 8 cycles a pass: 100 ns
      {0xFFFFFFFF, 80'000'000, 0xFFFFFFFF * 12'500.0 / 16384},
      {114'692, 79'999'999, 114'692e12 / 79'999'999 / 16384},  // a clock with no common factor
      {0, 80'000'000, std::nullopt},
      {114'692, 0, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.cycles) + " cycles at " + std::to_string(c.clock_hz) + " Hz");
    const std::optional<Interval> t = bridge::measured_interval(c.cycles, c.clock_hz);
    ASSERT_EQ(t.has_value(), c.ps.has_value());
    if (!t) continue;
    EXPECT_NEAR(static_cast<double>(t->num) / static_cast<double>(t->den), *c.ps, *c.ps * 1e-12);
    // Exact: num / den x 16384 x clock = cycles x 10^12.
    EXPECT_EQ(static_cast<unsigned __int128>(t->num) * kDeviceSamples * c.clock_hz,
              static_cast<unsigned __int128>(c.cycles) * 1'000'000'000'000ULL * t->den);
  }
}

}  // namespace
