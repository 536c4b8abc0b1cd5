// Busy-wait fast-forward, in two forms. A pass of a loop runs from one backward-branch arrival
// at its head to the next.
//  - Fixed point: a pass that leaves every register and all of SRAM as they were, and touches
//    no peripheral, ROM or exception, repeats exactly until an event. The engine counts whole
//    passes up to each deadline as executed instead of running them.
//  - Poll: a pass whose only peripheral accesses are reads a device declares stable (no side
//    effect, same value until a known time), that writes no memory, and whose registers each
//    change by a constant step (a counter) or not at all. Decoding the pass's instructions
//    tells, for every flag-setting compare, the first pass whose outcome could differ; whole
//    passes are skipped up to a pass short of the earliest of that pass, the read horizon and
//    the deadline, so that the change, the time-out or the event is met by ordinary execution
//    exactly where running every pass meets it.
#ifndef SIM_CORE_FAST_FORWARD_H
#define SIM_CORE_FAST_FORWARD_H

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/cpu.h"

namespace sim {

class FastForward {
 public:
  // Registers compared between passes: R0-R12, SP, LR, xPSR, PRIMASK, BASEPRI, CONTROL; the
  // first kCounterRegs of them are the ones a poll loop may count in.
  static constexpr unsigned kRegs = 19, kCounterRegs = 15;
  static constexpr Reg kLoopRegs[kRegs] = {Reg::R0,  Reg::R1,   Reg::R2,      Reg::R3,      Reg::R4,
                                           Reg::R5,  Reg::R6,   Reg::R7,      Reg::R8,      Reg::R9,
                                           Reg::R10, Reg::R11,  Reg::R12,     Reg::Sp,      Reg::Lr,
                                           Reg::Xpsr, Reg::Primask, Reg::Basepri, Reg::Control};

  // What the fast-forward reads of the processor, only at arrivals of a pass without side effects.
  class Probe {
   public:
    virtual ~Probe() = default;
    // The compared registers, in the order above.
    virtual void read_loop_regs(std::uint32_t *out) const = 0;
    // All of SRAM (soc::kSram.size bytes).
    virtual void read_sram(std::uint8_t *out) const = 0;
    // The counter registers (the first kCounterRegs of the compared ones), written after skipped passes.
    virtual void write_counter_regs(const std::uint32_t *in) = 0;
    // Code bytes for decoding a pass; false when they are not mapped.
    virtual bool read_code(std::uint32_t address, std::uint8_t *out, std::uint32_t size) const = 0;
  };

  // One pass of a loop at a fixed point.
  struct Pass {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t blocks = 0;  // of the fixed point: 1 when every block start is a pass start
  };

  // Passes of a poll loop counted as executed (the registers already advanced past them).
  struct Skip {
    std::uint64_t passes = 0;
    Pass pass;
  };

  explicit FastForward(Probe &probe);
  ~FastForward();
  FastForward(const FastForward &) = delete;
  FastForward &operator=(const FastForward &) = delete;

  // Off: no arrival is looked at and no pass is ever skipped (a block observer, a debugger, a check).
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

