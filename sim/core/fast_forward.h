// Busy-wait fast-forward, in two forms, behind one front for the engine. A pass of a loop runs
// from one backward-branch arrival at its head to the next.
//  - Fixed point (fixed_point.h): a pass that changes nothing repeats exactly until an event;
//    its passes are counted up to each deadline instead of run.
//  - Poll (poll_forward.h, poll_plan.h): a pass whose only peripheral accesses are reads a
//    device declares stable, that writes no memory, and whose registers move by constant steps;
//    whole passes are skipped up to a pass short of the first whose compares could come out
//    differently, of the read horizon and of the deadline.
// The front counts what both forms look at: everything but plain execution (touch), the stable
// reads, and the blocks run.
#ifndef SIM_CORE_FAST_FORWARD_H
#define SIM_CORE_FAST_FORWARD_H

#include <cstdint>

#include "sim/core/fixed_point.h"
#include "sim/core/loop_pass.h"
#include "sim/core/poll_forward.h"
#include "sim/core/time_base.h"

namespace sim {

class FastForward {
 public:
  explicit FastForward(LoopProbe &probe) : fixed_(probe), poll_(probe) {}
  FastForward(const FastForward &) = delete;
  FastForward &operator=(const FastForward &) = delete;

  // Off: no arrival is looked at and no pass is ever skipped (a block observer, a step, a check).
  // Either way it forgets (forget()).
  void set_enabled(bool on) {
    enabled_ = on;
    forget();
  }
  // Forget every candidate loop and plan: neither form skips a pass until it has again seen one
  // like it run whole from here.
  void forget() {
    fixed_.reset();
    poll_.reset();
  }
  bool enabled() const { return enabled_; }

  // Anything but plain execution happened: a peripheral access, a ROM call, an exception, a
  // register or memory write from outside.
  void touch() { ++activity_.touches; }
  // A read the device declared stable: no side effect, the same value until `horizon`.
  // `touches` is the count before the access (its bus cycle is no activity either).
  void stable_read(std::uint64_t touches, Picos horizon) {
    activity_.touches = touches;
    ++activity_.stable_reads;
    poll_.stable_read(horizon);
  }
  std::uint64_t touches() const { return activity_.touches; }
  // Stable reads are looked for only while this is true.
  bool polls_enabled() const { return enabled_; }
  // The block at `address` (`size` bytes) ran; it holds a floating-point instruction (registers
  // are not compared) and/or one that may write memory (a pass without any leaves SRAM alone).
  // A block not `whole`ly decoded ran code no one here follows (the engine executes encodings
  // the decoder does not know): neither form skips a pass that holds it.
  void block_ran(std::uint32_t address, std::uint32_t size, bool uses_fp, bool stores, bool whole) {
    if (!whole) touch();
    ++activity_.blocks;
    activity_.fp_blocks += uses_fp;
    activity_.store_blocks += stores;
    poll_.block_ran(address, size);
  }

  // A taken backward branch reached `head`, before its block runs and before the fixed point's
  // look at it, with nothing for the processor to attend to before `limit`: whole poll passes
  // counted on `time`.
  void poll_arrival(std::uint32_t head, TimeBase &time, Picos limit) {
    if (!enabled_) return;
    const PollForward::Skip skip = poll_.arrival(head, activity_, time.cycles(), time.instructions(), time.now(),
                                                 limit, time.ps_per_cycle());
    if (skip.passes == 0) return;
    time.count(skip.passes * skip.pass.instructions, skip.passes * skip.pass.cycles);
    skipped_ += skip.passes * skip.pass.instructions;
    fixed_.forget_candidates();  // they measured their passes across these
  }
  // This arrival may skip poll passes (otherwise the limit passed to poll_arrival does not matter).
  bool may_skip() const { return enabled_ && poll_.may_skip(); }
  // A taken backward branch reached `head`, with the processor's counts so far (after poll_arrival).
  void arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions) {
    if (enabled_) fixed_.arrival(head, activity_, cycles, instructions);
  }
  // The pass that repeats exactly from `head` when nothing happened since it was found, or null.
  const Pass *fixed_pass(std::uint32_t head) const { return enabled_ ? fixed_.pass(head, activity_) : nullptr; }
  // Counts passes of the fixed point `pass` on `time` (FixedPoint::count); true when the run must stop.
  template <typename Attention, typename NextDeadline>
  bool count_fixed(const Pass &pass, TimeBase &time, const Attention &attention, const NextDeadline &next_deadline) {
    bool stop = false;
    const std::uint64_t counted = fixed_.count(pass, time, attention, next_deadline, stop);
    if (counted > 0) {
      skipped_ += counted;
      poll_.passes_counted_elsewhere();
    }
    return stop;
  }

  // Instructions counted in passes skipped by either form.
  std::uint64_t skipped() const { return skipped_; }

 private:
  bool enabled_ = true;
  Activity activity_;
  FixedPoint fixed_;
  PollForward poll_;
  std::uint64_t skipped_ = 0;
};

}  // namespace sim

#endif  // SIM_CORE_FAST_FORWARD_H
