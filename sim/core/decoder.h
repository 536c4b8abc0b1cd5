// Thumb code decoded once, into the record every user of decoded code reads: the cycle cost, the
// fault locator and the poll fast-forward's planner. Capstone is opened here and nowhere else,
// and each instruction is classified here once, by its instruction id.
#ifndef SIM_CORE_DECODER_H
#define SIM_CORE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// One operand. Registers are core register numbers 0-15, or kOtherReg for any other register
// (floating-point, special); a memory operand's missing index is kNoReg.
struct Operand {
  static constexpr std::int8_t kOtherReg = -1, kNoReg = -2;
  enum class Type : std::uint8_t { Reg, Imm, Mem, Other } type = Type::Other;
  enum class Shift : std::uint8_t { None, Lsl, Other } shift = Shift::None;  // of a register or an index
  std::int8_t reg = kOtherReg;    // Reg
  bool wide = false;              // Reg: a doubleword register (D0-D31)
  bool subtracted = false;        // an index or post-index immediate taken away from the base
  std::uint8_t shift_by = 0;
  std::int32_t imm = 0;           // Imm
  std::int8_t base = kOtherReg;   // Mem
  std::int8_t index = kNoReg;     // Mem
  std::int32_t disp = 0;          // Mem
};

// Bits of the flags an instruction reads or writes (APSR's N, Z, C, V, Q and the four GE bits as one).
namespace flag {
inline constexpr std::uint8_t kN = 1, kZ = 2, kC = 4, kV = 8, kQ = 16, kGe = 32;
inline constexpr std::uint8_t kNzcv = kN | kZ | kC | kV;
inline constexpr unsigned kCount = 6;
}  // namespace flag

struct Insn {
  // Memory access of the cycle model: a single load, a single store, or a multiple transfer
  // (LDM/STM, PUSH/POP, LDRD/STRD and their floating-point forms).
  enum class Access : std::uint8_t { None, Load, Store, Multiple };
  // The instruction's whole effect as the poll planner follows it, from this decoder's own table
  // by instruction id (never Capstone's register lists, which leave reads out: SSAT's operand,
  // PKHBT's second, UMLAL's accumulators, SEL's GE flags). Unmodelled: anything not in the table
  // (stores, multiple transfers, IT, exclusive accesses, waits, MSR/MRS, floating point, ...).
  enum class Op : std::uint8_t {
    Unmodelled,
    None,                     // NOP, DMB, DSB, ISB: no register, flag or memory effect
    Mov, Add, Sub, Cmp, Cmn,  // moves, additions, subtractions and compares, followed exactly
    Value,                    // its first `dests` register operands written from all its operands
    Load,                     // a single load (LDR*, LDRD) into its first `dests` register operands
    Branch,                   // B, B<c>, BL, BX, BLX
    Cbz, Cbnz,
  };

  std::uint32_t address = 0;
  std::uint8_t size = 0;
  Access access = Access::None;
  Op op = Op::Unmodelled;
  std::uint8_t dests = 0;          // Value, Load: leading register operands written
  bool reads_dest = false;         // Value: its destinations are read too (accumulates, two-operand forms)
  bool traps = false;              // Value: may trap on its operands' values (a division by zero)
  std::uint8_t flags_read = 0;     // flag bits it reads, its condition's included
  std::uint8_t flags_set = 0;      // flag bits it writes
  std::uint8_t flags_may_set = 0;  // flag bits it writes or leaves as they were (by its encoding)
  std::uint8_t bytes = 0;          // a single access's width (LDRB 1 ... LDRD 8); 0: a list, or no access
  bool stores = false;         // writes memory (a single store, STRD, STM, PUSH, VSTM, VPUSH)
  bool names_base = false;     // a multiple transfer that lists its base register (LDM/STM/VLDM/VSTM)
  bool stack_list = false;     // PUSH, POP, VPUSH, VPOP
  bool sp_down = false;        // of the lists: PUSH, VPUSH, STMDB, VSTMDB (SP goes down)
  bool sp_base_list = false;   // STMDB, LDM*, VSTMDB, VLDMIA: SP-based when their first operand is SP
  bool add_or_sub = false;     // ADD*/SUB* forms (SP arithmetic)
  bool subtract = false;       // of those, SUB*
  bool fp = false;             // a floating-point instruction
  bool branch = false;         // may write PC (a jump, a call, or PC among the registers written)
  bool plain_branch = false;   // B, BL, BX, BLX, CBZ, CBNZ
  bool call = false;           // BL, BLX: LR becomes the next instruction's address
  bool self_branch = false;    // B to its own address
  bool conditional = false;    // a condition other than always
  bool writeback = false;
  bool exclusive = false;      // LDREX*, STREX*, CLREX: the local monitor's state beside memory
  bool regs_known = false;     // Capstone gave the lists below
  // Core registers read and written (bit n = r<n>) as Capstone lists them, for the cycle model;
  // not complete (see Op).
  std::uint16_t reads = 0;
  std::uint16_t writes = 0;
  std::vector<Operand> operands;

  bool reads_reg(unsigned r) const { return (reads >> r) & 1; }
  bool writes_reg(unsigned r) const { return (writes >> r) & 1; }
};

class Decoder {
 public:
  // Opens Capstone for Thumb on an M-profile core; throws EngineError when it cannot.
  Decoder();
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // The instructions of `size` bytes of code at `address`, up to the first it cannot decode;
  // returns how many bytes they cover.
  std::size_t decode(std::uint32_t address, const std::uint8_t *code, std::size_t size, std::vector<Insn> &out) const;

 private:
  std::size_t handle_;
};

}  // namespace sim

#endif  // SIM_CORE_DECODER_H
