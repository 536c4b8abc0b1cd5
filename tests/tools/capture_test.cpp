// tools/capture and tools/retime: one capture from the firmware on the simulated board, written with
// the true sampling interval and read back by sigrok-cli; the retime round trip; the interval the
// firmware measured (--debug, the simulator's GDB port standing in for OpenOCD's); a capture through the
// bridge never retimed; then tools/capture against scripted devices on a pty: one line for each failure
// (--debug's and bad usage among them), the note of a busy board, stop signals at every stage of a run,
// and one program per port.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hostio/rsp.h"
#include "hostio/timing.h"
#include "sim/board/sampling_loops.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/remote_debugger.h"
#include "tests/support/simulator.h"
#include "tests/tools/tool_run.h"

namespace {

using test_support::describe;
using test_support::read_file;
using tool_test::check_messages;
using tool_test::lines_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessResult;

constexpr std::size_t kSamples = 16384;
constexpr std::size_t kBytesPerSample = 4;  // sigrok-cli 0.5.2's logic data: unit size 4
// Pins 0-6: the low bits of a counter stepping every 1 us, 11.43 sampling intervals; pin 7: a text at
// the nominal 1 Mbaud, repeated after 50 us idle.
constexpr unsigned kCounterMask = 0x7F;
constexpr unsigned kUartPin = 7;
constexpr char kText[] = "Hello from pravolin";
constexpr char kInputs[] = "counter:1us,uart:7:1M:Hello from pravolin:50us";
constexpr char kWaiting[] = "waiting for a change on any input, at most about 27 s";

// The sampling interval the simulator's cycle model gives the image, in picoseconds: the tools'
// default, and so the rate their files must carry.
std::uint64_t interval_ps() {
  static const std::uint64_t ps = sim::time_sampling_loops(PRAVOLIN_FIRMWARE_ELF).interval();
  return ps;
}
std::string interval_ns_text() {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(interval_ps()) / 1000);
  return text;
}
std::string true_rate_hz() { return std::to_string(std::llround(1e12 / static_cast<double>(interval_ps()))); }

// A scratch folder; skips the test (fails it under CI=true) when sigrok-cli is missing.
class Scratch : public tool_test::Scratch {
 protected:
  void SetUp() override {
    std::optional<std::string> sigrok;
    PRAVOLIN_REQUIRE_SIGROK_CLI(sigrok);
    tool_test::Scratch::SetUp();
  }

  ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds limit = 60s) const {
    return tool_test::Scratch::run(argv, limit);
  }

  // sigrok-cli on a file; fails the test unless it succeeds.
  std::string offline(std::vector<std::string> args) {
    args.insert(args.begin(), "sigrok-cli");
    ProcessResult r = run(args);
    EXPECT_TRUE(r.status == 0 && !r.timed_out) << describe(args, r);
    return r.out;
  }
  // The samples of a session file, in time order, low byte of each.
  std::vector<std::uint8_t> samples_of(const fs::path &sr) {
    const fs::path bin = dir_ / (sr.stem().string() + ".bin");
    offline({"-i", sr.string(), "-O", "binary", "-o", bin.string()});
    const std::vector<std::uint8_t> raw = read_file(bin);
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i + kBytesPerSample <= raw.size(); i += kBytesPerSample) samples.push_back(raw[i]);
    return samples;
  }
};

// One capture from the simulated board with the inputs above, taken once for the tests that read it.
class CaptureTool : public Scratch {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Scratch::SetUp());
    if (IsSkipped()) return;
    sim_ = std::make_unique<test_support::Simulator>(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", kInputs);
    auto not_ready = sim_->wait_ready();
    ASSERT_FALSE(not_ready) << *not_ready;
    sr_ = dir_ / "cap.sr";
    const std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", (dir_ / "tty").string(), "-o", sr_.string(),
                                           "-o", (dir_ / "cap.vcd").string()};
    capture_ = run(argv);
    if (auto trouble = sim_->trouble()) FAIL() << *trouble;
    ASSERT_TRUE(capture_.status == 0 && !capture_.timed_out) << describe(argv, capture_);
  }
  void TearDown() override {
    sim_.reset();
    Scratch::TearDown();
  }

  std::unique_ptr<test_support::Simulator> sim_;
  fs::path sr_;
  ProcessResult capture_;
};

