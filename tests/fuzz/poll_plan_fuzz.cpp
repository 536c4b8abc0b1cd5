// The poll planner (sim/core/poll_plan.h) on any pass: Thumb code, the registers before it and a
// small step of each loop register after it. Whatever plan it makes must say what the registers
// did (and none when a register other than a counter moved), and its compares must come out in every pass it calls alike exactly as in the
// analysed one: each compare's N, Z, C and V are worked out here from its operands, pass by pass.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "sim/core/decoder.h"
#include "sim/core/poll_plan.h"
#include "tests/fuzz/check.h"

namespace {

using sim::kCounterRegs;
using sim::kLoopRegCount;
using sim::LoopRegs;
using sim::PollPlan;

constexpr std::size_t kRegBytes = 4 * kLoopRegCount;
constexpr std::size_t kMaxCode = 64;

// N, Z, C, V of x - y (add: x + y) in 32 bits, as the processor sets them.
unsigned flags(std::uint32_t x, std::uint32_t y, bool add) {
  const std::uint32_t r = add ? x + y : x - y;
  const bool n = r >> 31, z = r == 0;
  const bool c = add ? (std::uint64_t{x} + y) >> 32 : x >= y;
  const bool v = add ? ((~(x ^ y) & (x ^ r)) >> 31) : (((x ^ y) & (x ^ r)) >> 31);
  return n << 3 | z << 2 | c << 1 | v;
}

// An operand's value in pass j after the analysed one (j = 0): the plan's own reading of it.
std::uint32_t operand_at(const PollPlan &plan, const PollPlan::Operand &o, const LoopRegs &after, std::uint64_t j) {
  if (o.reg < 0) return o.k;
  const auto start = static_cast<std::uint32_t>(after[o.reg] - static_cast<std::uint32_t>(plan.step[o.reg]));
  return static_cast<std::uint32_t>(start + o.k + static_cast<std::uint64_t>(plan.step[o.reg]) * j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const sim::Decoder decoder;
  if (size < kRegBytes + kLoopRegCount) return 0;
  LoopRegs before, after;
  std::memcpy(before.data(), data, kRegBytes);
  for (unsigned i = 0; i < kLoopRegCount; ++i) {
    after[i] = before[i] + static_cast<std::uint32_t>(static_cast<std::int8_t>(data[kRegBytes + i]));
  }
  const std::uint8_t *code = data + kRegBytes + kLoopRegCount;
  const std::size_t length = std::min(size - kRegBytes - kLoopRegCount, kMaxCode) & ~std::size_t{1};

  sim::DecodedPass pass;
  pass.complete = decoder.decode(0x100, code, length, pass.insns) == length && length > 0;
  const std::optional<PollPlan> plan = sim::plan_poll(pass, before, after);
  if (!plan) return 0;
  FUZZ_CHECK(pass.complete, "a plan from a pass not wholly decoded");
  for (unsigned i = 0; i < kCounterRegs; ++i) {
    FUZZ_CHECK(plan->step[i] == static_cast<std::int32_t>(after[i] - before[i]), "step of r" + std::to_string(i));
  }
  for (unsigned i = kCounterRegs; i < kLoopRegCount; ++i) FUZZ_CHECK(after[i] == before[i], "a planned non-counter register moved");
  const std::uint64_t alike = plan->alike(after);
  // Passes to look at: the first and the last called alike and one between (the regions of a
  // linear value are crossed in order, so equal ends and middle leave no gap unseen but a wrap,
  // which the operand bounds exclude); for a plan that never changes, two far ones.
  const std::uint64_t last = alike == PollPlan::kForever ? (1ull << 40) : alike;
  for (const PollPlan::Compare &c : plan->compares) {
    FUZZ_CHECK(c.x.reg < static_cast<int>(kCounterRegs) && c.y.reg < static_cast<int>(kCounterRegs), "compare operand");
    const unsigned first = flags(operand_at(*plan, c.x, after, 0), operand_at(*plan, c.y, after, 0), c.add);
    for (const std::uint64_t j : {std::uint64_t{1}, last / 2, last}) {
      if (j == 0 || j > last) continue;
      const unsigned now = flags(operand_at(*plan, c.x, after, j), operand_at(*plan, c.y, after, j), c.add);
      FUZZ_CHECK(now == first, "compare flags " + std::to_string(now) + " in pass " + std::to_string(j) + " of " +
                                   std::to_string(alike) + " called alike, " + std::to_string(first) + " at first");
    }
  }
  return 0;
}
