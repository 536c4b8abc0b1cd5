// Debian's unmodified sigrok-cli against the firmware on the simulated board, through the pty wrapper:
// scan, acquisitions checked sample by sample against the simulator's inputs, and sigrok's own uart
// decoder reading back a text sent on a pin.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/core/elf_image.h"
#include "sim/board/sampling_loops.h"
#include "tests/support/levels.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::describe;
using test_support::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kScanLine[] = "ols - Quillantropex v0.1 with 8 channels: 0 1 2 3 4 5 6 7";
constexpr std::size_t kSamples = 16384;
constexpr std::size_t kBytesPerSample = 4;   // sigrok-cli 0.5.2 writes logic data with unit size 4
constexpr double kClientRateHz = 10e6;       // samplerate=10m: what the client believes

// The sampling interval the simulator's cycle model gives the image's capture loop; the acquisitions
// below measure it again from the inputs.
double sample_interval_ns() {
  static const double ns = static_cast<double>(sim::time_sampling_loops(PRAVOLIN_FIRMWARE_ELF).interval()) / 1000;
  return ns;
}

// The inputs: square waves whose half periods are whole sampling intervals (8, 40 and 20 of them),
// and a text at 1 Mbaud on pin 0 (11.43 samples a bit).
struct Square {
  unsigned pin;
  unsigned half_intervals;
  double period_ns() const { return 2 * half_intervals * sample_interval_ns(); }
};
constexpr Square kSquares[] = {{1, 8}, {2, 40}, {3, 20}};
constexpr unsigned kUartPin = 0;
constexpr unsigned kBaud = 1'000'000;
constexpr char kText[] = "Hello from pravolin";

constexpr auto kClientLimit = 30s;   // one sigrok-cli run

std::string inputs_source() {
  std::ostringstream s;
  s << "uart:" << kUartPin << ':' << kBaud << ':' << kText;
  for (const Square &sq : kSquares) s << ",square:" << sq.pin << ':' << sq.period_ns() << "ns";
  return s.str();
}

using test_support::ProcessResult;

// Runs `argv` to completion with stdout and stderr together, killing its process group after `limit`.
ProcessResult run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env_add,
                          Clock::duration limit) {
  test_support::ProcessOptions options;
  options.env_add = env_add;
  options.merge_output = true;
  options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return test_support::run_bounded(argv, options);
}

using test_support::inner_runs;

