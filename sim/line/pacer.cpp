/*
 * Holds emulated time to the host's steady clock by comparing the seconds elapsed on both since a
 * common start: a lead is waited out, a lag recorded and perhaps reported.
 */
#include "sim/line/pacer.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace sim {
namespace {

constexpr double kLagWarnSeconds = 0.020;
constexpr double kWarnIntervalSeconds = 1.0;

}  // namespace

void Pacer::pace(Picos now, int wake_fd) {
  using namespace std::chrono;
  const auto wall = steady_clock::now();
  if (!started_) {
    started_ = true;
    wall_start_ = wall;
    warn_wall_ = wall - std::chrono::seconds(1);  // the first warning may come at once
    emu_start_ = warn_emu_ = now;
    return;
  }
  const double wall_s = duration<double>(wall - wall_start_).count();
  const double emu_s = static_cast<double>(now - emu_start_) / kPicosPerSecond;
  factor_ = wall_s > 0 ? emu_s / wall_s : 0;
  if (emu_s > wall_s) {
    // Ahead of the wall clock: wait, but wake for input.
    const int ms = static_cast<int>((emu_s - wall_s) * 1000);
    // A lead under 1 ms truncates to 0, which poll would not wait for, so it is slept off instead.
    if (ms > 0 && wake_fd >= 0) {
      pollfd p{wake_fd, POLLIN, 0};
      poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(duration<double>(emu_s - wall_s));
    }
    return;
  }
  const double lag = wall_s - emu_s;
  worst_lag_ = std::max(worst_lag_, lag);
  const double since = duration<double>(wall - warn_wall_).count();
  if (lag > kLagWarnSeconds && since >= kWarnIntervalSeconds) {
    // The first window opens at wall_start_, since warn_wall_ was set a second before it.
    const double window_wall = duration<double>(wall - std::max(warn_wall_, wall_start_)).count();
    // Speed since the last warning, unlike factor_: 0.9 emulated seconds over 1.0 wall second
    // prints 0.90.
    const double window = window_wall > 0 ? static_cast<double>(now - warn_emu_) / kPicosPerSecond / window_wall : 0;
    std::fprintf(stderr, "pravolin-sim: warning: behind real time by %.0f ms (real-time factor %.2f)\n", lag * 1000,
                 window);
    warn_wall_ = wall;
    warn_emu_ = now;
  }
}

}  // namespace sim
