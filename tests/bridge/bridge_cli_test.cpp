// pravolin-bridge's command line: bad usage is status 2 and one line, a port it cannot make is status 1
// and one line, and a stop request ends it with status 0 and its link gone (nothing else touched).
// One program per port: a device another program holds is refused at the start and waited for later,
// and of two bridges started together on one link exactly one runs.
// tools/bench-bridge's bad usage is one line too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostio/timing.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeCli : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"pravolin-bridge-cli"};
};

TEST_F(BridgeCli, FailuresAreOneLineWithTheirStatus) {
  std::ofstream(dir_ / "notes.txt") << "keep me";
  const std::string device = (dir_ / "absent").string(), link = (dir_ / "bridge.pty").string();
  const struct {
    const char *what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"an unknown option", {"--speed", "fast"}, 2},
      {"an interval that is no time", {"--interval", "fast"}, 2},
      {"an empty link", {"--link", ""}, 2},
      {"a link over a user's file", {"--link", (dir_ / "notes.txt").string(), "--interval", "100ns"}, 1},
      {"an image without capture_cycles for --debug",
       {"--debug", "127.0.0.1:1", "--elf", "/bin/true", "--interval", "100ns"}, 1},
      {"no image to take the interval from", {"--elf", "/nonexistent.elf"}, 1},
      {"an answer limit that is no number", {"--answer-limit", "soon", "--interval", "100ns"}, 2},
      {"an answer limit of 0 s", {"--answer-limit", "0", "--interval", "100ns"}, 2},
      {"a 40,000-character link in a folder that is not there",
       {"--link", "/nonexistent/" + std::string(40'000, 'l'), "--interval", "100ns"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {PRAVOLIN_BRIDGE_BIN, "--device", device};
    if (std::find(c.args.begin(), c.args.end(), "--link") == c.args.end()) argv.insert(argv.end(), {"--link", link});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test_support::ProcessOptions options;
    options.merge_output = true;
    options.limit = 10s;
    const auto r = test_support::run_bounded(argv, options);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Bounded, and the reason at its end kept (a long path loses its middle instead).
    EXPECT_LT(r.out.size(), 600u) << r.out;
    if (c.args[0] == "--link" && c.args[1].size() > 1000) {
      EXPECT_NE(r.out.find(": No such file or directory\n"), std::string::npos) << r.out;
    }
  }
  std::ifstream kept(dir_ / "notes.txt");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(BridgeCli, BenchBridgeBadUsageIsOneLine) {
  const std::vector<std::vector<std::string>> cases = {{"fast"}, {"0"}, {"1001"}, {"-3"}, {"99999999999999999999"},
                                                       {"2", "3"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {PRAVOLIN_SOURCE_DIR "/tools/bench-bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProcessOptions options;
    options.merge_output = true;
    options.limit = 10s;
    const auto r = test_support::run_bounded(argv, options);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
  }
}

TEST_F(BridgeCli, StopRequestEndsItWithItsLinkGone) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const fs::path link = dir_ / "bridge.pty";
    test_support::Program bridge(
        {PRAVOLIN_BRIDGE_BIN, "--device", (dir_ / "absent").string(), "--link", link.string(), "--interval", "100ns"});
    // Signalling before this line appears could hit the process while it is still starting, with
    // no link made yet.
    ASSERT_TRUE(bridge.wait_for("waiting for the device", 10s)) << bridge.log();
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(kill(bridge.pid(), sig), 0);
    EXPECT_EQ(bridge.wait_exit(5s), 0) << bridge.log();
    // symlink_status does not follow the link, so one left dangling after its terminal closed
    // still counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlived the bridge";
  }
}

// An image path with a quote, a space and a command in it is just a path: the model's interval
// comes from that image (its timing file beside it, a stale one told, or loop-cycles run on it) and
// nothing in the name is run.
TEST_F(BridgeCli, AnImagePathIsJustAPath) {
  if (!fs::exists(PRAVOLIN_FIRMWARE_ELF)) {
    if (test_support::in_ci()) FAIL() << "no firmware image (make firmware)";
    GTEST_SKIP() << "no firmware image (make firmware)";
  }
  std::string why;
  const auto built = hostio::read_timing_beside(PRAVOLIN_FIRMWARE_ELF, why);
  ASSERT_TRUE(built) << why;
  char interval[64];
  std::snprintf(interval, sizeof interval, "sampling interval %.4g ns: the model's",
                static_cast<double>(built->interval_ps) / 1000);
  const fs::path image = dir_ / "it's a $(touch ran) image.elf";
  fs::copy_file(PRAVOLIN_FIRMWARE_ELF, image);
  const fs::path here = fs::current_path();
  fs::current_path(dir_);  // where a shell would have made `ran`
  const struct {
    const char *what;
    void (*change)(const fs::path &image);  // done to the image's folder before the bridge starts
    std::string said;
  } cases[] = {
      {"no timing file", [](const fs::path &) {}, "(timed by loop-cycles: no " + hostio::timing_path(image.string())},
      {"its timing file", [](const fs::path &image) {
         fs::copy_file(hostio::timing_path(PRAVOLIN_FIRMWARE_ELF), hostio::timing_path(image.string()));
       }, "(its timing in it's a $(touch ran) image.timing;"},  // shown from the folder the bridge runs in
      {"a stale timing file", [](const fs::path &image) { std::ofstream(image, std::ios::app) << "rebuilt"; },
       "is stale: made from another image"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.change(image);
    test_support::Program bridge({PRAVOLIN_BRIDGE_BIN, "--device", (dir_ / "absent").string(), "--link",
                                  (dir_ / "bridge.pty").string(), "--elf", image.string()});
    ASSERT_TRUE(bridge.wait_for("waiting for the device", 20s)) << bridge.log();
    EXPECT_NE(bridge.log().find(interval), std::string::npos) << bridge.log();
    EXPECT_NE(bridge.log().find(c.said), std::string::npos) << bridge.log();
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  }
  fs::current_path(here);
  EXPECT_FALSE(fs::exists(dir_ / "ran")) << "a name in the path was run";
  EXPECT_FALSE(fs::exists(here / "ran")) << "a name in the path was run";
}

// A pty the test holds as another program holds a board's port: the slave open, locked and (as a
// bridge does) exclusive; the master for what a program that gets the port sends.
class HeldPort {
 public:
  HeldPort() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ >= 0 && (flock(slave_, LOCK_EX | LOCK_NB) != 0 || ioctl(slave_, TIOCEXCL) != 0)) release();
  }
  ~HeldPort() {
    release();
    if (master_ >= 0) close(master_);
  }
  bool held() const { return slave_ >= 0; }
  const std::string &path() const { return path_; }
  void release() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  // What a program that opened the port sent within `limit`.
  std::string sent(std::size_t want, std::chrono::milliseconds limit) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      char buf[64];
      // Until the port is opened the master reports a hang-up: look again shortly.
      const ssize_t n = poll(&p, 1, 20) > 0 && (p.revents & POLLIN) ? read(master_, buf, sizeof buf) : -1;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(5ms);
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

std::string holder_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name + " (pid " + std::to_string(pid) + ")";
}

// At the start a held device is refused in one line naming its holder: nothing made, status 1. This
// runs as root on the development machine, where TIOCEXCL lets root open the port: the lock still refuses.
TEST_F(BridgeCli, DeviceHeldByAnotherProgramIsRefusedAtTheStart) {
  HeldPort port;
  ASSERT_TRUE(port.held());
  const fs::path device = dir_ / "board", link = dir_ / "bridge.pty";
  fs::create_symlink(port.path(), device);
  const std::vector<std::string> argv = {PRAVOLIN_BRIDGE_BIN, "--device", device.string(), "--link", link.string(),
                                         "--interval", "100ns"};
  test_support::ProcessOptions options;
  options.merge_output = true;
  options.limit = 10s;
  const auto r = test_support::run_bounded(argv, options);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "pravolin-bridge: " + device.string() + " is in use by " + holder_name(getpid()) +
                       "; one program per port\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "a link was made";
  EXPECT_EQ(port.sent(1, 300ms), "") << "the held port was written";
}

// A device that comes back held while the bridge waits for it: said once, however long it stays held,
// and taken as soon as it is free.
TEST_F(BridgeCli, DeviceThatComesBackHeldIsSaidOnceAndTakenWhenFree) {
  const fs::path device = dir_ / "board";
  test_support::Program bridge({PRAVOLIN_BRIDGE_BIN, "--device", device.string(), "--link",
                                (dir_ / "bridge.pty").string(), "--interval", "100ns"});
  ASSERT_TRUE(bridge.wait_for("waiting for the device on " + device.string(), 10s)) << bridge.log();
  HeldPort port;
  ASSERT_TRUE(port.held());
  fs::create_symlink(port.path(), device);
  const std::string said = "waiting for the device: " + device.string() + " is in use by " + holder_name(getpid()) +
                           "; one program per port";
  ASSERT_TRUE(bridge.wait_for(said, 5s)) << bridge.log();
  std::this_thread::sleep_for(1500ms);  // six more looks at the port
  EXPECT_EQ(test_support::occurrences(bridge.log(), "waiting for the device"), 2u) << bridge.log();
  EXPECT_EQ(port.sent(1, 0ms), "");
  port.release();
  // Once free, the bridge takes it and asks for a SUMP device: five resets, then identify.
  EXPECT_EQ(port.sent(6, 5s), std::string("\0\0\0\0\0\x02", 6)) << bridge.log();
  EXPECT_FALSE(bridge.exited()) << bridge.log();
}

// Two bridges started at the same instant on one --link, 20 times: each time exactly one runs and
// the other is refused in one line naming it, and the link names the one that runs.
TEST_F(BridgeCli, TwoBridgesStartedTogetherOnOneLinkExactlyOneRuns) {
  const fs::path link = dir_ / "bridge.pty";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> argv = {PRAVOLIN_BRIDGE_BIN, "--device", (dir_ / "absent").string(), "--link",
                                           link.string(), "--interval", "100ns"};
    std::unique_ptr<test_support::Program> both[2] = {std::make_unique<test_support::Program>(argv),
                                                      std::make_unique<test_support::Program>(argv)};
    // Settled: one ended, or both came as far as waiting for the device.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      const int waiting =
          both[0]->wait_for("waiting for the device", 0ms) + both[1]->wait_for("waiting for the device", 0ms);
      if (both[0]->exited() || both[1]->exited() || waiting == 2) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(both[0]->exited(), both[1]->exited()) << "first:\n" << both[0]->log() << "second:\n" << both[1]->log();
    const auto &loser = both[0]->exited() ? both[0] : both[1];
    const auto &winner = both[0]->exited() ? both[1] : both[0];
    EXPECT_EQ(loser->wait_exit(5s), 1);
    const std::string refusal = loser->log();
    EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
    EXPECT_NE(refusal.find("the port of pravolin-bridge (pid " + std::to_string(winner->pid()) + ")"),
              std::string::npos)
        << refusal;
    ASSERT_TRUE(winner->wait_for("waiting for the device", 5s)) << winner->log();
    EXPECT_NE(winner->log().find("(link " + link.string() + ")"), std::string::npos);
    const std::string client_port = fs::read_symlink(link).string();
    EXPECT_NE(winner->log().find("client port " + client_port + " "), std::string::npos)
        << "the link names " << client_port << ":\n" << winner->log();
    EXPECT_EQ(winner->stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
}

}  // namespace