TEST_F(CaptureTool, SaysWhatItWaitsForAndWhatItWrote) {
  EXPECT_NE(capture_.out.find(kWaiting), std::string::npos) << capture_.out;
  EXPECT_NE(capture_.out.find("found ols - Quillantropex v0.1 with 8 channels"), std::string::npos) << capture_.out;
  EXPECT_NE(capture_.out.find("16384 samples, " + interval_ns_text() + " ns apart (" + true_rate_hz() + " Hz)"),
            std::string::npos)
      << capture_.out;
}

TEST_F(CaptureTool, SessionFileCarriesTheTrueRate) {
  const std::string show = offline({"-i", sr_.string(), "--show"});
  EXPECT_NE(show.find("Samplerate: " + true_rate_hz()), std::string::npos) << show;
  EXPECT_NE(show.find("Logic sample count: 16384"), std::string::npos) << show;
  // The VCD is sigrok-cli's own, from the retimed session.
  const std::vector<std::uint8_t> vcd = read_file(dir_ / "cap.vcd");
  char mhz[32];
  std::snprintf(mhz, sizeof mhz, "at %.6f MHz", 1e6 / static_cast<double>(interval_ps()));
  EXPECT_NE(std::string(vcd.begin(), vcd.end()).find(mhz), std::string::npos) << mhz;
}

// Time order and no stretched interval: the counter's low bits step by one, each value held for the
// whole sampling intervals around 1 us / interval (11 or 12 on the simulated board). A UART interrupt
// inside the capture window would hold one for 1 to 17 us longer; sigrok's newest-first reversal gone
// wrong would step them down.
TEST_F(CaptureTool, CounterInputComesBackInTimeOrderWithEvenRuns) {
  const std::vector<std::uint8_t> samples = samples_of(sr_);
  ASSERT_EQ(samples.size(), kSamples);
  std::vector<std::size_t> runs;
  std::size_t start = 0;
  bool seen_step = false;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const unsigned step = (samples[i] - samples[i - 1]) & kCounterMask;
    ASSERT_LE(step, 1u) << "sample " << i << ": " << int(samples[i - 1] & kCounterMask) << " then "
                        << int(samples[i] & kCounterMask);
    if (step == 0) continue;
    if (seen_step) runs.push_back(i - start);  // the partial first and last runs are left out
    seen_step = true;
    start = i;
  }
  ASSERT_GE(runs.size(), 1400u);
  const auto [shortest, longest] = std::minmax_element(runs.begin(), runs.end());
  const double per_step = 1e6 / static_cast<double>(interval_ps());
  EXPECT_EQ(*shortest, static_cast<std::size_t>(std::floor(per_step)));
  EXPECT_EQ(*longest, static_cast<std::size_t>(std::ceil(per_step)));
}

TEST_F(CaptureTool, UartDecoderReadsTheTextAtTheNominalBaudRate) {
  const std::string decoded = offline({"-i", sr_.string(), "-P",
                                       "uart:rx=" + std::to_string(kUartPin) + ":baudrate=1000000", "-B", "uart=rx"});
  EXPECT_NE(decoded.find(kText), std::string::npos) << "decoded: \"" << decoded << "\"";
}

