// Debian's gdb-multiarch against the real image on the simulated board, through `--gdb`: the
// session a developer has with the board, from halt at reset to detach.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/remote_debugger.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The serial line's client end: bytes written, everything the board sends collected.
class Client {
 public:
  explicit Client(const fs::path &link) {
    fd_ = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Client() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string &bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits (bounded) until `text` has come `times` times in all.
  bool wait_for(const std::string &text, int times, std::chrono::milliseconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (count(text) >= times) return true;
    }
    return false;
  }
  int count(const std::string &text) const {
    const std::string all = received();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
};

// Runs gdb-multiarch -batch on the image with `script`; each time its output shows the line
// "INTERRUPT-NOW", gdb gets SIGINT a moment later, as a user's Ctrl-C during `continue`.
std::string run_gdb(const std::string &script, const fs::path &dir) {
  const fs::path file = dir / "session.gdb";
  std::ofstream(file) << script;
  const test_support::Spawned gdb =
      test_support::spawn_merged({"gdb-multiarch", "-batch", "-nx", "-x", file.string(), PRAVOLIN_FIRMWARE_ELF});
  if (gdb.pid < 0) return "<gdb-multiarch did not start>";
  std::string out;
  std::size_t interrupts = 0;
  const auto end = Clock::now() + 120s;
  for (;;) {
    if (Clock::now() > end) {
      kill(gdb.pid, SIGKILL);
      out += "\n<gdb timed out>";
      break;
    }
    pollfd p{gdb.out, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(gdb.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t markers = 0;
    for (std::size_t at = out.find("INTERRUPT-NOW"); at != std::string::npos; at = out.find("INTERRUPT-NOW", at + 1)) {
      ++markers;
    }
    if (markers > interrupts && out.rfind("Continuing.") > out.rfind("INTERRUPT-NOW")) {
      std::this_thread::sleep_for(300ms);
      kill(gdb.pid, SIGINT);
      ++interrupts;
    }
  }
  close(gdb.out);
  test_support::wait_status(gdb.pid);
  return out;
}

// The numbers after each `label` in `out` (a `monitor cycles` line: "cycles ", "instructions ").
std::vector<std::uint64_t> numbers_after(const std::string &out, const std::string &label) {
  std::vector<std::uint64_t> values;
  for (std::size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    const std::size_t from = at + label.size();
    if (from < out.size() && std::isdigit(static_cast<unsigned char>(out[from]))) {
      values.push_back(std::stoull(out.substr(from, out.find_first_not_of("0123456789", from) - from)));
    }
  }
  return values;
}

// The rest of the line after `label`, or "" when there is none.
std::string after(const std::string &out, const std::string &label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return {};
  const std::size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

// The simulated board halted at reset, its gdb port open, for a gdb-multiarch session (skips
// without the image or gdb-multiarch, except in CI).
class GdbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(PRAVOLIN_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image (make firmware)";
    std::optional<std::string> gdb;
    PRAVOLIN_REQUIRE_CLIENT(gdb, "gdb-multiarch", "debug");
    sim_ = std::make_unique<test_support::Simulator>(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir_ / "tty",
                                                     "square:1:1us", std::vector<std::string>{"--gdb", "0", "--halt"});
    ASSERT_EQ(sim_->wait_ready(), std::nullopt);
    port_ = sim_->gdb_port();
    ASSERT_FALSE(port_.empty()) << sim_->log();
  }
  void TearDown() override { sim_.reset(); }

  test_support::TempDir dir_{"pravolin-gdb"};
  std::unique_ptr<test_support::Simulator> sim_;
  std::string port_;
};

// The line of pravolin.cpp with the capture loop's store.
int capture_line() {
  std::ifstream src(fs::path(PRAVOLIN_SOURCE_DIR) / "pravolin.cpp");
  std::string text;
  for (int n = 1; std::getline(src, text); ++n) {
    if (text.find("*--pui8Next") != std::string::npos) return n;
  }
  return 0;
}

TEST_F(GdbSession, OnTheSimulatedBoard) {
  ASSERT_GT(capture_line(), 0);
  const fs::path &dir = dir_;
  const test_support::Simulator &sim = *sim_;
  const std::string &port = port_;
  Client client(dir / "tty");
  ASSERT_TRUE(client.ok());
  // Identify, run, identify: they wait in the line while the board is halted.
  client.send("\x02\x01\x02");

  std::ostringstream s;
  s << "set pagination off\nset confirm off\n"
    << "target extended-remote :" << port << "\n"
    << "echo STAGE reset\\n\ninfo registers pc\n"
    << "echo STAGE main\\n\nbreak main\ncontinue\n"
    << "echo STAGE dosampling\\n\nbreak dosampling\ncontinue\nbt\np index\nx/2xb sample\ndelete\n"
    // One pass of the capture loop run, then the same pass in single steps.
    << "echo STAGE pass\\n\nbreak pravolin.cpp:" << capture_line() << "\ncontinue\nmonitor cycles\ncontinue\n"
    << "monitor cycles\ndelete\np/x $pc\nstepi\nstepi\nstepi\nstepi\np/x $pc\nmonitor cycles\n"
    << "echo STAGE watch\\n\nwatch index\ncontinue\ndelete\n"
    << "echo STAGE interrupt\\n\necho INTERRUPT-NOW\\n\ncontinue\nmonitor cycles\n"
    << "echo INTERRUPT-NOW\\n\ncontinue\nmonitor cycles\n"
    << "echo STAGE load\\n\nload\nmonitor reset run\nshell sleep 1\n"
    << "echo STAGE detach\\n\ndetach\n";
  const std::string out = run_gdb(s.str(), dir);
  const auto stage = [&](const std::string &name) {
    const std::size_t from = out.find("STAGE " + name);
    const std::size_t to = out.find("STAGE ", from + 1);
    return from == std::string::npos ? std::string() : out.substr(from, to == std::string::npos ? to : to - from);
  };
  SCOPED_TRACE(out + "\n--- simulator ---\n" + sim.log());
  EXPECT_NE(stage("reset").find("<ResetISR"), std::string::npos);
  EXPECT_NE(stage("main").find("Breakpoint 1, main ()"), std::string::npos);
  const std::string sampling = stage("dosampling");
  EXPECT_NE(sampling.find("Breakpoint 2, dosampling ()"), std::string::npos);
  EXPECT_NE(after(sampling, "#1 ").find("in command_step ()"), std::string::npos);
  EXPECT_NE(after(sampling, "#2 ").find("in main ()"), std::string::npos);
  EXPECT_NE(sampling.find("$1 = 2"), std::string::npos);
  EXPECT_EQ(after(sampling, "<sample>:"), "\t0x02\t0x01");

  // Four single steps go once round the loop and cost what one pass costs when it runs.
  const std::string pass = stage("pass");
  const auto cycles = numbers_after(pass, "cycles "), instructions = numbers_after(pass, "instructions ");
  ASSERT_EQ(cycles.size(), 3u);
  ASSERT_EQ(instructions.size(), 3u);
  EXPECT_EQ(instructions[1] - instructions[0], 4u);
  EXPECT_EQ(instructions[2] - instructions[1], 4u);
  EXPECT_EQ(cycles[2] - cycles[1], cycles[1] - cycles[0]);
  EXPECT_NE(after(pass, "$2 = "), "");
  EXPECT_EQ(after(pass, "$2 = "), after(pass, "$3 = "));

  const std::string watch = stage("watch");
  EXPECT_NE(watch.find("Old value = 2"), std::string::npos);
  EXPECT_NE(watch.find("New value = 3"), std::string::npos);
  EXPECT_NE(watch.find("command_step ()"), std::string::npos);

  // Ctrl-C stops the running board; continue lets it run on (time moves between the stops).
  const std::string interrupt = stage("interrupt");
  const auto stops = numbers_after(interrupt, "cycles ");
  EXPECT_EQ(stops.size(), 2u);
  if (stops.size() == 2) {
    EXPECT_GT(stops[1], stops[0]);
  }
  EXPECT_NE(interrupt.find("received signal SIGINT"), std::string::npos);

  // The image loaded again and the board reset: the greeting comes a second time.
  EXPECT_NE(stage("load").find("Transfer rate"), std::string::npos);
  EXPECT_TRUE(client.wait_for("Hello I am QLPX VMD", 2, 5s)) << client.count("Hello I am QLPX VMD");

  // Detached, the board runs on and answers its line.
  EXPECT_NE(stage("detach").find("detached"), std::string::npos);
  const int before = client.count("1ALS");
  client.send("\x02");
  EXPECT_TRUE(client.wait_for("1ALS", before + 1, 5s));
}

TEST(Gdb, OneDebuggerAtATimeAndOnlyOnTheLoopback) {
  if (!fs::exists(PRAVOLIN_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image (make firmware)";
  const test_support::TempDir dir("pravolin-gdb");
  test_support::Simulator sim(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, dir / "tty", "square:1:1us", {"--gdb", "0"});
  ASSERT_EQ(sim.wait_ready(), std::nullopt);
  const std::string port = sim.gdb_port();
  ASSERT_FALSE(port.empty()) << sim.log();
  // The port is taken: a second simulator on it says so in one line and exits 2.
  const auto taken = test_support::run_bounded(
      {PRAVOLIN_SIM_BIN, "--elf", PRAVOLIN_FIRMWARE_ELF, "--serial", "stdio", "--gdb", port}, {});
  EXPECT_EQ(taken.status, 2);
  EXPECT_EQ(std::count(taken.err.begin(), taken.err.end(), '\n'), 1) << taken.err;
  EXPECT_NE(taken.err.find("Address already in use"), std::string::npos) << taken.err;
}

// What `x` may read of the peripherals once the firmware has their clocks on: the registers whose
// read changes nothing; the rest are refused with the reason in the simulator's log (gdb itself
// says only "Cannot access memory"), and gdb asks nothing outside the memory map's regions.
struct PeripheralRead {
  const char *what;
  std::uint32_t address;
  bool served;
  const char *log;  // the reason logged for a refusal; empty: none
};

TEST_F(GdbSession, PeripheralRegistersReadOnlyWhereAReadChangesNothing) {
  const PeripheralRead cases[] = {
      {"GPIO port B DATA", 0x400053FC, true, ""},
      {"UART0 FR", 0x4000C018, true, ""},
      {"UART0 IBRD", 0x4000C024, true, ""},
      {"RCGCUART", 0x400FE618, true, ""},
      {"SysTick RVR", 0xE000E014, true, ""},
      {"UART0 DR: takes a received byte", 0x4000C000, false, "UART0.DR: a read of it has an effect"},
      {"SysTick CSR: clears COUNTFLAG", 0xE000E010, false, "SysTick.CSR: a read of it has an effect"},
      {"UART1 FR: its clock is off", 0x4000D018, false, "UART1's clock is off"},
      {"UART0 ILPR: not modelled", 0x4000C020, false, "UART0.ILPR: not modelled"},
      {"between the pages: not in the map", 0x40010000, false, ""},
  };
  const fs::path &dir = dir_;
  const test_support::Simulator &sim = *sim_;
  const std::string &port = port_;
  Client client(dir / "tty");
  ASSERT_TRUE(client.ok());
  client.send("\x02");  // the firmware is in its command loop, clocks on, when it takes this
  std::ostringstream s;
  s << "set pagination off\nset confirm off\ntarget extended-remote :" << port << "\n"
    << "break command_step\ncontinue\ninfo mem\n";
  // Each read on its own: a refused one ends a script, not a Python loop.
  s << "python\nfor a in [";
  for (const PeripheralRead &c : cases) s << c.address << ", ";
  s << "]:\n  try:\n    gdb.execute('x/xw %d' % a)\n  except gdb.error as e:\n    print(e)\nend\nkill\n";
  const std::string out = run_gdb(s.str(), dir);
  const std::string log = sim.log();
  SCOPED_TRACE(out + "\n--- simulator ---\n" + log);
  ASSERT_NE(out.find("Breakpoint 1, command_step ()"), std::string::npos);
  // The peripheral pages are read-only regions of the map.
  EXPECT_NE(out.find("0x4000c000 0x4000f000 ro"), std::string::npos);
  EXPECT_NE(out.find("0xe000e000 0xe000f000 ro"), std::string::npos);
  for (const PeripheralRead &c : cases) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%x:", static_cast<unsigned>(c.address));
    const std::string shown = after(out, at);
    EXPECT_EQ(shown.rfind("\t0x", 0) == 0, c.served) << c.what << ": " << shown;
    if (!c.served) {
      EXPECT_NE(shown.find("Cannot access memory"), std::string::npos) << c.what << ": " << shown;
    }
    if (*c.log) {
      EXPECT_TRUE(sim.wait_for(c.log, 5s)) << c.what;
    }
  }
  // gdb asked nothing outside the regions it was given.
  EXPECT_EQ(sim.log().find("read of 0x40010000"), std::string::npos);
}

TEST_F(GdbSession, ASecondDebuggerIsToldWhyAndTheFirstKeepsTheBoard) {
  const fs::path &dir = dir_;
  const test_support::Simulator &sim = *sim_;
  const std::string &port = port_;
  test_support::RemoteDebugger first(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.ask("?").value_or("<none>").rfind("T02", 0), 0u) << sim.log();

  const std::string second = run_gdb("target extended-remote :" + port + "\n", dir);
  EXPECT_NE(second.find("another debugger is attached to this board"), std::string::npos) << second;
  // The first is still the board's debugger.
  EXPECT_TRUE(first.ask("p0f")) << sim.log();
  EXPECT_TRUE(sim.wait_for("refused a second debugger connection", 5s)) << sim.log();
}

}  // namespace
