// Debian's unmodified sigrok-cli through pravolin-bridge on the simulated board: the counts the
// client is given, a square wave's period and sigrok's uart decoder at the client's rate, no splice
// over back-to-back runs, the trigger marker on a matching sample, and the faults a user meets (a
// client killed mid-stream, the simulator stopped and started again under the bridge).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sampling_loops.h"
#include "tests/support/levels.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/simulator.h"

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

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PRAVOLIN_REQUIRE_SIGROK_CLI(sigrok_);
    char tmpl[] = "/tmp/pravolin-bridge-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    bridge_.reset();
    sim_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_sim(const std::string &inputs, const std::vector<std::string> &extra = {}) {
    sim_ = std::make_unique<test_support::Simulator>(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "sim.pty", inputs,
                                                     extra);
    auto not_ready = sim_->wait_ready();
    ASSERT_FALSE(not_ready) << *not_ready;
  }
  // The bridge on the simulator's port; ready once it has found the device.
  void start_bridge(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {PRAVOLIN_BRIDGE_BIN, "--device", (dir_ / "sim.pty").string(), "--link",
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
  Capture acquire(const std::string &rate, std::uint32_t samples, const std::vector<std::string> &more = {}) {
    // One row per channel; the marker line comes only with a row that is complete at the trigger.
    std::vector<std::string> args = {"--config", "samplerate=" + rate, "--samples", std::to_string(samples),
                                     "-O", "bits:width=" + std::to_string(samples)};
    args.insert(args.end(), more.begin(), more.end());
    return parse_bits(client(args));
  }

  std::optional<std::string> sigrok_;
  fs::path dir_;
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

TEST_F(BridgeTest, UartDecodesAtTheNominalBaudRate) {
  ASSERT_NO_FATAL_FAILURE(start(square_and_text_inputs()));
  const struct {
    const char *rate, *pin, *baud;
    std::uint32_t samples;
    std::string text;
    std::size_t at_least;  // characters the window holds whole, gaps between repeats allowed for
  } cases[] = {{"10m", "0", "1000000", window(10e6), kText, 40}, {"1m", "2", "100000", window(1e6), kShortText, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.baud) + " baud at " + c.rate);
    const std::string repeated = c.text + c.text + c.text;
    // Captured to a file, decoded from it: a decoder run live can keep sigrok-cli from reading for
    // longer than the bridge allows on a loaded machine (the README's advice).
    const std::string file = (dir_ / (std::string(c.rate) + ".sr")).string();
    client({"--config", std::string("samplerate=") + c.rate, "--samples", std::to_string(c.samples), "-o", file});
    const std::vector<std::string> decode = {*sigrok_, "-i", file, "-P",
                                             std::string("uart:rx=") + c.pin + ":baudrate=" + c.baud, "-B", "uart=rx"};
    test_support::ProcessOptions options;
    options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kClientLimit);
    const auto r = test_support::run_bounded(decode, options);
    ASSERT_TRUE(r.status == 0 && !r.timed_out) << describe(decode, r);
    const std::string &decoded = r.out;
    // The window's start may cut a character (decoded as anything): somewhere in the decode a run of
    // `at_least` characters must be the text.
    bool found = false;
    for (std::size_t i = 0; !found && i + c.at_least <= decoded.size(); ++i)
      found = repeated.find(decoded.substr(i, c.at_least)) != std::string::npos;
    EXPECT_TRUE(found) << "no " << c.at_least << " characters of the text in \"" << decoded << "\"";
  }
}

// 30 runs back to back, rates and counts mixed (some not a multiple of 4), on a counter: every
// capture has the count stated and steps as the counter does, with no sample of another run in it.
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
    // Between two samples the counter steps by the client's period in counter steps, give or take
    // one device interval at each end.
    const double period_us = 1e6 / m.hz, t_us = interval_ns() / 1000;
    const auto lo = static_cast<int>(std::floor((period_us - t_us) / kCounterUs));
    const auto hi = static_cast<int>(std::ceil((period_us + t_us) / kCounterUs));
    std::size_t bad = 0, first_bad = 0;
    for (std::size_t k = 1; k < c.samples.size(); ++k) {
      const int step = (c.samples[k] - c.samples[k - 1] + 256) % 256;
      if ((step < lo || step > hi) && bad++ == 0) first_bad = k;
    }
    EXPECT_EQ(bad, 0u) << "the counter jumps at sample " << first_bad << " (steps of " << lo << " to " << hi
                       << " expected)";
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
  std::vector<std::uint8_t> again = read_run(most + 64);
  close(fd);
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

// Says `command` to the simulator's GDB port as a monitor command (qRcmd); its console output and the
// final reply, or what came within 3 s.
std::string monitor(int port, const std::string &command) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return "cannot connect";
  }
  std::string body = "qRcmd,";
  for (unsigned char c : command) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    body += hex;
  }
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  const std::string packet = "$" + body + tail;
  send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 3s;
       got.find("$OK#") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    send(fd, "+", 1, MSG_NOSIGNAL);
  }
  close(fd);
  return got;
}

// A board reset while the bridge holds its port: the greeting is the device's, never the client's.
TEST_F(BridgeTest, GreetingAfterABoardResetNeverReachesTheClient) {
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(start_sim(square_and_text_inputs(), {"--gdb", std::to_string(port)}));
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  EXPECT_EQ(acquire("2m", 2000).samples.size(), 2000u);
  const std::string said = monitor(port, "reset run");
  ASSERT_NE(said.find("$OK#"), std::string::npos) << said;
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

}  // namespace
