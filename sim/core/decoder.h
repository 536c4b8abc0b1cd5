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

struct Insn {
  // Memory access of the cycle model: a single load, a single store, or a multiple transfer
  // (LDM/STM, PUSH/POP, LDRD/STRD and their floating-point forms).
  enum class Access : std::uint8_t { None, Load, Store, Multiple };
  // What the poll planner follows through a pass; Refused: state beyond registers and memory,
  // a wait, an exclusive access or an IT block.
  enum class Op : std::uint8_t { Other, Mov, Add, Sub, Cmp, Cmn, Cbz, Cbnz, Refused };

  std::uint32_t address = 0;
  std::uint8_t size = 0;
  Access access = Access::None;
  Op op = Op::Other;
  std::uint8_t bytes = 0;      // a single access's width (LDRB 1 ... LDRD 8); 0: a list, or no access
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
  bool sets_flags = false;
  bool reads_flags = false;
  bool writeback = false;
  bool regs_known = false;     // the registers read and written below are known
  std::uint16_t reads = 0;     // core registers read, bit n = r<n>
  std::uint16_t writes = 0;    // core registers written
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
