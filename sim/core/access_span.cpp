#include "sim/core/access_span.h"

#include <algorithm>

namespace sim {
namespace {

bool is_mem(const Operand &op) { return op.type == Operand::Type::Mem; }

}  // namespace

std::optional<Span> access_span(const Insn &insn, const RegRead &reg) {
  const std::vector<Operand> &ops = insn.operands;
  const auto mem = std::find_if(ops.begin(), ops.end(), is_mem);
  if (insn.access == Insn::Access::None) {
    // A memory operand without an access the decoder classifies (TBB/TBH read their table).
    if (mem == ops.end()) return std::nullopt;
    return Span::anywhere();
  }
  if (mem != ops.end()) {
    // A single access (or LDRD/STRD): base, index and offset, or the base alone when post-indexed.
    if (mem->base < 0 || mem->shift == Operand::Shift::Other) return Span::anywhere();
    std::uint32_t ea = mem->base == 15 ? ((insn.address + 4) & ~3u) : reg(static_cast<unsigned>(mem->base));
    const bool post_indexed = mem + 1 != ops.end() && (mem + 1)->type == Operand::Type::Imm;
    if (!post_indexed) {
      if (mem->index != Operand::kNoReg) {
        if (mem->index < 0) return Span::anywhere();
        std::uint32_t offset = reg(static_cast<unsigned>(mem->index));
        if (mem->shift == Operand::Shift::Lsl) offset <<= mem->shift_by;
        ea = mem->subtracted ? ea - offset : ea + offset;
      }
      ea += static_cast<std::uint32_t>(mem->disp);
    }
    return Span{ea, insn.bytes ? insn.bytes : 8u};
  }
  // A list: LDM/STM and VLDM/VSTM name their base first, PUSH/POP/VPUSH/VPOP move SP.
  const bool named = insn.names_base && !ops.empty() && ops[0].type == Operand::Type::Reg;
  const int base = insn.stack_list ? 13 : named ? ops[0].reg : -1;
  if (base < 0) return Span::anywhere();
  std::uint32_t bytes = 0;
  for (std::size_t k = named ? 1 : 0; k < ops.size(); ++k) {
    if (ops[k].type == Operand::Type::Reg) bytes += ops[k].wide ? 8 : 4;
  }
  const std::uint32_t sp = reg(static_cast<unsigned>(base));
  if (insn.stack_list) return insn.sp_down ? Span{sp - bytes, bytes} : Span{sp, bytes};
  // Incrementing or decrementing from the base: either side of it.
  return Span{sp - bytes, 2 * bytes};
}

std::optional<std::uint32_t> accessing_insn(const std::vector<Insn> &block, std::uint32_t address, bool write,
                                            const RegRead &reg) {
  std::vector<std::size_t> candidates;
  for (std::size_t n = 0; n < block.size(); ++n) {
    const Insn &insn = block[n];
    const std::optional<Span> span = access_span(insn, reg);
    if (!span || !span->contains(address)) continue;
    // An access the decoder does not classify may be a read or a write.
    if (insn.access != Insn::Access::None && insn.stores != write) continue;
    candidates.push_back(n);
  }
  if (candidates.empty()) return std::nullopt;
  const Insn &first = block[candidates.front()];
  if (candidates.size() > 1) {
    // The first candidate, had it run before the access without moving its address registers
    // since, would have made a watched access itself: then it is the one. Otherwise the
    // registers cannot tell them apart.
    if (first.conditional || first.access == Insn::Access::None) return std::nullopt;
    std::uint16_t address_regs = 0;
    for (const Operand &op : first.operands) {
      if (op.type == Operand::Type::Mem) {
        if (op.base >= 0) address_regs |= static_cast<std::uint16_t>(1u << op.base);
        if (op.index >= 0) address_regs |= static_cast<std::uint16_t>(1u << op.index);
      }
    }
    if (first.stack_list) address_regs |= 1u << 13;
    if (first.names_base && !first.operands.empty() && first.operands[0].reg >= 0) {
      address_regs |= static_cast<std::uint16_t>(1u << first.operands[0].reg);
    }
    for (std::size_t n = candidates.front(); n < candidates.back(); ++n) {
      const Insn &insn = block[n];
      const bool moves = !insn.regs_known || (insn.writes & address_regs) != 0 || (&insn == &first && first.writeback);
      if (moves) return std::nullopt;
    }
  }
  // An exclusive store cannot be run again (its monitor is gone), nor could one that is not
  // classified, nor one inside an IT block (the engine's IT state at the stop is not its own).
  if (first.exclusive || first.access == Insn::Access::None || first.conditional) return std::nullopt;
  return first.address;
}

}  // namespace sim
