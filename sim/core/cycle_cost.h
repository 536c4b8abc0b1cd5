// Processor cycles of a translated block, estimated once per block from the
// Cortex-M4 instruction timings at zero wait states (Cortex-M4 TRM 3.3).
#ifndef SIM_CORE_CYCLE_COST_H
#define SIM_CORE_CYCLE_COST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "sim/core/decoder.h"

namespace sim {

// What the time base needs to know of one block of Thumb code.
struct BlockCost {
  std::uint32_t size = 0;          // bytes
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;        // with the final branch not taken
  bool ends_in_branch = false;     // the last instruction may write PC: one cycle more when taken
  bool self_loop = false;          // a single branch to itself (`b .`)
  bool stores = false;             // holds an instruction that may write memory
  bool uses_fp = false;            // holds a floating-point instruction
  std::uint32_t first_fp = 0;      // address of the first one
  bool not_armv7m = false;         // holds an instruction the emulator runs that ARMv7-M does not have
  std::uint32_t first_not_armv7m = 0;
  std::uint32_t stack_dip = 0;     // bytes below its entry SP the block moves SP at most (pushes, SP
                                   // subtractions) up to the first SP write it cannot follow
};

// A translated block as the cache keeps it: its cost and its instructions, decoded once.
struct CachedBlock {
  BlockCost cost;
  std::vector<Insn> insns;
  bool whole = false;              // every byte of the block decoded
  std::vector<std::uint8_t> code;  // outside flash: the bytes decoded, checked at each lookup
};

class CycleCost {
 public:
  CycleCost();
  ~CycleCost();
  CycleCost(const CycleCost &) = delete;
  CycleCost &operator=(const CycleCost &) = delete;

  // Cost of the `size` bytes of Thumb code at `address`. Pure: the cache is not used.
  BlockCost estimate(std::uint32_t address, const std::uint8_t *code, std::size_t size) const;

  // Cost of the block at `address`, from the cache; `fetch` supplies the code when it is not there
  // (or the cached block had another size).
  template <typename Fetch>
  const BlockCost &lookup(std::uint32_t address, std::uint32_t size, const Fetch &fetch) {
    return block(address, size, fetch).cost;
  }
  // The same block with its decoded instructions (the poll fast-forward's planner reads them).
  // Flash changes only through load() and code_changed(), which clear the cache; code anywhere
  // else may be rewritten by the program itself, so its bytes are fetched and compared each time.
  template <typename Fetch>
  const CachedBlock &block(std::uint32_t address, std::uint32_t size, const Fetch &fetch) {
    if (address < kFlashCacheBytes) {
      const std::uint32_t slot = flash_slot_[address >> 1];
      if (slot != 0 && blocks_[slot - 1].cost.size == size) return blocks_[slot - 1];
      return fill(address, size, fetch(address, size));
    }
    std::vector<std::uint8_t> code = fetch(address, size);
    const auto it = other_slot_.find(address);
    if (it != other_slot_.end() && blocks_[it->second - 1].cost.size == size && blocks_[it->second - 1].code == code) {
      return blocks_[it->second - 1];
    }
    CachedBlock &b = fill(address, size, code);
    b.code = std::move(code);
    return b;
  }

  // Forget every cached block (code was rewritten).
  void clear();

  // The decoder the estimates are made with (Capstone, opened once).
  const Decoder &decoder() const { return decoder_; }

  // The instruction of the block at `address` whose memory read (or write) covers `target`, given
  // the register values now (as they are when that instruction faults); 0 when none does.
  std::uint32_t locate_access(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                              std::uint32_t target, bool write,
                              const std::function<std::uint32_t(unsigned reg)> &reg) const;

 private:
  static constexpr std::uint32_t kFlashCacheBytes = 0x40000;  // flash: direct-mapped slots
  Decoder decoder_;
  std::vector<CachedBlock> blocks_;
  std::vector<std::uint32_t> flash_slot_;                   // address / 2 -> index + 1
  std::unordered_map<std::uint32_t, std::uint32_t> other_slot_;

  // Decodes `code` into the block's slot (a new one, or the one the address had: the cache holds
  // one block per address).
  CachedBlock &fill(std::uint32_t address, std::uint32_t size, const std::vector<std::uint8_t> &code);
  // The cost of the `size` bytes of `code` at `address` that decoded into `insns`, covering `decoded` bytes.
  static BlockCost cost_of(std::uint32_t address, const std::uint8_t *code, std::size_t size,
                           const std::vector<Insn> &insns, std::size_t decoded);
};

}  // namespace sim

#endif  // SIM_CORE_CYCLE_COST_H
