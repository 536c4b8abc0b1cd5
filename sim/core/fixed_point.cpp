#include "sim/core/fixed_point.h"

#include "sim/core/soc.h"

namespace sim {

void FixedPoint::reset() {
  fixed_ = Found{};
  forget_candidates();
}

FixedPoint::Candidate &FixedPoint::slot(std::uint32_t head, const Activity &activity) {
  for (Candidate &c : candidates_) {
    if (c.head == head) return c;
  }
  Candidate &c = candidates_[victim_];
  victim_ = (victim_ + 1) % candidates_.size();
  // A fresh candidate, field by field: its registers are not read before stage 1 records them,
  // and clearing them on every eviction cost more than the rest of the arrival.
  c.head = head;
  c.stage = 0;
  c.cycles = c.instructions = c.blocks = 0;
  c.fp_blocks = c.store_blocks = 0;
  c.backoff = Backoff{};
  c.activity = activity.any() + 1;  // the first arrival is never quiet
  return c;
}

void FixedPoint::mark(Candidate &c, const LoopRegs &regs, std::uint64_t cycles, std::uint64_t instructions,
                      const Activity &activity) {
  c.regs = regs;
  c.stage = 1;
  c.cycles = cycles;
  c.blocks = activity.blocks;
  c.instructions = instructions;
}

void FixedPoint::arrival(std::uint32_t head, const Activity &activity, std::uint64_t cycles, std::uint64_t instructions) {
  Candidate &c = slot(head, activity);
  const std::uint64_t any = activity.any();
  if (c.backoff.waiting()) {
    c.activity = any + 1;
    return;
  }
  const bool quiet = c.activity == any && c.fp_blocks == activity.fp_blocks;
  const bool no_stores = c.store_blocks == activity.store_blocks;
  c.activity = any;
  c.fp_blocks = activity.fp_blocks;
  c.store_blocks = activity.store_blocks;
  if (!quiet) {
    // The pass had side effects (a peripheral access, most often): cheap to tell, nothing to compare.
    c.stage = 0;
    return;
  }
  LoopRegs regs;
  probe_.read_loop_regs(regs);
  const bool same_regs = c.stage > 0 && regs == c.regs;
  // A pass that came back to the same registers and wrote no memory, or left SRAM as recorded.
  bool fixed = same_regs && no_stores;
  if (!fixed && c.stage == 2 && same_regs) {
    probe_.read_sram(sram_now_.data());
    fixed = sram_now_ == sram_;
  }
  if (fixed) {
    fixed_ = Found{true, head, any, Pass{cycles - c.cycles, instructions - c.instructions, activity.blocks - c.blocks}};
    c.stage = 0;
    return;
  }
  bool sram_taken = false;  // one candidate at a time holds the SRAM record
  for (const Candidate &other : candidates_) {
    // A holder whose pass has had side effects since will fail its check anyway.
    sram_taken = sram_taken || (&other != &c && other.stage == 2 && other.activity == any);
  }
  if (c.stage == 1 && same_regs && sram_taken) return;
  if (c.stage == 1 && same_regs) {
    // The registers came back: record SRAM too, and the pass's cost from here.
    sram_.resize(soc::kSram.size);
    sram_now_.resize(soc::kSram.size);
    probe_.read_sram(sram_.data());
    mark(c, regs, cycles, instructions, activity);
    c.stage = 2;
    return;
  }
  // Not a fixed point: try again later, less often each time.
  if (c.stage != 0) c.backoff.failed();
  mark(c, regs, cycles, instructions, activity);
}

}  // namespace sim
