#include "sim/board/sampling_loops.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"

namespace sim {
namespace {

constexpr std::size_t kGreeting = 22;          // bytes of the boot greeting
constexpr std::uint64_t kSamples = 16384;      // passes of the capture loop per run
constexpr std::uint8_t kRun = 0x01;            // SUMP run
constexpr Picos kLimit = 10 * kPicosPerSecond;  // emulated; far beyond boot and one capture

struct Range {
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
  std::uint64_t count = 0;
  void add(std::uint64_t v) {
    min = std::min(min, v);
    max = std::max(max, v);
    ++count;
  }
  PassRange result() const { return count == 0 ? PassRange{} : PassRange{min, max, count}; }
};

// Passes of the loops of one function: a loop head is a block entered by a backward branch from
// inside the function; a pass runs from one such entry to the next.
class LoopProbe {
 public:
  LoopProbe(std::uint32_t begin, std::uint32_t end) : begin_(begin), end_(end) {}

  void block(std::uint32_t address, unsigned count, std::uint64_t cycles_now) {
    if (address >= begin_ && address < end_) {
      const bool backward = last_in_function_ != 0 && address <= last_in_function_;
      Head &h = heads_[address];
      if (backward && h.looping) {
        h.instructions.add(instructions_ - h.at_instructions);
        h.cycles.add(cycles_now - h.at_cycles);
      }
      // A fresh entry (fallthrough or call) starts a new run of passes.
      h.looping = true;
      h.at_instructions = instructions_;
      h.at_cycles = cycles_now;
      if (!backward) {
        for (auto &[a, other] : heads_) {
          if (a > address) other.looping = false;
        }
      }
      last_in_function_ = address;
    }
    instructions_ += count;
  }

  // The capture loop makes one pass a sample; the change detection is the last loop before it.
  void split(LoopPasses &wait, LoopPasses &capture) const {
    const Head *c = nullptr;
    for (const auto &[address, head] : heads_) {
      // The first pass may share its block with the code before the loop: 16382 or 16383 passes.
      if (head.instructions.count + 2 >= kSamples && head.instructions.count < kSamples) {
        c = &head;
        capture = {address, head.instructions.result(), head.cycles.result()};
      }
    }
    if (!c) throw std::runtime_error("dosampling: no loop of one pass a sample ran");
    for (const auto &[address, head] : heads_) {
      if (address < capture.head && head.instructions.count > 0) {
        wait = {address, head.instructions.result(), head.cycles.result()};
      }
    }
    if (wait.instructions.passes == 0) throw std::runtime_error("dosampling: no change-detection loop ran before the capture");
  }

 private:
  struct Head {
    Range instructions, cycles;
    std::uint64_t at_instructions = 0, at_cycles = 0;
    bool looping = false;
  };
  std::uint32_t begin_, end_;
  std::map<std::uint32_t, Head> heads_;
  std::uint32_t last_in_function_ = 0;
  std::uint64_t instructions_ = 0;
};

}  // namespace

Picos SamplingLoops::interval() const {
  if (clock_hz == 0) return 0;
  return capture.cycles.min * kPicosPerSecond / clock_hz;
}

SamplingLoops time_sampling_loops(const std::string &elf_path) {
  auto serial = std::make_unique<MemoryStream>();
  MemoryStream *line = serial.get();
  BoardConfig config;
  config.elf_path = elf_path;
  config.serial = std::move(serial);
  config.inputs = parse_inputs("counter:1ms");
  Board board(std::move(config));
  const auto [address, size] = board.symbol("dosampling");
  LoopProbe probe(address, address + size);
  board.on_block([&board, &probe](std::uint32_t a, unsigned n, unsigned) { probe.block(a, n, board.cycles()); });
  std::size_t received = 0;
  SamplingLoops loops;
  board.on_line_tx([&](std::uint8_t, Picos) {
    if (++received == kGreeting + 1) loops.clock_hz = board.sysclk_hz();
  });
  const auto run_until = [&](std::size_t bytes) {
    while (received < bytes && board.now() < kLimit) {
      const RunResult r = board.run_for(kPicosPerSecond / 1000);
      if (r.reason == StopReason::FirmwareStopped) throw std::runtime_error(r.message);
    }
    if (received < bytes) throw std::runtime_error("no sample byte within 10 s of emulated time");
  };
  run_until(kGreeting);
  line->push_input({kRun});
  run_until(kGreeting + 1);
  probe.split(loops.wait, loops.capture);
  return loops;
}

}  // namespace sim
