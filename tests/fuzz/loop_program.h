// Loop programs for the fast-forward's differential fuzz target: a fuzz input read as a small
// image that sets registers and flags, runs a loop body (and a subroutine it may call) drawn
// from a grammar of Thumb-2 instructions, and ends with every register and flag on the stack.
//
// Input layout (bytes past the end read as zero):
//   0      port B's input source (index into kInputs, modulo its size)
//   1      bits 0-2: SysTick reload (kReloads); bits 3-4: SysTick interrupts before the end, less two
//   2      bits 0-3: the condition of the branch back to the loop head (14: always, 15: none)
//   3      halfwords at the end of the input that are the subroutine's body (0: no subroutine)
//   4-47   initial r0-r5 and r8-r12, 32-bit little-endian each
//   48-51  initial APSR (N, Z, C, V, Q and GE written with MSR)
//   52-    the loop body, then the subroutine's body: Thumb halfwords, little-endian
//
// Each instruction of a body is matched against the grammar (kGrammar in loop_program.cpp, by
// fixed bits); one that matches nothing becomes the grammar's instruction its bits pick, keeping
// the bits the grammar leaves free. Register fields are then held to the program's roles: data
// is computed in r0-r5 and r8-r12; r6 holds port B's base (0x40005000) and r7 an SRAM scratch
// area (0x20000100), the only bases of loads and stores besides SP and PC. Branches keep only
// their direction: backwards to the loop head, forwards out of the loop; BL calls the
// subroutine, whose own branches go to its return.
//
// Image: vectors at 0 (SysTick counts interrupts in SRAM at kTicks and ends the run after the
// last; every other exception ends it at once), code from 0x100. Every way out pushes r0-r12
// (or r4-r11 on top of the exception frame), APSR as read first and SP, then halts in
// IntDefaultHandler (`b .`).
#ifndef TESTS_FUZZ_LOOP_PROGRAM_H
#define TESTS_FUZZ_LOOP_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz::loops {

inline constexpr std::uint32_t kPortB = 0x40005000;
inline constexpr std::uint32_t kScratch = 0x20000100;
inline constexpr std::uint32_t kTicks = 0x20000040;
inline constexpr std::uint32_t kStackTop = 0x20008000;
inline constexpr std::size_t kHeader = 52;
inline constexpr std::size_t kMaxBody = 64;        // instructions of the loop body kept
inline constexpr std::size_t kMaxSubroutine = 32;  // and of the subroutine's

// Port B's pins while the program runs (`--inputs` text; empty: all low).
inline constexpr const char *kInputs[] = {
    "", "counter:100ns", "counter:10us", "square:0:1ms", "square:7:5ms:1ms", "const:0xA5",
    "counter:1us,square:2:40ms", "counter:10ns",
};
// SysTick reload values: cycles between interrupts, less one.
inline constexpr std::uint32_t kReloads[] = {4095, 16383, 65535, 262143, 49999, 99999, 199999, 524287};

// What one instruction of a body became.
struct Insn {
  enum class Kind { Plain, ToHead, ToExit, Call };
  // How a branch is encoded: B<c> T1 and T3, B T2 and T4, BL, CBZ/CBNZ.
  enum class Form { None, CondNarrow, Narrow, CondWide, Wide, Link, Cbz };
  std::uint32_t word = 0;  // a 32-bit instruction: first halfword in the upper half
  bool wide = false;
  Kind kind = Kind::Plain;
  Form form = Form::None;
  const char *name = "";   // the grammar's name for it
};

struct Program {
  std::string inputs;
  std::uint32_t reload = 0;
  unsigned ticks = 2;  // SysTick interrupts: 2 to 5 (the first may come as the counter starts)
  unsigned loop_cond = 14;
  std::uint32_t regs[11] = {};  // r0-r5, r8-r12
  std::uint32_t apsr = 0;
  std::vector<Insn> body, subroutine;
};

// The program a fuzz input describes.
Program parse(const std::uint8_t *data, std::size_t size);

struct Image {
  std::vector<std::uint8_t> flash;  // from address 0
  std::uint32_t entry = 0;          // the reset handler (Thumb bit clear)
  std::uint32_t halt = 0;           // IntDefaultHandler
};

// The image of `program`.
Image assemble(const Program &program);

}  // namespace fuzz::loops

#endif  // TESTS_FUZZ_LOOP_PROGRAM_H
