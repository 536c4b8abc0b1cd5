/*
 * Turns raw Thumb bytes into Insn records by joining three accounts of each instruction: a class
 * taken from its mnemonic, a hand-written model chosen by its id, and the operands and register
 * lists Capstone gives for that one occurrence. The mnemonic classes sit in one table, filled on
 * first use and shared by the Decoder objects. The constructor opens the Capstone handle and has
 * that table ready before decode() can run. decode() fills each record from the table and the
 * model, then adjusts it by the occurrence's operand count, condition, S bit and shifts. Where
 * these show something the model does not cover, op falls back to Unmodelled.
 */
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

// A text shorter than the prefix does not match, because strncmp stops at its terminating zero.
bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Matching is by prefix, so longer forms need no entry of their own: "ldm" also takes "ldmdb". A
// name that matches nothing keeps the defaults, which mean no access and a width of 0.
IdClass class_of(const char *name) {
  IdClass c;
  const auto any = [name](std::initializer_list<const char *> prefixes) {
    for (const char *p : prefixes) {
      if (starts_with(name, p)) return true;
    }
    return false;
  };
  // This test must come before the single accesses, because "ldrd" also begins with "ldr" and
  // "strd" with "str". "ldrexd" does not begin with "ldrd", so it becomes a Load, 8 bytes wide.
  if (any({"ldrd", "strd", "ldm", "stm", "push", "pop", "vldm", "vstm", "vpush", "vpop"})) {
    c.access = Insn::Access::Multiple;
    // The short prefix "st" is enough here, since of the names let in above only STRD and STM
    // begin with it.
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
    // The letters left after the stem decide the width: "ldrexb" leaves "exb", then "b", so 1;
    // "ldrsh" leaves "sh", then "h", so 2. A plain "ldr" leaves an empty text, whose terminating
    // zero matches no letter, so 4.
    if (starts_with(rest, "ex")) rest += 2;
    if (rest[0] == 's') ++rest;
    c.bytes = rest[0] == 'b' ? 1 : rest[0] == 'h' ? 2 : rest[0] == 'd' ? 8 : 4;
  }
  c.names_base = any({"ldm", "stm", "vldm", "vstm"});
  c.stack_list = any({"push", "vpush", "pop", "vpop"});
  // Plain "stm" does not match "stmdb", so an ascending store is left out, while "ldm" takes the
  // load in both directions.
  c.sp_base_list = any({"stmdb", "ldm", "vstmdb", "vldmia"});
  c.sp_down = name[0] == 'p' ? starts_with(name, "push") : any({"vpush", "stmdb", "vstmdb"});
  c.add_or_sub = any({"add", "sub"});
  c.subtract = starts_with(name, "sub");
  c.fp = name[0] == 'v';
  return c;
}

// The poll planner's account of an instruction id (Insn::Op): what it writes, whether it reads
// its destinations, and its flags. `full` is the operand count of the form that does not read
// its destination; fewer operands (a 16-bit two-operand form, Rdn) read it too. With S (Capstone's
// update_flags) a logical operation writes N and Z and may write C (an immediate's or a shift's
// carry), an arithmetic one all of N, Z, C and V.
struct Model {
  enum class S : std::uint8_t { None, Logical, Arith };
  Insn::Op op = Insn::Op::Unmodelled;
  std::uint8_t dests = 0, full = 0;
  bool reads_dest = false, traps = false;
  S s = S::None;
  std::uint8_t read = 0, set = 0, may_set = 0;
};

