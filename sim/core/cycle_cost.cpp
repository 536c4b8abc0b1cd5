// Block costs from the Cortex-M4 TRM's instruction timings (3.3, zero wait states):
//   a load (LDR, LDRB, LDRH, LDRSB, LDRSH, VLDR) 2 cycles, or 1 when it follows a load
//   whose registers it does not depend on (the address phases pipeline; nothing pipelines
//   after a store, so a load right after a store is 2);
//   LDM/STM/PUSH/POP/LDRD/STRD/VLDM/VSTM/VPUSH/VPOP 1 + N for N registers;
//   a single store 1 (the write buffer absorbs its data phase);
//   a branch 1, and 1 more when taken (the engine knows that only when the next block starts);
//   everything else 1.
// An access that reaches a peripheral costs one more cycle, charged by the bus when it happens.
//
// This is the only cycle model: loop-cycles (sim/loop_cycles.cpp) and the sampling interval every
// tool and the bridge use come from it (sim/board/sampling_loops.h).
#include "sim/core/cycle_cost.h"

#include <algorithm>

#include "sim/core/access_span.h"

namespace sim {
namespace {

unsigned register_operands(const Insn &insn) {
  unsigned n = 0;
  for (const Operand &o : insn.operands) n += o.type == Operand::Type::Reg;
  return n;
}

// Bytes of a register list operand from operand `first`: 8 for a doubleword register, 4 otherwise.
unsigned list_bytes(const Insn &insn, unsigned first) {
  unsigned bytes = 0;
  for (std::size_t i = first; i < insn.operands.size(); ++i) {
    if (insn.operands[i].type == Operand::Type::Reg) bytes += insn.operands[i].wide ? 8 : 4;
  }
  return bytes;
}

// A single load or store whose address needs a register in `written`.
bool depends_on(const Insn &insn, std::uint16_t written) {
  for (const Operand &o : insn.operands) {
    if (o.type != Operand::Type::Mem) continue;
    if ((o.base >= 0 && ((written >> o.base) & 1)) || (o.index >= 0 && ((written >> o.index) & 1))) return true;
  }
  return false;
}

bool is_sp(const Operand &o) { return o.type == Operand::Type::Reg && o.reg == 13; }

// How the instruction moves SP, in bytes (negative: down); false when it writes SP in a way
// not followed here (a register operand, a load into SP).
bool sp_change(const Insn &insn, std::int64_t &delta) {
  delta = 0;
  const std::vector<Operand> &ops = insn.operands;
  const bool sp_base_list = insn.sp_base_list && !ops.empty() && is_sp(ops[0]) && insn.writeback;
  if (!insn.writes_reg(13) && !insn.stack_list && !sp_base_list) return true;
  if (insn.stack_list || sp_base_list) {
    const std::int64_t bytes = list_bytes(insn, sp_base_list ? 1 : 0);
    delta = insn.sp_down ? -bytes : bytes;
    return true;
  }
  // ADD/SUB SP, [SP,] #imm.
  if (insn.add_or_sub && ops.size() >= 2 && is_sp(ops[0]) && ops.back().type == Operand::Type::Imm &&
      (ops.size() == 2 || is_sp(ops[1]))) {
    const std::int64_t imm = static_cast<std::uint32_t>(ops.back().imm);
    delta = insn.subtract ? -imm : imm;
    return true;
  }
  // A load or store that writes its SP base back: [SP, #d]! adds d, [SP], #d adds d after the access.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Operand &op = ops[i];
    if (op.type != Operand::Type::Mem || op.base != 13 || op.index != Operand::kNoReg) continue;
    if (i + 1 < ops.size() && ops[i + 1].type == Operand::Type::Imm) {
      const std::int64_t imm = ops[i + 1].imm;
      delta = ops[i + 1].subtracted ? -imm : imm;
      return true;
    }
    if (insn.writeback) {
      delta = op.disp;
      return true;
    }
  }
  return false;
}

}  // namespace

CycleCost::CycleCost() : flash_slot_(kFlashCacheBytes / 2, 0) {}

CycleCost::~CycleCost() = default;

BlockCost CycleCost::estimate(std::uint32_t address, const std::uint8_t *code, std::size_t size) const {
  std::vector<Insn> insns;
  const std::size_t decoded = decoder_.decode(address, code, size, insns);
  return cost_of(address, code, size, insns, decoded);
}

