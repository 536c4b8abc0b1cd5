// The poll fast-forward's bookkeeping around its planner (poll_plan.h): at a loop head's quiet
// arrivals it records the registers, traces the next pass's blocks, has the pass planned, and
// then, arrival after arrival while only the planned pass runs, skips whole passes up to a pass
// short of the earliest of the plan's own limit, the stable reads' horizon and the deadline, so
// that the change, the time-out or the event is met by ordinary execution exactly where running
// every pass meets it.
#ifndef SIM_CORE_POLL_FORWARD_H
#define SIM_CORE_POLL_FORWARD_H

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/core/decoder.h"
#include "sim/core/loop_pass.h"
#include "sim/core/poll_plan.h"
#include "sim/core/time.h"

namespace sim {

class PollForward {
 public:
  // Passes counted as executed (the registers already advanced past them).
  struct Skip {
    std::uint64_t passes = 0;
    Pass pass;
  };

  // Reads and writes the processor and the passes' code through `probe`.
  explicit PollForward(LoopProbe &probe) : probe_(probe) {}

  // Forget the candidate, the trace and the plan: passes measured across this are not passes.
  void reset();
  // A read a device declared stable until `horizon`.
  void stable_read(Picos horizon) {
    if (horizon < horizon_) horizon_ = horizon;
  }
  // The block at `address` (`size` bytes) ran.
  void block_ran(std::uint32_t address, std::uint32_t size) {
    if (tracing_) trace(address, size);
  }
  // A taken backward branch reached `head` at time `now`, before its block runs, with nothing
  // for the processor to attend to before `deadline`; a cycle lasts `ps_per_cycle`.
  Skip arrival(std::uint32_t head, const Activity &activity, std::uint64_t cycles, std::uint64_t instructions,
               Picos now, Picos deadline, Picos ps_per_cycle) {
    if (!plan_.valid && !tracing_ && head == candidate_.head && activity.touches != candidate_.activity) {
      // The common case, a pass with side effects: note where the next one starts.
      candidate_.note(activity);
      candidate_.armed = false;
      return {};
    }
    return look_at_arrival(Arrival{head, activity, cycles, instructions, now, deadline, ps_per_cycle});
  }
  // This arrival may skip passes (otherwise the deadline passed to arrival() does not matter).
  bool may_skip() const { return plan_.valid || (candidate_.armed && tracing_); }
  // Passes were counted by the fixed-point form: the candidate's pass, or the plan's, would count
  // them as its own.
  void passes_counted_elsewhere() {
    candidate_.armed = false;
    tracing_ = false;
    plan_.valid = false;
  }

 private:
  struct Candidate {
    std::uint32_t head = 1;  // odd: never a block address
    bool armed = false;      // regs and counts below are those of the last arrival (unread while not armed)
    std::uint64_t activity = 0, fp_blocks = 0, store_blocks = 0, cycles = 0, instructions = 0, stable_reads = 0;
    LoopRegs regs;
    void note(const Activity &a) {
      activity = a.touches;
      fp_blocks = a.fp_blocks;
      store_blocks = a.store_blocks;
    }
    bool quiet(const Activity &a) const {
      return a.touches == activity && a.fp_blocks == fp_blocks && a.store_blocks == store_blocks;
    }
  };
  // How long a loop head waits before its next analysis, kept across other heads' arrivals.
  struct HeadBackoff {
    std::uint32_t head = 1;
    Backoff backoff;
    bool armed = false;  // a pass from it is being traced and was not planned yet
  };
  struct Plan {
    bool valid = false;
    std::uint32_t head = 1;
    PollPlan poll;
    Pass pass;
    Picos horizon = 0;            // the pass's stable reads hold their values until then
    std::uint64_t left = 0;       // passes from the last arrival known to repeat the analysed one
    std::uint64_t cycles = 0, instructions = 0;  // counts at the last arrival, after its skip
  };

  LoopProbe &probe_;
  Candidate candidate_;
  bool tracing_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trace_;  // blocks of the pass being traced
  std::array<HeadBackoff, 256> backoffs_{};                     // direct-mapped by head
  Plan plan_;
  Picos horizon_ = kNever;  // earliest horizon of the stable reads since the trace began

  // An arrival at a loop head, as arrival() was told of it.
  struct Arrival {
    std::uint32_t head;
    const Activity &activity;
    std::uint64_t cycles, instructions;
    Picos now, deadline, ps_per_cycle;
  };

  HeadBackoff &backoff(std::uint32_t head);
  void trace(std::uint32_t address, std::uint32_t size);
  // The traced pass's instructions.
  DecodedPass decode_trace() const;
  Skip look_at_arrival(const Arrival &at);
  // Record the arrival (registers `regs`) and trace the pass that starts at it.
  void arm(const LoopRegs &regs, const Arrival &at);
  // The traced pass ended at an arrival with registers `regs`: plan it and skip what the plan allows.
  Skip plan_traced(LoopRegs &regs, const Arrival &at, Backoff &backoff);
  // Skip what the plan allows from registers `regs` at an arrival.
  Skip apply(LoopRegs &regs, const Arrival &at);
};

}  // namespace sim

#endif  // SIM_CORE_POLL_FORWARD_H
