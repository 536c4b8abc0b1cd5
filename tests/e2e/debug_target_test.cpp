// The simulated board as a debugger's target under debuggers that misbehave, speaking the GDB
// remote protocol by hand over `--gdb`: one that never reads, one that floods, one whose image
// file changes under a reset, and stop signals during reset storms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A debugger speaking the remote protocol by hand, over TCP to 127.0.0.1:port.
class Remote {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit Remote(const std::string &port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Remote() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Everything in `bytes`, waiting while the socket is full; false once the peer has gone.
  bool raw(const std::string &bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const std::string &payload) {
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    char check[4];
    std::snprintf(check, sizeof check, "%02x", sum & 0xFF);
    return raw("$" + payload + "#" + check);
  }
  // The payload of the next packet from the stub (acknowledgements and console output skipped);
  // nullopt when none came within `limit` or the connection closed.
  std::optional<std::string> reply(std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit;;) {
      const std::size_t start = buf_.find('$');
      const std::size_t hash = start == std::string::npos ? start : buf_.find('#', start);
      if (hash != std::string::npos && hash + 2 < buf_.size()) {
        std::string payload = buf_.substr(start + 1, hash - start - 1);
        buf_.erase(0, hash + 3);
        if (payload.empty() || payload[0] != 'O' || payload == "OK") return payload;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[65536];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // A packet, then its reply.
  std::optional<std::string> ask(const std::string &payload, std::chrono::milliseconds limit = 5s) {
    if (!send(payload)) return std::nullopt;
    return reply(limit);
  }
  static std::string monitor(const std::string &command) {
    std::string hex = "qRcmd,";
    for (const char c : command) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
      hex += h;
    }
    return hex;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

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
  Remote gdb(sim.gdb_port(), 4096);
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
  Remote gdb(sim.gdb_port());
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
  Remote gdb(sim.gdb_port());
  ASSERT_TRUE(gdb.ok()) << sim.log();
  const std::optional<std::string> vectors = gdb.ask("m0,8");
  ASSERT_TRUE(vectors && vectors->size() == 16) << sim.log();
  GetParam().change(image);
  EXPECT_EQ(gdb.ask(Remote::monitor("reset halt")), "OK") << sim.log();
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
    Remote gdb(sim.gdb_port());
    ASSERT_TRUE(gdb.ok()) << sim.log();
    const auto signal_at = Clock::now() + std::chrono::milliseconds(50 + random() % 250);
    while (Clock::now() < signal_at && gdb.ask(Remote::monitor("reset run"), 2s)) {
    }
    kill(sim.pid(), SIGTERM);
    const int status = sim.wait_exit(5000);
    EXPECT_EQ(status, 0) << "round " << round << ": " << (status < 0 ? "still running" : "ended") << "\n"
                         << sim.log();
    if (status != 0) break;
  }
}

}  // namespace
