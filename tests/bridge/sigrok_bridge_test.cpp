// Debian's unmodified sigrok-cli through pravolin-bridge on the simulated board: the counts the
// client is given, a square wave's period and sigrok's uart decoder at the client's rate (live, on a
// loaded machine), no splice over back-to-back runs, the trigger marker on a matching sample, the
// faults a user meets: a client paused or killed, a scan right after, a board reset mid-run, a device
// of the test's own that stops short, never answers or sends its greeting mid-stream, the simulator
// stopped and started again under the bridge; and one program per port (a second bridge or
// tools/capture on the bridge's device).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client.h"
#include "bridge/delivery.h"
#include "bridge/firmware.h"
#include "bridge/sump.h"
#include "hostio/pty.h"
#include "sim/board/sampling_loops.h"
#include "tests/support/levels.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/remote_debugger.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::describe;
using test_support::occurrences;

constexpr char kScanLine[] = "ols - Quillantropex v0.1 via bridge with 8 channels: 0 1 2 3 4 5 6 7";
constexpr char kText[] = "Hello from pravolin";
// The 100 kbaud text: short enough that any window of the device (1.434 ms) holds its gap and then
// all of it (5 frames of 100 us after up to 5 + 2 misread), since the window starts where the first
// change happens to fall and a decoder that starts inside a frame finds the frames only after a gap.
constexpr char kShortText[] = "Hello";
constexpr unsigned kSquarePin = 1;
constexpr double kSquarePeriodUs = 10;
constexpr double kCounterUs = 1;  // the counter input's step
constexpr auto kClientLimit = 30s;

// The device's sampling interval in ns, from the simulator's cycle model (the bridge's own default
// comes from the same place through loop-cycles).
double interval_ns() {
  static const double ns = static_cast<double>(sim::time_sampling_loops(PRAVOLIN_FIRMWARE_ELF).interval()) / 1000;
  return ns;
}
// Samples at `rate_hz` that the device's window (16384 samples) holds.
std::uint32_t window(double rate_hz) {
  return static_cast<std::uint32_t>(std::floor(16383 * interval_ns() * 1e-9 * rate_hz + 1e-9)) + 1;
}

// One acquisition as sigrok-cli's bits output gives it: channel levels in time order, the marker.
struct Capture {
  std::vector<std::uint8_t> samples;
  std::optional<std::size_t> marker;
  std::string out;
};

Capture parse_bits(const std::string &out) {
  Capture c;
  c.out = out;
  std::vector<std::string> rows(8);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line[0] >= '0' && line[0] <= '7' && line[1] == ':') {
      for (char ch : line.substr(2))
        if (ch == '0' || ch == '1') rows[line[0] - '0'].push_back(ch);
    } else if (line.rfind("T:", 0) == 0) {
      c.marker = std::stoul(line.substr(line.find('^') + 1));
    }
  }
  c.samples.assign(rows[0].size(), 0);
  for (unsigned ch = 0; ch < 8; ++ch)
    for (std::size_t i = 0; i < rows[ch].size() && i < c.samples.size(); ++i)
      if (rows[ch][i] == '1') c.samples[i] |= static_cast<std::uint8_t>(1u << ch);
  return c;
}

using test_support::inner_runs;

// The samples of a capture sigrok-cli wrote with -O binary (libsigrok 0.5.2: 4 bytes a sample, the
// inputs in the first).
std::vector<std::uint8_t> binary_samples(const fs::path &file) {
  const std::vector<std::uint8_t> raw = test_support::read_file(file);
  std::vector<std::uint8_t> s;
  for (std::size_t i = 0; i < raw.size(); i += 4) s.push_back(raw[i]);
  return s;
}

