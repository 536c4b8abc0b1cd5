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
// This is the only cycle model: tools/loop-cycles and the sampling interval every tool and
// the bridge use come from it (sim/sampling_loops.h).
#include "sim/core/cycle_cost.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

enum class Kind { Other, Load, Store, Multiple };

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Number of the core register (0-15) of a Capstone register id, or -1.
int core_register(unsigned id) {
  switch (id) {
    case ARM_REG_R0: return 0;
    case ARM_REG_R1: return 1;
    case ARM_REG_R2: return 2;
    case ARM_REG_R3: return 3;
    case ARM_REG_R4: return 4;
    case ARM_REG_R5: return 5;
    case ARM_REG_R6: return 6;
    case ARM_REG_R7: return 7;
    case ARM_REG_R8: return 8;
    case ARM_REG_R9: return 9;
    case ARM_REG_R10: return 10;
    case ARM_REG_R11: return 11;
    case ARM_REG_R12: return 12;
    case ARM_REG_SP: return 13;
    case ARM_REG_LR: return 14;
    case ARM_REG_PC: return 15;
    default: return -1;
  }
}

// `written`: the registers the instruction writes, as cs_regs_access lists them.
bool writes_pc(csh handle, const cs_insn &insn, const cs_regs written, std::uint8_t nwritten) {
  if (cs_insn_group(handle, &insn, ARM_GRP_JUMP) || cs_insn_group(handle, &insn, ARM_GRP_CALL)) {
    return true;
  }
  for (unsigned i = 0; i < nwritten; ++i) {
    if (written[i] == ARM_REG_PC) return true;
  }
  return false;
}

Kind classify(const cs_insn &insn) {
  const char *m = insn.mnemonic;
  if (starts_with(m, "ldrd") || starts_with(m, "strd") || starts_with(m, "ldm") || starts_with(m, "stm") ||
      starts_with(m, "push") || starts_with(m, "pop") || starts_with(m, "vldm") || starts_with(m, "vstm") ||
      starts_with(m, "vpush") || starts_with(m, "vpop")) {
    return Kind::Multiple;
  }
  if (starts_with(m, "ldr") || starts_with(m, "vldr")) return Kind::Load;
  if (starts_with(m, "str") || starts_with(m, "vstr")) return Kind::Store;
  return Kind::Other;
}

// A single store or a multiple transfer that writes memory (STRD, STM, PUSH, VSTM, VPUSH).
bool is_store(const cs_insn &insn) {
  const Kind kind = classify(insn);
  const char *m = insn.mnemonic;
  return kind == Kind::Store ||
         (kind == Kind::Multiple && (starts_with(m, "st") || starts_with(m, "push") || starts_with(m, "vst") ||
                                     starts_with(m, "vpush")));
}

// Registers whose value the address of a single load or store needs.
bool depends_on(const cs_insn &insn, const cs_regs written, std::uint8_t nwritten) {
  const cs_arm &arm = insn.detail->arm;
  for (unsigned i = 0; i < arm.op_count; ++i) {
    if (arm.operands[i].type != ARM_OP_MEM) continue;
    for (unsigned w = 0; w < nwritten; ++w) {
      if (written[w] == static_cast<std::uint16_t>(arm.operands[i].mem.base) ||
          (arm.operands[i].mem.index != ARM_REG_INVALID &&
           written[w] == static_cast<std::uint16_t>(arm.operands[i].mem.index))) {
        return true;
      }
    }
  }
  return false;
}

unsigned register_operands(const cs_insn &insn) {
  const cs_arm &arm = insn.detail->arm;
  unsigned n = 0;
  for (unsigned i = 0; i < arm.op_count; ++i) {
    if (arm.operands[i].type == ARM_OP_REG) ++n;
  }
  return n;
}

// Bytes of a register list operand: 8 for a doubleword register, 4 otherwise.
unsigned list_bytes(const cs_arm &arm, unsigned first) {
  unsigned bytes = 0;
  for (unsigned i = first; i < arm.op_count; ++i) {
    if (arm.operands[i].type != ARM_OP_REG) continue;
    const unsigned r = arm.operands[i].reg;
    bytes += (r >= ARM_REG_D0 && r <= ARM_REG_D31) ? 8 : 4;
  }
  return bytes;
}