// tools/retime: to another interval and back; the samples, the channels and everything else unchanged.
TEST_F(CaptureTool, RetimeChangesOnlyTheRate) {
  const fs::path slow = dir_ / "slow.sr", back = dir_ / "back.sr";
  const std::string model = interval_ns_text() + "ns";
  for (const auto &[in, out, interval] : {std::tuple{sr_, slow, std::string("100ns")}, std::tuple{slow, back, model}}) {
    const std::vector<std::string> argv = {PRAVOLIN_RETIME, in.string(), out.string(), "--interval", interval};
    const ProcessResult r = run(argv);
    ASSERT_EQ(r.status, 0) << describe(argv, r);
  }
  const std::string show = offline({"-i", sr_.string(), "--show"});
  const std::string show_slow = offline({"-i", slow.string(), "--show"});
  EXPECT_NE(show_slow.find("Samplerate: 10000000"), std::string::npos) << show_slow;
  auto without_rate = [](std::string s) {
    const std::size_t at = s.find("Samplerate:");
    return at == std::string::npos ? s : s.erase(at, s.find('\n', at) - at);
  };
  EXPECT_EQ(without_rate(show_slow), without_rate(show)) << "channels or sample count changed";
  EXPECT_EQ(samples_of(slow), samples_of(sr_));
  EXPECT_EQ(read_file(back), read_file(sr_)) << "the round trip is not the file it started from";
}


// With --debug the interval is the firmware's own: capture_cycles read through the simulator's GDB port
// (standing in for OpenOCD's on a board) after the capture, the file's rate 16384 samples over that many
// cycles of the image's clock, the value the test reads through the same port itself. Run as a board's
// user runs it: make capture DEVICE=<the port> DEBUG=<the gdb port> OUT=<the file> (the build as it is;
// none of the make that may run this test).
using CaptureDebug = Scratch;

TEST_F(CaptureDebug, IntervalIsTheOneTheFirmwareMeasured) {
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", kInputs, {"--gdb", "0"});
  auto not_ready = sim.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  const fs::path sr = dir_ / "cap.sr";
  const std::string endpoint = "127.0.0.1:" + sim.gdb_port();
  const std::vector<std::string> argv = {"make", "-s", "--no-print-directory", "-C", PRAVOLIN_SOURCE_DIR, "-o",
                                         "firmware", "-o", "host", "capture", "DEVICE=" + (dir_ / "tty").string(),
                                         "DEBUG=" + endpoint, "OUT=" + sr.string()};
  const ProcessResult r = tool_test::Scratch::run(argv, 60s, {"MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="});
  ASSERT_EQ(r.status, 0) << describe(argv, r);
  const auto cycles = sim.capture_cycles(PRAVOLIN_FIRMWARE_ELF);
  ASSERT_TRUE(cycles) << sim.log();
  std::string why;
  const auto timing = hostio::read_timing_beside(PRAVOLIN_FIRMWARE_ELF, why);
  ASSERT_TRUE(timing) << why;
  const auto hz = static_cast<std::uint64_t>(std::llround(static_cast<double>(kSamples) *
                                                          static_cast<double>(timing->clock_hz) / *cycles));
  const std::string show = offline({"-i", sr.string(), "--show"});
  EXPECT_NE(show.find("Samplerate: " + std::to_string(hz) + "\n"), std::string::npos) << show << r.out;
  EXPECT_NE(hz, static_cast<std::uint64_t>(std::stoull(true_rate_hz()))) << "the measure and the model agree: "
                                                                            "the test cannot tell them apart";
  EXPECT_EQ(check_messages(r.out, "capture: wrote " + sr.string() + ": 16384 samples, "), "") << r.out;
  EXPECT_NE(r.out.find("(" + std::to_string(hz) + " Hz)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the interval from capture_cycles " + std::to_string(*cycles) + " (through " + endpoint + ")"),
            std::string::npos)
      << r.out;
  if (auto trouble = sim.trouble()) ADD_FAILURE() << *trouble;
}

