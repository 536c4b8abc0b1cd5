#include "sim/core/poll_plan.h"

#include <algorithm>
#include <initializer_list>

namespace sim {
namespace {

constexpr std::int64_t k2to31 = 1ll << 31, k2to32 = 1ll << 32;

// A value inside a pass: the same in every pass (its number known or not), a moving register's
// value at the start of the pass plus k, or anything else.
struct Value {
  enum Kind { Fixed, Moving, Bad } kind = Bad;
  bool known = false;
  std::uint32_t v = 0;  // Fixed and known
  int reg = -1;         // Moving
  std::uint32_t k = 0;

  bool usable() const { return kind == Moving || (kind == Fixed && known); }
};

Value fixed(std::uint32_t v) { return Value{Value::Fixed, true, v, -1, 0}; }
Value fixed_unknown() { return Value{Value::Fixed, false, 0, -1, 0}; }
Value bad() { return Value{}; }

// x + y or x - y. A moving value and a known fixed one stay moving; two fixed ones stay fixed.
Value combine(const Value &x, const Value &y, bool sub) {
  if (x.kind == Value::Bad || y.kind == Value::Bad) return bad();
  if (x.kind == Value::Fixed && y.kind == Value::Fixed) {
    if (!x.known || !y.known) return fixed_unknown();
    return fixed(sub ? x.v - y.v : x.v + y.v);
  }
  if (x.kind == Value::Moving && y.kind == Value::Fixed && y.known) {
    return Value{Value::Moving, false, 0, x.reg, sub ? x.k - y.v : x.k + y.v};
  }
  if (!sub && y.kind == Value::Moving && x.kind == Value::Fixed && x.known) {
    return Value{Value::Moving, false, 0, y.reg, y.k + x.v};
  }
  if (sub && x.kind == Value::Moving && y.kind == Value::Moving && x.reg == y.reg) return fixed(x.k - y.k);
  return bad();
}

PollPlan::Operand operand(const Value &v) {
  return v.kind == Value::Moving ? PollPlan::Operand{v.reg, v.k} : PollPlan::Operand{-1, v.v};
}

// First m >= 1 at which f(m) = f0 + m * df is in another region than f0, the region of a value
// being the number of `bounds` not above it; kForever when never.
std::uint64_t first_change(std::int64_t f0, std::int64_t df, std::initializer_list<std::int64_t> bounds) {
  std::uint64_t best = PollPlan::kForever;
  for (const std::int64_t b : bounds) {
    if (df > 0 && b > f0) best = std::min(best, static_cast<std::uint64_t>((b - f0 + df - 1) / df));
    if (df < 0 && b <= f0) best = std::min(best, static_cast<std::uint64_t>((f0 - b) / -df) + 1);
  }
  return best;
}

// The registers' values through one pass, instruction by instruction, and the compares seen.
class Tracker {
 public:
  Tracker(const LoopRegs &before, PollPlan &plan) : plan_(plan) {
    for (unsigned i = 0; i < kCounterRegs; ++i) {
      regs_[i] = plan.step[i] == 0 ? fixed(before[i]) : Value{Value::Moving, false, 0, static_cast<int>(i), 0};
    }
    regs_[15] = fixed_unknown();
  }

  // Follows one instruction; false when the pass cannot be planned.
  bool follow(const Insn &insn);
  // After the last instruction: the flags must not be left from something unknown, and every
  // counter register must have moved by its own step (or not at all, as `after` says).
  bool repeats(const LoopRegs &after) const;

 private:
  PollPlan &plan_;
  Value regs_[16];
  bool flags_bad_ = false;

