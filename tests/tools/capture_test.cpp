// tools/capture and tools/retime: one capture from the firmware on the simulated board, written with
// the true sampling interval and read back by sigrok-cli; the one-line failures; the retime round trip.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/simulator.h"

namespace {

using test_support::describe;
using test_support::find_in_path;
using test_support::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessResult;

constexpr std::size_t kSamples = 16384;
constexpr std::size_t kBytesPerSample = 4;  // sigrok-cli 0.5.2's logic data: unit size 4
// The simulated board's sampling interval, 7 cycles at 80 MHz, as the file must carry it.
constexpr char kTrueRate[] = "Samplerate: 11428571";
// Pins 0-6: the low bits of a counter stepping every 1 us, 11.43 sampling intervals; pin 7: a text at
// the nominal 1 Mbaud, repeated after 50 us idle.
constexpr unsigned kCounterMask = 0x7F;
constexpr unsigned kUartPin = 7;
constexpr char kText[] = "Hello from pravolin";
constexpr char kInputs[] = "counter:1us,uart:7:1M:Hello from pravolin:50us";
constexpr char kWaiting[] = "waiting for a change on any input, at most about 27 s";

ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds limit = 60s) {
  test_support::ProcessOptions options;
  options.env_add = {"PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD};
  options.merge_output = true;
  options.limit = limit;
  return test_support::run_bounded(argv, options);
}

// A scratch folder; skips the test (fails it under CI=true) when sigrok-cli is missing.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_in_path("sigrok-cli")) {
      const char *ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "sigrok-cli not installed (tools/install-deps interop)";
      std::printf("SKIP: sigrok-cli not installed\n");
      GTEST_SKIP() << "SKIP: sigrok-cli not installed";
    }
    char tmpl[] = "/tmp/pravolin-capture-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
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

  fs::path dir_;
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
  EXPECT_NE(capture_.out.find("16384 samples, 87.5 ns apart (11428571 Hz)"), std::string::npos) << capture_.out;
}

TEST_F(CaptureTool, SessionFileCarriesTheTrueRate) {
  const std::string show = offline({"-i", sr_.string(), "--show"});
  EXPECT_NE(show.find(kTrueRate), std::string::npos) << show;
  EXPECT_NE(show.find("Logic sample count: 16384"), std::string::npos) << show;
  // The VCD is sigrok-cli's own, from the retimed session.
  const std::vector<std::uint8_t> vcd = read_file(dir_ / "cap.vcd");
  EXPECT_NE(std::string(vcd.begin(), vcd.end()).find("at 11.428571 MHz"), std::string::npos);
}

// Time order and no stretched interval: the counter's low bits step by one, each value held for 11 or
// 12 samples (1 us / 87.5 ns = 11.43). A UART interrupt inside the capture window would hold one for
// 1 to 17 us longer; sigrok's newest-first reversal gone wrong would step them down.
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
  EXPECT_EQ(*shortest, 11u);
  EXPECT_EQ(*longest, 12u);
}

TEST_F(CaptureTool, UartDecoderReadsTheTextAtTheNominalBaudRate) {
  const std::string decoded = offline({"-i", sr_.string(), "-P",
                                       "uart:rx=" + std::to_string(kUartPin) + ":baudrate=1000000", "-B", "uart=rx"});
  EXPECT_NE(decoded.find(kText), std::string::npos) << "decoded: \"" << decoded << "\"";
}

// tools/retime: to another interval and back; the samples, the channels and everything else unchanged.
TEST_F(CaptureTool, RetimeChangesOnlyTheRate) {
  const fs::path slow = dir_ / "slow.sr", back = dir_ / "back.sr";
  for (const auto &[in, out, interval] : {std::tuple{sr_, slow, "100ns"}, std::tuple{slow, back, "87.5ns"}}) {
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

// A pseudo-terminal whose other end the test holds: nobody answers what is sent into it.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

using CaptureFailure = Scratch;

// A SUMP device on a pty that answers the scan as the firmware does but ends its stream after
// `stream_bytes`: what a stalled line looks like to sigrok.
class ShortDevice {
 public:
  explicit ShortDevice(std::size_t stream_bytes) : stream_bytes_(stream_bytes) {
    if (pty_.path.empty()) return;
    termios t{};
    tcgetattr(pty_.slave, &t);
    cfmakeraw(&t);
    tcsetattr(pty_.slave, TCSANOW, &t);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShortDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string &path() const { return pty_.path; }

 private:
  void put(const std::vector<std::uint8_t> &bytes) {
    for (std::size_t done = 0; done < bytes.size() && !stop_;) {
      const ssize_t n = write(pty_.master, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(1ms);
    }
  }
  void serve() {
    const std::string name = "Quillantropex v0.1";
    std::vector<std::uint8_t> metadata{0x01};
    metadata.insert(metadata.end(), name.begin(), name.end());
    metadata.insert(metadata.end(), {0x00, 0x21, 0x00, 0x00, 0x40, 0x00, 0x23, 0x00, 0x98, 0x96, 0x80, 0x40, 0x08,
                                     0x41, 0x02, 0x00});
    unsigned skip = 0;  // parameter bytes of a long command still to come
    while (!stop_) {
      pollfd p{pty_.master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t in[64];
      const ssize_t n = read(pty_.master, in, sizeof in);
      for (ssize_t i = 0; i < n; ++i) {
        if (skip > 0) {
          --skip;
        } else if (in[i] >= 0x80) {
          skip = 4;
        } else if (in[i] == 0x02) {
          put({'1', 'A', 'L', 'S'});
        } else if (in[i] == 0x04) {
          put(metadata);
        } else if (in[i] == 0x01) {
          put(std::vector<std::uint8_t>(stream_bytes_, 0x55));
        }
      }
    }
  }

  Pty pty_;
  std::size_t stream_bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CaptureFailure, ShortStreamIsReportedAndNothingWritten) {
  ShortDevice device(5000);
  ASSERT_FALSE(device.path().empty());
  const fs::path out = dir_ / "out.sr";
  const std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", device.path(), "-o", out.string()};
  const ProcessResult r = run(argv, 30s);
  EXPECT_EQ(r.status, 1) << describe(argv, r);
  EXPECT_NE(r.out.find("capture: short stream: 5000 of 16384 samples arrived"), std::string::npos)
      << describe(argv, r);
  EXPECT_FALSE(fs::exists(out));
}


// Each failure: status 1 and one line naming it; nothing written.
TEST_F(CaptureFailure, OneLineForEachFailure) {
  Pty silent, stale;
  ASSERT_FALSE(silent.path.empty());
  ASSERT_FALSE(stale.path.empty());
  const char greeting[] = "Hello I am QLPX VMD\r\r\n";
  ASSERT_EQ(write(stale.master, greeting, sizeof greeting - 1), static_cast<ssize_t>(sizeof greeting - 1));
  struct Case {
    const char *what;
    std::string port;
    const char *line;
  };
  const Case cases[] = {
      {"no port", (dir_ / "absent.pty").string(), "capture: no device: "},
      {"a port that does not answer", silent.path, "capture: no device: nothing on "},
      {"a port with stale bytes", stale.path, "capture: stale bytes: 22 bytes were waiting in "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / "out.sr";
    const std::vector<std::string> argv = {PRAVOLIN_CAPTURE, "-d", c.port, "-o", out.string()};
    const ProcessResult r = run(argv, 30s);
    EXPECT_EQ(r.status, 1) << describe(argv, r);
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << describe(argv, r);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << describe(argv, r);
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