// A capture of the 1 us counter input at `rate_hz` is continuous: between two samples the counter
// steps by the client's period in counter steps, give or take one device interval at each end. No
// sample of another run, and no byte that is not a sample, can sit in it unseen.
void expect_counter(const std::vector<std::uint8_t> &samples, double rate_hz);

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PRAVOLIN_REQUIRE_SIGROK_CLI(sigrok_);
  }
  void TearDown() override {
    bridge_.reset();
    sim_.reset();
  }

  void start_sim(const std::string &inputs, const std::vector<std::string> &extra = {}) {
    sim_ = std::make_unique<test_support::Simulator>(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "sim.pty", inputs,
                                                     extra);
    auto not_ready = sim_->wait_ready();
    ASSERT_FALSE(not_ready) << *not_ready;
  }
  // The bridge on the simulator's port (or `device`); ready once it has found the device.
  void start_bridge(const std::vector<std::string> &extra = {}, const std::string &device = "") {
    std::vector<std::string> argv = {PRAVOLIN_BRIDGE_BIN, "--device",
                                     device.empty() ? (dir_ / "sim.pty").string() : device, "--link",
                                     (dir_ / "bridge.pty").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bridge_ = std::make_unique<test_support::Program>(argv);
    ASSERT_TRUE(bridge_->wait_for("to the client:", 10s)) << bridge_->log();
  }
  void start(const std::string &inputs) {
    ASSERT_NO_FATAL_FAILURE(start_sim(inputs));
    ASSERT_NO_FATAL_FAILURE(start_bridge());
  }

  std::vector<std::string> client_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PRAVOLIN_WITH_PTY_CLIENT, *sigrok_, "-d",
                                     "ols:conn=" + (dir_ / "bridge.pty").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  test_support::ProcessResult client_run(const std::vector<std::string> &args, std::chrono::milliseconds limit) {
    test_support::ProcessOptions options;
    options.env_add = {"PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD};
    options.merge_output = true;
    options.limit = limit;
    return test_support::run_bounded(client_argv(args), options);
  }
  // sigrok-cli through the bridge; fails the test on any trouble. The bridge answers the client itself,
  // so the simulator lagging the wall clock (a loaded machine) touches none of the client's deadlines:
  // only its end is trouble here.
  std::string client(const std::vector<std::string> &args) {
    const auto r = client_run(args, kClientLimit);
    if (sim_ && sim_->wait_exit(0) >= 0) ADD_FAILURE() << "the simulator ended:\n" << sim_->log();
    EXPECT_TRUE(r.status == 0 && !r.timed_out) << describe(client_argv(args), r) << "\nbridge:\n" << bridge_->log();
    return r.out;
  }
  // sigrok-cli started beside the test (to be paused, killed, waited for), its output collected.
  std::unique_ptr<test_support::Program> start_client(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"env", "PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD};
    const auto c = client_argv(args);
    argv.insert(argv.end(), c.begin(), c.end());
    return std::make_unique<test_support::Program>(argv);
  }
  // The arguments of a capture of `samples` at `rate` to `file` as raw samples.
  std::vector<std::string> to_file(const std::string &rate, std::uint32_t samples, const fs::path &file) {
    return {"--config", "samplerate=" + rate, "--samples", std::to_string(samples), "-O", "binary", "-o", file.string()};
  }
  bool scan_finds_device() { return client({"--scan"}).find(kScanLine) != std::string::npos; }
  Capture acquire(const std::string &rate, std::uint32_t samples, const std::vector<std::string> &more = {}) {
    // One row per channel; the marker line comes only with a row that is complete at the trigger.
    std::vector<std::string> args = {"--config", "samplerate=" + rate, "--samples", std::to_string(samples),
                                     "-O", "bits:width=" + std::to_string(samples)};
    args.insert(args.end(), more.begin(), more.end());
    return parse_bits(client(args));
  }

  std::optional<std::string> sigrok_;
  test_support::TempDir dir_{"pravolin-bridge-test"};
  std::unique_ptr<test_support::Simulator> sim_;
  std::unique_ptr<test_support::Program> bridge_;
};

std::string square_and_text_inputs() {
  std::ostringstream s;
  s << "uart:0:1M:" << kText << ",square:" << kSquarePin << ':' << kSquarePeriodUs << "us,uart:2:100k:" << kShortText;
  return s.str();
}

// The square wave's half period in samples at `rate_hz`, every inner run within one sample of it and
// the edges spanning their count of half periods.
void expect_square(const std::vector<std::uint8_t> &samples, double rate_hz) {
  const double half = kSquarePeriodUs / 2 * 1e-6 * rate_hz;
  const std::vector<std::size_t> runs = inner_runs(samples, kSquarePin);
  ASSERT_GE(runs.size(), samples.size() / (2 * half) - 3) << "too few edges";
  std::size_t span = 0, off = 0;
  std::string first;  // where the first few are
  for (std::size_t r : runs) {
    if (std::abs(static_cast<double>(r) - half) > 1.0 + 1e-6 && off++ < 5)
      first += " " + std::to_string(r) + " at " + std::to_string(span);
    span += r;
  }
  EXPECT_EQ(off, 0u) << off << " of " << runs.size() << " half periods are not " << half << " +-1 samples:" << first;
  EXPECT_NEAR(static_cast<double>(span), half * static_cast<double>(runs.size()), 1.0 + 1e-6)
      << "measured period " << 2 * static_cast<double>(span) / static_cast<double>(runs.size()) / rate_hz * 1e6
      << " us, not " << kSquarePeriodUs;
}

TEST_F(BridgeTest, CountsAndPeriodsAtEachRate) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  EXPECT_NE(client({"--scan"}).find(kScanLine), std::string::npos);
  const struct {
    const char *rate;
    double hz;
  } rates[] = {{"1m", 1e6}, {"2m", 2e6}, {"5m", 5e6}, {"10m", 10e6}};
  const std::uint32_t most = window(10e6);  // what the bridge announces as sample memory
  for (const auto &r : rates) {
    // Below, at and (where the client may ask it) above the window.
    std::vector<std::uint32_t> counts = {1000, window(r.hz)};
    if (window(r.hz) < most) counts.push_back(std::min(most, 3 * window(r.hz)));
    for (std::uint32_t asked : counts) {
      SCOPED_TRACE(std::string(r.rate) + ", " + std::to_string(asked) + " samples");
      const Capture c = acquire(r.rate, asked);
      const std::uint32_t expected = std::min(asked, window(r.hz));
      EXPECT_EQ(c.samples.size(), expected);
      if (asked > expected) {
        EXPECT_NE(c.out.find("Device only sent " + std::to_string(expected) + " samples."), std::string::npos) << c.out;
        EXPECT_TRUE(bridge_->wait_for("the window holds " + std::to_string(expected) + " samples", 2s))
            << bridge_->log();
      }
      expect_square(c.samples, r.hz);
    }
  }
}