// How the instruction moves SP, in bytes (negative: down); false when it writes SP in a way
// not followed here (a register operand, a load into SP).
bool sp_change(const cs_insn &insn, const cs_regs written, std::uint8_t nwritten, std::int64_t &delta) {
  delta = 0;
  bool writes_sp = false;
  for (unsigned i = 0; i < nwritten; ++i) {
    if (written[i] == ARM_REG_SP) writes_sp = true;
  }
  const char *m = insn.mnemonic;
  const cs_arm &arm = insn.detail->arm;
  const bool stack_list = starts_with(m, "push") || starts_with(m, "vpush") || starts_with(m, "pop") ||
                          starts_with(m, "vpop");
  const bool sp_base_list = (starts_with(m, "stmdb") || starts_with(m, "ldm") || starts_with(m, "vstmdb") ||
                             starts_with(m, "vldmia")) &&
                            arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG &&
                            arm.operands[0].reg == ARM_REG_SP && arm.writeback;
  if (!writes_sp && !stack_list && !sp_base_list) return true;
  const bool down = m[0] == 'p' ? starts_with(m, "push") : (starts_with(m, "vpush") || starts_with(m, "stmdb") ||
                                                           starts_with(m, "vstmdb"));
  if (stack_list || sp_base_list) {
    const std::int64_t bytes = list_bytes(arm, sp_base_list ? 1 : 0);
    delta = down ? -bytes : bytes;
    return true;
  }
  // ADD/SUB SP, [SP,] #imm.
  const bool add = starts_with(m, "add"), sub = starts_with(m, "sub");
  if ((add || sub) && arm.op_count >= 2 && arm.operands[0].type == ARM_OP_REG &&
      arm.operands[0].reg == ARM_REG_SP && arm.operands[arm.op_count - 1].type == ARM_OP_IMM &&
      (arm.op_count == 2 || (arm.operands[1].type == ARM_OP_REG && arm.operands[1].reg == ARM_REG_SP))) {
    const std::int64_t imm = static_cast<std::uint32_t>(arm.operands[arm.op_count - 1].imm);
    delta = sub ? -imm : imm;
    return true;
  }
  // A load or store that writes its SP base back: [SP, #d]! adds d, [SP], #d adds d after the access.
  for (unsigned i = 0; i < arm.op_count; ++i) {
    const cs_arm_op &op = arm.operands[i];
    if (op.type != ARM_OP_MEM || op.mem.base != ARM_REG_SP || op.mem.index != ARM_REG_INVALID) continue;
    if (i + 1 < arm.op_count && arm.operands[i + 1].type == ARM_OP_IMM) {
      const std::int64_t imm = arm.operands[i + 1].imm;
      delta = arm.operands[i + 1].subtracted ? -imm : imm;
      return true;
    }
    if (arm.writeback) {
      delta = op.mem.disp;
      return true;
    }
  }
  return false;
}

}  // namespace

CycleCost::CycleCost() : flash_slot_(kFlashCacheBytes / 2, 0) {
  csh handle = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK) {
    throw std::runtime_error("pravolin-sim: cannot open the Capstone disassembler");
  }
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = handle;
}

CycleCost::~CycleCost() {
  csh handle = handle_;
  cs_close(&handle);
}

BlockCost CycleCost::estimate(std::uint32_t address, const std::uint8_t *code, std::size_t size) const {
  BlockCost cost;
  cost.size = static_cast<std::uint32_t>(size);
  const csh handle = handle_;
  cs_insn *insns = nullptr;
  const std::size_t count = cs_disasm(handle, code, size, address, 0, &insns);
  bool after_load = false;  // the instruction before was a single load
  cs_regs prev_written{};
  std::uint8_t prev_nwritten = 0;
  bool sp_followed = true;  // every SP write so far understood
  std::int64_t sp = 0, sp_low = 0;  // SP relative to the block's entry, now and at its lowest
  for (std::size_t i = 0; i < count; ++i) {
    const cs_insn &insn = insns[i];
    cs_regs read{}, written{};
    std::uint8_t nread = 0, nwritten = 0;
    if (cs_regs_access(handle, &insn, read, &nread, written, &nwritten) != CS_ERR_OK) nwritten = 0;
    const bool branch = writes_pc(handle, insn, written, nwritten);
    const Kind kind = classify(insn);
    unsigned cycles = 1;
    switch (kind) {
      case Kind::Load:
        cycles = (after_load && !depends_on(insn, prev_written, prev_nwritten)) ? 1 : 2;
        break;
      case Kind::Store:
        cycles = 1;
        break;
      case Kind::Multiple:
        // LDM/STM/VLDM/VSTM name their base register among the operands; the others do not.
        cycles = 1 + register_operands(insn) -
                 (starts_with(insn.mnemonic, "ldm") || starts_with(insn.mnemonic, "stm") ||
                          starts_with(insn.mnemonic, "vldm") || starts_with(insn.mnemonic, "vstm")
                      ? 1
                      : 0);
        break;
      default:
        break;
    }
    if (is_store(insn)) cost.stores = true;
    if (sp_followed) {
      std::int64_t delta = 0;
      sp_followed = sp_change(insn, written, nwritten, delta);
      sp += delta;
      sp_low = std::min(sp_low, sp);
    }
    if (insn.mnemonic[0] == 'v' && !cost.uses_fp) {
      cost.uses_fp = true;
      cost.first_fp = static_cast<std::uint32_t>(insn.address);
    }
    cost.cycles += cycles;
    ++cost.instructions;
    after_load = kind == Kind::Load;
    std::memcpy(prev_written, written, sizeof written);
    prev_nwritten = nwritten;
    if (i + 1 == count) {
      cost.ends_in_branch = branch;
      // `b .`: the only instruction of its block, and its target is itself.
      cost.self_loop = count == 1 && insn.id == ARM_INS_B && insn.detail->arm.op_count == 1 &&
                       insn.detail->arm.operands[0].type == ARM_OP_IMM &&
                       static_cast<std::uint32_t>(insn.detail->arm.operands[0].imm) == address;
    }
  }
  // Bytes Capstone could not decode still run on the engine (or fault there): one cycle per halfword.
  std::size_t decoded = count ? static_cast<std::size_t>(insns[count - 1].address + insns[count - 1].size - address) : 0;
  if (decoded < size) {
    const std::uint32_t rest = static_cast<std::uint32_t>((size - decoded + 1) / 2);
    cost.instructions += rest;
    cost.cycles += rest;
  }
  cost.stack_dip = static_cast<std::uint32_t>(std::min<std::int64_t>(-sp_low, 0xFFFFFFFF));
  if (insns) cs_free(insns, count);
  return cost;
}