// Gives what holds for every use of an id; decode() adds what depends on the occurrence. Fields an
// entry does not name stay 0 or false, and a `full` of 0 can never make decode() infer a
// destination read.
Model model_of(unsigned id) {
  using Op = Insn::Op;
  using S = Model::S;
  const auto value = [](std::uint8_t full, S s = S::None) { return Model{Op::Value, 1, full, false, false, s}; };
  Model m;
  switch (id) {
    case ARM_INS_NOP: case ARM_INS_DMB: case ARM_INS_DSB: case ARM_INS_ISB: return Model{Op::None};
    case ARM_INS_MOV: case ARM_INS_MOVW: return Model{Op::Mov, 1, 2, false, false, S::Logical};
    case ARM_INS_ADD: case ARM_INS_ADDW: return Model{Op::Add, 1, 3, false, false, S::Arith};
    case ARM_INS_SUB: case ARM_INS_SUBW: return Model{Op::Sub, 1, 3, false, false, S::Arith};
    // The flags go in `set` rather than `s` because a compare writes them without being an S form.
    // A nonzero `set` also keeps decode() from rejecting it when Capstone reports update_flags.
    case ARM_INS_CMP: m = Model{Op::Cmp}; m.set = flag::kNzcv; return m;
    case ARM_INS_CMN: m = Model{Op::Cmn}; m.set = flag::kNzcv; return m;
    case ARM_INS_CBZ: return Model{Op::Cbz};
    case ARM_INS_CBNZ: return Model{Op::Cbnz};
    case ARM_INS_B: case ARM_INS_BL: case ARM_INS_BX: case ARM_INS_BLX: return Model{Op::Branch};
    // Logical operations, shifts, multiplies (MULS leaves C and V; V is never touched here).
    case ARM_INS_AND: case ARM_INS_ORR: case ARM_INS_EOR: case ARM_INS_BIC: case ARM_INS_ORN:
    case ARM_INS_LSL: case ARM_INS_LSR: case ARM_INS_ASR: case ARM_INS_ROR: case ARM_INS_MUL:
      return value(3, S::Logical);
    case ARM_INS_MVN: return value(2, S::Logical);
    case ARM_INS_RRX: m = value(2, S::Logical); m.read = flag::kC; return m;
    // These compute a result only for the flags, so dests is cleared to stop the first operand, a
    // source, being taken as written.
    case ARM_INS_TST: case ARM_INS_TEQ: m = value(2); m.dests = 0; m.set = flag::kN | flag::kZ; m.may_set = flag::kC; return m;
    // Arithmetic.
    case ARM_INS_RSB: return value(3, S::Arith);
    case ARM_INS_ADC: case ARM_INS_SBC: m = value(3, S::Arith); m.read = flag::kC; return m;
    // Bit fields, extends, byte order, counting, packing, multiplies with accumulate, divides.
    case ARM_INS_MOVT: case ARM_INS_BFI: case ARM_INS_BFC: m = value(0); m.reads_dest = true; return m;
    case ARM_INS_UBFX: case ARM_INS_SBFX: return value(4);
    case ARM_INS_UXTB: case ARM_INS_UXTH: case ARM_INS_SXTB: case ARM_INS_SXTH: case ARM_INS_UXTB16:
    case ARM_INS_SXTB16: case ARM_INS_CLZ: case ARM_INS_RBIT: case ARM_INS_REV: case ARM_INS_REV16:
    case ARM_INS_REVSH:
      return value(2);
    case ARM_INS_UXTAB: case ARM_INS_UXTAH: case ARM_INS_SXTAB: case ARM_INS_SXTAH: case ARM_INS_UXTAB16:
    case ARM_INS_SXTAB16: case ARM_INS_PKHBT: case ARM_INS_PKHTB: case ARM_INS_USAD8:
      return value(3);
    case ARM_INS_MLA: case ARM_INS_MLS: case ARM_INS_USADA8: return value(4);
    // The 64-bit product fills two registers, so the first two operands are destinations and the
    // other two are the factors.
    case ARM_INS_UMULL: case ARM_INS_SMULL: m = value(4); m.dests = 2; return m;
    case ARM_INS_UMLAL: case ARM_INS_SMLAL: case ARM_INS_UMAAL: m = value(4); m.dests = 2; m.reads_dest = true; return m;
    case ARM_INS_SDIV: case ARM_INS_UDIV: m = value(3); m.traps = true; return m;
    // Saturation: the sticky Q flag.
    case ARM_INS_SSAT: case ARM_INS_USAT: case ARM_INS_SSAT16: case ARM_INS_USAT16:
    case ARM_INS_QADD: case ARM_INS_QSUB: case ARM_INS_QDADD: case ARM_INS_QDSUB:
      // Q is set on saturation and otherwise left alone, never cleared, hence may_set and not set.
      m = value(3); m.may_set = flag::kQ; return m;
    // Parallel additions and subtractions: the plain ones set GE, SEL reads it.
    case ARM_INS_SADD8: case ARM_INS_SADD16: case ARM_INS_SSUB8: case ARM_INS_SSUB16: case ARM_INS_SASX:
    case ARM_INS_SSAX: case ARM_INS_UADD8: case ARM_INS_UADD16: case ARM_INS_USUB8: case ARM_INS_USUB16:
    case ARM_INS_UASX: case ARM_INS_USAX:
      m = value(3); m.set = flag::kGe; return m;
    case ARM_INS_QADD8: case ARM_INS_QADD16: case ARM_INS_QSUB8: case ARM_INS_QSUB16: case ARM_INS_QASX:
    case ARM_INS_QSAX: case ARM_INS_UQADD8: case ARM_INS_UQADD16: case ARM_INS_UQSUB8: case ARM_INS_UQSUB16:
    case ARM_INS_UQASX: case ARM_INS_UQSAX: case ARM_INS_SHADD8: case ARM_INS_SHADD16: case ARM_INS_SHSUB8:
    case ARM_INS_SHSUB16: case ARM_INS_SHASX: case ARM_INS_SHSAX: case ARM_INS_UHADD8: case ARM_INS_UHADD16:
    case ARM_INS_UHSUB8: case ARM_INS_UHSUB16: case ARM_INS_UHASX: case ARM_INS_UHSAX:
      return value(3);
    case ARM_INS_SEL: m = value(3); m.read = flag::kGe; return m;
    // Single loads (no unprivileged or exclusive forms).
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
      return Model{Op::Load, 1};
    case ARM_INS_LDRD: return Model{Op::Load, 2};
    // Here m is still the default, so an id without a case comes out as Unmodelled.
    default: return m;
  }
}

