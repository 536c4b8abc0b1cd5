// The fixed-point fast-forward: a pass of a loop that leaves every register and all of SRAM as
// they were, and touches no peripheral, ROM or exception, repeats exactly until an event, so its
// passes are counted up to each deadline instead of run.
#ifndef SIM_CORE_FIXED_POINT_H
#define SIM_CORE_FIXED_POINT_H

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/loop_pass.h"
#include "sim/core/time_base.h"

namespace sim {

class FixedPoint {
 public:
  // Reads the loop registers and SRAM through `probe`.
  explicit FixedPoint(LoopProbe &probe) : probe_(probe) {}

  // Forget the fixed point and every candidate (the fast-forward turned off or on).
  void reset();
  // Forget the candidates: passes were counted across their measurements (by the poll form).
  void forget_candidates() { candidates_.fill(Candidate{}); }

  // A taken backward branch reached `head`, with the processor's counts so far.
  void arrival(std::uint32_t head, const Activity &activity, std::uint64_t cycles, std::uint64_t instructions);
  // The pass that repeats exactly from `head` when nothing happened since it was found, or null.
  const Pass *pass(std::uint32_t head, const Activity &activity) const {
    return fixed_.valid && head == fixed_.head && activity.any() == fixed_.activity ? &fixed_.pass : nullptr;
  }

  // Counts passes of `pass` as executed on `time`, deadline after deadline, while `attention()`
  // is false; `next_deadline()` brings the models up to the deadline and says whether the run
  // goes on. Full execution meets a deadline at the first block start at or after it: for a pass
  // of one block that is a pass start, so the count goes up to it; otherwise only whole passes
  // that end by the deadline are counted and the pass the deadline falls in runs. Returns the
  // instructions counted, and in `stop` whether the run must stop.
  template <typename Attention, typename NextDeadline>
  std::uint64_t count(const Pass &pass, TimeBase &time, const Attention &attention, const NextDeadline &next_deadline,
                      bool &stop) const {
    const Picos length = std::max<Picos>(pass.cycles * time.ps_per_cycle(), 1);
    const Picos round_up = pass.blocks == 1 ? length - 1 : 0;
    std::uint64_t counted = 0;
    stop = false;
    while (!stop && !attention()) {
      const Picos deadline = time.deadline(), now = time.now();
      const std::uint64_t passes = deadline > now ? (deadline - now + round_up) / length : 0;
      if (passes > 0) {
        time.count(passes * pass.instructions, passes * pass.cycles);
        counted += passes * pass.instructions;
      }
      if (!time.deadline_passed()) break;
      stop = !next_deadline();
    }
    return counted;
  }

 private:
  // A loop head being watched. arrival() resets every field but regs when it takes the slot for a new head.
  struct Candidate {
    std::uint32_t head = 1;  // odd: never a block address
    unsigned stage = 0;      // 0: seen; 1: registers recorded; 2: SRAM recorded too
    std::uint64_t activity = 0, fp_blocks = 0, store_blocks = 0;
    std::uint64_t cycles = 0, instructions = 0, blocks = 0;
    LoopRegs regs;
    Backoff backoff;
  };
  struct Found {
    bool valid = false;
    std::uint32_t head = 1;
    std::uint64_t activity = 0;
    Pass pass;
  };

  LoopProbe &probe_;
  std::array<Candidate, 4> candidates_{};  // a pass may hold inner loop heads (a call's return) too
  unsigned victim_ = 0;
  Found fixed_;
  std::vector<std::uint8_t> sram_, sram_now_;

  Candidate &slot(std::uint32_t head, const Activity &activity);
  // Record the registers (stage 1) at this arrival, and where the pass's cost is counted from.
  void mark(Candidate &c, const LoopRegs &regs, std::uint64_t cycles, std::uint64_t instructions,
            const Activity &activity);
};

}  // namespace sim

#endif  // SIM_CORE_FIXED_POINT_H