  Value value_of(const sim::Operand &op) const {
    if (op.type == sim::Operand::Type::Imm) return fixed(static_cast<std::uint32_t>(op.imm));
    if (op.type == sim::Operand::Type::Reg && op.shift == sim::Operand::Shift::None) {
      return op.reg >= 0 ? regs_[op.reg] : bad();
    }
    return bad();
  }
  // The counter register an operand writes, or -1.
  static int counter_dest(const sim::Operand &op) {
    return op.type == sim::Operand::Type::Reg && op.reg >= 0 && op.reg < static_cast<int>(kCounterRegs) ? op.reg : -1;
  }
  // Flags from x - y (x + y): the same every pass, a compare to follow, or unknown.
  void set_flags(const Value &x, const Value &y, bool add) {
    if (x.kind == Value::Fixed && y.kind == Value::Fixed) {
      flags_bad_ = false;
    } else if (!x.usable() || !y.usable()) {
      flags_bad_ = true;
    } else {
      flags_bad_ = false;
      plan_.compares.push_back(PollPlan::Compare{add, operand(x), operand(y)});
    }
  }
  // Anything else: its results are fixed when everything it reads is; a load must read the same
  // address in every pass (memory is not written, and peripheral reads are stable).
  bool follow_other(const Insn &insn);
};

bool Tracker::follow(const Insn &insn) {
  if (insn.op == Insn::Op::Refused || (insn.conditional && !insn.plain_branch) || !insn.regs_known) return false;
  if (insn.reads_flags && flags_bad_) return false;
  const std::vector<sim::Operand> &ops = insn.operands;
  const int dest = ops.empty() ? -1 : counter_dest(ops[0]);
  switch (insn.op) {
    case Insn::Op::Mov:
      if (ops.size() != 2 || dest < 0) break;
      if (insn.sets_flags) set_flags(value_of(ops[1]), fixed(0), false);
      regs_[dest] = value_of(ops[1]);
      return true;
    case Insn::Op::Add:
    case Insn::Op::Sub: {
      if ((ops.size() != 2 && ops.size() != 3) || dest < 0) break;
      const bool sub = insn.op == Insn::Op::Sub;
      const Value x = value_of(ops[ops.size() - 2]), y = value_of(ops[ops.size() - 1]);
      if (insn.sets_flags) set_flags(x, y, !sub);
      regs_[dest] = combine(x, y, sub);
      return true;
    }
    case Insn::Op::Cmp:
    case Insn::Op::Cmn:
      if (ops.size() != 2) break;
      set_flags(value_of(ops[0]), value_of(ops[1]), insn.op == Insn::Op::Cmn);
      return true;
    case Insn::Op::Cbz:
    case Insn::Op::Cbnz: {
      const Value x = ops.empty() ? bad() : value_of(ops[0]);
      if (x.kind == Value::Bad) return false;
      if (x.kind == Value::Moving) plan_.compares.push_back(PollPlan::Compare{false, operand(x), PollPlan::Operand{-1, 0}});
      return true;
    }
    default:
      break;
  }
  return follow_other(insn);
}

bool Tracker::follow_other(const Insn &insn) {
  bool inputs_fixed = true;
  for (unsigned r = 0; r < 16; ++r) {
    if (insn.reads_reg(r) && regs_[r].kind != Value::Fixed) inputs_fixed = false;
  }
  for (const sim::Operand &op : insn.operands) {
    if (op.type != sim::Operand::Type::Mem) continue;
    if (op.base < 0 || op.index == sim::Operand::kOtherReg || regs_[op.base].kind != Value::Fixed ||
        (op.index >= 0 && regs_[op.index].kind != Value::Fixed)) {
      return false;
    }
  }
  if (insn.writes_reg(15) && !inputs_fixed) return false;  // a branch to a moving address
  for (unsigned r = 0; r < 15; ++r) {
    if (insn.writes_reg(r)) regs_[r] = inputs_fixed ? fixed_unknown() : bad();
  }
  if (insn.call) regs_[14] = fixed((insn.address + insn.size) | 1);
  if (insn.sets_flags) flags_bad_ = !inputs_fixed;
  return true;
}

bool Tracker::repeats(const LoopRegs &after) const {
  if (flags_bad_) return false;
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    const Value &v = regs_[i];
    const bool same = (v.kind == Value::Fixed && plan_.step[i] == 0 && (!v.known || v.v == after[i])) ||
                      (v.kind == Value::Moving && v.reg == static_cast<int>(i) &&
                       v.k == static_cast<std::uint32_t>(plan_.step[i]));
    if (!same) return false;
  }
  return true;
}

}  // namespace

std::optional<PollPlan> plan_poll(const DecodedPass &pass, const LoopRegs &before, const LoopRegs &after) {
  if (!pass.complete) return std::nullopt;
  PollPlan plan;
  for (unsigned i = 0; i < kLoopRegCount; ++i) {
    const auto step = static_cast<std::int32_t>(after[i] - before[i]);
    if (i >= kCounterRegs) {
      if (step != 0) return std::nullopt;  // xPSR, masks and CONTROL stay put
    } else {
      plan.step[i] = step;
    }
  }
  Tracker tracker(before, plan);
  for (const Insn &insn : pass.insns) {
    if (!tracker.follow(insn)) return std::nullopt;
  }
  if (!tracker.repeats(after)) return std::nullopt;
  return plan;
}

std::uint64_t PollPlan::alike(const LoopRegs &regs) const {
  // The pass that just ended started from regs - step; compare operands are measured from there.
  std::uint64_t first = kForever;
  const auto at = [&](const Operand &o, std::int64_t &v, std::int64_t &d) {
    if (o.reg < 0) {
      v = o.k;
      d = 0;
    } else {
      v = static_cast<std::uint32_t>(regs[o.reg] - static_cast<std::uint32_t>(step[o.reg]) + o.k);
      d = step[o.reg];
    }
  };
  for (const Compare &c : compares) {
    std::int64_t x, dx, y, dy;
    at(c.x, x, dx);
    at(c.y, y, dy);
    // Each operand stays in its half of the 32-bit range (no wrap, no sign change) ...
    first = std::min(first, first_change(x, dx, {0, k2to31, k2to32}));
    first = std::min(first, first_change(y, dy, {0, k2to31, k2to32}));
    // ... and the exact result stays in one region of equal N, Z, C and V.
    if (c.add) {
      first = std::min(first, first_change(x + y, dx + dy, {1, k2to31, k2to32, k2to32 + 1, 3 * k2to31}));
    } else {
      first = std::min(first, first_change(x - y, dx - dy, {-k2to31, 0, 1, k2to31}));
    }
  }
  return first == kForever ? kForever : first - 1;
}

}  // namespace sim
