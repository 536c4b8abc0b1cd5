// The simulated board as a debugger's target under debuggers that misbehave, speaking the GDB
// remote protocol by hand over `--gdb` (tests/support/remote_debugger; a flood as raw bytes): one
// that never reads, one that floods, one whose image file changes under a reset, and stop signals
// during reset storms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/remote_debugger.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using test_support::RemoteDebugger;

// The serial line's client end on the simulator's pty link.
class Line {
 public:
  explicit Line(const fs::path &link) {
    fd_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends `bytes` and waits (bounded) until `text` has come back.
  bool answers(const std::string &bytes, const std::string &text, std::chrono::milliseconds limit) {
    if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    std::string got;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char b[4096];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n > 0) got.append(b, static_cast<std::size_t>(n));
      if (got.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// The simulator's gdb port, as it announced it (wait_ready waits for it); 0 when it has not.
std::uint16_t port_of(const test_support::Simulator &sim) {
  return static_cast<std::uint16_t>(std::strtoul(sim.gdb_port().c_str(), nullptr, 10));
}

// The simulator's peak resident memory, in KiB (VmHWM); 0 when unknown.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool logged_within(const test_support::Simulator &sim, const std::string &text, std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (sim.log().find(text) != std::string::npos) return true;
  }
  return false;
}

class DebugTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(PRAVOLIN_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image (make firmware)";
  }
  test_support::TempDir dir_{"pravolin-debug-target"};
};

// A debugger that asks for memory and never reads the replies is dropped, and the board runs on
// as after a detach: its serial line answers.
TEST_F(DebugTarget, DebuggerThatNeverReadsIsDroppedAndTheBoardRunsOn) {
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", "square:1:1us", {"--gdb", "0"});
  ASSERT_EQ(sim.wait_ready(), std::nullopt);
  RemoteDebugger gdb(port_of(sim), 4096);
  ASSERT_TRUE(gdb.ok()) << sim.log();
  ASSERT_TRUE(logged_within(sim, "debugger attached", 5s)) << sim.log();
  // 16 KiB reads, 32 KiB of reply each: far more than the sockets hold.
  for (int i = 0; i < 400 && gdb.send("m0,4000"); ++i) {
  }
  ASSERT_TRUE(logged_within(sim, "the debugger reads nothing", 20s)) << sim.log();
  Line line(dir_ / "tty");
  EXPECT_TRUE(line.answers("\x02", "1ALS", 5s)) << sim.log();
}

// A burst from a debugger is read a piece at a time: memory stays flat however long it is, and
// the packet after it is answered.
struct Burst {
  const char *name;
  char byte;
  std::size_t bytes;
};

class DebugTargetBurst : public DebugTarget, public ::testing::WithParamInterface<Burst> {};

TEST_P(DebugTargetBurst, KeepsMemoryBoundedAndAnswersThePacketAfterIt) {
  const Burst &b = GetParam();
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", "square:1:1us", {"--gdb", "0"});
  ASSERT_EQ(sim.wait_ready(), std::nullopt);
  RemoteDebugger gdb(port_of(sim));
  ASSERT_TRUE(gdb.ok()) << sim.log();
  const std::optional<std::string> vector = gdb.ask("m0,4");
  ASSERT_TRUE(vector && vector->size() == 8) << sim.log();
  const long before = peak_kib(sim.pid());
  ASSERT_GT(before, 0);
  ASSERT_TRUE(gdb.raw(std::string(b.bytes, b.byte))) << sim.log();
  EXPECT_EQ(gdb.ask("m0,4", 30s), vector) << sim.log();
  EXPECT_LT(peak_kib(sim.pid()) - before, 8 * 1024) << "KiB more at the peak after " << b.bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(DebugTarget, DebugTargetBurst,
                         ::testing::Values(Burst{"InterruptBytes", '\x03', 16u << 20}, Burst{"Acks", '+', 37u << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

// `monitor reset` rebuilds the board from what is in its flash, whatever became of the image
// file since: the session goes on, the image's symbols stay those it started with.
struct ChangedFile {
  const char *name;
  void (*change)(const fs::path &file);
};

class DebugTargetReset : public DebugTarget, public ::testing::WithParamInterface<ChangedFile> {};

TEST_P(DebugTargetReset, ComesFromTheFlashWhateverBecameOfTheImageFile) {
  const fs::path image = dir_ / "image.elf";
  fs::copy_file(PRAVOLIN_FIRMWARE_ELF, image);
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, image.string(), dir_ / "tty", "square:1:1us",
                              {"--gdb", "0", "--dump", "sample:4"});
  ASSERT_EQ(sim.wait_ready(), std::nullopt);
  RemoteDebugger gdb(port_of(sim));
  ASSERT_TRUE(gdb.ok()) << sim.log();
  const std::optional<std::string> vectors = gdb.ask("m0,8");
  ASSERT_TRUE(vectors && vectors->size() == 16) << sim.log();
  GetParam().change(image);
  EXPECT_EQ(gdb.ask(RemoteDebugger::monitor_packet("reset halt")), "OK") << sim.log();
  // Still the same session, on the same flash, at the reset vector.
  EXPECT_EQ(gdb.ask("m0,8"), vectors) << sim.log();
  EXPECT_EQ(gdb.ask("?"), "T02thread:1;") << sim.log();
  // Let go, the board boots from that flash and answers its line.
  EXPECT_EQ(gdb.ask("D"), "OK") << sim.log();
  Line line(dir_ / "tty");
  EXPECT_TRUE(line.answers("\x02", "1ALS", 5s)) << sim.log();
  kill(sim.pid(), SIGTERM);
  EXPECT_EQ(sim.wait_exit(10000), 0) << sim.log();
  EXPECT_NE(sim.log().find("sample @ 0x2000"), std::string::npos) << sim.log();
}

INSTANTIATE_TEST_SUITE_P(
    DebugTarget, DebugTargetReset,
    ::testing::Values(ChangedFile{"Deleted", [](const fs::path &f) { fs::remove(f); }},
                      ChangedFile{"Garbage", [](const fs::path &f) { std::ofstream(f, std::ios::trunc) << "garbage"; }},
                      ChangedFile{"Fifo",
                                  [](const fs::path &f) {
                                    fs::remove(f);
                                    mkfifo(f.c_str(), 0600);
                                  }},
                      // Another image, valid, whose symbols (no `sample`) would hide the running one's.
                      ChangedFile{"AnotherImage",
                                  [](const fs::path &f) {
                                    fs::copy_file(PRAVOLIN_OTHER_ELF, f, fs::copy_options::overwrite_existing);
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// SIGTERM while a debugger resets the board again and again ends the run as any stop does:
// status 0, every time.
TEST_F(DebugTarget, StopSignalDuringResetsEndsTheRunEveryTime) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 20; ++round) {
    test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty", "square:1:1us", {"--gdb", "0"});
    ASSERT_EQ(sim.wait_ready(), std::nullopt);
    RemoteDebugger gdb(port_of(sim));
    ASSERT_TRUE(gdb.ok()) << sim.log();
    const auto signal_at = Clock::now() + std::chrono::milliseconds(50 + random() % 250);
    while (Clock::now() < signal_at && gdb.ask(RemoteDebugger::monitor_packet("reset run"), 2s)) {
    }
    kill(sim.pid(), SIGTERM);
    const int status = sim.wait_exit(5000);
    EXPECT_EQ(status, 0) << "round " << round << ": " << (status < 0 ? "still running" : "ended") << "\n"
                         << sim.log();
    if (status != 0) break;
  }
}

}  // namespace
