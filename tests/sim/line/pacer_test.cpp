// Wall-clock pacing: never ahead of the wall clock, woken by input, and a warning when behind.
// Only lower bounds of wall time are asserted (a loaded machine makes waits longer, never shorter).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/line/pacer.h"

namespace {

using namespace std::chrono;
using sim::Picos;

constexpr Picos kMs = sim::kPicosPerSecond / 1000;

TEST(Pacer, EmulatedTimeNeverRunsAheadOfTheWallClock) {
  sim::Pacer pacer;
  const auto start = steady_clock::now();
  pacer.pace(0, -1);
  pacer.pace(30 * kMs, -1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  pacer.pace(30 * kMs, -1);
  EXPECT_LE(pacer.factor(), 1.0);
  EXPECT_GT(pacer.factor(), 0.0);
}

TEST(Pacer, InputOnTheWakeDescriptorEndsTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  sim::Pacer pacer;
  const auto start = steady_clock::now();
  pacer.pace(0, fds[0]);
  pacer.pace(20'000 * kMs, fds[0]);  // 20 s ahead, but input is waiting
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  close(fds[0]);
  close(fds[1]);
}

TEST(Pacer, BehindTheWallClockWarnsAndRecordsTheLag) {
  sim::Pacer pacer;
  pacer.pace(0, -1);
  std::this_thread::sleep_for(milliseconds(40));
  testing::internal::CaptureStderr();
  pacer.pace(1 * kMs, -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(pacer.worst_lag_seconds(), 0.039);
  EXPECT_NE(err.find("pravolin-sim: warning: behind real time by"), std::string::npos) << err;
  EXPECT_LT(pacer.factor(), 1.0);
}

}  // namespace
