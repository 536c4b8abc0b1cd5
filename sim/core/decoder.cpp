#include "sim/core/decoder.h"

#include <capstone/capstone.h>

#include <array>
#include <cstring>

#include "sim/core/errors.h"

namespace sim {
namespace {

// What an instruction id is, for the cycle model and the stack's depth: from the instruction's
// name (LDR*, STR*, LDM*, PUSH ...), worked out once per id.
struct IdClass {
  Insn::Access access = Insn::Access::None;
  bool stores = false, names_base = false, stack_list = false, sp_down = false, sp_base_list = false;
  bool add_or_sub = false, subtract = false, fp = false;
  std::uint8_t bytes = 0;
};

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

IdClass class_of(const char *name) {
  IdClass c;
  const auto any = [name](std::initializer_list<const char *> prefixes) {
    for (const char *p : prefixes) {
      if (starts_with(name, p)) return true;
    }
    return false;
  };
  if (any({"ldrd", "strd", "ldm", "stm", "push", "pop", "vldm", "vstm", "vpush", "vpop"})) {
    c.access = Insn::Access::Multiple;
    c.stores = any({"st", "push", "vst", "vpush"});
  } else if (any({"ldr", "vldr"})) {
    c.access = Insn::Access::Load;
  } else if (any({"str", "vstr"})) {
    c.access = Insn::Access::Store;
    c.stores = true;
  }
  if (c.access == Insn::Access::Load || c.access == Insn::Access::Store || any({"ldrd", "strd"})) {
    // LDRB/LDRSB/LDREXB 1, LDRH... 2, LDRD/LDREXD 8, a word otherwise (VLDR/VSTR: by their register).
    const char *rest = name + (name[0] == 'v' ? 4 : 3);
    if (starts_with(rest, "ex")) rest += 2;
    if (rest[0] == 's') ++rest;
    c.bytes = rest[0] == 'b' ? 1 : rest[0] == 'h' ? 2 : rest[0] == 'd' ? 8 : 4;
  }
  c.names_base = any({"ldm", "stm", "vldm", "vstm"});
  c.stack_list = any({"push", "vpush", "pop", "vpop"});
  c.sp_base_list = any({"stmdb", "ldm", "vstmdb", "vldmia"});
  c.sp_down = name[0] == 'p' ? starts_with(name, "push") : any({"vpush", "stmdb", "vstmdb"});
  c.add_or_sub = any({"add", "sub"});
  c.subtract = starts_with(name, "sub");
  c.fp = name[0] == 'v';
  return c;
}

Insn::Op op_of(unsigned id) {
  switch (id) {
    case ARM_INS_MOV: case ARM_INS_MOVW: return Insn::Op::Mov;
    case ARM_INS_ADD: case ARM_INS_ADDW: return Insn::Op::Add;
    case ARM_INS_SUB: case ARM_INS_SUBW: return Insn::Op::Sub;
    case ARM_INS_CMP: return Insn::Op::Cmp;
    case ARM_INS_CMN: return Insn::Op::Cmn;
    case ARM_INS_CBZ: return Insn::Op::Cbz;
    case ARM_INS_CBNZ: return Insn::Op::Cbnz;
    case ARM_INS_IT: case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_UDF: case ARM_INS_WFI: case ARM_INS_WFE:
    case ARM_INS_SEV: case ARM_INS_MSR: case ARM_INS_MRS: case ARM_INS_CPS: case ARM_INS_LDREX: case ARM_INS_LDREXB:
    case ARM_INS_LDREXH: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH: case ARM_INS_CLREX:
      return Insn::Op::Refused;
    default:
      return Insn::Op::Other;
  }
}

// Core register number of a Capstone register id, or Operand::kOtherReg.
std::int8_t core_register(unsigned id) {
  if (id >= ARM_REG_R0 && id <= ARM_REG_R12) return static_cast<std::int8_t>(id - ARM_REG_R0);
  switch (id) {
    case ARM_REG_SP: return 13;
    case ARM_REG_LR: return 14;
    case ARM_REG_PC: return 15;
    default: return Operand::kOtherReg;
  }
}

Operand operand_of(const cs_arm_op &op) {
  Operand o;
  o.subtracted = op.subtracted;
  o.shift = op.shift.type == ARM_SFT_INVALID ? Operand::Shift::None
            : op.shift.type == ARM_SFT_LSL   ? Operand::Shift::Lsl
                                             : Operand::Shift::Other;
  o.shift_by = static_cast<std::uint8_t>(op.shift.value);
  switch (op.type) {
    case ARM_OP_REG:
      o.type = Operand::Type::Reg;
      o.reg = core_register(static_cast<unsigned>(op.reg));
      o.wide = op.reg >= ARM_REG_D0 && op.reg <= ARM_REG_D31;
      break;
    case ARM_OP_IMM:
      o.type = Operand::Type::Imm;
      o.imm = op.imm;
      break;
    case ARM_OP_MEM:
      o.type = Operand::Type::Mem;
      o.base = core_register(static_cast<unsigned>(op.mem.base));
      o.index = op.mem.index == ARM_REG_INVALID ? Operand::kNoReg : core_register(static_cast<unsigned>(op.mem.index));
      o.disp = op.mem.disp;
      break;
    default:
      break;
  }
  return o;
}

std::uint16_t core_mask(const cs_regs regs, std::uint8_t n) {
  std::uint16_t mask = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::int8_t r = core_register(regs[i]);
    if (r >= 0) mask |= static_cast<std::uint16_t>(1u << r);
  }
  return mask;
}

bool contains(const cs_regs regs, std::uint8_t n, unsigned id) {
  for (unsigned i = 0; i < n; ++i) {
    if (regs[i] == id) return true;
  }
  return false;
}

const std::array<IdClass, ARM_INS_ENDING> &classes(csh handle) {
  static const std::array<IdClass, ARM_INS_ENDING> table = [handle] {
    std::array<IdClass, ARM_INS_ENDING> t{};
    for (unsigned id = 1; id < ARM_INS_ENDING; ++id) {
      const char *name = cs_insn_name(handle, id);
      if (name) t[id] = class_of(name);
    }
    return t;
  }();
  return table;
}

}  // namespace

