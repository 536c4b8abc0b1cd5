// NVIC registers (ARMv7-M B3.4.3), offsets from 0xE000E100:
//   ISER0-7 0x000, ICER0-7 0x080, ISPR0-7 0x100, ICPR0-7 0x180, IABR0-7 0x200, IPR0-59 0x300.
// Interrupts are level-sensitive: a line held high keeps its interrupt pending
// whenever it is not active, and pends it again at exception return.
#include "sim/models/nvic.h"

#include "sim/core/registers.h"

namespace sim {
namespace {

constexpr std::uint32_t kIser = 0x000;
constexpr std::uint32_t kIcer = 0x080;
constexpr std::uint32_t kIspr = 0x100;
constexpr std::uint32_t kIcpr = 0x180;
constexpr std::uint32_t kIabr = 0x200;
constexpr std::uint32_t kIpr = 0x300;
constexpr std::uint32_t kIprEnd = kIpr + Nvic::kInterrupts;  // one byte per interrupt
constexpr unsigned kBankWords = (Nvic::kInterrupts + 31) / 32;

// B3.4.3 register names, for logs.
constexpr RegisterName kNames[] = {
    {kIser, kBankWords, "ISER"}, {kIcer, kBankWords, "ICER"}, {kIspr, kBankWords, "ISPR"},
    {kIcpr, kBankWords, "ICPR"}, {kIabr, kBankWords, "IABR"}, {kIpr, (Nvic::kInterrupts + 3) / 4, "IPR"},
};

// The word-wide bank (ISER, ICER ...) an offset falls in, and the word of it.
bool in_bank(std::uint32_t offset, std::uint32_t bank, unsigned &word) {
  if (offset < bank || offset >= bank + 4 * kBankWords) return false;
  word = (offset - bank) / 4;
  return true;
}

template <typename Array>
std::uint32_t pack(const Array &bits, unsigned word) {
  std::uint32_t v = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (irq < bits.size() && bits[irq]) v |= 1u << b;
  }
  return v;
}

}  // namespace

std::uint32_t Nvic::priority_word(std::uint32_t offset) const {
  const unsigned first = (offset & ~3u) - kIpr;
  std::uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (first + i < kInterrupts) word |= static_cast<std::uint32_t>(priority_[first + i]) << (8 * i);
  }
  return word;
}

std::string Nvic::register_name(std::uint32_t offset) const { return sim::register_name(kNames, offset); }

Access Nvic::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  unsigned word = 0;
  if (offset >= kIpr && offset < kIprEnd + 3) {
    value = Lanes(offset, size).read(priority_word(offset));
    return Access::Done;
  }
  if (size != 4) return Access::NotModelled;
  if (in_bank(offset, kIser, word) || in_bank(offset, kIcer, word)) {
    value = pack(enabled_, word);
  } else if (in_bank(offset, kIspr, word) || in_bank(offset, kIcpr, word)) {
    value = pack(pending_, word);
  } else if (in_bank(offset, kIabr, word)) {
    value = pack(active_, word);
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
    const std::uint32_t merged = lanes.merge(priority_word(offset), value);
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned irq = lanes.reg - kIpr + i;
      if (irq < kInterrupts) priority_[irq] = static_cast<std::uint8_t>(merged >> (8 * i)) & soc::kPriorityMask;
    }
    update_deliverable();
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
      case Op::Enable: enabled_[irq] = true; break;
      case Op::Disable: enabled_[irq] = false; break;
      case Op::Pend: pending_[irq] = true; break;
      // A line still high pends again at once (unless the interrupt is being served).
      case Op::Unpend: pending_[irq] = line_[irq] && !active_[irq]; break;
    }
  }
  update_deliverable();
  return Access::Done;
}

void Nvic::set_line(unsigned irq, bool level) {
  if (irq >= kInterrupts) return;
  // A rising edge pends even while active (the handler will run again); a high line pends while idle.
  const bool pend = level && (!line_[irq] || !active_[irq]) && !pending_[irq];
  line_[irq] = level;
  if (!pend) return;  // models report their line after every access; the line alone delivers nothing
  pending_[irq] = true;
  update_deliverable(irq);
}

void Nvic::enable(unsigned irq) {
  if (irq >= kInterrupts) return;
  enabled_[irq] = true;
  update_deliverable(irq);
}

void Nvic::disable(unsigned irq) {
  if (irq >= kInterrupts) return;
  enabled_[irq] = false;
  update_deliverable(irq);
}

bool Nvic::enabled(unsigned irq) const { return irq < kInterrupts && enabled_[irq]; }
bool Nvic::pending(unsigned irq) const { return irq < kInterrupts && pending_[irq]; }
bool Nvic::active(unsigned irq) const { return irq < kInterrupts && active_[irq]; }

void Nvic::activate(unsigned irq) {
  if (irq >= kInterrupts) return;
  pending_[irq] = false;
  active_[irq] = true;
  update_deliverable(irq);
}

void Nvic::deactivate(unsigned irq) {
  if (irq >= kInterrupts) return;
  active_[irq] = false;
  if (line_[irq]) pending_[irq] = true;
  update_deliverable(irq);
}

void Nvic::update_deliverable() {
  // Lowest priority value first; of equal ones, the lowest interrupt number.
  int best = -1;
  for (unsigned irq = 0; irq < kInterrupts; ++irq) {
    if (!enabled_[irq] || !pending_[irq] || active_[irq]) continue;
    if (best < 0 || priority_[irq] < priority_[static_cast<unsigned>(best)]) best = static_cast<int>(irq);
  }
  deliverable_ = best;
}

void Nvic::update_deliverable(unsigned irq) {
  // Only `irq` changed: it either joins the candidates (and wins or not) or leaves them (which
  // matters only if it was the one chosen). The ROM's IntEnable/IntDisable and every exception
  // entry and return come here.
  if (enabled_[irq] && pending_[irq] && !active_[irq]) {
    const int now = deliverable_;
    if (now < 0 || priority_[irq] < priority_[static_cast<unsigned>(now)] ||
        (priority_[irq] == priority_[static_cast<unsigned>(now)] && static_cast<int>(irq) < now)) {
      deliverable_ = static_cast<int>(irq);
    }
  } else if (static_cast<int>(irq) == deliverable_) {
    update_deliverable();
  }
}

}  // namespace sim