// Through pravolin-bridge no capture is ever taken for a direct one: with an interval of 100 ns the
// window holds 16384 samples at 10 MHz, and still the bridge offers at most 16383, so sigrok-cli is
// refused 16384 and its capture of the 16383 it may have is refused by tools/retime (already true).
using CaptureThroughTheBridge = Scratch;

TEST_F(CaptureThroughTheBridge, IsNeverRetimed) {
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", kInputs);
  auto not_ready = sim.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  const fs::path link = dir_ / "bridge.pty";
  test_support::Program bridge({PRAVOLIN_BRIDGE_BIN, "--device", (dir_ / "tty").string(), "--link", link.string(),
                                "--interval", "100ns"});
  ASSERT_TRUE(bridge.wait_for("to the client:", 20s)) << bridge.log();
  EXPECT_TRUE(bridge.wait_for("16383 samples at most", 0ms)) << bridge.log();
  const std::string wrap = PRAVOLIN_WITH_PTY_CLIENT;
  const fs::path sr = dir_ / "bridged.sr";
  for (const char *count : {"16384", "16383"}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> argv = {wrap, "sigrok-cli", "-d", "ols:conn=" + link.string(), "--config",
                                           "samplerate=10m", "--samples", count, "-o", sr.string()};
    const ProcessResult r = run(argv);
    EXPECT_EQ(fs::exists(sr), std::string(count) == "16383") << describe(argv, r) << bridge.log();
  }
  const std::vector<std::string> argv = {PRAVOLIN_RETIME, sr.string(), (dir_ / "retimed.sr").string()};
  const ProcessResult r = run(argv);
  EXPECT_EQ(r.status, 1) << describe(argv, r);
  EXPECT_EQ(check_messages(r.out, "retime: " + sr.string() + ": 16383 samples, not the firmware's 16384"), "")
      << describe(argv, r);
  EXPECT_FALSE(fs::exists(dir_ / "retimed.sr"));
}

// A scripted SUMP device on a pty, answering as the firmware does unless told otherwise.
struct Script {
  std::string id = "1ALS";                 // the reply to identify (0x02)
  std::string name = "Quillantropex v0.1";  // the device name in the metadata (0x04)
  std::chrono::milliseconds metadata_gap{0};  // between metadata bytes: a slow scan
  bool streams = true;                     // false: the run command (0x01) starts a wait that never ends
  std::size_t burst = kSamples;            // stream bytes sent at once on a run command
  std::chrono::milliseconds trickle{0};    // then one more byte this often, for ever (0: none)
};

class Device {
 public:
  explicit Device(Script script) : script_(std::move(script)) {
    char name[64];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    // Neither end may leak into the tools the test starts: they must open the port themselves.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    thread_ = std::thread([this] { serve(); });
  }
  ~Device() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  const std::string &path() const { return path_; }
  // Identify commands received so far.
  unsigned identifies() const { return identifies_; }

 private:
  void put(const std::string &bytes, std::chrono::milliseconds gap = 0ms) {
    for (std::size_t done = 0; done < bytes.size() && !stop_;) {
      const std::size_t n = gap.count() ? 1 : bytes.size() - done;
      const ssize_t w = write(master_, bytes.data() + done, n);
      if (w > 0) done += static_cast<std::size_t>(w);
      std::this_thread::sleep_for(w > 0 ? gap : 1ms);
    }
  }
  void serve() {
    std::string metadata = "\x01" + script_.name + std::string("\0\x21\0\0\x40\0\x23\0\x98\x96\x80\x40\x08\x41\x02\0", 16);
    unsigned skip = 0;  // parameter bytes of a long command still to come
    auto next_trickle = std::chrono::steady_clock::time_point::max();
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_trickle) {
        put(std::string(1, '\x55'));
        next_trickle += script_.trickle;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t in[64];
      const ssize_t n = read(master_, in, sizeof in);
      for (ssize_t i = 0; i < n; ++i) {
        if (skip > 0) {
          --skip;
        } else if (in[i] >= 0x80) {
          skip = 4;
        } else if (in[i] == 0x02) {
          ++identifies_;
          put(script_.id);
        } else if (in[i] == 0x04) {
          put(metadata, script_.metadata_gap);
        } else if (in[i] == 0x01 && script_.streams) {
          put(std::string(script_.burst, '\x55'));
          if (script_.trickle.count()) next_trickle = std::chrono::steady_clock::now() + script_.trickle;
        }
      }
    }
  }

  Script script_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> identifies_{0};
  std::thread thread_;
};