// sigrok's uart decoder run live on the acquisition itself (it holds sigrok-cli from reading while it
// decodes) beside busy loops on the machine: the text at the nominal baud rates.
TEST_F(BridgeTest, UartDecodesLiveAtTheNominalBaudRateOnALoadedMachine) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  // The busy loops and the client at normal priority, as a loaded machine's work and its user's client
  // are; not at the raised one a realtime test may run at, where the loops would take their cores from
  // the other realtime tests' simulators. The simulator and the bridge keep the priority they started at.
  if (getpriority(PRIO_PROCESS, 0) < 0) {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0), 0);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([&] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) asm volatile("" : "+r"(n));
    });
  const struct {
    const char *rate, *pin, *baud;
    std::uint32_t samples;
    std::string text;
    std::size_t at_least;  // characters the window holds whole, gaps between repeats allowed for
  } cases[] = {{"10m", "0", "1000000", window(10e6), kText, 40}, {"1m", "2", "100000", window(1e6), kShortText, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.baud) + " baud at " + c.rate);
    const std::string repeated = c.text + c.text + c.text;
    const std::string decoded =
        client({"--config", std::string("samplerate=") + c.rate, "--samples", std::to_string(c.samples), "-P",
                std::string("uart:rx=") + c.pin + ":baudrate=" + c.baud, "-B", "uart=rx"});
    // The window's start may cut a character (decoded as anything): somewhere in the decode a run of
    // `at_least` characters must be the text.
    bool found = false;
    for (std::size_t i = 0; !found && i + c.at_least <= decoded.size(); ++i)
      found = repeated.find(decoded.substr(i, c.at_least)) != std::string::npos;
    EXPECT_TRUE(found) << "no " << c.at_least << " characters of the text in \"" << decoded << "\"\n" << bridge_->log();
  }
  stop = true;
  for (auto &t : busy) t.join();
}

// 30 runs back to back, rates and counts mixed (some not a multiple of 4), on a counter: every
// capture has the count stated and steps as the counter does, with no sample of another run in it.
void expect_counter(const std::vector<std::uint8_t> &samples, double rate_hz) {
  const double period_us = 1e6 / rate_hz, t_us = interval_ns() / 1000;
  const auto lo = static_cast<int>(std::floor((period_us - t_us) / kCounterUs));
  const auto hi = static_cast<int>(std::ceil((period_us + t_us) / kCounterUs));
  std::size_t bad = 0, first_bad = 0;
  for (std::size_t k = 1; k < samples.size(); ++k) {
    const int step = (samples[k] - samples[k - 1] + 256) % 256;
    if ((step < lo || step > hi) && bad++ == 0) first_bad = k;
  }
  EXPECT_EQ(bad, 0u) << "the counter jumps at sample " << first_bad << " (steps of " << lo << " to " << hi
                     << " expected)";
}

TEST_F(BridgeTest, NoSpliceOverBackToBackRuns) {
  std::ostringstream inputs;
  inputs << "counter:" << kCounterUs << "us";
  ASSERT_NO_FATAL_FAILURE(start(inputs.str()));
  const struct {
    const char *rate;
    double hz;
    std::uint32_t samples;
  } mix[] = {{"10m", 10e6, 1001}, {"1m", 1e6, 1434}, {"200k", 200e3, 500}, {"5m", 5e6, 7001}, {"2m", 2e6, 2867},
             {"10m", 10e6, 14000}, {"1m", 1e6, 999}, {"2m", 2e6, 6000}, {"5m", 5e6, 5}, {"10m", 10e6, 8190}};
  for (int run = 0; run < 30; ++run) {
    const auto &m = mix[run % std::size(mix)];
    SCOPED_TRACE("run " + std::to_string(run) + ": " + m.rate + ", " + std::to_string(m.samples));
    const Capture c = acquire(m.rate, m.samples);
    ASSERT_EQ(c.samples.size(), std::min(m.samples, window(m.hz)));
    expect_counter(c.samples, m.hz);
  }
}

TEST_F(BridgeTest, TriggerMarkerOnAMatchingSample) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  for (int ratio : {10, 50, 90}) {
    for (const char *level : {"1", "0"}) {
      SCOPED_TRACE("capture ratio " + std::to_string(ratio) + ", pin 1 = " + level);
      const Capture c = acquire("1m:captureratio=" + std::to_string(ratio), 1000,
                                {"--triggers", std::to_string(kSquarePin) + "=" + level});
      ASSERT_EQ(c.samples.size(), 1000u);
      ASSERT_TRUE(c.marker) << c.out;
      // The driver truncates readcount x (1 - ratio) in floating point: a few samples either way.
      EXPECT_NEAR(static_cast<double>(*c.marker), ratio * 10.0, 5.0);
      EXPECT_EQ(c.samples[*c.marker] >> kSquarePin & 1, level[0] == '1' ? 1 : 0) << "at the marker " << *c.marker;
      expect_square(c.samples, 1e6);
    }
  }
}

// Run-length encoding when the client asks for it: the same capture, channel 7 (the count flag) empty.
TEST_F(BridgeTest, RunLengthEncodedWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs() + ",square:7:20us"));
  for (const char *rate : {"1m", "10m"}) {
    SCOPED_TRACE(rate);
    const double hz = rate[0] == '1' && rate[1] == 'm' ? 1e6 : 10e6;
    const Capture c = acquire(std::string(rate) + ":rle=on", 1000);
    ASSERT_EQ(c.samples.size(), 1000u);
    expect_square(c.samples, hz);
    for (std::size_t k = 0; k < c.samples.size(); ++k) ASSERT_EQ(c.samples[k] & 0x80, 0) << "channel 7 at " << k;
  }
  EXPECT_EQ(occurrences(bridge_->log(), "channel 7 is not sent"), 2u) << bridge_->log();
}

