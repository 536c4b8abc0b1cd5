// soak: random SUMP traffic through the simulated board, checked byte for byte against the
// reference model of the firmware (tests/support/sump_model.h).
//
// Usage: soak [--elf PATH] [--seconds S | --bytes N] [--seed N] [--quiet]
//
// Runs sessions, each a board fresh from reset with a counter on port B (one count per
// processor cycle). A session sends segments of random traffic: trains of identify, metadata,
// reset, five-byte configuration and other commands with random parameters; run commands, some
// followed by a flood of bytes beyond the receive ring; raw random bytes. Every segment's reply is
// compared with the model (a capture must count steadily, newest sample first), and at the end
// of a session the command log (`sample`, `index`). A mismatch ends its session.
// It stops after S seconds of wall time (default 60) or N bytes sent, or on Ctrl-C, and prints
// bytes, commands, captures, emulated time, mismatches and the stack high-water; the last line
// is "P passed, F failed" (checks). The traffic is a function of the seed alone, so a run of N
// bytes checks the same traffic however fast the machine is. The exit status is 0 only when
// checks passed, none failed and, with --bytes, all N bytes were sent.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"
#include "tests/support/sump_model.h"

namespace {

using sump::Bytes;
using sim::Picos;

constexpr Picos kMillis = sim::kPicosPerSecond / 1000;
// One 8N1 frame at 115200 baud.
constexpr Picos kFrame = 10 * sim::kPicosPerSecond / 115200;
// Sample k - sample k+1 of a capture on a counter of one count per cycle: the sampling interval
// in cycles, at most this.
constexpr unsigned kMaxStep = 16;
// Segments per session at most: some sessions pass the log's 1024 command bytes, most do not.
constexpr unsigned kMaxSegments = 40;

struct Options {
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  double seconds = 60;
  std::uint64_t bytes = 0;  // 0: no byte limit
  std::uint64_t seed = 1;
  bool quiet = false;
};

struct Totals {
  std::uint64_t bytes = 0, dropped = 0, commands = 0, captures = 0, sessions = 0, segments = 0;
  std::uint64_t passed = 0, failed = 0;
  Picos emulated = 0;
  std::optional<sim::StackUse> deepest;
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "soak: %s\nusage: soak [--elf PATH] [--seconds S | --bytes N] [--seed N] [--quiet]\n", why);
  std::exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    auto number = [&](const std::string &text) {
      char *end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(v >= 0) || v > 1e15) usage((a + ": not a number: " + text).c_str());
      return v;
    };
    if (a == "--elf") {
      o.elf = value();
    } else if (a == "--seconds") {
      o.seconds = number(value());
    } else if (a == "--bytes") {
      o.bytes = static_cast<std::uint64_t>(number(value()));
      o.seconds = 0;
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(number(value()));
    } else if (a == "--quiet") {
      o.quiet = true;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  return o;
}

// One segment: `head` sent at once; `tail`, behind a run command, either right behind it or,
// when `quiet`, once the capture's sampling is over (no byte arrives while it samples).
struct Segment {
  Bytes head, tail;
  bool quiet = false;
};

// Samples an interrupt may delay in a capture taken while bytes arrive or go out: one per
// handler run in its 1.4 ms of sampling (17 frames), with room to spare.
constexpr unsigned kBusyGaps = 32;
// Time from the run command's arrival until its sampling is over, with room to spare.
constexpr Picos kSampling = 5 * kMillis;

// Random traffic in segments that keep the model's rule (see sump_model.h).
class Traffic {
 public:
  explicit Traffic(std::uint64_t seed) : rng_(seed) {}

  unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

  // One segment for the firmware in the state `fw` describes.
  Segment segment(const sump::Firmware &fw) {
    const unsigned kind = below(100);
    Segment seg;
    if (kind < 25 && fw.pending() == 0) {
      // A capture, and often a flood beyond the receive ring behind it.
      seg.head.push_back(sump::kRun);
      seg.quiet = below(2) == 0;
      const unsigned size = below(3);
      const unsigned tail = size == 0 ? below(4) : size == 1 ? below(sump::kRxKept + 2) : below(sump::kSegmentTailMax);
      while (seg.tail.size() < tail) below(2) ? command(seg.tail) : seg.tail.push_back(byte());
      seg.tail.resize(std::min<std::size_t>(seg.tail.size(), sump::kSegmentTailMax));
      return seg;
    }
    if (kind < 35) {
      // Raw random bytes, any command among them.
      const unsigned n = 1 + below(300);
      for (unsigned k = 0; k < n; ++k) seg.head.push_back(byte());
    } else {
      const unsigned n = 1 + below(150);
      for (unsigned k = 0; k < n; ++k) command(seg.head);
    }
    seg.head = fit(fw, seg.head);
    return seg;
  }

 private:
  std::mt19937_64 rng_;