BlockCost CycleCost::cost_of(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                             const std::vector<Insn> &insns, std::size_t decoded) {
  BlockCost cost;
  cost.size = static_cast<std::uint32_t>(size);
  bool after_load = false;       // the instruction before was a single load
  std::uint16_t prev_written = 0;
  bool sp_followed = true;       // every SP write so far understood
  std::int64_t sp = 0, sp_low = 0;  // SP relative to the block's entry, now and at its lowest
  for (std::size_t i = 0; i < insns.size(); ++i) {
    const Insn &insn = insns[i];
    unsigned cycles = 1;
    switch (insn.access) {
      case Insn::Access::Load:
        cycles = (after_load && !depends_on(insn, prev_written)) ? 1 : 2;
        break;
      case Insn::Access::Store:
        cycles = 1;
        break;
      case Insn::Access::Multiple:
        // LDM/STM/VLDM/VSTM name their base register among the operands; the others do not.
        cycles = 1 + register_operands(insn) - (insn.names_base ? 1 : 0);
        break;
      case Insn::Access::None:
        break;
    }
    if (insn.stores) cost.stores = true;
    if (sp_followed) {
      std::int64_t delta = 0;
      sp_followed = sp_change(insn, delta);
      sp += delta;
      sp_low = std::min(sp_low, sp);
    }
    if (insn.fp && !cost.uses_fp) {
      cost.uses_fp = true;
      cost.first_fp = insn.address;
    }
    cost.cycles += cycles;
    ++cost.instructions;
    after_load = insn.access == Insn::Access::Load;
    prev_written = insn.writes;
    if (i + 1 == insns.size()) {
      cost.ends_in_branch = insn.branch;
      // `b .`: the only instruction of its block, and its target is itself.
      cost.self_loop = insns.size() == 1 && insn.self_branch;
    }
  }
  // Bytes Capstone could not decode still run on the engine (or fault there): one cycle per halfword.
  if (decoded < size) {
    const std::uint32_t rest = static_cast<std::uint32_t>((size - decoded + 1) / 2);
    cost.instructions += rest;
    cost.cycles += rest;
  }
  cost.stack_dip = static_cast<std::uint32_t>(std::min<std::int64_t>(-sp_low, 0xFFFFFFFF));
  // SETEND (ARMv6's endianness switch, 0xB650 / 0xB658): the emulator runs it as a no-op, but
  // ARMv7-M has no such instruction (A5.2.5). The decoder refuses it, so the code itself is
  // walked, instruction by instruction (A5.1: a first halfword of 0b11101, 0b11110 or 0b11111
  // starts a 32-bit instruction).
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::uint16_t h = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    if ((h & 0xFFF7) == 0xB650) {
      cost.not_armv7m = true;
      cost.first_not_armv7m = address + static_cast<std::uint32_t>(at);
      break;
    }
    at += (h >> 11) >= 0x1D ? 4 : 2;
  }
  return cost;
}

CachedBlock &CycleCost::fill(std::uint32_t address, std::uint32_t size, const std::vector<std::uint8_t> &code) {
  CachedBlock b;
  const std::size_t decoded = decoder_.decode(address, code.data(), code.size(), b.insns);
  b.cost = cost_of(address, code.data(), code.size(), b.insns, decoded);
  b.cost.size = size;
  b.whole = !code.empty() && decoded == code.size() && !b.insns.empty();
  std::uint32_t &slot = address < kFlashCacheBytes ? flash_slot_[address >> 1] : other_slot_[address];
  if (slot == 0) {
    blocks_.push_back(std::move(b));
    slot = static_cast<std::uint32_t>(blocks_.size());
  } else {
    blocks_[slot - 1] = std::move(b);
  }
  return blocks_[slot - 1];
}

void CycleCost::clear() {
  blocks_.clear();
  std::fill(flash_slot_.begin(), flash_slot_.end(), 0);
  other_slot_.clear();
}

std::uint32_t CycleCost::locate_access(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                                       std::uint32_t target, bool write,
                                       const std::function<std::uint32_t(unsigned reg)> &reg) const {
  std::vector<Insn> insns;
  decoder_.decode(address, code, size, insns);
  for (const Insn &insn : insns) {
    if (insn.access == Insn::Access::None || insn.stores != write) continue;
    const std::optional<Span> span = access_span(insn, reg);
    if (span && span->contains(target)) return insn.address;
  }
  return 0;
}

}  // namespace sim