using CaptureFailure = Scratch;

// Each failure: status 1, its line last (after the device's line and progress lines only), nothing
// the device said shown raw, nothing written, no temporary file left, and the port free again.
TEST_F(CaptureFailure, OneLineForEachFailure) {
  struct Case {
    const char *what;
    std::optional<Script> device;  // none: `port` names the port
    std::string port;
    std::vector<std::string> args;  // after -d PORT
    std::string line;              // how the last line starts
    std::string shown;             // a text the output must hold too (empty: none)
    std::chrono::milliseconds within;
  };
  const std::string out = (dir_ / "out.sr").string();
  // Never a device as an output: a tool that wrongly replaced it would replace it for the whole machine.
  const fs::path fifo = dir_ / "fifo.sr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.sr";
  fs::create_directory(folder);
  constexpr char kName[] = "Evil\x1B]0;pwned\x07\xFF\xFE";  // a terminal title, a bell, bytes that are no UTF-8
  const std::string name(kName, sizeof kName - 1);
  const Case cases[] = {
      {"no port", {}, (dir_ / "absent.pty").string(), {"-o", out}, "capture: no device: ", "", 10s},
      {"a device that is no terminal", {}, "/dev/zero", {"-o", out}, "capture: no device: /dev/zero is not a serial port",
       "", 3s},
      {"a port that does not answer", Script{.id = ""}, "", {"-o", out}, "capture: no device: nothing on ", "", 10s},
      {"another kind of device", Script{.id = "1XYZ"}, "", {"-o", out},
       "capture: unknown device: ", "with '1XYZ', not '1ALS'", 10s},
      {"an identify reply of control bytes", Script{.id = "\x1B[2J"}, "", {"-o", out},
       "capture: unknown device: ", "with '\\x1B[2J'", 10s},
      {"a device name of control bytes", Script{.name = name, .burst = 5000}, "", {"-o", out},
       "capture: short stream: 5000 of 16384", "found ols - Evil\\x1B]0;pwned\\x07\\xFF\\xFE with 8 channels", 20s},
      {"a stream that ends early", Script{.burst = 5000}, "", {"-o", out},
       "capture: short stream: 5000 of 16384 samples arrived", "", 20s},
      {"a stream that crawls", Script{.burst = 2000, .trickle = 80ms}, "", {"-o", out},
       "capture: slow stream: the 16384 samples did not all arrive within 5 s", "", 15s},
      {"an output in a missing folder", Script{}, "", {"-o", (dir_ / "no" / "out.sr").string()},
       "capture: " + (dir_ / "no" / "out.sr").string() + ": no such folder", "", 10s},
      {"an output that is a folder", Script{}, "", {"-o", folder.string()},
       "capture: " + folder.string() + ": is a folder", "", 10s},
      {"an output that is a FIFO", Script{}, "", {"-o", fifo.string()},
       "capture: " + fifo.string() + ": not a regular file", "", 10s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Device> device;
    if (c.device) {
      device = std::make_unique<Device>(*c.device);
      ASSERT_FALSE(device->path().empty());
    }
    const std::string port = device ? device->path() : c.port;
    std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", port};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = run(argv, c.within);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(check_messages(r.out, c.line), "") << describe(argv, r);
    const std::vector<std::string> lines = lines_of(r.out);
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
      EXPECT_TRUE(lines[k].rfind("capture: found ", 0) == 0 || lines[k].rfind("capture: waiting ", 0) == 0 ||
                  lines[k].rfind("capture: receiving ", 0) == 0)
          << "line " << k << ": " << describe(argv, r);
    }
    if (!c.shown.empty()) {
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << describe(argv, r);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{}) << "left in the temporary folder";
    if (device) {
      EXPECT_EQ(tool_test::holders(device->path()), std::vector<pid_t>{}) << "still holding the port";
    }
  }
}