// A trigger on an input that never changes: the bridge captures three times, says so, and sends
// nothing; the client waits until stopped, and the next run is whole.
TEST_F(BridgeTest, TriggerThatNeverMatchesIsToldAndNothingSent) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  const auto r = client_run({"--config", "samplerate=1m:captureratio=50", "--samples", "1000", "--triggers", "5=1",
                             "-O", "bits:width=65536"},
                            12s);
  EXPECT_TRUE(r.timed_out) << r.out;
  EXPECT_EQ(parse_bits(r.out).samples.size(), 0u) << r.out;
  EXPECT_EQ(occurrences(bridge_->log(), "never matched"), 1u) << bridge_->log();
  const Capture next = acquire("2m", 2000);
  EXPECT_EQ(next.samples.size(), 2000u);
  expect_square(next.samples, 2e6);
}

// A client killed while its capture streams, then a new client: the next capture is whole and its
// own. Then the simulator stopped and started again under the bridge: scans find no device while
// it is gone, and once it is back a capture works without touching the client's side; the new
// board's greeting never reaches the client.
TEST_F(BridgeTest, ClientKilledMidStreamAndDeviceGoneAndBack) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  const std::uint32_t most = window(10e6), half = window(5e6);
  const auto killed =
      client_run({"--config", "samplerate=10m", "--samples", std::to_string(most), "-O", "bits:width=65536"}, 800ms);
  EXPECT_TRUE(killed.timed_out) << "the client ended before it was killed:\n" << killed.out;
  Capture c = acquire("10m", most);
  EXPECT_EQ(c.samples.size(), most);
  expect_square(c.samples, 10e6);

  sim_.reset();
  ASSERT_TRUE(bridge_->wait_for("is gone", 5s)) << bridge_->log();
  EXPECT_EQ(client({"--scan"}).find(kScanLine), std::string::npos) << "a scan found a device while none was there";
  ASSERT_NO_FATAL_FAILURE(start_sim(square_and_text_inputs()));
  ASSERT_TRUE(bridge_->wait_for("to the client:", 10s, 2)) << bridge_->log();
  EXPECT_NE(client({"--scan"}).find(kScanLine), std::string::npos) << bridge_->log();
  c = acquire("5m", half);
  EXPECT_EQ(c.samples.size(), half);
  expect_square(c.samples, 5e6);
  const std::string asked = std::to_string((half + 3) / 4 * 4);
  EXPECT_TRUE(bridge_->wait_for("run: 5 MHz, " + asked + " asked, " + std::to_string(half) + " handed to the client", 1s))
      << bridge_->log();
}

