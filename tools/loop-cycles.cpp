// loop-cycles: cycles per pass of the firmware's change-detection and capture loops, and the
// sampling interval they give, as the simulator's cycle model runs the image.
//
// Usage: loop-cycles [--elf PATH] [--summary] [--max-cycles N] [--instructions N]
//
// Without --summary it prints each loop's head, instructions and cycles per pass (min and max over
// every pass of one capture) and the sampling interval. --summary prints three lines for scripts:
// "wait CYCLES", "capture CYCLES", "interval T" (T with its unit, exact, e.g. 87.5ns).
// --max-cycles and --instructions check the capture loop: status 1, with one line, when a pass
// takes more cycles, another instruction count, or passes differ. A missing image is status 77
// when a check was asked (the test skips outside CI), 1 otherwise. Bad usage is status 2.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "sim/core/errors.h"
#include "sim/board/sampling_loops.h"

namespace {

constexpr char kUsage[] = "usage: loop-cycles [--elf PATH] [--summary] [--max-cycles N] [--instructions N]";

// Picoseconds as the shortest exact decimal in ns ("87.5ns", "100ns", "0.001ns").
std::string exact_ns(sim::Picos ps) {
  std::string text = std::to_string(ps / 1000);
  if (const sim::Picos frac = ps % 1000; frac != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03" PRIu64, frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text + "ns";
}

std::optional<unsigned> number(const char *text) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 1'000'000) return std::nullopt;
  return static_cast<unsigned>(v);
}

void print_loop(const char *what, const char *per, const sim::LoopPasses &loop) {
  std::printf("%s @0x%05" PRIx32 ": %" PRIu64 " instructions, %" PRIu64 " cycles a %s", what, loop.head,
              loop.instructions.min, loop.cycles.min, per);
  if (loop.cycles.steady() && loop.instructions.steady()) {
    std::printf(" (%" PRIu64 " passes, every one alike)\n", loop.cycles.passes);
  } else {
    std::printf(" to %" PRIu64 " instructions, %" PRIu64 " cycles (%" PRIu64 " passes)\n", loop.instructions.max,
                loop.cycles.max, loop.cycles.passes);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  bool summary = false;
  std::optional<unsigned> max_cycles, instructions;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--elf") && has_value) {
      elf = argv[++i];
    } else if (!std::strcmp(argv[i], "--summary")) {
      summary = true;
    } else if (!std::strcmp(argv[i], "--max-cycles") && has_value && (max_cycles = number(argv[i + 1]))) {
      ++i;
    } else if (!std::strcmp(argv[i], "--instructions") && has_value && (instructions = number(argv[i + 1]))) {
      ++i;
    } else {
      std::fprintf(stderr, "%s\n", kUsage);
      return 2;
    }
  }
  const bool checking = max_cycles || instructions;
  std::error_code ec;
  if (!std::filesystem::exists(elf, ec)) {
    std::fprintf(stderr, "loop-cycles: %s is missing: run `make firmware` first\n", elf.c_str());
    const char *ci = std::getenv("CI");
    return checking && !(ci && std::strcmp(ci, "true") == 0) ? 77 : 1;
  }
  sim::SamplingLoops loops;
  try {
    loops = sim::time_sampling_loops(elf);
  } catch (const sim::UsageError &e) {
    std::fprintf(stderr, "loop-cycles: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "loop-cycles: %s\n", e.what());
    return 1;
  }
  const sim::Picos interval = loops.interval();
  if (summary) {
    std::printf("wait %" PRIu64 "\ncapture %" PRIu64 "\ninterval %s\n", loops.wait.cycles.min, loops.capture.cycles.min,
                exact_ns(interval).c_str());
  } else {
    print_loop("change detection", "poll", loops.wait);
    print_loop("capture loop", "sample", loops.capture);
    std::printf("sampling interval: %" PRIu64 " cycles at %.6g MHz = %s (%.0f Hz)\n", loops.capture.cycles.min,
                loops.clock_hz / 1e6, exact_ns(interval).c_str(),
                static_cast<double>(sim::kPicosPerSecond) / static_cast<double>(interval));
  }
  const sim::LoopPasses &c = loops.capture;
  if (checking && !(c.cycles.steady() && c.instructions.steady())) {
    std::fprintf(stderr, "loop-cycles: capture passes differ: %" PRIu64 " to %" PRIu64 " cycles\n", c.cycles.min,
                 c.cycles.max);
    return 1;
  }
  if (max_cycles && c.cycles.max > *max_cycles) {
    std::fprintf(stderr, "loop-cycles: a capture pass takes %" PRIu64 " cycles, more than %u\n", c.cycles.max, *max_cycles);
    return 1;
  }
  if (instructions && c.instructions.min != *instructions) {
    std::fprintf(stderr, "loop-cycles: the capture loop is %" PRIu64 " instructions, not %u\n", c.instructions.min,
                 *instructions);
    return 1;
  }
  return 0;
}
