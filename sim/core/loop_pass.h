// What the two busy-wait fast-forwards share: a pass of a loop runs from one backward-branch
// arrival at its head to the next; the registers compared from pass to pass; the counts that tell
// whether anything but plain execution happened in between; and how long a head that did not pay
// off waits before it is looked at again.
#ifndef SIM_CORE_LOOP_PASS_H
#define SIM_CORE_LOOP_PASS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/core/decoder.h"

namespace sim {

// Registers compared between passes: R0-R12, SP, LR, xPSR, PRIMASK, BASEPRI, CONTROL; the
// first kCounterRegs of them are the ones a poll loop may count in.
inline constexpr unsigned kLoopRegCount = 19, kCounterRegs = 15;
inline constexpr Reg kLoopRegs[kLoopRegCount] = {
    Reg::R0, Reg::R1, Reg::R2,  Reg::R3,  Reg::R4,  Reg::R5,   Reg::R6,      Reg::R7,      Reg::R8,     Reg::R9,
    Reg::R10, Reg::R11, Reg::R12, Reg::Sp, Reg::Lr, Reg::Xpsr, Reg::Primask, Reg::Basepri, Reg::Control};
using LoopRegs = std::array<std::uint32_t, kLoopRegCount>;

// What the fast-forward reads and writes of the processor, only at arrivals of a pass without
// side effects.
class LoopProbe {
 public:
  virtual ~LoopProbe() = default;
  virtual void read_loop_regs(LoopRegs &out) const = 0;
  // All of SRAM (soc::kSram.size bytes).
  virtual void read_sram(std::uint8_t *out) const = 0;
  // The counter registers (the first kCounterRegs of the loop registers), after skipped passes.
  virtual void write_counter_regs(const LoopRegs &in) = 0;
  // The decoded instructions of the block at `address` (`size` bytes), the one that ran; null
  // when its code is not mapped or did not decode whole.
  virtual const std::vector<Insn> *block_code(std::uint32_t address, std::uint32_t size) = 0;
};

// The cost of one pass.
struct Pass {
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  std::uint64_t blocks = 0;  // of a fixed point: 1 when every block start is a pass start
};

// What happened since the board started, counted as it happens: anything but plain execution
// (a peripheral access, a ROM call, an exception, a write from outside), the reads a device
// declared stable, and the blocks run, those with floating-point instructions and those that
// may write memory. Two marks that are equal saw a stretch of plain execution between them.
struct Activity {
  std::uint64_t touches = 0;       // stable reads do not count here
  std::uint64_t stable_reads = 0;
  std::uint64_t blocks = 0, fp_blocks = 0, store_blocks = 0;

  // For the fixed point a stable read is activity like any other access.
  std::uint64_t any() const { return touches + stable_reads; }
};

// How many quiet arrivals a loop head lets pass before its next try, doubling after each failure.
struct Backoff {
  unsigned wait = 0;
  unsigned next = 1;

  // Counts one arrival off; true while the head is still waiting.
  bool waiting() {
    if (wait == 0) return false;
    --wait;
    return true;
  }
  // The try did not pay: wait longer before the next one.
  void failed() {
    wait = next;
    next = std::min(next * 2, 1u << 16);
  }
  void succeeded() { next = 1; }
};

}  // namespace sim

#endif  // SIM_CORE_LOOP_PASS_H
