#include "sim/core/fast_forward.h"

#include <algorithm>

#include "sim/core/memory_map.h"

namespace sim {

void FastForward::set_enabled(bool on) {
  enabled_ = on;
  fixed_ = FixedPoint{};
  spin_.fill(Candidate{});
}

void FastForward::arrival(std::uint32_t head, std::uint64_t cycles, std::uint64_t instructions) {
  if (!enabled_) return;
  Candidate *c = nullptr;
  for (Candidate &slot : spin_) {
    if (slot.head == head) c = &slot;
  }
  if (!c) {
    c = &spin_[victim_];
    victim_ = (victim_ + 1) % spin_.size();
    *c = Candidate{};
    c->head = head;
    c->activity = activity_ + 1;  // the first arrival is never quiet
  }
  if (c->wait > 0) {
    --c->wait;
    c->activity = activity_ + 1;
    return;
  }
  const bool quiet = c->activity == activity_ && c->fp_blocks == fp_blocks_;
  const bool no_stores = c->store_blocks == store_blocks_;
  c->activity = activity_;
  c->fp_blocks = fp_blocks_;
  c->store_blocks = store_blocks_;
  if (!quiet) {
    // The pass had side effects (a peripheral access, most often): cheap to tell, nothing to compare.
    c->stage = 0;
    return;
  }
  std::uint32_t regs[kRegs];
  probe_.read_loop_regs(regs);
  const bool same_regs = c->stage > 0 && std::equal(regs, regs + kRegs, c->regs);
  // A pass that came back to the same registers and wrote no memory, or left SRAM as recorded.
  bool fixed = same_regs && no_stores;
  if (!fixed && c->stage == 2 && same_regs) {
    probe_.read_sram(sram_now_.data());
    fixed = sram_now_ == sram_;
  }
  if (fixed) {
    fixed_ = FixedPoint{true, head, activity_, Pass{cycles - c->cycles, instructions - c->instructions}};
    c->stage = 0;
    return;
  }
  bool sram_taken = false;  // one candidate at a time holds the SRAM record
  for (const Candidate &slot : spin_) {
    // A holder whose pass has had side effects since will fail its check anyway.
    sram_taken = sram_taken || (&slot != c && slot.stage == 2 && slot.activity == activity_);
  }
  if (c->stage == 1 && same_regs && sram_taken) return;
  if (c->stage == 1 && same_regs) {
    // The registers came back: record SRAM too, and the pass's cost from here.
    sram_.resize(memory_map::kSramSize);
    sram_now_.resize(memory_map::kSramSize);
    probe_.read_sram(sram_.data());
    c->stage = 2;
    c->cycles = cycles;
    c->instructions = instructions;
    return;
  }
  if (c->stage != 0) {
    // Not a fixed point: try again later, less often each time.
    c->wait = c->backoff;
    c->backoff = std::min(c->backoff * 2, 1u << 16);
  }
  std::copy(regs, regs + kRegs, c->regs);
  c->stage = 1;
  c->cycles = cycles;
  c->instructions = instructions;
}

}  // namespace sim
