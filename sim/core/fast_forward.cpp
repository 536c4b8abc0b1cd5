#include "sim/core/fast_forward.h"

#include <capstone/capstone.h>

#include <algorithm>

#include "sim/core/soc.h"

namespace sim {

void FastForward::skipped_fixed(std::uint64_t instructions) {
  skipped_ += instructions;
  // The poll candidate's pass, or the plan's, would count these as its own.
  poll_.armed = false;
  tracing_ = false;
  plan_.valid = false;
}

void FastForward::set_enabled(bool on) {
  enabled_ = on;
  fixed_ = FixedPoint{};
  spin_.fill(Candidate{});
  // Passes measured across a time off (a debugger's step) are not passes.
  poll_ = PollCandidate{};
  plan_.valid = false;
  tracing_ = false;
}

void FastForward::arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions) {
  if (!enabled_) return;
  Candidate *c = nullptr;
  for (Candidate &slot : spin_) {
    if (slot.head == head) c = &slot;
  }
  if (!c) {
    c = &spin_[victim_];
    victim_ = (victim_ + 1) % spin_.size();
    // A fresh candidate, field by field: its registers are not read before stage 1 records them,
    // and clearing them on every eviction cost more than the rest of the arrival.
    c->head = head;
    c->stage = 0;
    c->cycles = c->instructions = c->blocks = 0;
    c->fp_blocks = c->store_blocks = 0;
    c->wait = 0;
    c->backoff = 1;
    c->activity = any_activity() + 1;  // the first arrival is never quiet
  }
  if (c->wait > 0) {
    --c->wait;
    c->activity = any_activity() + 1;
    return;
  }
  const bool quiet = c->activity == any_activity() && c->fp_blocks == fp_blocks_;
  const bool no_stores = c->store_blocks == store_blocks_;
  c->activity = any_activity();
  c->fp_blocks = fp_blocks_;
  c->store_blocks = store_blocks_;
  if (!quiet) {
    // The pass had side effects (a peripheral access, most often): cheap to tell, nothing to compare.
    c->stage = 0;
    return;
  }
  std::uint32_t regs[kRegs];
  probe_.read_loop_regs(regs);
  const bool same_regs = c->stage > 0 && std::equal(regs, regs + kRegs, c->regs);
  // A pass that came back to the same registers and wrote no memory, or left SRAM as recorded.
  bool fixed = same_regs && no_stores;
  if (!fixed && c->stage == 2 && same_regs) {
    probe_.read_sram(sram_now_.data());
    fixed = sram_now_ == sram_;
  }
  if (fixed) {
    fixed_ = FixedPoint{true, head, any_activity(), Pass{cycles - c->cycles, instructions - c->instructions, blocks_ - c->blocks}};
    c->stage = 0;
    return;
  }
  bool sram_taken = false;  // one candidate at a time holds the SRAM record
  for (const Candidate &slot : spin_) {
    // A holder whose pass has had side effects since will fail its check anyway.
    sram_taken = sram_taken || (&slot != c && slot.stage == 2 && slot.activity == any_activity());
  }
  if (c->stage == 1 && same_regs && sram_taken) return;
  if (c->stage == 1 && same_regs) {
    // The registers came back: record SRAM too, and the pass's cost from here.
    sram_.resize(soc::kSram.size);
    sram_now_.resize(soc::kSram.size);
    probe_.read_sram(sram_.data());
    c->stage = 2;
    c->cycles = cycles;
  c->blocks = blocks_;
    c->blocks = blocks_;
    c->instructions = instructions;
    return;
  }
  if (c->stage != 0) {
    // Not a fixed point: try again later, less often each time.
    c->wait = c->backoff;
    c->backoff = std::min(c->backoff * 2, 1u << 16);
  }
  std::copy(regs, regs + kRegs, c->regs);
  c->stage = 1;
  c->cycles = cycles;
  c->blocks = blocks_;
  c->instructions = instructions;
}


// ---- Poll fast-forward ----