// A run that gives up on the firmware's wait leaves the board busy: the next run on that port says so
// and how long to wait, and sends nothing; another port is not affected.
TEST_F(CaptureFailure, BoardLeftWaitingIsBusyForTheNextRun) {
  Device waiting(Script{.streams = false});
  ASSERT_FALSE(waiting.path().empty());
  const std::string out = (dir_ / "out.sr").string();
  const std::vector<std::string> first = {PRAVOLIN_CAPTURE, "-d", waiting.path(), "-o", out, "--wait", "1"};
  const ProcessResult gave_up = run(first, 15s);
  EXPECT_EQ(gave_up.status, 1) << describe(first, gave_up);
  EXPECT_EQ(check_messages(gave_up.out, "capture: no samples within 1 s"), "") << describe(first, gave_up);
  const unsigned identifies = waiting.identifies();

  const std::vector<std::string> second = {PRAVOLIN_CAPTURE, "-d", waiting.path(), "-o", out};
  const ProcessResult busy = run(second, 10s);
  EXPECT_EQ(busy.status, 1) << describe(second, busy);
  EXPECT_EQ(check_messages(busy.out, "capture: busy: the board on " + waiting.path()), "") << describe(second, busy);
  EXPECT_EQ(lines_of(busy.out).size(), 1u) << describe(second, busy);
  int seconds = -1;
  const std::size_t at = busy.out.find("run tools/capture again in ");
  ASSERT_NE(at, std::string::npos) << busy.out;
  std::sscanf(busy.out.c_str() + at, "run tools/capture again in %d s", &seconds);
  EXPECT_GE(seconds, 20) << busy.out;  // the firmware's wait is about 27 s, then 1.4 s of samples
  EXPECT_LE(seconds, 30) << busy.out;
  EXPECT_EQ(waiting.identifies(), identifies) << "the busy board was sent a scan";

  Device other(Script{.id = ""});
  const std::vector<std::string> elsewhere = {PRAVOLIN_CAPTURE, "-d", other.path(), "-o", out};
  const ProcessResult r = run(elsewhere, 10s);
  EXPECT_EQ(check_messages(r.out, "capture: no device: nothing on "), "") << describe(elsewhere, r);
}

const char *signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "another signal";
}

