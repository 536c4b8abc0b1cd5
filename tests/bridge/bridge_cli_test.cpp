// pravolin-bridge's command line: bad usage is status 2 and one line, a port it cannot make is status 1
// and one line, and a stop request ends it with status 0 and its link gone (nothing else touched).
// tools/bench-bridge's bad usage is one line too.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pravolin-bridge-cli.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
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
      EXPECT_NE(r.out.find(": File name too long\n"), std::string::npos) << r.out;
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
    ASSERT_TRUE(bridge.wait_for("waiting for the device", 10s)) << bridge.log();
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(kill(bridge.pid(), sig), 0);
    EXPECT_EQ(bridge.wait_exit(5s), 0) << bridge.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlived the bridge";
  }
}

}  // namespace
