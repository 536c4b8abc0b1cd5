// Fuzz target: the busy-wait fast-forward against full execution. Each input is a loop program
// (tests/fuzz/loop_program.h: registers, flags, a loop body and a subroutine drawn from a grammar
// of Thumb-2 instructions, port B's inputs, SysTick interrupts). Its image runs on two boards,
// one with the fast-forward and one running every pass, and the two must end alike: the same
// stop and message, cycles, emulated time, instruction count and all of SRAM (where every way
// out of the program leaves r0-r12, APSR and SP). The run without the fast-forward must skip
// nothing.
//
// PRAVOLIN_FAST_FORWARD_IMAGE=PATH keeps the last image at PATH (for objdump when triaging) and
// prints how each run ended. PRAVOLIN_FAST_FORWARD_FINDINGS=DIR collects findings in DIR, one line
// each on stderr, instead of stopping at the first (so a long run maps every kind it meets).
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/soc.h"
#include "sim/line/inputs.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/elf_writer.h"
#include "tests/fuzz/loop_program.h"

namespace {

using fuzz::loops::Program;

// Long enough for the last SysTick interrupt (4 x 524288 cycles at 16 MHz: 131 ms) to end every
// program that leaves interrupts on.
constexpr sim::Picos kRunLimit = sim::kPicosPerSecond / 4;

struct End {
  sim::StopReason reason = sim::StopReason::TimeLimit;
  std::string message;
  std::uint64_t cycles = 0, instructions = 0, fast_forwarded = 0;
  sim::Picos now = 0;
  std::vector<std::uint8_t> sram;
};

End run(const std::string &elf, const std::string &inputs, bool fast_forward) {
  sim::BoardConfig config;
  config.elf_path = elf;
  config.inputs = inputs.empty() ? nullptr : sim::parse_inputs(inputs);
  config.fast_forward = fast_forward;
  sim::Board board(std::move(config));
  const sim::RunResult r = board.run_for(kRunLimit);
  End e;
  e.reason = r.reason;
  e.message = r.message;
  e.cycles = board.cycles();
  e.instructions = board.instructions();
  e.fast_forwarded = board.fast_forwarded();
  e.now = board.now();
  e.sram = board.read_memory(sim::soc::kSram.base, sim::soc::kSram.size);
  return e;
}

// The image file: in a folder of this process's own, removed at exit.
class ImageFile {
 public:
  ImageFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pravolin-ff-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("fast_forward_fuzz: mkdtemp");
      std::abort();
    }
    dir_ = pattern;
    path_ = dir_ + "/loop.elf";
  }
  ~ImageFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The program as the grammar shaped it, for the report of a finding.
std::string listing(const Program &p) {
  std::string out = "inputs '" + p.inputs + "', reload " + std::to_string(p.reload) + ", ticks " +
                    std::to_string(p.ticks) + ", loop condition " + std::to_string(p.loop_cond) + "; body:";
  const auto list = [&out](const std::vector<fuzz::loops::Insn> &insns) {
    for (const auto &i : insns) {
      char text[48];
      std::snprintf(text, sizeof text, i.wide ? " %s %08" PRIx32 : " %s %04" PRIx32, i.name, i.word);
      out += text;
    }
  };
  list(p.body);
  out += "; subroutine:";
  list(p.subroutine);
  return out;
}

std::string first_difference(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "SRAM differs first at 0x%08zx: %02x with the fast-forward, %02x without",
                    sim::soc::kSram.base + i, a[i], b[i]);
      return text;
    }
  }
  return "SRAM sizes differ";
}

// The first property the two runs break, or "" when they ended alike.
std::string difference(const End &on, const End &off) {
  const auto both = [](const char *what, auto with, auto without) {
    return std::to_string(with) + " " + what + " with the fast-forward, " + std::to_string(without) + " without";
  };
  if (off.fast_forwarded != 0) return "skipped with the fast-forward off";
  if (on.reason != off.reason || on.message != off.message) {
    return "stopped otherwise: '" + on.message + "' with the fast-forward, '" + off.message + "' without";
  }
  if (on.cycles != off.cycles) return both("cycles", on.cycles, off.cycles);
  if (on.now != off.now) return both("ps", on.now, off.now);
  if (on.instructions != off.instructions) return both("instructions", on.instructions, off.instructions);
  if (on.sram != off.sram) return first_difference(on.sram, off.sram);
  return {};
}

// How many inputs ran, and in how many the fast-forward skipped something: printed at exit.
struct Tally {
  std::uint64_t inputs = 0, skipped = 0;
  ~Tally() {
    if (inputs) {
      std::fprintf(stderr, "fast_forward_fuzz: %" PRIu64 " inputs, %" PRIu64 " with passes skipped\n", inputs, skipped);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static ImageFile file;
  static Tally tally;
  const Program program = fuzz::loops::parse(data, size);
  const fuzz::loops::Image image = fuzz::loops::assemble(program);
  std::string error;
  const std::vector<std::pair<std::string, std::uint32_t>> symbols = {{"reset", image.entry},
                                                                     {"IntDefaultHandler", image.halt}};
  FUZZ_CHECK(fuzz::write_elf(file.path(), 0, image.flash, image.entry, symbols, error), error);
  if (const char *keep = std::getenv("PRAVOLIN_FAST_FORWARD_IMAGE")) {
    FUZZ_CHECK(fuzz::write_elf(keep, 0, image.flash, image.entry, symbols, error), error);
  }
  const End off = run(file.path(), program.inputs, false);
  const End on = run(file.path(), program.inputs, true);
  if (std::getenv("PRAVOLIN_FAST_FORWARD_IMAGE")) {
    for (const End *e : {&off, &on}) {
      std::fprintf(stderr, "fast_forward_fuzz: %s: %s; %" PRIu64 " cycles, %" PRIu64 " instructions (%" PRIu64
                   " skipped)\n", e == &on ? "on" : "off", e->message.empty() ? "time limit" : e->message.c_str(),
                   e->cycles, e->instructions, e->fast_forwarded);
    }
  }
  ++tally.inputs;
  tally.skipped += on.fast_forwarded > 0;
  const std::string broken = difference(on, off);
  if (broken.empty()) return 0;
  if (const char *dir = std::getenv("PRAVOLIN_FAST_FORWARD_FINDINGS")) {
    // Collecting, not stopping: the input is kept there and the run goes on.
    const std::string name = std::string(dir) + "/finding-" + std::to_string(std::hash<std::string_view>{}(
                                 std::string_view(reinterpret_cast<const char *>(data), size)));
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    std::fprintf(stderr, "fast_forward_fuzz: finding %s: %s: %s\n", name.c_str(), broken.c_str(), listing(program).c_str());
    return 0;
  }
  FUZZ_CHECK(broken.empty(), broken + ": " + listing(program));
  return 0;
}
