// Wall-clock pacing of a realtime run: emulated time never runs ahead of the host's clock, and a
// run that falls behind says so on stderr.
#ifndef SIM_LINE_PACER_H
#define SIM_LINE_PACER_H

#include <chrono>

#include "sim/core/time.h"

namespace sim {

class Pacer {
 public:
  // Called between run slices with emulated time `now`. The first call starts the clocks. When
  // emulated time is ahead, waits until the wall clock catches up, or until `wake_fd` (when not
  // -1) becomes readable. When behind by more than 20 ms, warns, at most once a second.
  void pace(Picos now, int wake_fd);
  // Start the clocks afresh at the next call (after a halt: no catching up for the time stood still).
  void restart() { started_ = false; }
  // Emulated seconds per wall second since the first call, as of the last call.
  double factor() const { return factor_; }
  // The worst lag behind the wall clock seen, in seconds.
  double worst_lag_seconds() const { return worst_lag_; }

 private:
  bool started_ = false;
  std::chrono::steady_clock::time_point wall_start_;
  Picos emu_start_ = 0;
  std::chrono::steady_clock::time_point warn_wall_;  // the last warning (the window of the next)
  Picos warn_emu_ = 0;
  double worst_lag_ = 0;
  double factor_ = 0;
};

}  // namespace sim

#endif  // SIM_LINE_PACER_H