class SigrokCli : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // The simulator with `extra` arguments, on the inputs above. Called last in SetUp: without
  // sigrok-cli it returns with the test skipped (or failed under CI).
  void start(const std::vector<std::string> &extra) {
    PRAVOLIN_REQUIRE_SIGROK_CLI(sigrok_);
    sim_ = std::make_unique<test_support::Simulator>(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty",
                                                     inputs_source(), extra);
    auto not_ready = sim_->wait_ready();
    ASSERT_FALSE(not_ready) << *not_ready;
  }
  void TearDown() override { sim_.reset(); }

  // sigrok-cli through the wrapper, attached to the simulator; fails the test on any trouble.
  std::string client(std::vector<std::string> args) {
    std::vector<std::string> argv = {PRAVOLIN_WITH_PTY_CLIENT, *sigrok_, "-d", "ols:conn=" + sim_->link().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_bounded(argv, {"PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD}, kClientLimit);
    if (auto trouble = sim_->trouble()) ADD_FAILURE() << *trouble;
    EXPECT_TRUE(r.status == 0 && !r.timed_out) << describe(argv, r);
    return r.out;
  }
  // sigrok-cli on a file, no device.
  std::string offline(std::vector<std::string> args) {
    std::vector<std::string> argv = {*sigrok_};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_bounded(argv, {}, kClientLimit);
    EXPECT_TRUE(r.status == 0 && !r.timed_out) << describe(argv, r);
    return r.out;
  }
  // One acquisition of 16384 samples at samplerate=10m into `name`.sr; the samples' low bytes in time
  // order, read back through sigrok-cli's binary output.
  std::vector<std::uint8_t> acquire(const std::string &name) {
    fs::path sr = dir_ / (name + ".sr"), bin = dir_ / (name + ".bin");
    client({"--config", "samplerate=10m", "--samples", std::to_string(kSamples), "-o", sr.string()});
    offline({"-i", sr.string(), "-O", "binary", "-o", bin.string()});
    std::vector<std::uint8_t> raw = read_file(bin);
    EXPECT_EQ(raw.size(), kSamples * kBytesPerSample) << "acquisition " << name << " is not " << kSamples
                                                      << " samples of " << kBytesPerSample << " bytes";
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i + kBytesPerSample <= raw.size(); i += kBytesPerSample) samples.push_back(raw[i]);
    return samples;
  }
  // The square waves, pin by pin: every inner run is the half period in sampling intervals (one interval
  // of slack where an edge falls on a sample), and the edges span exactly their count of half periods.
  void expect_squares(const std::vector<std::uint8_t> &samples) {
    for (const Square &sq : kSquares) {
      SCOPED_TRACE("square wave on pin " + std::to_string(sq.pin));
      const double half = sq.half_intervals;
      std::vector<std::size_t> runs = inner_runs(samples, sq.pin);
      ASSERT_GE(runs.size(), samples.size() / (2 * half) - 3) << "too few edges";
      std::size_t span = 0, off = 0, first_off = 0;
      for (std::size_t r : runs) {
        if (std::abs(static_cast<double>(r) - half) > 1.0 && off++ == 0) first_off = r;
        span += r;
      }
      const double measured_ns = sq.period_ns() / 2 / (static_cast<double>(span) / runs.size());
      std::printf("pin %u: %zu half periods over %zu samples: sampling interval %.3f ns\n", sq.pin, runs.size(),
                  span, measured_ns);
      EXPECT_EQ(off, 0u) << off << " of " << runs.size() << " runs are not " << half << " +-1 samples (first: "
                         << first_off << "); measured interval " << measured_ns << " ns, expected "
                         << sample_interval_ns() << " ns";
      EXPECT_NEAR(static_cast<double>(span), half * runs.size(), 1.0)
          << "measured sampling interval " << measured_ns << " ns, expected " << sample_interval_ns() << " ns";
    }
  }

  std::optional<std::string> sigrok_;
  test_support::TempDir dir_{"pravolin-interop"};
  std::unique_ptr<test_support::Simulator> sim_;
};

TEST_F(SigrokCli, ScanShowsTheDevice) {
  EXPECT_NE(client({"--scan"}).find(kScanLine), std::string::npos) << "no \"" << kScanLine << "\"";
}

TEST_F(SigrokCli, AcquisitionMatchesTheInputs) {
  std::vector<std::uint8_t> samples = acquire("capture");
  ASSERT_EQ(samples.size(), kSamples);
  expect_squares(samples);

  // sigrok's uart decoder on the capture file, its baud rate scaled from the true sampling interval to
  // the 10 MHz that the file records.
  const long scaled = std::lround(kBaud * sample_interval_ns() * 1e-9 * kClientRateHz);
  std::string decoded = offline({"-i", (dir_ / "capture.sr").string(), "-P",
                                 "uart:rx=" + std::to_string(kUartPin) + ":baudrate=" + std::to_string(scaled),
                                 "-B", "uart=rx"});
  EXPECT_NE(decoded.find(kText), std::string::npos) << "decoded at " << scaled << " baud: \"" << decoded << "\"";
}

TEST_F(SigrokCli, TwoAcquisitionsThenAScan) {
  for (const char *name : {"first", "second"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> samples = acquire(name);
    ASSERT_EQ(samples.size(), kSamples);
    expect_squares(samples);
  }
  EXPECT_NE(client({"--scan"}).find(kScanLine), std::string::npos) << "scan after the captures failed";
}

// gdb-multiarch in batch mode on the image, its output collected by a thread.
class Gdb {
 public:
  explicit Gdb(const fs::path &script) {
    const test_support::Spawned g =
        test_support::spawn_merged({"gdb-multiarch", "-batch", "-nx", "-x", script.string(), PRAVOLIN_FIRMWARE_ELF});
    pid_ = g.pid;
    fd_ = g.out;
    if (pid_ > 0) reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Gdb() {
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    end(1s);
  }
  bool started() const { return pid_ > 0; }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // Waits (bounded) until its output holds `text`.
  bool wait_for(const std::string &text, Clock::duration limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (output().find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Ctrl-C, as a user stops a `continue`.
  void interrupt() { kill(pid_, SIGINT); }
  // Waits (bounded, then kills it) for gdb to end; its exit status.
  int end(Clock::duration limit) {
    if (pid_ <= 0 || ended_) return status_;
    bool done = false;
    for (auto until = Clock::now() + limit; Clock::now() < until && !(done = exited());) {
      std::this_thread::sleep_for(20ms);
    }
    if (!done) {
      kill(pid_, SIGKILL);
      status_ = test_support::wait_status(pid_);
    }
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
    return status_;
  }

 private:
  bool exited() {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_;
};

// The board keeps real time while a debugger holds a watchpoint: gdb attaches, sets a write
// watchpoint on the stack's lowest word (nothing writes it) and continues; sigrok-cli's capture
// through the realtime board must then succeed sample for sample, with the board never more than
// 20 ms behind the wall clock (its warning fails the client). Then gdb stops the board, finds the
// watchpoint never hit, and detaches.
class SigrokCliWatched : public SigrokCli {
 protected:
  void SetUp() override {
    std::optional<std::string> gdb;
    PRAVOLIN_REQUIRE_CLIENT(gdb, "gdb-multiarch", "debug");
    start({"--gdb", "0", "--lag-report"});
  }
};

TEST_F(SigrokCliWatched, CaptureWhileGdbHoldsAWatchpoint) {
  const auto lowest = sim::ElfImage::load(PRAVOLIN_FIRMWARE_ELF).symbol("__stack_start__");
  ASSERT_TRUE(lowest);
  char watch[80];
  std::snprintf(watch, sizeof watch, "watch *(unsigned int *)0x%08x", lowest->address);
  const fs::path script = dir_ / "watch.gdb";
  std::ofstream(script) << "set pagination off\nset confirm off\ntarget extended-remote :" << sim_->gdb_port() << "\n"
                        << watch << "\necho CONTINUING\\n\ncontinue\ninfo watchpoints\ndetach\n";
  Gdb gdb(script);
  ASSERT_TRUE(gdb.started());
  // (Batch gdb without a terminal prints no "Continuing.".) The client's bytes wait in the pty
  // should the board still be halted for the moment.
  ASSERT_TRUE(gdb.wait_for("CONTINUING", 20s)) << gdb.output();

  const std::vector<std::uint8_t> samples = acquire("watched");
  ASSERT_EQ(samples.size(), kSamples);
  expect_squares(samples);

  gdb.interrupt();
  EXPECT_EQ(gdb.end(20s), 0) << gdb.output();
  const std::string out = gdb.output();
  EXPECT_NE(out.find("Hardware watchpoint 1: *(unsigned int *)"), std::string::npos) << out;
  EXPECT_NE(out.find("SIGINT"), std::string::npos) << "gdb was not stopped by its interrupt:\n" << out;
  EXPECT_EQ(out.find("Old value"), std::string::npos) << "the watchpoint was hit:\n" << out;
  EXPECT_NE(out.find("hw watchpoint"), std::string::npos) << "not listed by info watchpoints:\n" << out;

  // The simulator's own account of its worst lag, for the record.
  kill(sim_->pid(), SIGTERM);
  EXPECT_EQ(sim_->wait_exit(10'000), 0) << sim_->log();
  const std::string log = sim_->log();
  const std::size_t lag = log.find("lag: ");
  ASSERT_NE(lag, std::string::npos) << log;
  std::printf("%s\n", log.substr(lag, log.find('\n', lag) - lag).c_str());
}

}  // namespace

namespace {

// The wrapper's bad invocations: a one-line message and a failing exit; and a good one: the library in
// the client's LD_PRELOAD and a conn= symlink handed over as the device behind it.
TEST(WithPtyClient, RefusesBadInvocationsAndRewritesConn) {
  const test_support::TempDir dir("pravolin-wrapper");
  fs::create_symlink("/dev/null", dir / "port");
  fs::create_symlink(dir / "absent", dir / "dangling");
  const std::string env = "PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;  // -1: any failure
  };
  const Case bad[] = {
      {"no command", {}, 2},
      {"a client that does not exist", {"pravolin-no-such-client", "--scan"}, -1},
      {"a pty that is gone", {"true", "-d", "ols:conn=/dev/pts/999999"}, -1},
      {"a link whose pty is gone",
       {"true", "-d", "ols:conn=" + (dir / "dangling").string() + ":serialcomm=115200/8n1"},
       -1},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {PRAVOLIN_WITH_PTY_CLIENT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_bounded(argv, {env}, 10s);
    ASSERT_FALSE(r.timed_out);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }

  ProcessResult good = run_bounded({PRAVOLIN_WITH_PTY_CLIENT, "sh", "-c", "printf '%s|%s' \"$LD_PRELOAD\" \"$0\"",
                                    "ols:conn=" + (dir / "port").string() + ":serialcomm=115200/8n1"},
                                   {env, "LD_PRELOAD="}, 10s);
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, std::string(PRAVOLIN_PTY_PRELOAD) + "|ols:conn=/dev/null:serialcomm=115200/8n1");
}

// Without PRAVOLIN_PTY_PRELOAD (unset or empty) the wrapper loads the library the host build made beside
// it, the one every user gets, before any LD_PRELOAD of the caller's.
TEST(WithPtyClient, LoadsTheLibraryTheHostBuildMade) {
  ProcessResult r = run_bounded({"env", "-u", "PRAVOLIN_PTY_PRELOAD", PRAVOLIN_WITH_PTY_CLIENT, "sh", "-c",
                                 "printf '%s' \"$LD_PRELOAD\""},
                                {"LD_PRELOAD=libm.so.6"}, 10s);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::size_t colon = r.out.find(':');
  ASSERT_NE(colon, std::string::npos) << r.out;
  EXPECT_TRUE(fs::equivalent(r.out.substr(0, colon), PRAVOLIN_PTY_PRELOAD)) << r.out;
  EXPECT_EQ(r.out.substr(colon), ":libm.so.6");
}

}  // namespace
