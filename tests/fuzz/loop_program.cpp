#include "tests/fuzz/loop_program.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace fuzz::loops {
namespace {

// What a register field of an instruction holds, and so which registers it may name.
enum class Role : std::uint8_t {
  None,
  D3,   // 3-bit destination: r0-r5
  S3,   // 3-bit source: r0-r7
  B3,   // 3-bit base of a load or store: r6 or r7
  D4,   // 4-bit destination: r0-r5, r8-r12
  S4,   // 4-bit source: r0-r13
  B4,   // 4-bit base: r6, r7, SP (and PC for a load)
  DHi,  // destination split over bit 7 and bits 2-0 (16-bit ADD and MOV of high registers)
};

struct Field {
  Role role = Role::None;
  std::uint8_t at = 0;  // lowest bit
};

// Corrections a rule makes after its fields are mapped, given the instruction as it came.
enum class Fix : std::uint8_t {
  None, DpImm, PlainImm, DpShift, Extend, Parallel, Misc, MulAcc, LongMul, LoadStore, LoadStore8, Ldrd,
  Stm, Ldm, Stm16, Ldm16, Pop, Rev16, It, Barrier, Msr,
  // Branches: their targets are the program's, their offsets filled in by assemble().
  CondBranch16, Branch16, CondBranch32, Branch32, Call, Cbz,
};

// One instruction form of the grammar: the instructions whose bits under `mask` equal `value`.
struct Rule {
  const char *name;
  std::uint32_t mask, value;  // a 32-bit form: first halfword in the upper half
  bool wide;
  std::uint8_t weight;        // how often an unmatched instruction becomes this one
  std::array<Field, 4> fields;
  Fix fix;
};

constexpr Field d3(int at) { return {Role::D3, static_cast<std::uint8_t>(at)}; }
constexpr Field s3(int at) { return {Role::S3, static_cast<std::uint8_t>(at)}; }
constexpr Field b3(int at) { return {Role::B3, static_cast<std::uint8_t>(at)}; }
constexpr Field d4(int at) { return {Role::D4, static_cast<std::uint8_t>(at)}; }
constexpr Field s4(int at) { return {Role::S4, static_cast<std::uint8_t>(at)}; }
constexpr Field b4(int at) { return {Role::B4, static_cast<std::uint8_t>(at)}; }
constexpr Field dhi() { return {Role::DHi, 0}; }

// The grammar (ARMv7-M Architecture Reference Manual, A5 and A7), matched in this order.
constexpr Rule kGrammar[] = {
    // 16-bit: shifts, add and subtract, moves and compares (A5.2.1)
    {"lsls", 0xF800, 0x0000, false, 3, {d3(0), s3(3)}, Fix::None},
    {"lsrs", 0xF800, 0x0800, false, 2, {d3(0), s3(3)}, Fix::None},
    {"asrs", 0xF800, 0x1000, false, 2, {d3(0), s3(3)}, Fix::None},
    {"adds.reg", 0xFE00, 0x1800, false, 2, {d3(0), s3(3), s3(6)}, Fix::None},
    {"subs.reg", 0xFE00, 0x1A00, false, 2, {d3(0), s3(3), s3(6)}, Fix::None},
    {"adds.imm3", 0xFE00, 0x1C00, false, 2, {d3(0), s3(3)}, Fix::None},
    {"subs.imm3", 0xFE00, 0x1E00, false, 2, {d3(0), s3(3)}, Fix::None},
    {"movs.imm8", 0xF800, 0x2000, false, 2, {d3(8)}, Fix::None},
    {"cmp.imm8", 0xF800, 0x2800, false, 3, {s3(8)}, Fix::None},
    {"adds.imm8", 0xF800, 0x3000, false, 3, {d3(8)}, Fix::None},
    {"subs.imm8", 0xF800, 0x3800, false, 3, {d3(8)}, Fix::None},
    // AND EOR LSL LSR ASR ADC SBC ROR TST RSB CMP CMN ORR MUL BIC MVN (A5.2.2)
    {"alu", 0xFC00, 0x4000, false, 6, {d3(0), s3(3)}, Fix::None},
    // high registers (A5.2.3)
    {"add.hi", 0xFF00, 0x4400, false, 1, {dhi(), s4(3)}, Fix::None},
    {"cmp.hi", 0xFF00, 0x4500, false, 1, {s3(0), s4(3)}, Fix::None},
    {"mov.hi", 0xFF00, 0x4600, false, 1, {dhi(), s4(3)}, Fix::None},
    // loads and stores (A5.2.4)
    {"ldr.literal", 0xF800, 0x4800, false, 1, {d3(8)}, Fix::None},
    {"ldst.reg", 0xF000, 0x5000, false, 2, {d3(0), b3(3), s3(6)}, Fix::None},
    {"ldst.imm5", 0xE000, 0x6000, false, 3, {d3(0), b3(3)}, Fix::None},
    {"ldsth.imm5", 0xF000, 0x8000, false, 1, {d3(0), b3(3)}, Fix::None},
    {"ldst.sp", 0xF000, 0x9000, false, 1, {d3(8)}, Fix::None},
    {"adr", 0xF800, 0xA000, false, 1, {d3(8)}, Fix::None},
    {"add.sp", 0xF800, 0xA800, false, 1, {d3(8)}, Fix::None},
    // miscellaneous (A5.2.5)
    {"sp.adjust", 0xFF00, 0xB000, false, 1, {}, Fix::None},
    {"cbz", 0xF500, 0xB100, false, 1, {s3(0)}, Fix::Cbz},
    {"extend", 0xFF00, 0xB200, false, 2, {d3(0), s3(3)}, Fix::None},
    {"push", 0xFE00, 0xB400, false, 1, {}, Fix::None},
    {"setend", 0xFFF7, 0xB650, false, 1, {}, Fix::None},  // not an ARMv7-M instruction
    {"rev", 0xFF00, 0xBA00, false, 1, {d3(0), s3(3)}, Fix::Rev16},
    {"pop", 0xFE00, 0xBC00, false, 1, {}, Fix::Pop},
    {"it.hint", 0xFF00, 0xBF00, false, 3, {}, Fix::It},
    {"stm.16", 0xF800, 0xC000, false, 1, {b3(8)}, Fix::Stm16},
    {"ldm.16", 0xF800, 0xC800, false, 1, {b3(8)}, Fix::Ldm16},
    {"b.cond", 0xF000, 0xD000, false, 4, {}, Fix::CondBranch16},
    {"b", 0xF800, 0xE000, false, 1, {}, Fix::Branch16},

    // 32-bit: data processing, modified immediate (A5.3.1) and plain immediate (A5.3.3)
    {"dp.imm", 0xFA008000, 0xF0000000, true, 6, {d4(8), s4(16)}, Fix::DpImm},
    {"plain.imm", 0xFA008000, 0xF2000000, true, 4, {d4(8), s4(16)}, Fix::PlainImm},
    // shifted register (A5.3.11), PKHBT and PKHTB among them
    {"dp.shift", 0xFE008000, 0xEA000000, true, 6, {d4(8), s4(16), s4(0)}, Fix::DpShift},
    // register (A5.3.12): shifts by a register, extends, parallel and miscellaneous operations
    {"shift.reg", 0xFF80F0F0, 0xFA00F000, true, 2, {d4(8), s4(16), s4(0)}, Fix::None},
    {"extend.w", 0xFF80F0C0, 0xFA00F080, true, 2, {d4(8), s4(16), s4(0)}, Fix::Extend},
    {"parallel", 0xFF80F080, 0xFA80F000, true, 5, {d4(8), s4(16), s4(0)}, Fix::Parallel},
    {"misc", 0xFFC0F0C0, 0xFA80F080, true, 4, {d4(8), s4(16), s4(0)}, Fix::Misc},
    // multiplies (A5.3.16, A5.3.17)
    {"mul.acc", 0xFF8000C0, 0xFB000000, true, 3, {d4(8), s4(16), s4(0), s4(12)}, Fix::MulAcc},
    {"mul.long", 0xFF800000, 0xFB800000, true, 3, {d4(12), d4(8), s4(16), s4(0)}, Fix::LongMul},
    // loads and stores (A5.3.7-A5.3.10, A5.3.5)
    {"ldst.imm12", 0xFE800000, 0xF8800000, true, 4, {d4(12), b4(16)}, Fix::LoadStore},
    {"ldst.imm8", 0xFE800800, 0xF8000800, true, 3, {d4(12), b4(16)}, Fix::LoadStore8},
    {"ldst.reg.w", 0xFE800FC0, 0xF8000000, true, 2, {d4(12), b4(16), s4(0)}, Fix::LoadStore},
    {"ldrex", 0xFFF00F00, 0xE8500F00, true, 1, {d4(12), b4(16)}, Fix::None},
    {"strex", 0xFFF00000, 0xE8400000, true, 1, {d4(12), d4(8), b4(16)}, Fix::None},
    {"ldrd.strd", 0xFE400000, 0xE8400000, true, 2, {d4(12), d4(8), b4(16)}, Fix::Ldrd},
    {"stm", 0xFE500000, 0xE8000000, true, 2, {b4(16)}, Fix::Stm},
    {"ldm", 0xFE500000, 0xE8100000, true, 1, {b4(16)}, Fix::Ldm},
    // hints, barriers, MSR and MRS of the APSR (A5.3.4); then the branches
    {"hint.w", 0xFFFFFF00, 0xF3AF8000, true, 1, {}, Fix::None},
    {"barrier", 0xFFFFFF00, 0xF3BF8F00, true, 1, {}, Fix::Barrier},
    {"msr", 0xFFF0F300, 0xF3808000, true, 2, {s4(16)}, Fix::Msr},
    {"mrs", 0xFFFFF000, 0xF3EF8000, true, 2, {d4(8)}, Fix::None},
    {"b.cond.w", 0xF800D000, 0xF0008000, true, 2, {}, Fix::CondBranch32},
    {"b.w", 0xF800D000, 0xF0009000, true, 1, {}, Fix::Branch32},
    {"bl", 0xF800D000, 0xF000D000, true, 2, {}, Fix::Call},
};

std::uint32_t bits(std::uint32_t w, int at, int n) { return (w >> at) & ((1u << n) - 1); }
std::uint32_t place(std::uint32_t w, int at, int n, std::uint32_t v) {
  const std::uint32_t m = ((1u << n) - 1) << at;
  return (w & ~m) | ((v << at) & m);
}

// A register number held to its role.
std::uint32_t map(Role role, std::uint32_t r) {
  switch (role) {
    case Role::D3: return r >= 6 ? r - 6 : r;
    case Role::B3: return 6 | (r & 1);
    case Role::D4: {
      static constexpr std::uint8_t kD4[16] = {0, 1, 2, 3, 4, 5, 0, 1, 8, 9, 10, 11, 12, 2, 3, 4};
      return kD4[r];
    }
    case Role::S4: return r == 15 ? 14 : r;
    case Role::B4: return (r == 6 || r == 7 || r == 13 || r == 15) ? r : 6 | (r & 1);
    default: return r;
  }
}

std::uint32_t map_fields(const Rule &rule, std::uint32_t w) {
  for (const Field &f : rule.fields) {
    switch (f.role) {
      case Role::None: break;
      case Role::D3: case Role::S3: case Role::B3: w = place(w, f.at, 3, map(f.role, bits(w, f.at, 3))); break;
      case Role::DHi: {
        const std::uint32_t r = map(Role::D4, (bits(w, 7, 1) << 3) | bits(w, 0, 3));
        w = place(place(w, 7, 1, r >> 3), 0, 3, r & 7);
        break;
      }
      default: w = place(w, f.at, 4, map(f.role, bits(w, f.at, 4))); break;
    }
  }
  return w;
}

// The compare forms (Rd 15 with S: TST TEQ CMN CMP) and the moves (Rn 15: MOV MVN) of the
// data-processing instructions keep their 15.
std::uint32_t keep_pc_forms(std::uint32_t w, std::uint32_t in, std::uint32_t op) {
  const bool s = bits(in, 20, 1);
  if (bits(in, 8, 4) == 15 && s && (op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD)) w = place(w, 8, 4, 15);
  if (bits(in, 16, 4) == 15 && (op == 0x2 || op == 0x3)) w = place(w, 16, 4, 15);
  return w;
}

// Loads and stores through r6 stay on port B's DATA (or DIR), and upwards of it.
std::uint32_t port_offset(std::uint32_t w) {
  if (bits(w, 16, 4) != 6) return w;
  if (bits(w, 23, 1)) {  // imm12
    std::uint32_t off = bits(w, 0, 12) & 0x7FF;
    return place(w, 0, 12, off >= 0x400 ? 0x400 : off);
  }
  if (bits(w, 11, 1)) return place(w, 9, 1, 1);  // imm8: add
  return w;
}

std::uint32_t fix(Fix f, std::uint32_t w, std::uint32_t in) {
  switch (f) {
    case Fix::DpImm: {
      static constexpr std::uint8_t kOp[16] = {0, 1, 2, 3, 4, 0xA, 0xB, 0xD, 8, 0xE, 0xA, 0xB, 8, 0xD, 0xE, 0xD};
      const std::uint32_t op = kOp[bits(in, 21, 4)];
      return keep_pc_forms(place(w, 21, 4, op), in, op);
    }
    case Fix::PlainImm: {
      // ADDW MOVW SUBW MOVT SSAT SSAT16 SBFX BFI USAT USAT16 UBFX
      static constexpr std::uint8_t kOp[16] = {0, 0, 2, 2, 5, 5, 6, 6, 8, 9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xE};
      const std::uint32_t op = kOp[bits(in, 21, 4)];
      w = place(place(w, 21, 4, op), 20, 1, 0);
      // MOVW and MOVT hold immediate bits there; ADR and BFC are the Rn 15 forms.
      if (op == 0x2 || op == 0x6 || (bits(in, 16, 4) == 15 && (op == 0x0 || op == 0x5 || op == 0xB))) {
        w = place(w, 16, 4, bits(in, 16, 4));
      }
      return w;
    }
    case Fix::DpShift: {
      static constexpr std::uint8_t kOp[16] = {0, 1, 2, 3, 4, 6, 6, 0xA, 8, 0xE, 0xA, 0xB, 0xD, 0xD, 0xE, 0xD};
      const std::uint32_t op = kOp[bits(in, 21, 4)];
      w = keep_pc_forms(place(w, 21, 4, op), in, op);
      return op == 6 ? place(w, 20, 1, 0) : w;  // PKHBT, PKHTB: no S
    }
    case Fix::Extend: return bits(w, 21, 2) == 3 ? place(w, 21, 1, 0) : w;  // op 110, 111: none
    case Fix::Parallel:
      // op1 011 and 111, op2 011 and 111 are not allocated.
      w = bits(w, 20, 2) == 3 ? place(w, 20, 1, 0) : w;
      return bits(w, 4, 2) == 3 ? place(w, 4, 1, 0) : w;
    case Fix::Misc:
      if (bits(w, 20, 2) >= 2) w = place(w, 4, 2, 0);                   // SEL, CLZ: op2 00
      if (bits(w, 20, 2) & 1) w = place(w, 16, 4, bits(w, 0, 4));      // REV*, RBIT, CLZ: Rm twice
      return w;
    case Fix::MulAcc: {
      const std::uint32_t op1 = bits(w, 20, 3);
      if (op1 == 0) return place(w, 5, 1, 0);  // MUL, MLA, MLS
      if (op1 == 1) return w;                  // SMLA<x><y>, SMUL<x><y>
      w = place(w, 5, 1, 0);
      return op1 == 7 ? place(w, 4, 1, 0) : w;  // USAD8, USADA8
    }
    case Fix::LongMul: {
      std::uint32_t op1 = bits(w, 20, 3);
      if (op1 == 7) op1 = 6;
      w = place(w, 20, 3, op1);
      const std::uint32_t op2 = bits(w, 4, 4);
      switch (op1) {
        case 1: case 3: return place(place(w, 4, 4, 0xF), 12, 4, 0xF);       // SDIV, UDIV
        case 4: return (op2 >= 8 && op2 <= 0xD) ? w : place(w, 4, 4, 0);  // SMLAL, <x><y>, D
        case 5: return place(w, 5, 3, 6);                                  // SMLSLD
        case 6: return op2 == 6 ? w : place(w, 4, 4, 0);                   // UMLAL, UMAAL
        default: return place(w, 4, 4, 0);                                 // SMULL, UMULL
      }
    }
    case Fix::LoadStore8:
      if (!bits(w, 10, 1) && !bits(w, 8, 1)) w = place(w, 10, 1, 1);  // P or W
      [[fallthrough]];
    case Fix::LoadStore:
      // Signed forms only load bytes and halfwords; unsigned ones have no size 11.
      if (bits(w, 24, 1)) {
        w = place(place(w, 20, 1, 1), 22, 1, 0);
      } else if (bits(w, 21, 2) == 3) {
        w = place(w, 21, 2, 2);
      }
      if (bits(w, 16, 4) == 15 && !bits(w, 20, 1)) w = place(w, 16, 4, 7);  // no store to PC-relative
      return port_offset(w);
    case Fix::Ldrd: return (!bits(w, 24, 1) && !bits(w, 21, 1)) ? place(w, 24, 1, 1) : w;
    case Fix::Stm: case Fix::Ldm: {
      std::uint32_t op = bits(w, 23, 2);
      if (op == 0) op = 1;
      if (op == 3) op = 2;
      w = place(place(w, 23, 2, op), 22, 1, 0);
      if (bits(w, 16, 4) == 15) w = place(w, 16, 4, 7);
      // No PC in either list; a load writes no base, SP or PC. A store may name SP.
      w &= f == Fix::Stm ? ~0x8000u : ~0xA0C0u;
      return (w & 0xFFFF) ? w : w | 1;
    }
    case Fix::Stm16: return (w & 0xFF) ? w : w | 1;
    case Fix::Ldm16: w &= ~0xC0u; return (w & 0xFF) ? w : w | 1;
    case Fix::Pop: w &= ~0x1C0u; return (w & 0xFF) ? w : w | 1;  // no PC, r6 or r7
    case Fix::Rev16: return bits(w, 6, 2) == 2 ? place(w, 6, 2, 3) : w;
    case Fix::It: return (bits(w, 0, 4) != 0 && bits(w, 4, 4) == 15) ? place(w, 4, 4, 14) : w;
    case Fix::Barrier: {
      static constexpr std::uint8_t kOp[4] = {4, 5, 6, 2};  // DSB DMB ISB CLREX
      const std::uint32_t op = kOp[bits(w, 4, 2)];
      w = place(w, 4, 4, op);
      return op == 2 ? place(w, 0, 4, 15) : w;
    }
    case Fix::Msr:
      // APSR, IAPSR, EAPSR or xPSR; the flags (nzcvq), the GE bits (g) or both.
      w = place(w, 0, 8, bits(w, 0, 2));
      return bits(w, 10, 2) == 0 ? place(w, 11, 1, 1) : w;
    case Fix::CondBranch16: return bits(w, 8, 4) >= 14 ? place(w, 8, 4, bits(w, 8, 4) - 14) : w;
    case Fix::CondBranch32: return bits(w, 22, 4) >= 14 ? place(w, 22, 4, bits(w, 22, 4) - 14) : w;
    default: return w;
  }
}

bool matches(const Rule &r, std::uint32_t word, bool wide) { return r.wide == wide && (word & r.mask) == r.value; }

// The rule an unmatched instruction becomes: picked by its bits, by weight.
const Rule &pick(std::uint32_t word, bool wide) {
  unsigned total = 0;
  for (const Rule &r : kGrammar) total += r.wide == wide ? r.weight : 0;
  unsigned at = static_cast<unsigned>((word ^ (word >> 16) * 0x9E37u) % total);
  for (const Rule &r : kGrammar) {
    if (r.wide != wide) continue;
    if (at < r.weight) return r;
    at -= r.weight;
  }
  return kGrammar[0];
}

Insn shape(std::uint32_t in, bool wide) {
  const Rule *rule = nullptr;
  for (const Rule &r : kGrammar) {
    if (matches(r, in, wide)) {
      rule = &r;
      break;
    }
  }
  if (!rule) {
    rule = &pick(in, wide);
    in = rule->value | (in & ~rule->mask);
  }
  Insn insn;
  insn.word = fix(rule->fix, map_fields(*rule, in), in);
  insn.wide = wide;
  insn.name = rule->name;
  const bool back = bits(in, wide ? 26 : (rule->fix == Fix::Branch16 ? 10 : 7), 1);
  const Insn::Kind to = back ? Insn::Kind::ToHead : Insn::Kind::ToExit;  // a negative offset: backwards
  switch (rule->fix) {
    case Fix::CondBranch16: insn.kind = to; insn.form = Insn::Form::CondNarrow; break;
    case Fix::Branch16: insn.kind = to; insn.form = Insn::Form::Narrow; break;
    case Fix::CondBranch32: insn.kind = to; insn.form = Insn::Form::CondWide; break;
    case Fix::Branch32: insn.kind = to; insn.form = Insn::Form::Wide; break;
    case Fix::Cbz: insn.kind = Insn::Kind::ToExit; insn.form = Insn::Form::Cbz; break;
    case Fix::Call: insn.kind = Insn::Kind::Call; insn.form = Insn::Form::Link; break;
    default: break;
  }
  return insn;
}

std::vector<Insn> decode(const std::uint8_t *p, std::size_t n, std::size_t most) {
  std::vector<Insn> out;
  std::size_t at = 0;
  while (at + 2 <= n && out.size() < most) {
    const std::uint32_t h = p[at] | (p[at + 1] << 8);
    at += 2;
    // A first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction (A5.1).
    if ((h >> 11) >= 0x1D && at + 2 <= n) {
      const std::uint32_t h2 = p[at] | (p[at + 1] << 8);
      at += 2;
      out.push_back(shape((h << 16) | h2, true));
    } else {
      out.push_back(shape(h, false));
    }
  }
  return out;
}

std::uint32_t le32(const std::uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Program parse(const std::uint8_t *data, std::size_t size) {
  std::uint8_t header[kHeader] = {};
  std::memcpy(header, data, size < kHeader ? size : kHeader);
  Program p;
  p.inputs = kInputs[header[0] % std::size(kInputs)];
  p.reload = kReloads[header[1] & 7];
  p.ticks = 2 + ((header[1] >> 3) & 3);
  p.loop_cond = header[2] & 15;
  for (unsigned i = 0; i < 11; ++i) p.regs[i] = le32(header + 4 + 4 * i);
  p.apsr = le32(header + 48);
  const std::size_t code = size > kHeader ? size - kHeader : 0;
  const std::size_t sub_bytes = std::min<std::size_t>(2u * header[3], code);
  const std::uint8_t *body = data + (size > kHeader ? kHeader : size);
  p.body = decode(body, code - sub_bytes, kMaxBody);
  p.subroutine = decode(body + code - sub_bytes, sub_bytes, kMaxSubroutine);
  return p;
}

namespace {

constexpr std::uint32_t kCode = 0x100;
constexpr std::uint32_t kNopW = 0xF3AF8000;

// Thumb code from kCode.
class Code {
 public:
  std::uint32_t here() const { return kCode + static_cast<std::uint32_t>(bytes_.size()); }
  void h(std::uint32_t half) {
    bytes_.push_back(static_cast<std::uint8_t>(half));
    bytes_.push_back(static_cast<std::uint8_t>(half >> 8));
  }
  void w(std::uint32_t word) {
    h(word >> 16);
    h(word & 0xFFFF);
  }
  void insn(std::uint32_t word, bool wide) { wide ? w(word) : h(word); }
  // MOVW and MOVT: `value` in `rd`, flags untouched.
  void mov32(unsigned rd, std::uint32_t value) {
    const auto imm16 = [](std::uint32_t v) {
      return (bits(v, 12, 4) << 16) | (bits(v, 11, 1) << 26) | (bits(v, 8, 3) << 12) | bits(v, 0, 8);
    };
    w(0xF2400000 | imm16(value & 0xFFFF) | (rd << 8));
    w(0xF2C00000 | imm16(value >> 16) | (rd << 8));
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A branch of `form` at `at` to `target`; nullopt when the form cannot reach. `cond` is the
// condition of a B<c>, or for a CBZ/CBNZ the instruction itself (its register and sense).
std::optional<std::uint32_t> branch(Insn::Form form, std::uint32_t cond, std::uint32_t at, std::uint32_t target) {
  const std::int64_t off = static_cast<std::int64_t>(target) - (static_cast<std::int64_t>(at) + 4);
  const auto u = static_cast<std::uint32_t>(off);
  switch (form) {
    case Insn::Form::CondNarrow:
      if (off < -256 || off > 254) return std::nullopt;
      return 0xD000 | (cond << 8) | bits(u, 1, 8);
    case Insn::Form::Narrow:
      if (off < -2048 || off > 2046) return std::nullopt;
      return 0xE000 | bits(u, 1, 11);
    case Insn::Form::Cbz:
      if (off < 0 || off > 126) return std::nullopt;
      return (cond & 0xFD07) | (bits(u, 6, 1) << 9) | (bits(u, 1, 5) << 3);
    case Insn::Form::CondWide:
      return 0xF0008000 | (bits(u, 20, 1) << 26) | (cond << 22) | (bits(u, 12, 6) << 16) | (bits(u, 18, 1) << 13) |
             (bits(u, 19, 1) << 11) | bits(u, 1, 11);
    default: {
      const std::uint32_t s = bits(u, 24, 1);
      const std::uint32_t j1 = 1 ^ bits(u, 23, 1) ^ s, j2 = 1 ^ bits(u, 22, 1) ^ s;
      const std::uint32_t link = form == Insn::Form::Link ? 0xD000 : 0x9000;
      return 0xF0000000 | link | (s << 26) | (bits(u, 12, 10) << 16) | (j1 << 13) | (j2 << 11) | bits(u, 1, 11);
    }
  }
}

// The wider form of a branch that cannot reach; a CBZ has none and becomes a NOP.W.
Insn widen(Insn i) {
  i.wide = true;
  if (i.form == Insn::Form::CondNarrow) {
    i.word = bits(i.word, 8, 4) << 22;
    i.form = Insn::Form::CondWide;
  } else if (i.form == Insn::Form::Narrow) {
    i.form = Insn::Form::Wide;
  } else {
    i = Insn{kNopW, true, Insn::Kind::Plain, Insn::Form::None, "hint.w"};
  }
  return i;
}

std::uint32_t condition(const Insn &i) {
  switch (i.form) {
    case Insn::Form::CondNarrow: return bits(i.word, 8, 4);
    case Insn::Form::CondWide: return bits(i.word, 22, 4);
    case Insn::Form::Cbz: return i.word;
    default: return 0;
  }
}

std::uint32_t size(const std::vector<Insn> &list) {
  std::uint32_t n = 0;
  for (const Insn &i : list) n += i.wide ? 4 : 2;
  return n;
}

}  // namespace

Image assemble(const Program &program) {
  // The loop-back branch ends the body: B<c> (or B) to the head; none when the body has its own.
  std::vector<Insn> body = program.body, sub;
  if (program.loop_cond == 14) {
    body.push_back(Insn{0xE000, false, Insn::Kind::ToHead, Insn::Form::Narrow, "b"});
  } else if (program.loop_cond < 14) {
    body.push_back(Insn{0xD000u | (program.loop_cond << 8), false, Insn::Kind::ToHead, Insn::Form::CondNarrow, "b.cond"});
  }
  for (Insn s : program.subroutine) {
    if (s.kind == Insn::Kind::Call) s = Insn{kNopW, true, Insn::Kind::Plain, Insn::Form::None, "hint.w"};
    if (s.kind == Insn::Kind::ToHead) s.kind = Insn::Kind::ToExit;  // every branch of it returns
    sub.push_back(s);
  }

  // Laid out again while a 16-bit branch cannot reach (it grows, so this ends).
  for (;;) {
    Code c;
    // Port B's clock and pins, SysTick, the flags; then the registers (MOVW and MOVT keep the flags).
    c.mov32(0, 0x400FE608);  // RCGCGPIO: port B
    c.h(0x2102);             // movs r1, #2
    c.h(0x6001);             // str r1, [r0]
    c.mov32(0, 0x4000551C);  // GPIOB DEN: every pin digital
    c.h(0x21FF);             // movs r1, #0xFF
    c.h(0x6001);
    c.mov32(0, 0xE000E014);  // SYST_RVR
    c.mov32(1, program.reload);
    c.h(0x6001);
    c.mov32(0, 0xE000E010);  // SYST_CSR: enable, interrupt, processor clock
    c.h(0x2107);             // movs r1, #7
    c.h(0x6001);
    c.mov32(0, program.apsr);
    c.w(0xF3808C00);  // msr APSR_nzcvqg, r0
    static constexpr unsigned kDataRegs[11] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12};
    for (unsigned i = 0; i < 11; ++i) c.mov32(kDataRegs[i], program.regs[i]);
    c.mov32(6, kPortB);
    c.mov32(7, kScratch);

    const std::uint32_t head = c.here();
    const std::uint32_t exit = head + size(body);
    const std::uint32_t sub_start = exit + 4;  // after the exit's b.w
    const std::uint32_t sub_return = sub_start + size(sub);
    const std::uint32_t dump = sub_return + 2;
    bool grew = false;
    const auto emit = [&](std::vector<Insn> &list, std::uint32_t to_head, std::uint32_t to_exit) {
      for (Insn &i : list) {
        if (i.kind == Insn::Kind::Plain) {
          c.insn(i.word, i.wide);
          continue;
        }
        const std::uint32_t target = i.kind == Insn::Kind::ToHead ? to_head
                                     : i.kind == Insn::Kind::ToExit ? to_exit
                                                                    : sub_start;
        const auto word = branch(i.form, condition(i), c.here(), target);
        if (!word) {
          i = widen(i);
          grew = true;
        }
        c.insn(word.value_or(kNopW), i.wide);
      }
    };
    emit(body, head, exit);
    c.w(*branch(Insn::Form::Wide, 0, c.here(), dump));
    emit(sub, sub_return, sub_return);
    c.h(0x4770);  // bx lr (a call with no subroutine returns at once)
    if (grew) continue;

    // dump, from thread mode: push {r0-r12, lr}; mrs r0, apsr; mov r1, sp; push {r0, r1}
    c.w(0xE92D5FFF);
    c.w(0xF3EF8000);
    c.h(0x4669);
    c.h(0xB403);
    const std::uint32_t dump_halt = c.here();
    c.w(0);  // b.w halt, below
    // SysTick: counts in kTicks; after the last it goes on into `frame`.
    const std::uint32_t tick = c.here();
    c.w(0xF3EF8200);  // mrs r2, apsr: the interrupted code's flags
    c.mov32(0, kTicks);
    c.h(0x6801);                  // ldr r1, [r0]
    c.h(0x3101);                  // adds r1, #1
    c.h(0x6001);                  // str r1, [r0]
    c.h(0x2900 | program.ticks);  // cmp r1, #ticks
    c.h(0xD200);                  // bcs frame
    c.h(0x4770);                  // bx lr
    // frame: r4-r11, APSR and SP on top of the exception frame
    const std::uint32_t frame = c.here();
    c.w(0xE92D0FF0);  // push {r4-r11}
    c.h(0x466B);      // mov r3, sp
    c.h(0xB40C);      // push {r2, r3}
    const std::uint32_t frame_halt = c.here();
    c.w(0);
    // Every other exception.
    const std::uint32_t fault = c.here();
    c.w(0xF3EF8200);  // mrs r2, apsr
    c.w(*branch(Insn::Form::Wide, 0, c.here(), frame));
    const std::uint32_t halt = c.here();
    c.h(0xE7FE);  // IntDefaultHandler: b .

    std::vector<std::uint8_t> code = c.take();
    for (const std::uint32_t at : {dump_halt, frame_halt}) {
      const std::uint32_t word = *branch(Insn::Form::Wide, 0, at, halt);
      const std::size_t o = at - kCode;
      const std::uint8_t le[4] = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24),
                                  static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
      std::memcpy(&code[o], le, 4);
    }

    Image image;
    image.flash.assign(kCode, 0);
    const auto vector = [&](unsigned n, std::uint32_t v) {
      for (unsigned k = 0; k < 4; ++k) image.flash[4 * n + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    vector(0, kStackTop);
    vector(1, kCode | 1);
    for (unsigned n = 2; n < 15; ++n) vector(n, fault | 1);
    vector(15, tick | 1);
    image.flash.insert(image.flash.end(), code.begin(), code.end());
    image.entry = kCode;
    image.halt = halt;
    return image;
  }
}

}  // namespace fuzz::loops