// PulseView's Stop sends nothing: the client just stops reading, for any length of time, and the
// bridge keeps its capture for it. Its next Run's commands give the old run up (the preload shim has
// the client discard its unread input as it writes them): the new capture is whole and only its own. A
// client by hand on the bridge's pty, raw, with the bytes sigrok-cli sends for 10 MHz and the window,
// doing as the shim does.
TEST_F(BridgeTest, ClientThatStopsReadingSilentlyGetsItsNextRunWhole) {
  ASSERT_NO_FATAL_FAILURE(start("counter:1us"));
  const std::uint32_t most = window(10e6), quads = (most + 3) / 4 - 1;
  const int fd = open((dir_ / "bridge.pty").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  const std::uint8_t q0 = static_cast<std::uint8_t>(quads), q1 = static_cast<std::uint8_t>(quads >> 8);
  const std::uint8_t run[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 9, 0, 0, 0, 0x81, q0, q1, q0, q1, 0x82, 0x3a, 0, 0, 0, 0x01};
  // Reads until `stop_at` bytes came or the line was quiet for 2 s; what came, in arrival order.
  auto read_run = [&](std::size_t stop_at) {
    std::vector<std::uint8_t> got;
    for (auto quiet_until = std::chrono::steady_clock::now() + 10s;
         got.size() < stop_at && std::chrono::steady_clock::now() < quiet_until;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = read(fd, buf, std::min(sizeof buf, stop_at - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      quiet_until = std::chrono::steady_clock::now() + 2s;
    }
    return got;
  };
  ASSERT_EQ(write(fd, run, sizeof run), static_cast<ssize_t>(sizeof run));
  EXPECT_EQ(read_run(2000).size(), 2000u);
  // Stopped: nothing read for 3 s, and nothing is given up for it.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(occurrences(bridge_->log(), "the client took"), 0u) << bridge_->log();
  tcflush(fd, TCIFLUSH);
  ASSERT_EQ(write(fd, run, sizeof run), static_cast<ssize_t>(sizeof run));
  // At most one write of the bridge's can fall between the two calls.
  std::vector<std::uint8_t> again = read_run(most + bridge::ClientPort::kInFlight);
  close(fd);
  if (again.size() > most) {
    // The discard and the command are two calls: a write of the bridge's that fell between them
    // reaches the client first, and the bridge must say so. What follows is the new capture.
    EXPECT_TRUE(bridge_->wait_for("that capture may hold", 1s)) << again.size() << " bytes\n" << bridge_->log();
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(again.size() - most));
  }
  ASSERT_EQ(again.size(), most) << bridge_->log();
  EXPECT_TRUE(bridge_->wait_for("the client took 2000 of them, then sent a reset", 1s)) << bridge_->log();
  // Newest first, one device sample per 100 ns: the 1 us counter steps down by one every 10 samples,
  // give or take one at each step, and never up (a byte of the stopped run would break that).
  std::size_t steps = 0;
  for (std::size_t i = 1; i < again.size(); ++i) {
    const std::uint8_t step = static_cast<std::uint8_t>(again[i - 1] - again[i]);
    ASSERT_LE(step, 1u) << "sample " << i << ": " << int(again[i - 1]) << " then " << int(again[i]);
    steps += step;
  }
  EXPECT_NEAR(static_cast<double>(steps), most / 10.0, 2.0);
}

// A board reset while the bridge holds its port: the greeting is the device's, never the client's.
TEST_F(BridgeTest, GreetingAfterABoardResetNeverReachesTheClient) {
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(start_sim(square_and_text_inputs(), {"--gdb", std::to_string(port)}));
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  EXPECT_EQ(acquire("2m", 2000).samples.size(), 2000u);
  test_support::RemoteDebugger debugger(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(debugger.ok());
  ASSERT_EQ(debugger.ask(test_support::RemoteDebugger::monitor_packet("reset run"), 3s), "OK");
  // The 22 greeting bytes: "Hello I am QLPX VMD", CR, CR, LF.
  EXPECT_TRUE(bridge_->wait_for("dropped 22 bytes from the device with no run pending", 3s)) << bridge_->log();
  EXPECT_NE(client({"--scan"}).find(kScanLine), std::string::npos) << bridge_->log();
  const Capture c = acquire("5m", 5000);
  EXPECT_EQ(c.samples.size(), 5000u);
  expect_square(c.samples, 5e6);
}

// With --debug the interval is the firmware's own: capture_cycles read through the simulator's GDB port
// for each capture, and the delivery true with it.
TEST_F(BridgeTest, IntervalFromTheFirmwaresCaptureCycles) {
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(start_sim(square_and_text_inputs(), {"--gdb", std::to_string(port)}));
  ASSERT_NO_FATAL_FAILURE(start_bridge({"--debug", "127.0.0.1:" + std::to_string(port)}));
  for (int run = 0; run < 2; ++run) {
    const Capture c = acquire("10m", 5000);
    EXPECT_EQ(c.samples.size(), 5000u);
    expect_square(c.samples, 10e6);
  }
  EXPECT_TRUE(bridge_->wait_for("(capture_cycles ", 2s, 2)) << bridge_->log();
}

// A client paused (SIGSTOP) 0.2, 0.5, 1 and 3 s, at two points of its run: while the device streams
// (the client waits for its first byte) and once its capture waits in its port. No pause gives a run
// up: every capture is whole and continuous.
TEST_F(BridgeTest, PausedClientGetsItsWholeCapture) {
  ASSERT_NO_FATAL_FAILURE(start("counter:1us"));
  const std::uint32_t most = window(10e6);
  // Held open to see the client's unread bytes (FIONREAD); the bridge sees one more program on the port.
  const int watch = open((dir_ / "bridge.pty").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watch, 0);
  auto waiting = [&] {
    int n = 0;
    return ioctl(watch, FIONREAD, &n) == 0 ? n : 0;
  };
  unsigned mid_capture = 0;
  for (const bool in_port : {false, true}) {
    for (const auto pause : {200ms, 500ms, 1000ms, 3000ms}) {
      SCOPED_TRACE(std::string(in_port ? "with its capture in its port" : "while the device streams") + ", paused " +
                   std::to_string(pause.count()) + " ms");
      const fs::path file = dir_ / "paused.bin";
      fs::remove(file);
      auto c = start_client(to_file("10m", most, file));
      if (in_port) {
        for (auto end = std::chrono::steady_clock::now() + 5s; waiting() == 0 && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(200us);
      } else {
        std::this_thread::sleep_for(300ms);
      }
      ASSERT_EQ(kill(c->pid(), SIGSTOP), 0);
      if (in_port && waiting() > 0) ++mid_capture;
      std::this_thread::sleep_for(pause);
      ASSERT_EQ(kill(c->pid(), SIGCONT), 0);
      ASSERT_EQ(c->wait_exit(kClientLimit), 0) << c->log() << "\nbridge:\n" << bridge_->log();
      const auto samples = binary_samples(file);
      ASSERT_EQ(samples.size(), most) << c->log() << "\nbridge:\n" << bridge_->log();
      expect_counter(samples, 10e6);
    }
  }
  close(watch);
  std::printf("paused with bytes of its capture unread: %u of 4\n", mid_capture);
  EXPECT_EQ(occurrences(bridge_->log(), "the client took"), 0u) << bridge_->log();
}

// A board reset (the debugger's monitor reset run) while the device streams, early and late in the
// stream: the bridge tells it, the client gets nothing of the cut capture, a whole capture of its own
// made again, and the next run is whole.
TEST_F(BridgeTest, BoardResetMidRunIsToldAndTheClientGetsAWholeCapture) {
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(start_sim("counter:1us", {"--gdb", std::to_string(port)}));
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::uint32_t most = window(10e6);
  std::size_t resets = 0;
  for (const auto at : {400ms, 1200ms}) {
    SCOPED_TRACE("reset " + std::to_string(at.count()) + " ms into the run");
    const fs::path file = dir_ / "reset.bin";
    fs::remove(file);
    auto c = start_client(to_file("10m", most, file));
    std::this_thread::sleep_for(at);
    test_support::RemoteDebugger debugger(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(debugger.ok());
    ASSERT_EQ(debugger.ask(test_support::RemoteDebugger::monitor_packet("reset run"), 3s), "OK");
    ++resets;
    ASSERT_EQ(c->wait_exit(kClientLimit), 0) << c->log() << "\nbridge:\n" << bridge_->log();
    const auto samples = binary_samples(file);
    ASSERT_EQ(samples.size(), most) << c->log() << "\nbridge:\n" << bridge_->log();
    expect_counter(samples, 10e6);
    EXPECT_EQ(occurrences(bridge_->log(), "(a board reset)"), resets) << bridge_->log();
    EXPECT_EQ(occurrences(bridge_->log(), "making the run again (attempt 2 of 3)"), resets) << bridge_->log();
  }
  const Capture next = acquire("10m", most);
  EXPECT_EQ(next.samples.size(), most);
  expect_counter(next.samples, 10e6);
}

// A device of the test's own on a pty: identify and metadata as the firmware answers them, and each run
// as its script says (the last answer repeats): whole, stopping short, never answered, or cut by the
// greeting. Capture k is a counter of its own, sent newest first at about the line's pace.
class ScriptedDevice {
 public:
  enum class Act { kWhole, kShort, kNothing, kGreeting };
  struct Answer {
    Act act;
    std::size_t at = 0;
  };
  ScriptedDevice(const fs::path &link, std::vector<Answer> script) : pty_(link.string()), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDevice() {
    stop_ = true;
    thread_.join();
  }
  // Run k's capture in time order.
  static std::vector<std::uint8_t> capture(int k) {
    std::vector<std::uint8_t> s(bridge::kDeviceSamples);
    for (std::uint32_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(k * 97 + i / 11);
    return s;
  }
  int runs() const { return runs_; }
  // Bytes for the client before it asks anything (a greeting left in the port).
  void say(const std::vector<std::uint8_t> &b) { put(b); }

 private:
  void put(const std::vector<std::uint8_t> &b) {
    for (std::size_t done = 0; done < b.size() && !stop_;) {
      const ssize_t n = write(pty_.master(), b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(1ms);
    }
  }
  void stream(const std::vector<std::uint8_t> &b) {
    for (std::size_t at = 0; at < b.size() && !stop_; at += 64) {
      put({b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min(at + 64, b.size()))});
      std::this_thread::sleep_for(5ms);
    }
  }
  void run() {
    const Answer a = script_[std::min<std::size_t>(static_cast<std::size_t>(runs_), script_.size() - 1)];
    const auto time_order = capture(runs_);
    ++runs_;
    std::vector<std::uint8_t> out(time_order.rbegin(), time_order.rend());
    switch (a.act) {
      case Act::kWhole: break;
      case Act::kShort: out.resize(a.at); break;
      case Act::kNothing: out.clear(); break;
      case Act::kGreeting:
        out.resize(a.at);
        out.insert(out.end(), bridge::kGreeting, bridge::kGreeting + bridge::kGreetingSize);
        break;
    }
    stream(out);
  }
  void serve() {
    unsigned skip = 0;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) {
        if (p.revents & POLLHUP) std::this_thread::sleep_for(5ms);  // no one holds the port yet
        continue;
      }
      std::uint8_t buf[256];
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n && !stop_; ++i) {
        if (skip > 0) {
          --skip;
        } else if (buf[i] >= 0x80) {
          skip = 4;
        } else if (buf[i] == bridge::kIdentify) {
          put({'1', 'A', 'L', 'S'});
        } else if (buf[i] == bridge::kMetadata) {
          put(bridge::encode_metadata({"Quillantropex v0.1", bridge::kDeviceSamples, 10'000'000, 8, 2}));
        } else if (buf[i] == bridge::kRun) {
          run();
        }
      }
    }
  }

  hostio::Pty pty_;
  std::vector<Answer> script_;
  std::atomic<int> runs_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What sigrok-cli at 10 MHz, asked `samples`, holds of a device capture (time order) at 87.5 ns.
std::vector<std::uint8_t> client_view(const std::vector<std::uint8_t> &time_order, std::uint32_t samples) {
  const bridge::Interval t{87'500, 1};
  const bridge::Plan plan = bridge::plain_plan(t, 100'000, samples);
  std::vector<std::uint8_t> s;
  for (std::uint32_t k = 0; k < plan.count; ++k) s.push_back(time_order[bridge::device_index(plan, t, k)]);
  return s;
}

// A device that stops short, sends its greeting mid-stream, or never answers a run: the bridge tells
// it, hands the client nothing of it, identifies the device again, and the capture the client gets
// (made again, or the next run's) is whole and the device's own. The never-answered run waits the
// bridge's --answer-limit (here 2 s, the board's time-out being 26.8 s) and the client waits until it
// is stopped.
TEST_F(BridgeTest, ScriptedDeviceFaultsAreToldAndTheNextCaptureIsWhole) {
  using Act = ScriptedDevice::Act;
  const struct {
    const char *name;
    ScriptedDevice::Answer first;
    const char *told;
    bool made_again;
  } cases[] = {
      {"stops short", {Act::kShort, 5000}, "the device's stream stopped at byte 5000 of 16384", true},
      {"greeting mid-stream", {Act::kGreeting, 7000}, "the device sent its greeting at byte 7000", true},
      {"never answers", {Act::kNothing}, "the device sent nothing for 2.0 s after the run command", false},
  };
  const std::uint32_t most = 14336;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir_ / "device.pty";
    ScriptedDevice device(link, {c.first, {Act::kWhole}});
    ASSERT_NO_FATAL_FAILURE(start_bridge({"--interval", "87.5ns", "--answer-limit", "2"}, link.string()));
    const fs::path file = dir_ / "scripted.bin";
    fs::remove(file);
    auto client = start_client(to_file("10m", most, file));
    ASSERT_TRUE(bridge_->wait_for(c.told, 10s)) << bridge_->log();
    if (c.made_again) {
      ASSERT_EQ(client->wait_exit(kClientLimit), 0) << client->log() << "\nbridge:\n" << bridge_->log();
      EXPECT_TRUE(binary_samples(file) == client_view(ScriptedDevice::capture(1), most)) << bridge_->log();
    } else {
      // No time-out before the first byte: the client waits until it is stopped.
      EXPECT_TRUE(bridge_->wait_for("the client waits: stop it", 1s)) << bridge_->log();
      EXPECT_EQ(client->wait_exit(1s), -1) << client->log();
      client.reset();
      fs::remove(file);
      client = start_client(to_file("10m", most, file));
      ASSERT_EQ(client->wait_exit(kClientLimit), 0) << client->log() << "\nbridge:\n" << bridge_->log();
      EXPECT_TRUE(binary_samples(file) == client_view(ScriptedDevice::capture(1), most)) << bridge_->log();
    }
    EXPECT_EQ(device.runs(), 2);
    EXPECT_EQ(occurrences(bridge_->log(), "device on "), 1u) << "identified once at the start\n" << bridge_->log();
    EXPECT_EQ(occurrences(bridge_->log(), "the device answers again"), 1u) << "and again after the fault\n"
                                                                            << bridge_->log();
    client.reset();
    bridge_.reset();
  }
}

// A client killed mid-stream (SIGKILL, or Ctrl-C's SIGINT, which sigrok-cli does not catch) and a scan
// 0 to 0.5 s after: the device is found every time, and the next run is whole.
TEST_F(BridgeTest, ScanRightAfterAKilledClientFindsTheDevice) {
  ASSERT_NO_FATAL_FAILURE(start("counter:1us"));
  const std::uint32_t most = window(10e6);
  for (const int sig : {SIGKILL, SIGINT}) {
    for (const auto after : {0ms, 100ms, 200ms, 300ms, 400ms, 500ms}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", scan " + std::to_string(after.count()) + " ms after");
      auto c = start_client(to_file("10m", most, dir_ / "killed.bin"));
      std::this_thread::sleep_for(800ms);
      ASSERT_EQ(kill(c->pid(), sig), 0);
      ASSERT_NE(c->wait_exit(2s), -1) << "not ended by the signal";
      std::this_thread::sleep_for(after);
      EXPECT_TRUE(scan_finds_device()) << bridge_->log();
    }
  }
  const Capture next = acquire("10m", most);
  EXPECT_EQ(next.samples.size(), most);
  expect_counter(next.samples, 10e6);
  // Each kill seen as the close of the client's port (its capture under way, or its run still waiting
  // for the device while the one before it is read to its end).
  EXPECT_EQ(occurrences(bridge_->log(), "the client closed its port"), 12u) << bridge_->log();
}

// A client that ignores SIGINT (started in the background of a script, as job control leaves it) is
// not stopped by it: it keeps its port and reads on. A scan started meanwhile shares that port: it is
// not answered (one line names both programs) rather than have either take the other's bytes; the
// first client gets its whole capture and a scan after it finds the device.
TEST_F(BridgeTest, ScanBesideAClientStillReadingIsRefusedAndTheFirstGetsItsCapture) {
  ASSERT_NO_FATAL_FAILURE(start("counter:1us"));
  const std::uint32_t most = window(10e6);
  const fs::path file = dir_ / "still.bin";
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &before);
  auto c = start_client(to_file("10m", most, file));
  sigaction(SIGINT, &before, nullptr);
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(kill(c->pid(), SIGINT), 0);
  EXPECT_FALSE(scan_finds_device());
  EXPECT_TRUE(bridge_->wait_for("a second program opened the client's port while a run is under way (sigrok-cli (pid " +
                                    std::to_string(c->pid()) + ")",
                                2s))
      << bridge_->log();
  ASSERT_EQ(c->wait_exit(kClientLimit), 0) << c->log();
  const auto samples = binary_samples(file);
  ASSERT_EQ(samples.size(), most) << bridge_->log();
  expect_counter(samples, 10e6);
  EXPECT_TRUE(scan_finds_device()) << bridge_->log();
}

// The preload shim discards the client's unread input before each command it writes: bytes that wait
// in the port from before (here a greeting, which sigrok-cli 0.5.2 would take for its identify reply:
// "Invalid reply") are gone when the reply comes. sigrok-cli directly on a device of the test's own.
TEST_F(BridgeTest, ShimDiscardsWhatWaitsInThePortBeforeTheClientsCommand) {
  const fs::path link = dir_ / "device.pty";
  ScriptedDevice device(link, {{ScriptedDevice::Act::kWhole}});
  const int held = open(link.c_str(), O_RDWR | O_NOCTTY);  // so that the bytes wait in the port
  ASSERT_GE(held, 0);
  device.say(std::vector<std::uint8_t>(bridge::kGreeting, bridge::kGreeting + bridge::kGreetingSize));
  std::this_thread::sleep_for(50ms);
  test_support::ProcessOptions options;
  options.env_add = {"PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD};
  options.merge_output = true;
  options.limit = 10s;
  const std::vector<std::string> argv = {PRAVOLIN_WITH_PTY_CLIENT, *sigrok_, "-d", "ols:conn=" + link.string(), "--scan"};
  const auto r = test_support::run_bounded(argv, options);
  close(held);
  EXPECT_NE(r.out.find("ols - Quillantropex v0.1 with 8 channels"), std::string::npos) << describe(argv, r);
}

// Samples where a counter input (stepping every kCounterUs) does not step by the client's period at
// `hz`, give or take one device interval at each end: a splice, or samples taken away.
std::size_t counter_jumps(const std::vector<std::uint8_t> &samples, double hz) {
  const double period_us = 1e6 / hz, t_us = interval_ns() / 1000;
  const auto lo = static_cast<int>(std::floor((period_us - t_us) / kCounterUs));
  const auto hi = static_cast<int>(std::ceil((period_us + t_us) / kCounterUs));
  std::size_t bad = 0;
  for (std::size_t k = 1; k < samples.size(); ++k) {
    const int step = (samples[k] - samples[k - 1] + 256) % 256;
    if (step < lo || step > hi) ++bad;
  }
  return bad;
}

// One program per port, root included (the tests run as root on the development machine, where
// TIOCEXCL does not keep a second program out): while the bridge streams a capture to sigrok-cli, a
// second bridge and tools/capture on its device are refused in one line naming it, and the capture
// arrives whole and continuous.
TEST_F(BridgeTest, SecondProgramOnTheDeviceIsRefusedWhileTheFirstDelivers) {
  std::ostringstream inputs;
  inputs << "counter:" << kCounterUs << "us";
  ASSERT_NO_FATAL_FAILURE(start(inputs.str()));
  const std::string device = (dir_ / "sim.pty").string();
  const std::string refusal = device + " is in use by pravolin-bridge (pid " + std::to_string(bridge_->pid()) +
                              "); one program per port\n";
  const std::uint32_t most = window(10e6);
  Capture c;
  std::atomic<bool> delivered{false};
  std::thread client([&] {
    c = acquire("10m", most);
    delivered = true;
  });
  // The device's stream (1.4 s at 115200 baud, begun within a microsecond of the run on a counter;
  // the client's scan and run take about 0.1 s): the others come in the middle of it, long before the
  // bridge hands the client anything.
  std::this_thread::sleep_for(600ms);
  test_support::ProcessOptions options;
  options.merge_output = true;
  options.limit = 10s;
  const std::vector<std::string> second = {PRAVOLIN_BRIDGE_BIN, "--device", device, "--link",
                                           (dir_ / "second.pty").string(), "--interval", "100ns"};
  const auto bridge = test_support::run_bounded(second, options);
  const std::vector<std::string> capture = {PRAVOLIN_CAPTURE, "-d", device, "-o", (dir_ / "cap.sr").string(),
                                            "--interval", "100ns"};
  const auto tool = test_support::run_bounded(capture, options);
  EXPECT_FALSE(delivered) << "the capture ended before the others were tried: they came too late to show anything";
  client.join();
  EXPECT_EQ(bridge.status, 1) << describe(second, bridge);
  EXPECT_EQ(bridge.out, "pravolin-bridge: " + refusal);
  EXPECT_EQ(tool.status, 1) << describe(capture, tool);
  EXPECT_EQ(tool.out, "capture: " + refusal);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "second.pty")));
  EXPECT_FALSE(fs::exists(dir_ / "cap.sr"));
  ASSERT_EQ(c.samples.size(), most) << bridge_->log();
  EXPECT_EQ(counter_jumps(c.samples, 10e6), 0u) << "the capture lost samples to another program";
}

// Two bridges started together on one device (each its own client port), 10 times: exactly one gets
// the device, the other ends with status 1, its last line the refusal naming the one that runs.
TEST_F(BridgeTest, TwoBridgesStartedTogetherOnOneDeviceExactlyOneRuns) {
  ASSERT_NO_FATAL_FAILURE(start_sim("counter:1us"));
  const std::string device = (dir_ / "sim.pty").string();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto bridge = [&](const char *link) {
      return std::make_unique<test_support::Program>(std::vector<std::string>{
          PRAVOLIN_BRIDGE_BIN, "--device", device, "--link", (dir_ / link).string(), "--interval", "100ns"});
    };
    std::unique_ptr<test_support::Program> both[2] = {bridge("a.pty"), bridge("b.pty")};
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      const int found = both[0]->wait_for("to the client:", 0ms) + both[1]->wait_for("to the client:", 0ms);
      if (found == 2 || ((both[0]->exited() || both[1]->exited()) && found == 1)) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(both[0]->exited(), both[1]->exited()) << "first:\n" << both[0]->log() << "second:\n" << both[1]->log();
    const auto &loser = both[0]->exited() ? both[0] : both[1];
    const auto &winner = both[0]->exited() ? both[1] : both[0];
    EXPECT_EQ(loser->wait_exit(5s), 1);
    const std::string said = loser->log();
    const std::string last = "pravolin-bridge: " + device + " is in use by pravolin-bridge (pid " +
                             std::to_string(winner->pid()) + "); one program per port\n";
    EXPECT_TRUE(said.ends_with(last)) << said;
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 4) << said;  // at most the client port's lines before it
    EXPECT_TRUE(winner->wait_for("to the client:", 5s)) << winner->log();
    EXPECT_EQ(winner->stop(), 0);
  }
}

}  // namespace
