// tools/pulseview-live (make pulseview) beside a board that is already running (make run): it says
// it uses that board, starts only the bridge and the client, and leaves the board running and usable
// when the client closes; with no board there it starts one and stops it with the client. The client
// is a stand-in for PulseView (PRAVOLIN_PULSEVIEW) that takes one capture through the bridge with
// sigrok-cli, as PulseView would through the same driver, and ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/tools/tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::describe;

constexpr char kInputs[] = "square:1:10us";

// Samples on channel 0 in sigrok-cli's bits output.
std::size_t samples_in(const std::string &bits) {
  std::istringstream lines(bits);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("0:", 0) == 0)
      for (char c : line.substr(2)) n += c == '0' || c == '1';
  return n;
}

class PulseviewLive : public tool_test::Scratch {
 protected:
  void SetUp() override {
    PRAVOLIN_REQUIRE_SIGROK_CLI(sigrok_);
    tool_test::Scratch::SetUp();
    stand_in_ = dir_ / "pulseview";
    std::ofstream(stand_in_) << "#!/usr/bin/env python3\n"
                                "import subprocess, sys\n"
                                "argv = ['sigrok-cli', *sys.argv[1:], '--config', 'samplerate=1m', '--samples', '1000',\n"
                                "        '-O', 'bits:width=1000']\n"
                                "with open(sys.argv[0] + '.out', 'w') as out:\n"
                                "    sys.exit(subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT).returncode)\n";
    fs::permissions(stand_in_, fs::perms::owner_all);
    link_ = dir_ / "board.pty";
  }

  test_support::ProcessResult live() {
    argv_ = {PRAVOLIN_PULSEVIEW_LIVE, "--link", link_.string()};
    return run(argv_, 60s,
               {"PRAVOLIN_PULSEVIEW=" + stand_in_.string(), "PRAVOLIN_BRIDGE=" PRAVOLIN_BRIDGE_BIN,
                "PRAVOLIN_SIM=" PRAVOLIN_SIM_BIN, "DISPLAY=:99"});
  }
  std::string client_said() const {
    std::ifstream in(stand_in_.string() + ".out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<std::string> sigrok_;
  fs::path stand_in_, link_;
  std::vector<std::string> argv_;
};

TEST_F(PulseviewLive, UsesTheBoardAlreadyRunningAndLeavesItRunning) {
  test_support::Simulator board(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, link_, kInputs);
  auto not_ready = board.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  const fs::path port = fs::read_symlink(link_);

  const auto r = live();
  EXPECT_EQ(r.status, 0) << describe(argv_, r);
  EXPECT_NE(r.out.find("pulseview-live: using the board already running on " + link_.string()), std::string::npos)
      << r.out;
  EXPECT_EQ(samples_in(client_said()), 1000u) << client_said() << "\n" << r.out;
  EXPECT_EQ(board.wait_exit(0), -1) << "the running board was stopped:\n" << board.log();
  EXPECT_EQ(fs::read_symlink(link_).string(), port.string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty"))) << "the bridge outlived the client";
  // As it was: a client on the board's own port finds it.
  const std::vector<std::string> scan = {PRAVOLIN_WITH_PTY_CLIENT, *sigrok_, "-d", "ols:conn=" + link_.string(),
                                         "--scan"};
  const auto found = run(scan, 30s);
  EXPECT_NE(found.out.find("ols - Quillantropex v0.1 with 8 channels"), std::string::npos) << describe(scan, found);
  if (auto trouble = board.trouble()) ADD_FAILURE() << *trouble;
}

TEST_F(PulseviewLive, StartsABoardWhenNoneRunsAndStopsItWithTheClient) {
  const auto r = live();
  EXPECT_EQ(r.status, 0) << describe(argv_, r);
  EXPECT_EQ(r.out.find("using the board already running"), std::string::npos) << r.out;
  EXPECT_EQ(samples_in(client_said()), 1000u) << client_said() << "\n" << r.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_))) << "the board it started outlived the client";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty"))) << "the bridge outlived the client";
}

}  // namespace