// The flags condition `cc` reads (ARMv7-M A7.3).
std::uint8_t condition_flags(unsigned cc) {
  // A condition and its inverse test the same flags and so share a case: GT needs Z clear and N
  // equal to V, and LE is its opposite. The default covers "always" and Capstone's invalid
  // condition, which read none.
  switch (cc) {
    case ARM_CC_EQ: case ARM_CC_NE: return flag::kZ;
    case ARM_CC_HS: case ARM_CC_LO: return flag::kC;
    case ARM_CC_MI: case ARM_CC_PL: return flag::kN;
    case ARM_CC_VS: case ARM_CC_VC: return flag::kV;
    case ARM_CC_HI: case ARM_CC_LS: return flag::kC | flag::kZ;
    case ARM_CC_GE: case ARM_CC_LT: return flag::kN | flag::kV;
    case ARM_CC_GT: case ARM_CC_LE: return flag::kN | flag::kZ | flag::kV;
    default: return 0;
  }
}

// Core register number of a Capstone register id, or Operand::kOtherReg.
std::int8_t core_register(unsigned id) {
  // The subtraction relies on Capstone numbering R0 to R12 consecutively; SP, LR and PC lie
  // outside that run and are matched one by one.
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
  // Only LSL keeps its identity; any other shift becomes Other, so shift_by alone does not tell
  // what was done to the register.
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
      // An absent index must be told apart from one that is not a core register: the first gives
      // kNoReg, the second kOtherReg.
      o.index = op.mem.index == ARM_REG_INVALID ? Operand::kNoReg : core_register(static_cast<unsigned>(op.mem.index));
      o.disp = op.mem.disp;
      break;
    default:
      break;
  }
  return o;
}

// Builds the bit mask of the core registers in a Capstone list: r0, r3 and sp give 0x2009.
std::uint16_t core_mask(const cs_regs regs, std::uint8_t n) {
  std::uint16_t mask = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::int8_t r = core_register(regs[i]);
    // Flags and floating-point registers come back negative and are dropped; a shift by a negative
    // count would be undefined.
    if (r >= 0) mask |= static_cast<std::uint16_t>(1u << r);
  }
  return mask;
}

// Used for registers core_mask() drops, such as the flags, and for PC.
bool contains(const cs_regs regs, std::uint8_t n, unsigned id) {
  for (unsigned i = 0; i < n; ++i) {
    if (regs[i] == id) return true;
  }
  return false;
}

