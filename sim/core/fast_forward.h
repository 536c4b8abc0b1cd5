// Busy-wait fast-forward. A loop whose pass, from one backward-branch arrival at its head to
// the next, leaves every register and all of SRAM as they were, and touches no peripheral,
// ROM or exception, is at a fixed point: until an event it repeats exactly. The engine then
// counts whole passes as executed instead of running them.
#ifndef SIM_CORE_FAST_FORWARD_H
#define SIM_CORE_FAST_FORWARD_H

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class FastForward {
 public:
  // Registers compared between passes: R0-R12, SP, LR, xPSR, PRIMASK, BASEPRI, CONTROL.
  static constexpr unsigned kRegs = 19;

  // What the fast-forward reads of the processor, only at arrivals of a pass without side effects.
  class Probe {
   public:
    virtual ~Probe() = default;
    // The compared registers, in the order above.
    virtual void read_loop_regs(std::uint32_t *out) const = 0;
    // All of SRAM (memory_map::kSramSize bytes).
    virtual void read_sram(std::uint8_t *out) const = 0;
  };

  // One pass of a loop at a fixed point.
  struct Pass {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
  };

  explicit FastForward(const Probe &probe) : probe_(probe) {}

  // Off: no arrival is looked at and no pass is ever skipped (a block observer, a debugger, a check).
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

  // Anything but plain execution happened: a peripheral access, a ROM call, an exception, a
  // register or memory write from outside.
  void touch() { ++activity_; }
  // A block ran that holds a floating-point instruction (its registers are not compared) and/or
  // one that may write memory (a pass without any leaves SRAM alone).
  void block_ran(bool uses_fp, bool stores) {
    fp_blocks_ += uses_fp;
    store_blocks_ += stores;
  }
  // A taken backward branch reached `head`, with the processor's counts so far.
  void arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions);
  // The pass that repeats exactly from `head` when nothing happened since it was found, or null.
  const Pass *fixed_pass(std::uint32_t head) const {
    return enabled_ && fixed_.valid && head == fixed_.head && activity_ == fixed_.activity ? &fixed_.pass : nullptr;
  }
  // `instructions` were counted as executed in skipped passes.
  void skipped(std::uint64_t instructions) { skipped_ += instructions; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  struct Candidate {
    std::uint32_t head = 1;  // odd: never a block address
    unsigned stage = 0;      // 0: seen; 1: registers recorded; 2: SRAM recorded too
    std::uint64_t activity = 0, cycles = 0, instructions = 0;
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

  const Probe &probe_;
  bool enabled_ = true;
  std::array<Candidate, 4> spin_{};  // a pass may hold inner loop heads (a call's return) too
  unsigned victim_ = 0;
  FixedPoint fixed_;
  std::vector<std::uint8_t> sram_, sram_now_;
  std::uint64_t skipped_ = 0;
  std::uint64_t activity_ = 0;
  std::uint64_t fp_blocks_ = 0;
  std::uint64_t store_blocks_ = 0;
};

}  // namespace sim

#endif  // SIM_CORE_FAST_FORWARD_H
