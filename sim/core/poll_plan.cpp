#include "sim/core/poll_plan.h"

#include <algorithm>
#include <array>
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

// What a flag holds inside a pass: the same value in every pass (as each pass found it, or set
// from values that are the same every pass), the outcome of a compare whose operands move (the
// same in every pass `alike` calls alike), or anything else. Of two possible states the larger
// one holds.
enum class Flag : std::uint8_t { Fixed, Compare, Bad };

// The registers' values and the flags through one pass, instruction by instruction, and the
// compares seen. Every instruction must be one whose whole effect the decoder's model gives
// (Insn::Op); anything else ends the plan.
class Tracker {
 public:
  Tracker(const LoopRegs &before, PollPlan &plan) : plan_(plan) {
    for (unsigned i = 0; i < kCounterRegs; ++i) {
      regs_[i] = plan.step[i] == 0 ? fixed(before[i]) : Value{Value::Moving, false, 0, static_cast<int>(i), 0};
    }
    regs_[15] = fixed_unknown();  // PC: the same at each instruction in every pass
    flags_.fill(Flag::Fixed);     // xPSR is the same at both ends of the pass (the caller's check)
  }

  // Follows one instruction; false when the pass cannot be planned.
  bool follow(const Insn &insn);
  // After the last instruction: every flag must be one the next pass finds alike, and every
  // counter register must have moved by its own step (or not at all, as `after` says).
  bool repeats(const LoopRegs &after) const;

 private:
  PollPlan &plan_;
  Value regs_[16];
  std::array<Flag, flag::kCount> flags_;

  Value value_of(const sim::Operand &op) const {
    if (op.type == sim::Operand::Type::Imm) return fixed(static_cast<std::uint32_t>(op.imm));
    if (op.type == sim::Operand::Type::Reg && op.shift == sim::Operand::Shift::None) {
      return op.reg >= 0 ? regs_[op.reg] : bad();
    }
    return bad();
  }
  // The register an operand writes, when it is a counter register (R0-R12, SP, LR), or -1.
  static int counter_dest(const sim::Operand &op) {
    return op.type == sim::Operand::Type::Reg && op.reg >= 0 && op.reg < static_cast<int>(kCounterRegs) ? op.reg : -1;
  }
  // The worst state of the flags in `mask`.
  Flag flags(std::uint8_t mask) const {
    Flag f = Flag::Fixed;
    for (unsigned i = 0; i < flag::kCount; ++i) {
      if ((mask >> i) & 1) f = std::max(f, flags_[i]);
    }
    return f;
  }
  void set_flags(std::uint8_t mask, Flag f) {
    for (unsigned i = 0; i < flag::kCount; ++i) {
      if ((mask >> i) & 1) flags_[i] = f;
    }
  }
  // The instruction's flags from a result in state `f`: those it sets become f, those it may
  // set become f or stay.
  void write_flags(const Insn &insn, Flag f) {
    set_flags(insn.flags_set, f);
    for (unsigned i = 0; i < flag::kCount; ++i) {
      if ((insn.flags_may_set >> i) & 1) flags_[i] = std::max(flags_[i], f);
    }
  }
  // N, Z, C and V of x - y (x + y): the same every pass, a compare to follow, or unknown.
  Flag compare(const Value &x, const Value &y, bool add) {
    if (x.kind == Value::Fixed && y.kind == Value::Fixed) return Flag::Fixed;
    if (!x.usable() || !y.usable()) return Flag::Bad;
    plan_.compares.push_back(PollPlan::Compare{add, operand(x), operand(y)});
    return Flag::Compare;
  }
  bool follow_move(const Insn &insn);
  bool follow_arithmetic(const Insn &insn);
  bool follow_value(const Insn &insn);
  bool follow_load(const Insn &insn);
  bool follow_branch(const Insn &insn);
};

bool Tracker::follow(const Insn &insn) {
  // Only branches may be conditional (no IT block), and every flag read must be alike in every pass.
  if (insn.conditional && insn.op != Insn::Op::Branch) return false;
  if (flags(insn.flags_read) == Flag::Bad) return false;
  switch (insn.op) {
    case Insn::Op::None: return true;
    case Insn::Op::Mov: return follow_move(insn);
    case Insn::Op::Add: case Insn::Op::Sub: case Insn::Op::Cmp: case Insn::Op::Cmn: return follow_arithmetic(insn);
    case Insn::Op::Value: return follow_value(insn);
    case Insn::Op::Load: return follow_load(insn);
    case Insn::Op::Branch: case Insn::Op::Cbz: case Insn::Op::Cbnz: return follow_branch(insn);
    case Insn::Op::Unmodelled: break;
  }
  return false;
}