Decoder::Decoder() {
  csh handle = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK) {
    throw EngineError("cannot open the Capstone disassembler");
  }
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = handle;
  classes(handle);
}

Decoder::~Decoder() {
  csh handle = handle_;
  cs_close(&handle);
}

std::size_t Decoder::decode(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                            std::vector<Insn> &out) const {
  out.clear();
  const csh handle = handle_;
  cs_insn *insns = nullptr;
  const std::size_t count = cs_disasm(handle, code, size, address, 0, &insns);
  const auto &table = classes(handle);
  out.resize(count);
  for (std::size_t n = 0; n < count; ++n) {
    const cs_insn &in = insns[n];
    const cs_arm &arm = in.detail->arm;
    Insn &i = out[n];
    i.address = static_cast<std::uint32_t>(in.address);
    i.size = static_cast<std::uint8_t>(in.size);
    const IdClass &c = table[in.id < ARM_INS_ENDING ? in.id : 0];
    i.access = c.access;
    i.stores = c.stores;
    i.names_base = c.names_base;
    i.stack_list = c.stack_list;
    i.sp_down = c.sp_down;
    i.sp_base_list = c.sp_base_list;
    i.add_or_sub = c.add_or_sub;
    i.subtract = c.subtract;
    i.fp = c.fp;
    i.bytes = c.bytes;
    i.op = op_of(in.id);
    i.plain_branch = in.id == ARM_INS_B || in.id == ARM_INS_BL || in.id == ARM_INS_BX || in.id == ARM_INS_BLX ||
                     in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ;
    i.call = in.id == ARM_INS_BL || in.id == ARM_INS_BLX;
    i.conditional = arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID;
    i.writeback = arm.writeback;
    i.operands.resize(arm.op_count);
    for (unsigned k = 0; k < arm.op_count; ++k) i.operands[k] = operand_of(arm.operands[k]);
    if (i.fp && i.bytes == 4 && !i.operands.empty() && i.operands[0].wide) i.bytes = 8;  // VLDR/VSTR of a D register
    i.self_branch = in.id == ARM_INS_B && arm.op_count == 1 && arm.operands[0].type == ARM_OP_IMM &&
                    static_cast<std::uint32_t>(arm.operands[0].imm) == i.address;
    cs_regs read{}, written{};
    std::uint8_t nread = 0, nwritten = 0;
    i.regs_known = cs_regs_access(handle, &in, read, &nread, written, &nwritten) == CS_ERR_OK;
    if (!i.regs_known) nread = nwritten = 0;
    i.reads = core_mask(read, nread);
    i.writes = core_mask(written, nwritten);
    i.branch = cs_insn_group(handle, &in, ARM_GRP_JUMP) || cs_insn_group(handle, &in, ARM_GRP_CALL) ||
               contains(written, nwritten, ARM_REG_PC);
    i.sets_flags = arm.update_flags || contains(written, nwritten, ARM_REG_CPSR);
    i.reads_flags = contains(read, nread, ARM_REG_CPSR) || i.conditional;
  }
  const std::size_t decoded = count ? static_cast<std::size_t>(insns[count - 1].address + insns[count - 1].size - address) : 0;
  if (insns) cs_free(insns, count);
  return decoded;
}

}  // namespace sim