namespace {

constexpr std::size_t kMaxTrace = 64;   // blocks in one pass
constexpr std::uint64_t kMargin = 1;    // passes left to ordinary execution before a possible change
constexpr std::uint64_t kWorthwhile = 64;  // passes an analysis should save
constexpr std::uint64_t kNone = ~0ull;
constexpr std::int64_t k2to31 = 1ll << 31, k2to32 = 1ll << 32;

// Index of a core register among the compared registers (R0-R12, SP, LR), 15 for PC, or -1.
int reg_index(unsigned id) {
  if (id >= ARM_REG_R0 && id <= ARM_REG_R12) return static_cast<int>(id - ARM_REG_R0);
  if (id == ARM_REG_SP) return 13;
  if (id == ARM_REG_LR) return 14;
  if (id == ARM_REG_PC) return 15;
  return -1;
}

// A value inside a pass: the same in every pass (its number known or not), a moving register's
// value at the start of the pass plus k, or anything else.
struct Value {
  enum Kind { Fixed, Moving, Bad } kind = Bad;
  bool known = false;
  std::uint32_t v = 0;  // Fixed and known
  int reg = -1;         // Moving
  std::uint32_t k = 0;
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

// First m >= 1 at which f(m) = f0 + m * df is in another region than f0, the region of a value
// being the number of `bounds` not above it; kNone when never.
std::uint64_t first_change(std::int64_t f0, std::int64_t df, std::initializer_list<std::int64_t> bounds) {
  std::uint64_t best = kNone;
  for (const std::int64_t b : bounds) {
    if (df > 0 && b > f0) best = std::min(best, static_cast<std::uint64_t>((b - f0 + df - 1) / df));
    if (df < 0 && b <= f0) best = std::min(best, static_cast<std::uint64_t>((f0 - b) / -df) + 1);
  }
  return best;
}

bool contains(const cs_regs regs, std::uint8_t n, unsigned id) {
  for (unsigned i = 0; i < n; ++i) {
    if (regs[i] == id) return true;
  }
  return false;
}

// Instructions a pass may not hold: they change state beyond registers and memory, wait, or
// are predicated by an IT block.
bool refused(unsigned id) {
  switch (id) {
    case ARM_INS_IT: case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_UDF: case ARM_INS_WFI: case ARM_INS_WFE:
    case ARM_INS_SEV: case ARM_INS_MSR: case ARM_INS_MRS: case ARM_INS_CPS: case ARM_INS_LDREX: case ARM_INS_LDREXB:
    case ARM_INS_LDREXH: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH: case ARM_INS_CLREX:
      return true;
    default:
      return false;
  }
}

}  // namespace

FastForward::FastForward(Probe &probe) : probe_(probe) {}

FastForward::~FastForward() {
  if (handle_) {
    csh h = handle_;
    cs_close(&h);
  }
}

void FastForward::trace(std::uint32_t address, std::uint32_t size) {
  if (trace_.size() >= kMaxTrace) {
    tracing_ = false;  // too long for a poll: the candidate fails at its next arrival
    trace_.clear();
    poll_.armed = false;
    return;
  }
  trace_.emplace_back(address, size);
}

bool FastForward::analyse(const std::uint32_t *before, const std::uint32_t *after) {
  if (!handle_) {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return false;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
  }
  const csh handle = handle_;
  PollPlan plan;
  for (unsigned i = 0; i < kRegs; ++i) {
    plan.step[i] = static_cast<std::int32_t>(after[i] - before[i]);
    if (i >= kCounterRegs && plan.step[i] != 0) return false;  // xPSR, masks and CONTROL stay put
  }
  Value regs[16];
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    regs[i] = plan.step[i] == 0 ? fixed(before[i]) : Value{Value::Moving, false, 0, static_cast<int>(i), 0};
  }
  regs[15] = fixed_unknown();
  bool flags_bad = false;
  const auto operand = [](const Value &v) {
    return v.kind == Value::Moving ? Operand{v.reg, v.k} : Operand{-1, v.v};
  };
  // Flags from x - y (x + y): the same every pass, a compare to follow, or unknown.
  const auto set_flags = [&](const Value &x, const Value &y, bool add) {
    if (x.kind == Value::Fixed && y.kind == Value::Fixed) {
      flags_bad = false;
    } else if (x.kind == Value::Bad || y.kind == Value::Bad || (x.kind == Value::Fixed && !x.known) ||
               (y.kind == Value::Fixed && !y.known)) {
      flags_bad = true;
    } else {
      flags_bad = false;
      plan.compares.push_back(Compare{add, operand(x), operand(y)});
    }
  };
  std::vector<std::uint8_t> code;
  for (const auto &[address, size] : trace_) {
    code.resize(size);
    if (!probe_.read_code(address, code.data(), size)) return false;
    cs_insn *insns = nullptr;
    const std::size_t count = cs_disasm(handle, code.data(), size, address, 0, &insns);
    std::size_t decoded = 0;
    bool ok = count > 0;
    for (std::size_t n = 0; ok && n < count; ++n) {
      const cs_insn &insn = insns[n];
      decoded += insn.size;
      const cs_arm &arm = insn.detail->arm;
      const unsigned id = insn.id;
      const bool branch = id == ARM_INS_B || id == ARM_INS_BL || id == ARM_INS_BX || id == ARM_INS_BLX ||
                          id == ARM_INS_CBZ || id == ARM_INS_CBNZ;
      if (refused(id) || (arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID && !branch)) {
        ok = false;
        break;
      }
      cs_regs read{}, written{};
      std::uint8_t nread = 0, nwritten = 0;
      if (cs_regs_access(handle, &insn, read, &nread, written, &nwritten) != CS_ERR_OK) {
        ok = false;
        break;
      }
      const bool reads_flags = contains(read, nread, ARM_REG_CPSR) || (arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID);
      if (reads_flags && flags_bad) {
        ok = false;
        break;
      }
      const bool writes_flags = arm.update_flags || contains(written, nwritten, ARM_REG_CPSR);
      const auto value_of = [&](const cs_arm_op &op) -> Value {
        if (op.type == ARM_OP_IMM) return fixed(static_cast<std::uint32_t>(op.imm));
        if (op.type == ARM_OP_REG && op.shift.type == ARM_SFT_INVALID) {
          const int r = reg_index(static_cast<unsigned>(op.reg));
          return r >= 0 ? regs[r] : bad();
        }
        return bad();
      };
      const auto dest = [&](const cs_arm_op &op) { return op.type == ARM_OP_REG ? reg_index(static_cast<unsigned>(op.reg)) : -1; };
      const bool arith = id == ARM_INS_ADD || id == ARM_INS_SUB || id == ARM_INS_ADDW || id == ARM_INS_SUBW;
      if ((id == ARM_INS_MOV || id == ARM_INS_MOVW) && arm.op_count == 2 && dest(arm.operands[0]) >= 0 &&
          dest(arm.operands[0]) < 15) {
        const Value v = value_of(arm.operands[1]);
        if (writes_flags) set_flags(v, fixed(0), false);
        regs[dest(arm.operands[0])] = v;
      } else if (arith && (arm.op_count == 2 || arm.op_count == 3) && dest(arm.operands[0]) >= 0 &&
                 dest(arm.operands[0]) < 15) {
        const bool sub = id == ARM_INS_SUB || id == ARM_INS_SUBW;
        const Value x = value_of(arm.operands[arm.op_count - 2]);
        const Value y = value_of(arm.operands[arm.op_count - 1]);
        if (writes_flags) set_flags(x, y, !sub);
        regs[dest(arm.operands[0])] = combine(x, y, sub);
      } else if ((id == ARM_INS_CMP || id == ARM_INS_CMN) && arm.op_count == 2) {
        set_flags(value_of(arm.operands[0]), value_of(arm.operands[1]), id == ARM_INS_CMN);
      } else if (id == ARM_INS_CBZ || id == ARM_INS_CBNZ) {
        const Value x = value_of(arm.operands[0]);
        if (x.kind == Value::Bad || (x.kind == Value::Fixed && !x.known)) {
          if (x.kind == Value::Bad) ok = false;
        } else if (x.kind == Value::Moving) {
          plan.compares.push_back(Compare{false, operand(x), Operand{-1, 0}});
        }
      } else {
        // Anything else: its results are fixed when everything it reads is; a load must read
        // the same address in every pass (memory is not written, and peripheral reads are stable).
        bool inputs_fixed = true;
        for (unsigned i = 0; i < nread; ++i) {
          const int r = reg_index(read[i]);
          if (r >= 0 && regs[r].kind != Value::Fixed) inputs_fixed = false;
        }
        for (unsigned i = 0; i < arm.op_count; ++i) {
          const cs_arm_op &op = arm.operands[i];
          if (op.type != ARM_OP_MEM) continue;
          const int base = reg_index(static_cast<unsigned>(op.mem.base));
          const int index = op.mem.index == ARM_REG_INVALID ? -2 : reg_index(static_cast<unsigned>(op.mem.index));
          if (base == -1 || index == -1 || regs[base].kind != Value::Fixed ||
              (index >= 0 && regs[index].kind != Value::Fixed)) {
            ok = false;
          }
        }
        for (unsigned i = 0; ok && i < nwritten; ++i) {
          const int r = reg_index(written[i]);
          if (r == 15 && !inputs_fixed) ok = false;  // a branch to a moving address
          if (r >= 0 && r < 15) regs[r] = inputs_fixed ? fixed_unknown() : bad();
        }
        if (id == ARM_INS_BL || id == ARM_INS_BLX) regs[14] = fixed(static_cast<std::uint32_t>(insn.address + insn.size) | 1);
        if (writes_flags) flags_bad = !inputs_fixed;
      }
    }
    if (insns) cs_free(insns, count);
    if (!ok || decoded != size) return false;
  }
  if (flags_bad) return false;
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    const Value &v = regs[i];
    const bool repeats = (v.kind == Value::Fixed && plan.step[i] == 0 && (!v.known || v.v == after[i])) ||
                         (v.kind == Value::Moving && v.reg == static_cast<int>(i) &&
                          v.k == static_cast<std::uint32_t>(plan.step[i]));
    if (!repeats) return false;
  }
  plan.valid = true;
  plan_ = std::move(plan);
  return true;
}