// A stop signal at each stage of a run: one line, the process ended by that signal, sigrok-cli gone
// from the port, no temporary folder left; a board left inside a capture is noted as busy.
TEST_F(CaptureFailure, StopSignalAtEveryStage) {
  enum Stage { Starting, Listening, Scanning, Waiting, Receiving };
  struct Case {
    const char *what;
    Stage stage;
    int signal;
    Script device;
    bool leaves_busy;
  };
  const Script silent{.id = ""}, slow_scan{.metadata_gap = 8ms}, wait_forever{.streams = false},
      crawl{.burst = 2000, .trickle = 80ms};
  const Case cases[] = {
      {"SIGINT while the interpreter starts", Starting, SIGINT, silent, false},
      {"SIGTERM while the interpreter starts", Starting, SIGTERM, silent, false},
      {"SIGINT while listening for stale bytes", Listening, SIGINT, silent, false},
      {"SIGTERM while listening for stale bytes", Listening, SIGTERM, silent, false},
      {"SIGINT during the scan", Scanning, SIGINT, slow_scan, false},
      {"SIGHUP during the scan", Scanning, SIGHUP, slow_scan, false},
      {"SIGINT while the firmware waits", Waiting, SIGINT, wait_forever, true},
      {"SIGTERM while the firmware waits", Waiting, SIGTERM, wait_forever, true},
      {"SIGINT while the samples arrive", Receiving, SIGINT, crawl, true},
      {"SIGTERM while the samples arrive", Receiving, SIGTERM, crawl, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(runtime_);
    fs::create_directory(runtime_);
    Device device(c.device);
    ASSERT_FALSE(device.path().empty());
    const fs::path out = dir_ / "out.sr";
    tool_test::Watched tool({PRAVOLIN_CAPTURE, "-d", device.path(), "-o", out.string()}, env());
    ASSERT_GT(tool.pid(), 0);
    const auto child_holds = [&] {
      for (pid_t kid : tool_test::children_of(tool.pid()))
        if (tool_test::holds(kid, device.path())) return true;
      return false;
    };
    const auto spawned = std::chrono::steady_clock::now();
    const std::function<bool()> reached[] = {
        [&] { return std::chrono::steady_clock::now() - spawned > 20ms; },
        [&] { return tool_test::holds(tool.pid(), device.path()) && tool_test::children_of(tool.pid()).empty(); },
        [&] { return child_holds() && tool.out().find("capture: found") == std::string::npos; },
        [&] { return tool.out().find("capture: waiting ") != std::string::npos; },
        [&] { return tool.out().find("capture: receiving ") != std::string::npos; },
    };
    ASSERT_TRUE(tool.wait_for(reached[c.stage], 10s)) << tool.out();
    kill(tool.pid(), c.signal);
    const int status = tool.finish(10s);
    EXPECT_EQ(status, 128 + c.signal) << tool.out();
    const std::string stopped = std::string("capture: stopped by ") + signal_name(c.signal) + ": nothing written";
    if (!tool.out().empty()) {
      EXPECT_EQ(check_messages(tool.out(), "capture: stopped by SIG"), "") << tool.out();
    }
    const std::vector<std::string> lines = lines_of(tool.out());
    // Silence only when the signal came before the program was running at all.
    EXPECT_TRUE(!lines.empty() || c.stage == Starting) << "no line";
    if (lines.empty()) continue;
    EXPECT_EQ(lines.back().rfind(stopped, 0), 0u) << tool.out();
    EXPECT_EQ(lines.back().find("stays busy") != std::string::npos, c.leaves_busy) << tool.out();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("capture: stopped", 0) == 0; }),
              1)
        << tool.out();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{}) << "left in the temporary folder";
    EXPECT_EQ(tool_test::holders(device.path()), std::vector<pid_t>{}) << "still holding the port";
    EXPECT_EQ(names_in(runtime_).size(), c.leaves_busy ? 1u : 0u) << "the busy note";
  }
}

// One program per port, root included: while a run holds the port (here waiting for the firmware's
// change), a second tools/capture and a bridge on it are refused in one line naming it, and send the
// device nothing; the run keeps the port until it ends.
TEST_F(CaptureFailure, PortHeldByARunIsRefusedToOtherPrograms) {
  Device device(Script{.streams = false});
  ASSERT_FALSE(device.path().empty());
  tool_test::Watched first({PRAVOLIN_CAPTURE, "-d", device.path(), "-o", (dir_ / "first.sr").string(), "--wait", "30"},
                           env());
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(first.wait_for([&] { return first.out().find("capture: waiting ") != std::string::npos; }, 20s))
      << first.out();
  const unsigned identifies = device.identifies();
  const std::string refusal =
      device.path() + " is in use by capture (pid " + std::to_string(first.pid()) + "); one program per port\n";

  const std::vector<std::string> second = {PRAVOLIN_CAPTURE, "-d", device.path(), "-o", (dir_ / "second.sr").string()};
  const ProcessResult r = run(second, 10s);
  EXPECT_EQ(r.status, 1) << describe(second, r);
  EXPECT_EQ(r.out, "capture: " + refusal);
  const std::vector<std::string> bridge = {PRAVOLIN_BRIDGE_BIN, "--device", device.path(), "--link",
                                           (dir_ / "bridge.pty").string(), "--interval", "100ns"};
  const ProcessResult b = run(bridge, 10s);
  EXPECT_EQ(b.status, 1) << describe(bridge, b);
  EXPECT_EQ(b.out, "pravolin-bridge: " + refusal);
  EXPECT_EQ(device.identifies(), identifies) << "a refused program sent the device a scan";
  EXPECT_TRUE(tool_test::holds(first.pid(), device.path())) << "the run gave the port up";

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.finish(10s), 128 + SIGTERM) << first.out();
  EXPECT_FALSE(fs::exists(dir_ / "second.sr"));
}

