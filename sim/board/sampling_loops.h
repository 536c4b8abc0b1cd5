// The firmware's two sampling loops as the simulated board runs them: the change detection (one
// pass a poll) and the capture loop (one pass a sample) of `dosampling`, timed pass by pass by the
// simulator's own cycle model. The model's sampling interval comes from here and nowhere else.
#ifndef SIM_BOARD_SAMPLING_LOOPS_H
#define SIM_BOARD_SAMPLING_LOOPS_H

#include <cstdint>
#include <string>

#include "sim/core/time.h"

namespace sim {

// Smallest and largest of a per-pass count, and how many passes gave it.
struct PassRange {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::uint64_t passes = 0;
  bool steady() const { return passes > 0 && min == max; }
};

// One loop of `dosampling`: its head (the block a backward branch enters) and its passes.
struct LoopPasses {
  std::uint32_t head = 0;
  PassRange instructions;
  PassRange cycles;
};

struct SamplingLoops {
  LoopPasses wait;           // the change detection
  LoopPasses capture;        // the capture loop
  std::uint32_t clock_hz = 0;  // the processor clock while the capture ran
  // One capture pass at that clock, from the pass's fewest cycles: the model's sampling interval.
  Picos interval() const;
};

// Boots `elf_path` on a board in fast mode, sends the SUMP run command with a counter on the inputs
// and times every pass of `dosampling`'s loops up to the first sample byte on the line. A pass runs
// from one entry of its head by a backward branch to the next, everything executed in between
// counted (an interrupt handler included). Throws UsageError for a bad image, std::runtime_error
// when the image has no such loops or the capture does not come.
SamplingLoops time_sampling_loops(const std::string &elf_path);

}  // namespace sim

#endif  // SIM_BOARD_SAMPLING_LOOPS_H