bool Tracker::follow_move(const Insn &insn) {
  const std::vector<sim::Operand> &ops = insn.operands;
  const int dest = ops.empty() ? -1 : counter_dest(ops[0]);
  if (ops.size() != 2 || dest < 0) return false;
  const Value v = value_of(ops[1]);
  if (insn.flags_set != 0) {
    // MOVS: N and Z as of v - 0; C is an immediate's carry (the same every pass) or stays, V stays.
    set_flags(flag::kN | flag::kZ, compare(v, fixed(0), false));
    if (v.kind == Value::Bad) set_flags(flag::kC, Flag::Bad);
  }
  regs_[dest] = v;
  return true;
}

bool Tracker::follow_arithmetic(const Insn &insn) {
  const std::vector<sim::Operand> &ops = insn.operands;
  const bool compare_only = insn.op == Insn::Op::Cmp || insn.op == Insn::Op::Cmn;
  const bool add = insn.op == Insn::Op::Add || insn.op == Insn::Op::Cmn;
  if (compare_only) {
    if (ops.size() != 2) return false;
    write_flags(insn, compare(value_of(ops[0]), value_of(ops[1]), add));
    return true;
  }
  const int dest = ops.empty() ? -1 : counter_dest(ops[0]);
  if ((ops.size() != 2 && ops.size() != 3) || dest < 0) return false;
  const Value x = value_of(ops[ops.size() - 2]), y = value_of(ops[ops.size() - 1]);
  if (insn.flags_set != 0) write_flags(insn, compare(x, y, add));
  regs_[dest] = combine(x, y, !add);
  return true;
}

bool Tracker::follow_value(const Insn &insn) {
  const std::vector<sim::Operand> &ops = insn.operands;
  // Its results are the same every pass when all it reads is (its flags were checked to be);
  // otherwise nothing is known of them.
  bool inputs_fixed = true;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const sim::Operand &op = ops[k];
    if (op.type == sim::Operand::Type::Mem || op.type == sim::Operand::Type::Other) return false;
    if (op.type != sim::Operand::Type::Reg) continue;
    // SP and PC only as the moves and additions have them (elsewhere mostly UNPREDICTABLE).
    if (op.reg < 0 || op.reg == 13 || op.reg == 15) return false;
    const bool read = k >= insn.dests || insn.reads_dest;
    if (read && regs_[op.reg].kind != Value::Fixed) inputs_fixed = false;
  }
  if (insn.traps && !inputs_fixed) return false;  // a division by a moving divisor may trap
  for (std::size_t k = 0; k < insn.dests; ++k) {
    if (k >= ops.size() || ops[k].type != sim::Operand::Type::Reg) return false;
    regs_[ops[k].reg] = inputs_fixed ? fixed_unknown() : bad();
  }
  write_flags(insn, inputs_fixed ? Flag::Fixed : Flag::Bad);
  return true;
}

bool Tracker::follow_load(const Insn &insn) {
  // The same address in every pass reads the same value: memory is not written and peripheral
  // reads are stable (the caller's part). No base written back, no load into SP or PC.
  const std::vector<sim::Operand> &ops = insn.operands;
  if (insn.writeback || ops.size() != insn.dests + 1u) return false;
  const sim::Operand &mem = ops[insn.dests];
  if (mem.type != sim::Operand::Type::Mem || mem.base < 0 || mem.index == sim::Operand::kOtherReg ||
      regs_[mem.base].kind != Value::Fixed || (mem.index >= 0 && regs_[mem.index].kind != Value::Fixed)) {
    return false;
  }
  for (std::size_t k = 0; k < insn.dests; ++k) {
    if (ops[k].type != sim::Operand::Type::Reg || ops[k].reg < 0 || ops[k].reg == 13 || ops[k].reg == 15) return false;
    regs_[ops[k].reg] = fixed_unknown();
  }
  return true;
}

bool Tracker::follow_branch(const Insn &insn) {
  // B and B<c> (its flags checked above); BX and BLX to a register the same every pass; CBZ and
  // CBNZ as a compare with 0; BL and BLX set LR.
  const std::vector<sim::Operand> &ops = insn.operands;
  if (insn.op == Insn::Op::Cbz || insn.op == Insn::Op::Cbnz) {
    const Value x = ops.empty() ? bad() : value_of(ops[0]);
    if (x.kind == Value::Bad) return false;
    if (x.kind == Value::Moving) compare(x, fixed(0), false);
    return true;
  }
  if (ops.size() != 1) return false;
  if (ops[0].type == sim::Operand::Type::Reg) {
    const int r = ops[0].reg;
    if (r < 0 || r == 13 || r == 15 || regs_[r].kind != Value::Fixed) return false;
  } else if (ops[0].type != sim::Operand::Type::Imm) {
    return false;
  }
  if (insn.call) regs_[14] = fixed((insn.address + insn.size) | 1);
  return true;
}

bool Tracker::repeats(const LoopRegs &after) const {
  if (flags(0xFF) == Flag::Bad) return false;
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
