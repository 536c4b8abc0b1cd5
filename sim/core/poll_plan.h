// The poll fast-forward's planning step, a pure function: from one pass of a loop (its decoded
// instructions) and the registers before and after it, the plan that lets whole passes be
// counted instead of run, or none. A pass qualifies when every register it may count in changes
// by a constant step and the rest stay put, nothing it branches on or loads from moves, and
// every flag-setting compare has operands that move by constant steps: then each compare comes
// out as in the analysed pass until its operands or result cross into another region of equal
// N, Z, C and V, which `alike` works out. (That the pass writes no memory and reads only what a
// device declared stable is the caller's part.)
#ifndef SIM_CORE_POLL_PLAN_H
#define SIM_CORE_POLL_PLAN_H

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/decoder.h"
#include "sim/core/loop_pass.h"

namespace sim {

// The instructions of one pass in the order they ran; `complete` when every byte of its blocks decoded.
struct DecodedPass {
  std::vector<Insn> insns;
  bool complete = true;
};

struct PollPlan {
  // An operand of a compare: the register's value at the start of a pass (reg < 0: none, 0) plus k.
  struct Operand {
    int reg = -1;
    std::uint32_t k = 0;
    bool operator==(const Operand &) const = default;
  };
  // A flag-setting instruction whose operands move from pass to pass: x - y (or x + y).
  struct Compare {
    bool add = false;
    Operand x, y;
    bool operator==(const Compare &) const = default;
  };

  std::int64_t step[kCounterRegs] = {};  // per pass, of the counter registers (the others stay put)
  std::vector<Compare> compares;

  // Passes after the one that ended with registers `regs` whose compares all come out as in it;
  // kForever when no compare ever changes.
  static constexpr std::uint64_t kForever = ~0ull;
  std::uint64_t alike(const LoopRegs &regs) const;
};

// The plan for a pass that ran from `before` to `after`, or none when it is not a pass of the
// kind described at the top.
std::optional<PollPlan> plan_poll(const DecodedPass &pass, const LoopRegs &before, const LoopRegs &after);

}  // namespace sim

#endif  // SIM_CORE_POLL_PLAN_H
