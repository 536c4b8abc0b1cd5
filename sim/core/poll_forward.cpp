#include "sim/core/poll_forward.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::size_t kMaxTrace = 64;      // blocks in one pass
constexpr std::uint64_t kMargin = 1;       // passes left to ordinary execution before a possible change
constexpr std::uint64_t kWorthwhile = 64;  // passes an analysis should save

}  // namespace

void PollForward::reset() {
  candidate_ = Candidate{};
  plan_.valid = false;
  tracing_ = false;
}

PollForward::HeadBackoff &PollForward::backoff(std::uint32_t head) {
  HeadBackoff &b = backoffs_[(head >> 1) % backoffs_.size()];
  if (b.head != head) b = HeadBackoff{head, Backoff{}, false};
  return b;
}

void PollForward::trace(std::uint32_t address, std::uint32_t size) {
  if (trace_.size() >= kMaxTrace) {
    // Too long for a poll: the candidate is dropped, and its head waits longer before the next try.
    tracing_ = false;
    trace_.clear();
    candidate_.armed = false;
    backoff(candidate_.head).backoff.failed();
    return;
  }
  trace_.emplace_back(address, size);
}

DecodedPass PollForward::decode_trace() const {
  DecodedPass pass;
  for (const auto &[address, size] : trace_) {
    const std::vector<Insn> *block = probe_.block_code(address, size);
    if (!block) {
      pass.complete = false;
      return pass;
    }
    pass.insns.insert(pass.insns.end(), block->begin(), block->end());
  }
  return pass;
}

PollForward::Skip PollForward::apply(LoopRegs &regs, const Arrival &at) {
  Skip skip;
  const Pass &p = plan_.pass;
  const Picos pass_ps = std::max<Picos>(p.cycles * at.ps_per_cycle, 1);
  const std::uint64_t same = plan_.poll.alike(regs);  // the pass starting now included
  std::uint64_t n = same > kMargin ? same - kMargin : 0;
  // Every skipped pass reads before the horizon and starts its blocks before the deadline.
  if (plan_.horizon != kNever) n = std::min(n, plan_.horizon > at.now ? (plan_.horizon - at.now) / pass_ps : 0);
  n = std::min(n, at.deadline > at.now ? (at.deadline - at.now) / pass_ps : 0);
  if (n > 0) {
    for (unsigned i = 0; i < kCounterRegs; ++i) {
      regs[i] += static_cast<std::uint32_t>(static_cast<std::uint64_t>(plan_.poll.step[i]) * n);
    }
    probe_.write_counter_regs(regs);
    skip.passes = n;
    skip.pass = p;
  }
  // Passes from here known to repeat the analysed one: their compares come out the same and
  // their reads come before the horizon.
  plan_.left = same - n;
  if (plan_.horizon != kNever) {
    const Picos end = at.now + n * pass_ps;
    plan_.left = std::min(plan_.left, plan_.horizon > end ? (plan_.horizon - end) / pass_ps : 0);
  }
  plan_.cycles = at.cycles + n * p.cycles;
  plan_.instructions = at.instructions + n * p.instructions;
  return skip;
}

PollForward::Skip PollForward::look_at_arrival(const Arrival &at) {
  const bool quiet = candidate_.quiet(at.activity);
  if (plan_.valid) {
    if (at.head != plan_.head && quiet) return {};  // an inner loop of the planned pass
    // The plan holds while only its own passes ran since, each one known to repeat.
    const bool holds = at.head == plan_.head && quiet && plan_.left >= 1 &&
                       at.cycles - plan_.cycles == plan_.pass.cycles &&
                       at.instructions - plan_.instructions == plan_.pass.instructions;
    if (holds) {
      LoopRegs regs;
      probe_.read_loop_regs(regs);
      return apply(regs, at);
    }
    plan_.valid = false;
  }
  const bool switched = at.head != candidate_.head;
  if (switched) {
    if (tracing_ && quiet) return {};  // an inner loop of the traced pass
    // A new candidate: nothing of it but its head and counts below is read until it is armed
    // (clearing the whole record cost more than the rest of the arrival).
    candidate_.head = at.head;
    candidate_.armed = false;
  }
  HeadBackoff &head = backoff(at.head);
  Backoff &b = head.backoff;
  candidate_.note(at.activity);
  const bool traced = tracing_;
  tracing_ = false;
  // A pass with side effects, or a first arrival (a call's return is one too), costs only the
  // comparison above.
  if (switched || !quiet || b.wait > 0) {
    if (quiet) b.waiting();
    candidate_.armed = false;
    return {};
  }
  LoopRegs regs;
  probe_.read_loop_regs(regs);
  if (!candidate_.armed || !traced) {
    // A head armed again before its traced pass came round to be planned (its passes broken by
    // side effects or other heads) waits longer each time, as a failed plan does.
    if (head.armed) b.failed();
    head.armed = true;
    arm(regs, at);
    return {};
  }
  candidate_.armed = false;
  head.armed = false;
  // Nothing moved and nothing was read: a fixed point, which the cheaper check takes.
  if (at.activity.stable_reads == candidate_.stable_reads && regs == candidate_.regs) return {};
  return plan_traced(regs, at, b);
}

PollForward::Skip PollForward::plan_traced(LoopRegs &regs, const Arrival &at, Backoff &backoff) {
  std::optional<PollPlan> poll = plan_poll(decode_trace(), candidate_.regs, regs);
  if (!poll) {
    // Not a poll of this kind: try again later, less often each time.
    backoff.failed();
    return {};
  }
  plan_.valid = true;
  plan_.head = at.head;
  plan_.poll = std::move(*poll);
  plan_.pass = Pass{at.cycles - candidate_.cycles, at.instructions - candidate_.instructions};
  plan_.horizon = horizon_;
  const Skip skip = apply(regs, at);
  // Decoding costs far more than a pass: where the reads change too often for it to pay
  // (or the deadline is near), the next analysis waits longer each time.
  if (skip.passes < kWorthwhile) {
    backoff.failed();
  } else {
    backoff.succeeded();
  }
  return skip;
}

void PollForward::arm(const LoopRegs &regs, const Arrival &at) {
  // Record this arrival and trace the pass that starts here.
  candidate_.regs = regs;
  candidate_.armed = true;
  candidate_.stable_reads = at.activity.stable_reads;
  candidate_.cycles = at.cycles;
  candidate_.instructions = at.instructions;
  horizon_ = kNever;
  tracing_ = true;
  trace_.clear();
}

}  // namespace sim
