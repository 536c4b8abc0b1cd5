// loop-cycles: cycles per pass of the firmware's change-detection and capture loops, and the
// sampling interval they give, as the simulator's cycle model runs the image: the image's timing.
//
// Usage: loop-cycles [--elf PATH] [--json | --write] [--max-cycles N] [--instructions N]
//
// By default it prints each loop's head, instructions and cycles per pass (min and max over every
// pass of one capture) and the sampling interval. --json prints the image's timing as the timing
// file holds it (hostio/timing.h) for programs; --write writes that file beside the image
// (pravolin.elf -> pravolin.timing; left alone when it already says the same), as the host build
// does. --max-cycles and --instructions check the capture loop: status 1, with one line, when a
// pass takes more cycles, another instruction count, or passes differ. A missing image is status
// 77 when a check was asked (the test skips outside CI), 1 otherwise. Bad usage is status 2.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "hostio/timing.h"
#include "sim/core/elf_image.h"
#include "sim/core/errors.h"
#include "sim/board/sampling_loops.h"

namespace {

constexpr char kUsage[] = "usage: loop-cycles [--elf PATH] [--json | --write] [--max-cycles N] [--instructions N]";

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

hostio::LoopTiming loop_timing(const sim::LoopPasses &loop) {
  return {loop.head, loop.cycles.passes, loop.instructions.min, loop.instructions.max, loop.cycles.min,
          loop.cycles.max};
}

// The image's timing: `loops` as timed on the image at `elf`, whose identity was `identity` before
// the run; throws std::runtime_error when the file changed meanwhile.
hostio::ImageTiming image_timing(const std::string &elf, const hostio::ImageIdentity &identity,
                                 const sim::SamplingLoops &loops) {
  hostio::ImageTiming t;
  t.image = identity;
  t.clock_hz = loops.clock_hz;
  t.wait = loop_timing(loops.wait);
  t.capture = loop_timing(loops.capture);
  t.interval_ps = loops.interval();
  if (const auto symbol = sim::ElfImage::load(elf).symbol("capture_cycles")) t.capture_cycles_address = symbol->address;
  std::string why;
  const auto after = hostio::image_identity(elf, why);
  if (!after) throw std::runtime_error(why);
  if (*after != identity) throw std::runtime_error(elf + " changed while it was timed");
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  bool json = false, write = false;
  std::optional<unsigned> max_cycles, instructions;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--elf") && has_value) {
      elf = argv[++i];
    } else if (!std::strcmp(argv[i], "--json") && !write) {
      json = true;
    } else if (!std::strcmp(argv[i], "--write") && !json) {
      write = true;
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
  hostio::ImageTiming timing;
  try {
    std::string why;
    const auto identity = hostio::image_identity(elf, why);
    if (!identity) throw sim::UsageError(why);
    loops = sim::time_sampling_loops(elf);
    timing = image_timing(elf, *identity, loops);
  } catch (const sim::UsageError &e) {
    std::fprintf(stderr, "loop-cycles: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "loop-cycles: %s\n", e.what());
    return 1;
  }
  const sim::Picos interval = loops.interval();
  if (json) {
    std::fputs(hostio::timing_json(timing).c_str(), stdout);
  } else if (write) {
    std::string why;
    if (!hostio::write_timing(hostio::timing_path(elf), timing, why)) {
      std::fprintf(stderr, "loop-cycles: %s\n", why.c_str());
      return 1;
    }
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