const BlockCost &CycleCost::fill(std::uint32_t address, std::uint32_t size, const std::vector<std::uint8_t> &code) {
  blocks_.push_back(estimate(address, code.data(), code.size()));
  blocks_.back().size = size;
  const auto slot = static_cast<std::uint32_t>(blocks_.size());
  if (address < kFlashCacheBytes) {
    flash_slot_[address >> 1] = slot;
  } else {
    other_slot_[address] = slot;
  }
  return blocks_.back();
}

void CycleCost::clear() {
  blocks_.clear();
  std::fill(flash_slot_.begin(), flash_slot_.end(), 0);
  other_slot_.clear();
}

std::uint32_t CycleCost::locate_access(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                                       std::uint32_t target, bool write,
                                       const std::function<std::uint32_t(unsigned reg)> &reg) const {
  const csh handle = handle_;
  cs_insn *insns = nullptr;
  const std::size_t count = cs_disasm(handle, code, size, address, 0, &insns);
  std::uint32_t found = 0;
  for (std::size_t i = 0; i < count && found == 0; ++i) {
    const cs_insn &insn = insns[i];
    const Kind kind = classify(insn);
    if (kind == Kind::Other) continue;
    if (is_store(insn) != write) continue;
    const cs_arm &arm = insn.detail->arm;
    for (unsigned k = 0; k < arm.op_count; ++k) {
      const cs_arm_op &op = arm.operands[k];
      if (op.type != ARM_OP_MEM) continue;
      const int base = core_register(op.mem.base);
      if (base < 0) continue;
      std::uint32_t ea = base == 15 ? ((static_cast<std::uint32_t>(insn.address) + 4) & ~3u) : reg(base);
      const bool post_indexed = k + 1 < arm.op_count && arm.operands[k + 1].type == ARM_OP_IMM;
      if (!post_indexed) {
        if (op.mem.index != ARM_REG_INVALID) {
          const int index = core_register(op.mem.index);
          std::uint32_t offset = index >= 0 ? reg(index) : 0;
          if (op.shift.type == ARM_SFT_LSL) offset <<= op.shift.value;
          ea = op.subtracted ? ea - offset : ea + offset;
        }
        ea += static_cast<std::uint32_t>(op.mem.disp);
      }
      // Up to 16 words for the multiple transfers; a single access is at most 8 bytes.
      const std::uint32_t span = kind == Kind::Multiple ? 64 : 8;
      if (target - ea < span) found = static_cast<std::uint32_t>(insn.address);
    }
    if (found == 0 && kind == Kind::Multiple && arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG) {
      // LDM/STM/PUSH/POP name their base as a plain register operand.
      const bool stack = starts_with(insn.mnemonic, "push") || starts_with(insn.mnemonic, "pop") ||
                         starts_with(insn.mnemonic, "vpush") || starts_with(insn.mnemonic, "vpop");
      const int base = stack ? 13 : core_register(arm.operands[0].reg);
      if (base >= 0) {
        const std::uint32_t sp = reg(base);
        if (target - (sp - 64) < 128) found = static_cast<std::uint32_t>(insn.address);
      }
    }
  }
  if (insns) cs_free(insns, count);
  return found;
}

}  // namespace sim
