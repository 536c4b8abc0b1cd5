// bench-sim: how fast and how faithfully the simulator runs the firmware image.
//
// Usage: bench-sim [--elf PATH] [--realtime] [--speed-only] [--phases-only]
//
// First a table by phase, each run with the fast-forward on and again with it off:
//   boot (reset to the greeting), wait (the run command's wait for an input change, 20-ms
//   square on pin 0), capture (the change to the first sample byte), stream (the rest of the
//   samples), and a time-out session (quiet inputs: the wait runs out after 268,435,455 polls,
//   then the capture and the stream); each with its emulated and wall time, real-time factor,
//   engine MIPS (instructions run on the engine per wall second) and fast-forwarded share, and
//   whether both runs ended the phase at the same emulated time and instruction count.
// Then:
// Boots the image in fast mode, sends the SUMP run command with a counter on the inputs,
// and takes the 16384-sample stream; then prints
//   - emulated MIPS (instructions per wall-clock microsecond) and the real-time factor
//     (emulated seconds per wall second) of boot + capture + stream;
//   - instructions and cycles per pass of the change-detection (wait) loop and of the
//     capture loop, min and max (equal min and max: no jitter), and the sampling interval
//     (sim/board/sampling_loops.h, what loop-cycles prints);
//   - the line utilisation of the sample stream (busy bit time over elapsed time).
// With --realtime it runs the same again in realtime mode and prints the factor it sustained;
// --speed-only prints the fast-mode real-time factor alone.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"
#include "sim/board/sampling_loops.h"

