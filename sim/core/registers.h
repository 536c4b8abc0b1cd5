// What the register tables of the device models share: byte lanes of a sub-word access,
// the names of registers for logs and traces, and which registers read without effect.
#ifndef SIM_CORE_REGISTERS_H
#define SIM_CORE_REGISTERS_H

#include <cstdint>
#include <span>
#include <string>

namespace sim {

// An access of 1, 2 or 4 bytes at a device offset, seen against the 32-bit register it falls in:
// the bus's little-endian byte lanes (a byte at offset 4n + 1 is bits 15:8 of register 4n).
class Lanes {
 public:
  constexpr Lanes(std::uint32_t offset, unsigned size)
      : reg(offset & ~3u), shift_((offset & 3) * 8),
        mask_((size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1) << shift_) {}

  const std::uint32_t reg;  // offset of the register (word aligned)

  // What the access reads from a register that holds `word`.
  constexpr std::uint32_t read(std::uint32_t word) const { return (word & mask_) >> shift_; }
  // The access's `value` in its lanes, every other bit 0 (a write-one-to-clear's bits).
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << shift_) & mask_; }
  // The register after the access writes `value`: its lanes from `value`, the rest from `old`.
  constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value) const {
    return (old & ~mask_) | place(value);
  }
  // True when the access reaches bits 7:0 of the register.
  constexpr bool low_byte() const { return shift_ == 0; }

 private:
  unsigned shift_;
  std::uint32_t mask_;
};

// What a row of a register table says beyond the name.
enum RegisterFlags : unsigned {
  kWindow = 1u << 0,     // one name for the whole window (GPIO DATA: 0x000-0x3FC), not numbered
  kQuietRead = 1u << 1,  // on the chip a read changes nothing (pops no FIFO, clears no flag):
                         // a debugger may read it
};

// One row of a model's register table: `count` 32-bit registers from `offset`, numbered from 0
// after the name when there are several (ISER0, ISER1 ...) unless kWindow is set, and `flags`.
struct RegisterName {
  std::uint32_t offset;
  std::uint32_t count;
  const char *name;
  unsigned flags = 0;
};

// The row of `table` that covers `offset`; nullptr when none does.
const RegisterName *find_register(std::span<const RegisterName> table, std::uint32_t offset);
// The name of the register at `offset` in `table` ("FR", "ISER1"); empty when none covers it.
std::string register_name(std::span<const RegisterName> table, std::uint32_t offset);

}  // namespace sim

#endif  // SIM_CORE_REGISTERS_H