  void command(Bytes &seg) {
    const unsigned pick = below(100);
    if (pick < 15) {
      seg.push_back(sump::kIdentify);
    } else if (pick < 22) {
      seg.push_back(sump::kMetadata);
    } else if (pick < 32) {
      seg.push_back(sump::kReset);
    } else if (pick < 70) {
      static constexpr std::uint8_t kFive[] = {0x80, 0x81, 0x82, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5,
                                               0xC6, 0xC8, 0xC9, 0xCA, 0xCC, 0xCD, 0xCE};
      seg.push_back(kFive[below(sizeof kFive)]);
      for (int k = 0; k < 4; ++k) seg.push_back(byte());
    } else {
      std::uint8_t c;
      do {
        c = byte();
      } while (sump::parameters(c) != 1);
      seg.push_back(c);
      seg.push_back(byte());
    }
  }

  // The longest prefix that holds no run command and whose replies fit the budget.
  static Bytes fit(const sump::Firmware &fw, Bytes seg) {
    sump::Firmware probe = fw;
    std::vector<sump::Expect> out;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      probe.take(seg[k], out);
      if ((!out.empty() && out.back().capture) || sump::size(out) > sump::kSegmentReplyBudget) {
        seg.resize(k);
        break;
      }
    }
    return seg;
  }
};

class Session {
 public:
  Session(const Options &o) {
    auto stream = std::make_unique<sim::MemoryStream>();
    line_ = stream.get();
    sim::BoardConfig config;
    config.elf_path = o.elf;
    config.serial = std::move(stream);
    config.inputs = sim::parse_inputs("counter:12500ps");
    config.speed = sim::Speed::Fast;
    config.track_stack = true;
    board_ = std::make_unique<sim::Board>(std::move(config));
  }

  // Run for `d` of emulated time; false when the firmware stopped or a signal came (message set).
  bool run_for(Picos d) {
    const sim::RunResult r = board_->run_for(d);
    if (r.reason == sim::StopReason::FirmwareStopped) {
      stop_ = "firmware stopped: " + r.message;
      return false;
    }
    if (r.reason == sim::StopReason::Interrupted) {
      interrupted_ = true;
      return false;
    }
    return true;
  }

  // Run until `count` bytes came or `limit` passed; false as run_for.
  bool run_until(std::size_t count, Picos limit) {
    const Picos end = board_->now() + limit;
    while (line_->sent().size() < count && board_->now() < end) {
      if (!run_for(std::min<Picos>(20 * kMillis, end - board_->now()))) return false;
    }
    return true;
  }

  void send(const Bytes &b) { line_->push_input(b); }
  // The command log's count, `index`, as the image holds it.
  std::int32_t index() const {
    const auto [at, size] = board_->symbol("index");
    const Bytes b = board_->read_memory(at, 4);
    return static_cast<std::int32_t>(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
  }
  // What came off the line since the last call.
  Bytes take() { return std::exchange(line_->sent(), {}); }
  sim::Board &board() { return *board_; }
  const std::string &stop() const { return stop_; }
  bool interrupted() const { return interrupted_; }

 private:
  sim::MemoryStream *line_ = nullptr;
  std::unique_ptr<sim::Board> board_;
  std::string stop_;
  bool interrupted_ = false;
};

// Settle time after the expected reply: a few frames for anything unexpected to show.
constexpr Picos kSettle = 5 * kFrame + 2 * kMillis;

struct Soak {
  Options opt;
  Totals t;
  Traffic traffic{1};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_progress = start;

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool done() const { return (opt.seconds > 0 && elapsed() >= opt.seconds) || (opt.bytes > 0 && t.bytes >= opt.bytes); }

  void verdict(bool ok, unsigned session, unsigned segment, const std::string &what) {
    if (ok) {
      ++t.passed;
      return;
    }
    ++t.failed;
    std::printf("mismatch: session %u segment %u: %s\n", session, segment, what.c_str());
    std::fflush(stdout);
  }