const std::array<IdClass, ARM_INS_ENDING> &classes(csh handle) {
  // The static is initialised once, with the handle of the first call; later calls return the same
  // table whatever handle they pass.
  static const std::array<IdClass, ARM_INS_ENDING> table = [handle] {
    std::array<IdClass, ARM_INS_ENDING> t{};
    // Entry 0 is left at its defaults on purpose: decode() uses it for ids outside the table.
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
  // decode() reads in.detail for every instruction, and Capstone fills that in only with this
  // option on.
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = handle;
  // Fills the shared table now, so that the first decode() does not bear the cost.
  classes(handle);
}

Decoder::~Decoder() {
  // cs_close() takes a pointer to the handle and zeroes it, so it is given a local copy.
  csh handle = handle_;
  cs_close(&handle);
}

std::size_t Decoder::decode(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                            std::vector<Insn> &out) const {
  out.clear();
  const csh handle = handle_;
  cs_insn *insns = nullptr;
  // A count of 0 asks for as many instructions as the bytes hold. When none decodes, the result is
  // 0, `out` stays empty and the function returns 0.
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
    i.exclusive = in.id == ARM_INS_LDREX || in.id == ARM_INS_LDREXB || in.id == ARM_INS_LDREXH ||
                  in.id == ARM_INS_STREX || in.id == ARM_INS_STREXB || in.id == ARM_INS_STREXH || in.id == ARM_INS_CLREX;
    const Model m = model_of(in.id);
    // From here on op is only ever lowered to Unmodelled, never raised again, so the order of the
    // checks below does not change the outcome.
    i.op = m.op;
    // BLX to an immediate would switch to the ARM state: no instruction on this core.
    if (in.id == ARM_INS_BLX && arm.op_count == 1 && arm.operands[0].type != ARM_OP_REG) i.op = Insn::Op::Unmodelled;
    i.dests = m.dests;
    // "adds r0, r1" has two operands where the full form has three, so r0 is also a source; "adds
    // r0, r1, r2" has all three and does not read r0.
    i.reads_dest = m.reads_dest || arm.op_count < m.full;
    i.traps = m.traps;
    i.flags_read = m.read | condition_flags(arm.cc);
    i.flags_set = m.set;
    i.flags_may_set = m.may_set;
    // ANDS gets N and Z as set (3) and C as possible (4), while ADDS gets all four as set (15).
    // Without the S bit neither writes flags.
    if (arm.update_flags && m.s == Model::S::Logical) {
      i.flags_set |= flag::kN | flag::kZ;
      i.flags_may_set |= flag::kC;
    } else if (arm.update_flags && m.s == Model::S::Arith) {
      i.flags_set |= flag::kNzcv;
    } else if (arm.update_flags && m.set == 0) {
      i.op = Insn::Op::Unmodelled;  // an S form the table does not know
    }
    for (unsigned k = 0; k < arm.op_count; ++k) {
      // The comparison below relies on Capstone's enum placing the by-register shifts after all
      // the immediate ones and RRX.
      const arm_shifter shift = arm.operands[k].shift.type;
      // A shift by a register reads one more register (no Thumb encoding has it); RRX reads C.
      if (shift >= ARM_SFT_ASR_REG) i.op = Insn::Op::Unmodelled;
      if (shift == ARM_SFT_RRX) i.flags_read |= flag::kC;
    }
    i.plain_branch = in.id == ARM_INS_B || in.id == ARM_INS_BL || in.id == ARM_INS_BX || in.id == ARM_INS_BLX ||
                     in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ;
    i.call = in.id == ARM_INS_BL || in.id == ARM_INS_BLX;
    i.conditional = arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID;
    i.writeback = arm.writeback;
    i.operands.resize(arm.op_count);
    for (unsigned k = 0; k < arm.op_count; ++k) i.operands[k] = operand_of(arm.operands[k]);
    // The name alone gave 4 bytes, so "vldr d0" is raised to 8 here and "vldr s0" stays at 4. VLDM
    // and VPUSH have a width of 0 and are not touched.
    if (i.fp && i.bytes == 4 && !i.operands.empty() && i.operands[0].wide) i.bytes = 8;  // VLDR/VSTR of a D register
    // Capstone gives a branch target as an absolute address, so it compares directly with the
    // instruction's own. A conditional B to itself counts too; `conditional` tells them apart.
    i.self_branch = in.id == ARM_INS_B && arm.op_count == 1 && arm.operands[0].type == ARM_OP_IMM &&
                    static_cast<std::uint32_t>(arm.operands[0].imm) == i.address;
    cs_regs read{}, written{};
    std::uint8_t nread = 0, nwritten = 0;
    i.regs_known = cs_regs_access(handle, &in, read, &nread, written, &nwritten) == CS_ERR_OK;
    // With the counts at 0 the masks below come out empty and the flag cross-check finds nothing
    // to object to.
    if (!i.regs_known) nread = nwritten = 0;
    i.reads = core_mask(read, nread);
    i.writes = core_mask(written, nwritten);
    // Where Capstone's lists name the flags and the table gives the instruction none, the two
    // disagree: the table's account is not trusted.
    const bool cs_reads_flags = contains(read, nread, ARM_REG_CPSR) || contains(read, nread, ARM_REG_APSR) ||
                                contains(read, nread, ARM_REG_APSR_NZCV);
    const bool cs_writes_flags = contains(written, nwritten, ARM_REG_CPSR) ||
                                 contains(written, nwritten, ARM_REG_APSR) ||
                                 contains(written, nwritten, ARM_REG_APSR_NZCV);
    // The check goes one way only: flags the model names but Capstone omits are kept, since
    // Capstone's lists are known to be incomplete.
    if ((cs_reads_flags && i.flags_read == 0) || (cs_writes_flags && (i.flags_set | i.flags_may_set) == 0)) {
      i.op = Insn::Op::Unmodelled;
    }
    // The test for PC among the written registers catches loads into PC, such as a POP that
    // returns, even if Capstone puts them in neither group.
    i.branch = cs_insn_group(handle, &in, ARM_GRP_JUMP) || cs_insn_group(handle, &in, ARM_GRP_CALL) ||
               contains(written, nwritten, ARM_REG_PC);
  }
  // Taken before the array is freed. With code at 0x100 and a last instruction of 4 bytes at
  // 0x106, it gives 0x10A - 0x100 = 10; a count of 0 must not index the array.
  const std::size_t decoded = count ? static_cast<std::size_t>(insns[count - 1].address + insns[count - 1].size - address) : 0;
  if (insns) cs_free(insns, count);
  return decoded;
}

}  // namespace sim
