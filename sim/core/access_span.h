// Where a decoded instruction's memory access falls, read from its addressing and the registers
// as they are before it runs; and, for a watched access seen inside a block, which of the
// block's instructions made it. The fault locator and the watchpoints share this one reading.
#ifndef SIM_CORE_ACCESS_SPAN_H
#define SIM_CORE_ACCESS_SPAN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/core/decoder.h"

namespace sim {

// The bytes [first, first + length) an access may touch.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t length = 0;
  bool contains(std::uint32_t address) const { return address - first < length; }
  // Any address at all: an addressing this reading does not follow.
  static constexpr Span anywhere() { return {0, ~0u}; }
};

// A core register's value (0-15) before the instruction runs.
using RegRead = std::function<std::uint32_t(unsigned reg)>;

// The bytes `insn` may access, every byte it does access inside; nullopt when it accesses no
// memory. An addressing not read here (a shifted index other than LSL, a table branch's table)
// gives Span::anywhere().
std::optional<Span> access_span(const Insn &insn, const RegRead &reg);

// Of the instructions of one straight-line block, the one that made a read (`write` false) or a
// write at `address`, the registers `reg` being those just before that instruction ran (its
// access the first of its effects to have happened, no other watched access before it in the
// block): nullopt unless exactly one instruction can have made it, and it can run again from
// its start (not an exclusive store, not inside an IT block).
std::optional<std::uint32_t> accessing_insn(const std::vector<Insn> &block, std::uint32_t address, bool write,
                                            const RegRead &reg);

}  // namespace sim

#endif  // SIM_CORE_ACCESS_SPAN_H