  // Anything but plain execution happened: a peripheral access, a ROM call, an exception, a
  // register or memory write from outside.
  void touch() { ++activity_; }
  // A read the device declared stable: no side effect, the same value until `horizon`.
  // `activity` is the count before the access (its bus cycle is no activity either).
  void stable_read(std::uint64_t activity, std::uint64_t horizon) {
    activity_ = activity;
    ++stable_reads_;
    if (horizon < horizon_) horizon_ = horizon;
  }
  std::uint64_t activity() const { return activity_; }
  // Stable reads are looked for only while this is true.
  bool polls_enabled() const { return enabled_; }
  // The block at `address` (`size` bytes) ran; it holds a floating-point instruction (registers
  // are not compared) and/or one that may write memory (a pass without any leaves SRAM alone).
  void block_ran(std::uint32_t address, std::uint32_t size, bool uses_fp, bool stores) {
    ++blocks_;
    fp_blocks_ += uses_fp;
    store_blocks_ += stores;
    if (tracing_) trace(address, size);
  }
  // A taken backward branch reached `head` at time `now`, before its block runs, with nothing
  // for the processor to attend to before `deadline`; a cycle lasts `ps_per_cycle`.
  Skip poll_arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions, std::uint64_t now,
                    std::uint64_t deadline, std::uint64_t ps_per_cycle) {
    if (!enabled_) return {};
    if (!plan_.valid && !tracing_ && head == poll_.head && activity_ != poll_.activity) {
      // The common case, a pass with side effects: note where the next one starts.
      poll_.activity = activity_;
      poll_.fp_blocks = fp_blocks_;
      poll_.store_blocks = store_blocks_;
      poll_.armed = false;
      return {};
    }
    return look_at_arrival(head, cycles, instructions, now, deadline, ps_per_cycle);
  }
  // This arrival may skip passes (otherwise the deadline passed to poll_arrival does not matter).
  bool may_skip() const { return enabled_ && (plan_.valid || (poll_.armed && tracing_)); }
  // A taken backward branch reached `head`, with the processor's counts so far.
  void arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions);
  // The pass that repeats exactly from `head` when nothing happened since it was found, or null.
  const Pass *fixed_pass(std::uint32_t head) const {
    return enabled_ && fixed_.valid && head == fixed_.head && any_activity() == fixed_.activity ? &fixed_.pass : nullptr;
  }
  // `instructions` were counted as executed in passes of the fixed point.
  void skipped_fixed(std::uint64_t instructions);
  std::uint64_t skipped() const { return skipped_; }

 private:
  struct Candidate {  // arrival() resets every field but regs when it takes the slot for a new head
    std::uint32_t head = 1;  // odd: never a block address
    unsigned stage = 0;      // 0: seen; 1: registers recorded; 2: SRAM recorded too
    std::uint64_t activity = 0, cycles = 0, instructions = 0, blocks = 0;
    std::uint32_t regs[kRegs] = {};
    std::uint64_t fp_blocks = 0;
    std::uint64_t store_blocks = 0;
    unsigned wait = 0;       // arrivals to let pass before the next try
    unsigned backoff = 1;
  };
  struct FixedPoint {
    bool valid = false;
    std::uint32_t head = 1;
    std::uint64_t activity = 0;
    Pass pass;
  };

  // An operand of a compare: the register's value at the start of a pass (none: 0) plus k.
  struct Operand {
    int reg = -1;
    std::uint32_t k = 0;
  };
  // A flag-setting instruction whose operands move from pass to pass: x - y (or x + y).
  struct Compare {
    bool add = false;
    Operand x, y;
  };
  struct PollCandidate {
    std::uint32_t head = 1;
    bool armed = false;  // regs and counts below are those of the last arrival (unread while not armed)
    std::uint64_t activity = 0, fp_blocks = 0, store_blocks = 0, cycles = 0, instructions = 0, stable_reads = 0;
    std::uint32_t regs[kRegs] = {};
  };
  // How long a loop head waits before its next analysis, kept across other heads' arrivals.
  struct Backoff {
    std::uint32_t head = 1;
    unsigned wait = 0;     // quiet arrivals to let pass before the next try
    unsigned backoff = 1;
  };
  struct PollPlan {
    bool valid = false;
    std::uint32_t head = 1;
    std::uint64_t activity = 0, fp_blocks = 0, store_blocks = 0;
    Pass pass;
    std::int64_t step[kRegs] = {};  // per pass (R0-R12, SP, LR; the rest stay put)
    std::vector<Compare> compares;
    std::uint64_t horizon = 0;      // the pass's stable reads hold their values until then
    std::uint64_t left = 0;         // passes from the last arrival known to repeat the analysed one
    std::uint64_t cycles = 0, instructions = 0;  // counts at the last arrival, after its skip
  };

  // For the fixed point, a stable read is activity like any other access.
  std::uint64_t any_activity() const { return activity_ + stable_reads_; }
  void trace(std::uint32_t address, std::uint32_t size);
  // Decode the traced pass from `before` to `after` registers into a plan; false when it is not
  // a pass of the kind described at the top.
  bool analyse(const std::uint32_t *before, const std::uint32_t *after);
  // Passes after the one that ended with registers `regs` whose compares come out as in it.
  std::uint64_t repeating(const std::uint32_t *regs) const;
  Skip look_at_arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions, std::uint64_t now,
                       std::uint64_t deadline, std::uint64_t ps_per_cycle);
  // Skip what the plan allows from registers `regs` at an arrival.
  Skip apply(std::uint32_t *regs, std::uint64_t cycles, std::uint64_t instructions, std::uint64_t now,
             std::uint64_t deadline, std::uint64_t ps_per_cycle);

  Probe &probe_;
  std::size_t handle_ = 0;  // Capstone, opened at the first analysis
  bool enabled_ = true;
  std::array<Candidate, 4> spin_{};  // a pass may hold inner loop heads (a call's return) too
  unsigned victim_ = 0;
  FixedPoint fixed_;
  std::vector<std::uint8_t> sram_, sram_now_;
  std::uint64_t skipped_ = 0;
  std::uint64_t activity_ = 0;
  std::uint64_t fp_blocks_ = 0;
  std::uint64_t store_blocks_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t stable_reads_ = 0;
  std::uint64_t horizon_ = ~0ull;  // earliest horizon of the stable reads since the last poll arrival
  bool tracing_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trace_;  // blocks of the pass being traced
  PollCandidate poll_;
  std::array<Backoff, 256> backoffs_{};  // direct-mapped by head
  PollPlan plan_;
};

}  // namespace sim

#endif  // SIM_CORE_FAST_FORWARD_H
