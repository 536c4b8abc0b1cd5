// pravolin-bridge's command line: bad usage is status 2 and one line, a port it cannot make is status 1
// and one line, and a stop request ends it with status 0 and its link gone (nothing else touched).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostio/timing.h"
#include "tests/support/clients.h"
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
  }
  std::ifstream kept(dir_ / "notes.txt");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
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

}  // namespace
