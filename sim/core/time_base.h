// Emulated time as the processor makes it pass: the cycles and instructions counted so far at the
// clock the system control selects, the cycle a taken branch adds, and the deadline at which the
// models want the board again.
#ifndef SIM_CORE_TIME_BASE_H
#define SIM_CORE_TIME_BASE_H

#include <algorithm>
#include <cstdint>

#include "sim/core/time.h"

namespace sim {

class TimeBase final : public TimeSource {
 public:
  Picos now() const override { return ps_; }
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t instructions() const { return instructions_; }
  Picos ps_per_cycle() const { return ps_per_cycle_; }
  // The processor clock from now on; 0 keeps the one there is.
  void set_clock_hz(std::uint32_t hz) {
    if (hz != 0) ps_per_cycle_ = kPicosPerSecond / hz;
  }

  // `cycles` more passed.
  void charge(std::uint64_t cycles) {
    cycles_ += cycles;
    ps_ += cycles * ps_per_cycle_;
  }
  // `instructions` ran in `cycles`.
  void count(std::uint64_t instructions, std::uint64_t cycles) {
    instructions_ += instructions;
    charge(cycles);
  }
  // Take back what was counted for instructions that did not run, never below zero.
  void uncount(std::uint64_t instructions, std::uint64_t cycles) {
    instructions_ -= std::min(instructions, instructions_);
    cycles = std::min(cycles, cycles_);
    cycles_ -= cycles;
    ps_ -= std::min<Picos>(cycles * ps_per_cycle_, ps_);
  }

  // A block that ends in a branch ran; `fallthrough` is where it goes on when the branch is not taken.
  void branch_at_end(std::uint32_t fallthrough) {
    branch_pending_ = true;
    fallthrough_ = fallthrough;
  }
  // The next block starts at `address`: true (and one cycle more) when the branch before it was taken.
  bool enter_block(std::uint32_t address) {
    const bool taken = branch_pending_ && address != fallthrough_;
    branch_pending_ = false;
    if (taken) charge(1);
    return taken;
  }
  // The block's final branch did not run (a stop, an exception, a fault before it).
  void forget_branch() { branch_pending_ = false; }

  // When the models next want the board: the block hook stops or asks again once it has passed.
  Picos deadline() const { return deadline_; }
  void set_deadline(Picos t) { deadline_ = t; }
  bool deadline_passed() const { return ps_ >= deadline_; }

 private:
  Picos ps_ = 0;
  Picos ps_per_cycle_ = 62500;  // 16 MHz
  Picos deadline_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  bool branch_pending_ = false;   // the last block ended in a branch ...
  std::uint32_t fallthrough_ = 0;  // ... and this is where it continues when not taken
};

}  // namespace sim

#endif  // SIM_CORE_TIME_BASE_H
