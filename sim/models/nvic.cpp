// NVIC registers (ARMv7-M B3.4.3), offsets from 0xE000E100:
//   ISER0-7 0x000, ICER0-7 0x080, ISPR0-7 0x100, ICPR0-7 0x180, IABR0-7 0x200, IPR0-59 0x300.
// Interrupts are level-sensitive: a line held high keeps its interrupt pending
// whenever it is not active, and pends it again at exception return.
#include "sim/models/nvic.h"

#include "sim/core/registers.h"

namespace sim {
namespace {

constexpr std::uint32_t kIser = 0x000;  // B3.4.4
constexpr std::uint32_t kIcer = 0x080;  // B3.4.5
constexpr std::uint32_t kIspr = 0x100;  // B3.4.6
constexpr std::uint32_t kIcpr = 0x180;  // B3.4.7
constexpr std::uint32_t kIabr = 0x200;  // B3.4.8
constexpr std::uint32_t kIpr = 0x300;   // B3.4.9
constexpr std::uint32_t kIprEnd = kIpr + Nvic::kInterrupts;  // one byte per interrupt
constexpr unsigned kBankWords = (Nvic::kInterrupts + 31) / 32;

// B3.4.3 register map; every read is quiet.
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kNames[] = {
    {kIser, kBankWords, "ISER", kQ}, {kIcer, kBankWords, "ICER", kQ}, {kIspr, kBankWords, "ISPR", kQ},
    {kIcpr, kBankWords, "ICPR", kQ}, {kIabr, kBankWords, "IABR", kQ}, {kIpr, (Nvic::kInterrupts + 3) / 4, "IPR", kQ},
};

// The word-wide bank (ISER, ICER ...) an offset falls in, and the word of it.
bool in_bank(std::uint32_t offset, std::uint32_t bank, unsigned &word) {
  if (offset < bank || offset >= bank + 4 * kBankWords) return false;
  word = (offset - bank) / 4;
  return true;
}

// One bit per interrupt of word `word` of a bank, from `bit(exception)`.
template <typename Bit>
std::uint32_t pack(unsigned word, const Bit &bit) {
  std::uint32_t v = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (irq < Nvic::kInterrupts && bit(exception_numbers::kFirstInterrupt + irq)) v |= 1u << b;
  }
  return v;
}

// The IPR word holding `offset`'s priority byte: four interrupts' priorities.
std::uint32_t priority_word(const ExceptionTable &table, std::uint32_t offset) {
  const unsigned first = (offset & ~3u) - kIpr;
  std::uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (first + i < Nvic::kInterrupts) {
      word |= static_cast<std::uint32_t>(table.priority_byte(exception_numbers::kFirstInterrupt + first + i)) << (8 * i);
    }
  }
  return word;
}

}  // namespace

std::span<const RegisterName> Nvic::registers() const { return kNames; }

Access Nvic::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  unsigned word = 0;
  if (offset >= kIpr && offset < kIprEnd + 3) {
    value = Lanes(offset, size).read(priority_word(table_, offset));
    return Access::Done;
  }
  if (size != 4) return Access::NotModelled;
  if (in_bank(offset, kIser, word) || in_bank(offset, kIcer, word)) {
    value = pack(word, [this](unsigned e) { return table_.enabled(e); });
  } else if (in_bank(offset, kIspr, word) || in_bank(offset, kIcpr, word)) {
    value = pack(word, [this](unsigned e) { return table_.pending(e); });
  } else if (in_bank(offset, kIabr, word)) {
    value = pack(word, [this](unsigned e) { return table_.active(e); });
  } else {
    return Access::NotModelled;
  }
  return Access::Done;
}

Access Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  unsigned word = 0;
  if (offset >= kIpr && offset < kIprEnd + 3) {
    // B3.4.9: byte, halfword and word accesses; each byte is one interrupt's priority.
    const Lanes lanes(offset, size);
    const std::uint32_t merged = lanes.merge(priority_word(table_, offset), value);
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned irq = lanes.reg - kIpr + i;
      if (irq < kInterrupts) table_.set_priority(exception(irq), static_cast<std::uint8_t>(merged >> (8 * i)));
    }
    return Access::Done;
  }
  if (size != 4) return Access::NotModelled;
  enum class Op { Enable, Disable, Pend, Unpend } op;
  if (in_bank(offset, kIser, word)) {
    op = Op::Enable;
  } else if (in_bank(offset, kIcer, word)) {
    op = Op::Disable;
  } else if (in_bank(offset, kIspr, word)) {
    op = Op::Pend;
  } else if (in_bank(offset, kIcpr, word)) {
    op = Op::Unpend;
  } else {
    // IABR is read-only: writes are ignored, as on the chip.
    return offset >= kIabr && offset < kIabr + 4 * kBankWords ? Access::Done : Access::NotModelled;
  }
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (!(value & (1u << b)) || irq >= kInterrupts) continue;
    switch (op) {
      case Op::Enable: table_.set_enabled(exception(irq), true); break;
      case Op::Disable: table_.set_enabled(exception(irq), false); break;
      case Op::Pend: table_.set_pending(exception(irq), true); break;
      // A line still high pends again at once (unless the interrupt is being served).
      case Op::Unpend: table_.unpend(exception(irq)); break;
    }
  }
  return Access::Done;
}

}  // namespace sim