  // One session; false when interrupted.
  bool session() {
    const unsigned number = static_cast<unsigned>(++t.sessions);
    Session s(opt);
    sump::Firmware fw;
    const Bytes &hello = sump::greeting();
    if (!s.run_until(hello.size(), 100 * kMillis) || !s.run_for(kSettle)) {
      if (s.interrupted()) return false;
      verdict(false, number, 0, s.stop());
      return true;
    }
    const Bytes greeting = s.take();
    verdict(greeting == hello, number, 0, "greeting: " + std::to_string(greeting.size()) + " bytes, not the greeting");
    if (greeting != hello) return true;

    bool ok = true;
    const unsigned segments = 1 + traffic.below(kMaxSegments);
    for (unsigned k = 1; k <= segments && ok && !done(); ++k) {
      const Segment seg = traffic.segment(fw);
      Bytes all = seg.head;
      all.insert(all.end(), seg.tail.begin(), seg.tail.end());
      const std::uint64_t commands = fw.commands(), captures = fw.captures();
      std::size_t dropped = 0;
      std::vector<sump::Expect> expect = sump::run_segment(fw, all, nullptr, &dropped);
      // Only the first capture of a quiet segment samples with nothing arriving or leaving.
      bool first = true;
      for (sump::Expect &e : expect) {
        if (!e.capture) continue;
        e.gaps = first && (seg.quiet || seg.tail.empty()) ? 0 : kBusyGaps;
        first = false;
      }
      const std::size_t want = sump::size(expect);
      // All of the segment arrives, then all of its reply.
      bool ran = true;
      if (seg.quiet) {
        s.send(seg.head);
        ran = s.run_for(static_cast<Picos>(seg.head.size()) * kFrame + kSampling);
        s.send(seg.tail);
        ran = ran && s.run_for(static_cast<Picos>(seg.tail.size() + 1) * kFrame);
      } else {
        s.send(all);
        ran = s.run_for(static_cast<Picos>(all.size() + 1) * kFrame);
      }
      const Picos limit = static_cast<Picos>(all.size() + want) * kFrame * 12 / 10 + 50 * kMillis;
      if (!ran || !s.run_until(want, limit) || !s.run_for(kSettle)) {
        if (s.interrupted()) return false;
        verdict(false, number, k, s.stop());
        ok = false;
        break;
      }
      std::string diff = sump::check(expect, s.take(), kMaxStep);
      if (diff.empty() && s.index() != fw.log_count()) {
        diff = "index " + std::to_string(s.index()) + ", model " + std::to_string(fw.log_count());
      }
      verdict(diff.empty(), number, k, diff);
      ok = diff.empty();
      t.bytes += all.size();
      t.dropped += dropped;
      t.commands += fw.commands() - commands;
      t.captures += fw.captures() - captures;
      ++t.segments;
      progress();
    }
    if (ok) {
      // The command log as the image holds it.
      const auto [sample_at, sample_size] = s.board().symbol("sample");
      const Bytes sample = s.board().read_memory(sample_at, static_cast<std::uint32_t>(sump::kLogSize));
      const std::int32_t count = s.index();
      const bool log_ok = sample_size == sump::kLogSize && count == fw.log_count() &&
                          std::equal(fw.log().begin(), fw.log().end(), sample.begin());
      verdict(log_ok, number, 0,
              "command log: index " + std::to_string(count) + ", model " + std::to_string(fw.log_count()) +
                  (count == fw.log_count() ? ", `sample` differs" : ""));
    }
    t.emulated += s.board().now();
    if (const auto use = s.board().stack_use()) {
      if (!t.deepest || use->used() > t.deepest->used()) t.deepest = use;
    }
    return true;
  }

  void progress() {
    if (opt.quiet) return;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_progress).count() < 10) return;
    last_progress = now;
    std::printf("soak: %.0f s: %" PRIu64 " bytes, %" PRIu64 " commands, %" PRIu64 " captures, %" PRIu64
                " failed\n",
                elapsed(), t.bytes, t.commands, t.captures, t.failed);
    std::fflush(stdout);
  }

  void report() const {
    std::printf("soak: seed %" PRIu64 ", %.1f s of wall time, %" PRIu64 " sessions, %" PRIu64 " segments\n", opt.seed,
                elapsed(), t.sessions, t.segments);
    std::printf("bytes sent %" PRIu64 " (%" PRIu64 " dropped by the receive ring during captures, as the model says)\n",
                t.bytes, t.dropped);
    std::printf("commands %" PRIu64 ", captures %" PRIu64 "\n", t.commands, t.captures);
    std::printf("emulated time %.1f s\n", static_cast<double>(t.emulated) / sim::kPicosPerSecond);
    if (t.deepest) {
      std::printf("stack high-water %" PRIu32 " of %" PRIu32 " bytes (lowest SP 0x%08" PRIx32 ")\n", t.deepest->used(),
                  t.deepest->size, t.deepest->lowest_sp);
    } else {
      std::printf("stack high-water: not measured\n");
    }
    std::printf("mismatches %" PRIu64 "\n", t.failed);
    std::printf("%" PRIu64 " passed, %" PRIu64 " failed\n", t.passed, t.failed);
  }
};

}  // namespace

int main(int argc, char **argv) {
  Soak soak;
  soak.opt = parse(argc, argv);
  soak.traffic = Traffic(soak.opt.seed);
  try {
    while (!soak.done() && soak.session()) {
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    soak.report();
    return 2;
  }
  soak.report();
  if (soak.opt.bytes > 0 && soak.t.bytes < soak.opt.bytes) {
    std::printf("soak: stopped after %" PRIu64 " of %" PRIu64 " bytes\n", soak.t.bytes, soak.opt.bytes);
    return 1;
  }
  return soak.t.failed == 0 && soak.t.passed > 0 ? 0 : 1;
}