std::uint64_t FastForward::repeating(const std::uint32_t *regs) const {
  // The pass that just ended started from regs - step; compare operands are measured from there.
  std::uint64_t first = kNone;
  const auto at = [&](const Operand &o, std::int64_t &v, std::int64_t &d) {
    if (o.reg < 0) {
      v = o.k;
      d = 0;
    } else {
      v = static_cast<std::uint32_t>(regs[o.reg] - static_cast<std::uint32_t>(plan_.step[o.reg]) + o.k);
      d = plan_.step[o.reg];
    }
  };
  for (const Compare &c : plan_.compares) {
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
  return first == kNone ? kNone : first - 1;
}

FastForward::Skip FastForward::apply(std::uint32_t *regs, std::uint64_t cycles, std::uint64_t instructions,
                                     std::uint64_t now, std::uint64_t deadline, std::uint64_t ps_per_cycle) {
  Skip skip;
  const Pass &p = plan_.pass;
  const std::uint64_t pass_ps = std::max<std::uint64_t>(p.cycles * ps_per_cycle, 1);
  const std::uint64_t same = repeating(regs);  // the pass starting now included
  std::uint64_t n = same > kMargin ? same - kMargin : 0;
  // Every skipped pass reads before the horizon and starts its blocks before the deadline.
  if (plan_.horizon != kNone) n = std::min(n, plan_.horizon > now ? (plan_.horizon - now) / pass_ps : 0);
  n = std::min(n, deadline > now ? (deadline - now) / pass_ps : 0);
  if (n > 0) {
    for (unsigned i = 0; i < kCounterRegs; ++i) {
      regs[i] += static_cast<std::uint32_t>(static_cast<std::uint64_t>(plan_.step[i]) * n);
    }
    probe_.write_counter_regs(regs);
    skip.passes = n;
    skip.pass = p;
    skipped_ += n * p.instructions;
    // The fixed-point candidates measured their passes across these: they start again.
    spin_.fill(Candidate{});
  }
  // Passes from here known to repeat the analysed one: their compares come out the same and
  // their reads come before the horizon.
  plan_.left = same - n;
  if (plan_.horizon != kNone) {
    const std::uint64_t at = now + n * pass_ps;
    plan_.left = std::min(plan_.left, plan_.horizon > at ? (plan_.horizon - at) / pass_ps : 0);
  }
  plan_.cycles = cycles + n * p.cycles;
  plan_.instructions = instructions + n * p.instructions;
  return skip;
}

FastForward::Skip FastForward::look_at_arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions,
                                               std::uint64_t now, std::uint64_t deadline, std::uint64_t ps_per_cycle) {
  const bool quiet = activity_ == poll_.activity && fp_blocks_ == poll_.fp_blocks && store_blocks_ == poll_.store_blocks;
  if (plan_.valid) {
    if (head != plan_.head && quiet) return {};  // an inner loop of the planned pass
    // The plan holds while only its own passes ran since, each one known to repeat.
    const bool holds = head == plan_.head && quiet && plan_.left >= 1 && cycles - plan_.cycles == plan_.pass.cycles &&
                       instructions - plan_.instructions == plan_.pass.instructions;
    if (holds) {
      std::uint32_t regs[kRegs];
      probe_.read_loop_regs(regs);
      return apply(regs, cycles, instructions, now, deadline, ps_per_cycle);
    }
    plan_.valid = false;
  }
  const bool switched = head != poll_.head;
  if (switched) {
    if (tracing_ && quiet) return {};  // an inner loop of the traced pass
    // A new candidate: nothing of it but its head and counts below is read until it is armed
    // (clearing the whole record cost more than the rest of the arrival).
    poll_.head = head;
    poll_.armed = false;
  }
  Backoff &b = backoffs_[(head >> 1) % backoffs_.size()];
  if (b.head != head) b = Backoff{head, 0, 1};
  poll_.activity = activity_;
  poll_.fp_blocks = fp_blocks_;
  poll_.store_blocks = store_blocks_;
  const bool traced = tracing_;
  tracing_ = false;
  // A pass with side effects, or a first arrival (a call's return is one too), costs only the
  // comparison above.
  if (switched || !quiet || b.wait > 0) {
    if (quiet) --b.wait;
    poll_.armed = false;
    return {};
  }
  std::uint32_t regs[kRegs];
  probe_.read_loop_regs(regs);
  if (poll_.armed && traced && stable_reads_ == poll_.stable_reads && std::equal(regs, regs + kRegs, poll_.regs)) {
    // Nothing moved and nothing was read: a fixed point, which the cheaper check above takes.
    poll_.armed = false;
    return {};
  }
  if (poll_.armed && traced) {
    poll_.armed = false;
    if (analyse(poll_.regs, regs)) {
      plan_.head = head;
      plan_.activity = activity_;
      plan_.fp_blocks = fp_blocks_;
      plan_.store_blocks = store_blocks_;
      plan_.pass = Pass{cycles - poll_.cycles, instructions - poll_.instructions};
      plan_.horizon = horizon_;
      const Skip skip = apply(regs, cycles, instructions, now, deadline, ps_per_cycle);
      // Decoding costs far more than a pass: where the reads change too often for it to pay
      // (or the deadline is near), the next analysis waits longer each time.
      if (skip.passes < kWorthwhile) {
        b.wait = b.backoff;
        b.backoff = std::min(b.backoff * 2, 1u << 16);
      } else {
        b.backoff = 1;
      }
      return skip;
    }
    // Not a poll of this kind: try again later, less often each time.
    b.wait = b.backoff;
    b.backoff = std::min(b.backoff * 2, 1u << 16);
    return {};
  }
  // Record this arrival and trace the pass that starts here.
  std::copy(regs, regs + kRegs, poll_.regs);
  poll_.armed = true;
  poll_.stable_reads = stable_reads_;
  poll_.cycles = cycles;
  poll_.instructions = instructions;
  horizon_ = kNone;
  tracing_ = true;
  trace_.clear();
  return {};
}

}  // namespace sim