// --debug's faults: a port nobody answers on is refused before anything is sent to the board; a
// capture_cycles that no capture of the image can hold (the simulator's 0, before it ever captured,
// read after a scripted device's capture) is refused after the capture with the bounds, nothing written.
TEST_F(CaptureFailure, DebugPortThatCannotGiveTheIntervalIsRefused) {
  const int nobody = test_support::free_loopback_port();
  ASSERT_GT(nobody, 0);
  test_support::Simulator never_captured(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "sim.pty", "square:1:10us",
                                         {"--gdb", "0"});
  auto not_ready = never_captured.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  const struct {
    const char *what;
    std::string endpoint;
    std::string line;
    bool scanned;  // whether the device was sent anything
  } cases[] = {
      {"nobody on the port", "127.0.0.1:" + std::to_string(nobody),
       "capture: --debug 127.0.0.1:" + std::to_string(nobody) + ": Connection refused", false},
      {"capture_cycles 0", "127.0.0.1:" + never_captured.gdb_port(),
       "capture: --debug 127.0.0.1:" + never_captured.gdb_port() + ": capture_cycles 0 is no capture of this image "
       "(its capture loop gives ", true},
  };
  const std::string out = (dir_ / "out.sr").string();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Device device(Script{});
    ASSERT_FALSE(device.path().empty());
    const std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", device.path(), "-o", out, "--debug", c.endpoint};
    const ProcessResult r = run(argv, 30s);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(check_messages(r.out, c.line), "") << describe(argv, r);
    if (c.scanned) {
      EXPECT_TRUE(r.out.ends_with("; nothing written\n")) << describe(argv, r);
    } else {
      EXPECT_EQ(lines_of(r.out).size(), 1u) << describe(argv, r);
      EXPECT_EQ(device.identifies(), 0u) << "the board was sent a scan";
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(names_in(tmp_), std::vector<std::string>{}) << "left in the temporary folder";
  }
}

// Bad usage: status 2 and one line that says what is allowed, before any port is looked at.
TEST_F(CaptureFailure, BadUsageSaysWhatIsAllowed) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--wait", "0"}, "capture: argument --wait: '0' is not a number of seconds from 0.1 to 3600 (see --help)"},
      {{"--wait", "3601"}, "capture: argument --wait: '3601' is not a number of seconds from 0.1 to 3600 (see --help)"},
      {{"--wait", "soon"}, "capture: argument --wait: 'soon' is not a number of seconds from 0.1 to 3600 (see --help)"},
      {{"--debug", "127.0.0.1:3333", "--interval", "100ns"},
       "capture: argument --interval: not allowed with argument --debug (see --help)"},
      {{"--debug", ""}, "capture: --debug: give HOST:PORT, e.g. 127.0.0.1:3333 (see --help)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", (dir_ / "absent").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(argv, 10s);
    EXPECT_EQ(r.status, 2) << describe(argv, r);
    EXPECT_EQ(r.out, c.line + "\n") << describe(argv, r);
  }
}

}  // namespace