namespace {

constexpr std::size_t kGreeting = 22;
constexpr std::size_t kSamples = 16384;
constexpr std::uint8_t kRun = 0x01;
constexpr sim::Picos kLimit = 10 * sim::kPicosPerSecond;  // emulated; far beyond a normal run


struct Run {
  double wall_s = 0;
  double cpu_s = 0;  // process CPU time (less sensitive to a busy host)
  double emu_s = 0;
  std::uint64_t instructions = 0;
  std::uint64_t fast_forwarded = 0;
  double realtime_factor = 0;
  double worst_lag_s = 0;
  std::vector<sim::Picos> sample_times;
  bool ok = false;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Run run_once(const std::string &elf, sim::Speed speed) {
  auto serial = std::make_unique<sim::MemoryStream>();
  sim::MemoryStream *line = serial.get();
  sim::BoardConfig config;
  config.elf_path = elf;
  config.serial = std::move(serial);
  config.inputs = sim::parse_inputs("counter:1ms");
  config.speed = speed;
  sim::Board board(std::move(config));
  Run r;
  std::size_t received = 0;
  board.on_line_tx([&](std::uint8_t, sim::Picos t) {
    ++received;
    if (received > kGreeting) r.sample_times.push_back(t);
  });
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  const sim::Picos step = sim::kPicosPerSecond / 1000;
  while (received < kGreeting && board.now() < kLimit) board.run_for(step);
  line->push_input({kRun});
  while (received < kGreeting + kSamples && board.now() < kLimit) {
    const sim::RunResult res = board.run_for(step);
    if (res.reason == sim::StopReason::FirmwareStopped) {
      std::fprintf(stderr, "bench-sim: %s\n", res.message.c_str());
      return r;
    }
  }
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu_s = cpu_seconds() - cpu_start;
  r.emu_s = static_cast<double>(board.now()) / sim::kPicosPerSecond;
  r.fast_forwarded = board.fast_forwarded();
  r.instructions = board.instructions();
  r.realtime_factor = board.realtime_factor();
  r.worst_lag_s = board.worst_lag_seconds();
  r.ok = received >= kGreeting + kSamples;
  return r;
}

// Counts of a board at one moment.
struct Mark {
  sim::Picos emu = 0;
  double wall = 0;
  std::uint64_t instructions = 0, fast_forwarded = 0;
};

struct Phase {
  const char *name;
  Mark from, to;
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The phases of an ordinary session and of a time-out session on one board each.
std::vector<Phase> run_phases(const std::string &elf, bool fast_forward) {
  std::vector<Phase> phases;
  for (const bool timeout : {false, true}) {
    auto serial = std::make_unique<sim::MemoryStream>();
    sim::MemoryStream *line = serial.get();
    sim::BoardConfig config;
    config.elf_path = elf;
    config.serial = std::move(serial);
    if (!timeout) config.inputs = sim::parse_inputs("square:0:20ms");
    config.fast_forward = fast_forward;
    sim::Board board(std::move(config));
    std::size_t received = 0;
    board.on_line_tx([&](std::uint8_t, sim::Picos) { ++received; });
    const auto mark = [&board] { return Mark{board.now(), wall_seconds(), board.instructions(), board.fast_forwarded()}; };
    // Short phases end within 100 us of their last byte, long ones within 1 ms (each run_for has a cost of its own).
    const auto run_until = [&](std::size_t bytes) {
      const sim::Picos step = sim::kPicosPerSecond / (bytes <= kGreeting + 1 ? 10'000 : 1'000);
      while (received < bytes && board.now() < kLimit * 4) {
        if (board.run_for(step).reason == sim::StopReason::FirmwareStopped) throw std::runtime_error("the firmware stopped");
      }
      if (received < bytes) throw std::runtime_error("the session did not complete");
    };
    Mark m = mark();
    run_until(kGreeting);
    if (!timeout) phases.push_back({"boot", m, mark()});
    line->push_input({kRun});
    m = mark();
    if (timeout) {
      run_until(kGreeting + kSamples);
      phases.push_back({"time-out session (quiet inputs)", m, mark()});
      continue;
    }
    const sim::Picos edge = 10 * sim::kPicosPerSecond / 1000;  // the square's first change
    board.run_for(edge - board.now());
    phases.push_back({"wait (for the input change)", m, mark()});
    m = mark();
    run_until(kGreeting + 1);
    phases.push_back({"capture (to the first sample byte)", m, mark()});
    m = mark();
    run_until(kGreeting + kSamples);
    phases.push_back({"stream", m, mark()});
  }
  return phases;
}

void print_phases(const std::vector<Phase> &on, const std::vector<Phase> &off) {
  std::printf("| %-36s | %12s | %10s | %10s | %9s | %8s | %10s | %10s | %9s | %5s |\n", "phase", "emulated", "wall",
              "real-time", "MIPS", "skipped", "wall (off)", "real-time", "MIPS", "same");
  std::printf("|%s|%s:|%s:|%s:|%s:|%s:|%s:|%s:|%s:|%s|\n", std::string(38, '-').c_str(), std::string(13, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(10, '-').c_str(),
              std::string(9, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(10, '-').c_str(), std::string(7, '-').c_str());
  for (std::size_t i = 0; i < on.size() && i < off.size(); ++i) {
    const auto fields = [](const Phase &p, double &emu, double &wall, double &mips, double &share) {
      emu = static_cast<double>(p.to.emu - p.from.emu) / sim::kPicosPerSecond;
      wall = p.to.wall - p.from.wall;
      const double instructions = static_cast<double>(p.to.instructions - p.from.instructions);
      const double skipped = static_cast<double>(p.to.fast_forwarded - p.from.fast_forwarded);
      mips = wall > 0 ? (instructions - skipped) / wall / 1e6 : 0;
      share = instructions > 0 ? 100 * skipped / instructions : 0;
    };
    double emu, wall, mips, share, emu_off, wall_off, mips_off, share_off;
    fields(on[i], emu, wall, mips, share);
    fields(off[i], emu_off, wall_off, mips_off, share_off);
    // Same: the phase ended at the same emulated time with the same instruction count both ways.
    const bool same = on[i].to.emu == off[i].to.emu && on[i].to.instructions == off[i].to.instructions;
    std::printf("| %-36s | %10.4f s | %8.4f s | %10.2f | %9.1f | %6.1f %% | %8.4f s | %10.2f | %9.1f | %-5s |\n",
                on[i].name, emu, wall, emu / wall, mips, share, wall_off, emu_off / wall_off, mips_off, same ? "yes" : "NO");
  }
}

void row(const char *what, const std::string &value) { std::printf("| %-44s | %-30s |\n", what, value.c_str()); }

std::string fmt(const char *f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string minmax(const sim::PassRange &m) {
  if (m.passes == 0) return "not seen";
  char buf[96];
  std::snprintf(buf, sizeof buf, "min %" PRIu64 ", max %" PRIu64 " (%" PRIu64 " passes)", m.min, m.max, m.passes);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  bool realtime = false;
  bool speed_only = false;
  bool phases_only = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--elf") && i + 1 < argc) {
      elf = argv[++i];
    } else if (!std::strcmp(argv[i], "--realtime")) {
      realtime = true;
    } else if (!std::strcmp(argv[i], "--speed-only")) {
      speed_only = true;
    } else if (!std::strcmp(argv[i], "--phases-only")) {
      phases_only = true;
    } else {
      std::fprintf(stderr, "usage: bench-sim [--elf PATH] [--realtime] [--speed-only] [--phases-only]\n");
      return 2;
    }
  }
  try {
    if (!speed_only) {
      const std::vector<Phase> on = run_phases(elf, true);
      const std::vector<Phase> off = run_phases(elf, false);
      print_phases(on, off);
      std::printf("\n");
      if (phases_only) return 0;
    }
    // Timing run without the block observer, which costs host time of its own.
    const Run fast = run_once(elf, sim::Speed::Fast);
    if (speed_only) {
      std::printf("real-time factor (fast) %.2f (per CPU second %.2f)\n", fast.emu_s / fast.wall_s, fast.emu_s / fast.cpu_s);
      return 0;
    }
    if (!fast.ok) {
      std::fprintf(stderr, "bench-sim: the sample stream did not complete\n");
      return 1;
    }
    // Loop timing on a board of its own: the block observer costs host time of its own.
    const sim::SamplingLoops loops = sim::time_sampling_loops(elf);
    const std::vector<sim::Picos> &t = fast.sample_times;
    // The frame time is the median gap between stop bits: back to back, most gaps are one frame
    // (the time each byte is seen carries up to a block's jitter).
    std::vector<sim::Picos> gaps;
    for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    const sim::Picos frame = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    const double utilisation =
        t.size() > 1 ? static_cast<double>(frame) * static_cast<double>(t.size() - 1) / static_cast<double>(t.back() - t.front()) : 0;

    std::printf("| %-44s | %-30s |\n|%s|%s|\n", "measure", "value", std::string(46, '-').c_str(), std::string(32, '-').c_str());
    row("emulated MIPS (fast, run on the engine)",
        fmt("%.1f", static_cast<double>(fast.instructions - fast.fast_forwarded) / fast.wall_s / 1e6));
    row("emulated MIPS (fast, busy-wait passes included)", fmt("%.1f", static_cast<double>(fast.instructions) / fast.wall_s / 1e6));
    row("instructions fast-forwarded (busy-wait)",
        fmt("%.1f %%", 100.0 * static_cast<double>(fast.fast_forwarded) / static_cast<double>(fast.instructions)));
    row("boot + capture + stream, emulated time", fmt("%.3f s", fast.emu_s));
    row("boot + capture + stream, wall time (fast)", fmt("%.3f s", fast.wall_s));
    row("real-time factor (fast)", fmt("%.2f", fast.emu_s / fast.wall_s));
    row("real-time factor (fast, per CPU second)", fmt("%.2f", fast.emu_s / fast.cpu_s));
    char label[96];
    std::snprintf(label, sizeof label, "wait loop @0x%05" PRIx32 ": instructions/poll", loops.wait.head);
    row(label, minmax(loops.wait.instructions));
    std::snprintf(label, sizeof label, "wait loop @0x%05" PRIx32 ": cycles/poll", loops.wait.head);
    row(label, minmax(loops.wait.cycles));
    std::snprintf(label, sizeof label, "capture loop @0x%05" PRIx32 ": instructions/sample", loops.capture.head);
    row(label, minmax(loops.capture.instructions));
    std::snprintf(label, sizeof label, "capture loop @0x%05" PRIx32 ": cycles/sample", loops.capture.head);
    row(label, minmax(loops.capture.cycles));
    std::snprintf(label, sizeof label, "sampling interval at %g MHz", loops.clock_hz / 1e6);
    row(label, fmt("%.1f ns", static_cast<double>(loops.interval()) / 1000));
    row("sample stream: frame time (median gap)", fmt("%.2f us", static_cast<double>(frame) / 1e6));
    row("sample stream: duration", fmt("%.4f s", static_cast<double>(t.back() - t.front() + frame) / sim::kPicosPerSecond));
    row("sample stream: line utilisation", fmt("%.2f %%", utilisation * 100));
    if (realtime) {
      const Run rt = run_once(elf, sim::Speed::Realtime);
      row("real-time factor (realtime, sustained)", fmt("%.3f", rt.realtime_factor));
      row("worst lag behind the wall clock (realtime)", fmt("%.1f ms", rt.worst_lag_s * 1000));
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench-sim: %s\n", e.what());
    return 2;
  }
  return 0;
}
