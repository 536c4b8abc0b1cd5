// tools/pulseview-live (make pulseview) beside a board that is already running (make run): it says
// it uses that board, starts only the bridge and the client, and leaves the board running and usable
// when the client closes; with no board there it starts one and stops it with the client. Then the
// board user's path, the simulator standing in for the board: `make pulseview DEVICE=<its pty>
// DEBUG=127.0.0.1:<its --gdb port>` (as OpenOCD's), each capture on the interval capture_cycles gives,
// and without DEBUG the model's, said once with the way to the measured one; BOARD=1 without a probe
// (OpenOCD's command line run, one line); a DEVICE that is not there. The client is a stand-in for
// PulseView (PRAVOLIN_PULSEVIEW) that writes to its stdout and stderr, takes one capture through the
// bridge with sigrok-cli, as PulseView would through the same driver, and ends; PulseView itself runs
// under xvfb where it is installed, to show its own messages kept in their log.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostio/rsp.h"
#include "hostio/timing.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/remote_debugger.h"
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
                                "print('" << kClientOut << "', flush=True)\n"
                                "print('" << kClientErr << "', file=sys.stderr, flush=True)\n"
                                "argv = ['sigrok-cli', *sys.argv[1:], '--config', 'samplerate=1m', '--samples', '1000',\n"
                                "        '-O', 'bits:width=1000']\n"
                                "with open(sys.argv[0] + '.out', 'w') as out:\n"
                                "    sys.exit(subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT).returncode)\n";
    fs::permissions(stand_in_, fs::perms::owner_all);
    link_ = dir_ / "board.pty";
  }

  // What every run here gets: the stand-in, the programs under test, this test's folder for the run's
  // files (the bridge's port for a board, the logs) and an X display the stand-in never opens.
  std::vector<std::string> live_env() const {
    return {"PRAVOLIN_PULSEVIEW=" + stand_in_.string(), "PRAVOLIN_BRIDGE=" PRAVOLIN_BRIDGE_BIN,
            "PRAVOLIN_SIM=" PRAVOLIN_SIM_BIN, "PRAVOLIN_RUN_DIR=" + dir_.string(), "DISPLAY=:99"};
  }
  test_support::ProcessResult live() {
    argv_ = {PRAVOLIN_PULSEVIEW_LIVE, "--link", link_.string()};
    return run(argv_, 60s, live_env());
  }
  // `make TARGET VARIABLE=VALUE...` in the source tree, the build taken as it is (no rebuild), and
  // none of the make that may run this test.
  test_support::ProcessResult make(const std::string &target, const std::vector<std::string> &variables) {
    argv_ = {"make", "-s", "--no-print-directory", "-C", PRAVOLIN_SOURCE_DIR, "-o", "firmware", "-o", "host", target};
    argv_.insert(argv_.end(), variables.begin(), variables.end());
    std::vector<std::string> env = live_env();
    env.insert(env.end(), {"MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="});
    return run(argv_, 90s, env);
  }
  std::string client_said() const {
    std::ifstream in(stand_in_.string() + ".out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string file(const fs::path &path) const {
    const std::vector<std::uint8_t> bytes = test_support::read_file(path);
    return {bytes.begin(), bytes.end()};
  }

  static constexpr char kClientOut[] = "stand-in: a line on stdout";
  static constexpr char kClientErr[] = "QStandardPaths: a line on stderr, as PulseView prints";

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


// The simulator standing in for a board: `make pulseview DEVICE=<its pty>` starts the bridge on it and
// the client on the bridge, no simulator, and stops the bridge when the client ends, the board left
// running. With DEBUG=<its gdb port> (where OpenOCD's would be) the capture takes the interval
// capture_cycles gives, as the bridge's line says; without, the model's, and the bridge says once how
// to get the measured one. The client's own output goes to pulseview.log in the run folder, told once;
// the terminal keeps the bridge's lines.
TEST_F(PulseviewLive, ABoardsPortWithOrWithoutItsDebugPort) {
  test_support::Simulator board(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, link_, kInputs, {"--gdb", "0"});
  auto not_ready = board.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  const std::string hint = "a board's own, as its firmware measures each capture: --debug HOST:PORT, make pulseview "
                           "DEVICE=PORT BOARD=1)";
  for (const bool with_debug : {true, false}) {
    SCOPED_TRACE(with_debug ? "DEBUG given" : "no DEBUG");
    fs::remove(stand_in_.string() + ".out");
    std::vector<std::string> variables = {"DEVICE=" + link_.string()};
    if (with_debug) variables.push_back("DEBUG=127.0.0.1:" + board.gdb_port());
    const auto r = make("pulseview", variables);
    EXPECT_EQ(r.status, 0) << describe(argv_, r);
    EXPECT_EQ(samples_in(client_said()), 1000u) << client_said() << "\n" << r.out;
    EXPECT_EQ(r.out.find("using the board already running"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("run-sim:"), std::string::npos) << "a simulator was started:\n" << r.out;
    if (with_debug) {
      const auto cycles = board.capture_cycles(PRAVOLIN_FIRMWARE_ELF);
      ASSERT_TRUE(cycles) << board.log();
      EXPECT_NE(r.out.find("run: 1 MHz, 1000 asked, 1000 handed to the client, T "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" (capture_cycles " + std::to_string(*cycles) + ")\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(hint), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(" (the model's)\n"), std::string::npos) << r.out;
      EXPECT_EQ(test_support::occurrences(r.out, hint), 1u) << r.out;
    }
    // The client's own lines in their log, named once; none on the terminal.
    const fs::path log = dir_ / "pulseview.log";
    EXPECT_EQ(test_support::occurrences(r.out, log.string()), 1u) << r.out;
    EXPECT_NE(file(log).find(kClientOut), std::string::npos) << file(log);
    EXPECT_NE(file(log).find(kClientErr), std::string::npos) << file(log);
    EXPECT_EQ(r.out.find(kClientErr), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kClientOut), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty"))) << "the bridge outlived the client";
    EXPECT_EQ(board.wait_exit(0), -1) << "the board was stopped:\n" << board.log();
  }
  if (auto trouble = board.trouble()) ADD_FAILURE() << *trouble;
}

// OpenOCD's stand-in for BOARD=1 (no board here): its gdb port relayed to the simulator's
// (SIM_GDB_PORT), its arguments and pid kept in STAND_IN_ARGS, its one line as OpenOCD says it.
constexpr char kOpenocdStandIn[] = R"(#!/usr/bin/env python3
import os, selectors, socket, sys
args = sys.argv[1:]
with open(os.environ['STAND_IN_ARGS'], 'w') as f:
    f.write('\n'.join([str(os.getpid())] + args))
port = next(int(a.split()[1]) for a in args if a.startswith('gdb_port '))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen()
print(f'Info : Listening on port {port} for gdb connections', flush=True)
sel = selectors.DefaultSelector()
sel.register(server, selectors.EVENT_READ)
peers = {}
while True:
    for key, _ in sel.select():
        s = key.fileobj
        if s is server:
            c, _ = server.accept()
            u = socket.create_connection(('127.0.0.1', int(os.environ['SIM_GDB_PORT'])))
            peers[c], peers[u] = u, c
            for x in (c, u):
                x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(x, selectors.EVENT_READ)
            continue
        if s not in peers:
            continue
        data = s.recv(65536)
        if data:
            peers[s].sendall(data)
            continue
        other = peers.pop(s)
        peers.pop(other, None)
        for x in (s, other):
            sel.unregister(x)
            x.close()
)";

// make pulseview DEVICE=... BOARD=1, OpenOCD's stand-in on PATH in front of the simulator's gdb port:
// OpenOCD is started with the board file and its gdb port (GDB_PORT), attached as the board runs (no
// reset, no halt in its command line), its output in openocd.log and not on the terminal; the bridge
// is given that port, so the capture takes capture_cycles' interval; OpenOCD is gone when make returns.
TEST_F(PulseviewLive, BoardOneRunsOpenOcdBesideThemAndStopsItWithThem) {
  test_support::Simulator board(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, link_, kInputs, {"--gdb", "0"});
  auto not_ready = board.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  fs::create_directory(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "openocd") << kOpenocdStandIn;
  fs::permissions(dir_ / "bin" / "openocd", fs::perms::owner_all);
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  const fs::path args_file = dir_ / "openocd.args";
  const char *path = std::getenv("PATH");
  const auto r = make("pulseview", {"DEVICE=" + link_.string(), "BOARD=1", "GDB_PORT=" + std::to_string(port),
                                    "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                    "STAND_IN_ARGS=" + args_file.string(), "SIM_GDB_PORT=" + board.gdb_port()});
  EXPECT_EQ(r.status, 0) << describe(argv_, r);
  EXPECT_EQ(samples_in(client_said()), 1000u) << client_said() << "\n" << r.out;
  EXPECT_NE(r.out.find("with-openocd: OpenOCD attached to the board, gdb port " + std::to_string(port) +
                       "; its log is " + (dir_ / "openocd.log").string()),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("through 127.0.0.1:" + std::to_string(port) + ", taken when"), std::string::npos) << r.out;
  const auto cycles = board.capture_cycles(PRAVOLIN_FIRMWARE_ELF);
  ASSERT_TRUE(cycles) << board.log();
  EXPECT_NE(r.out.find(" (capture_cycles " + std::to_string(*cycles) + ")\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Listening on port"), std::string::npos) << "OpenOCD's output on the terminal:\n" << r.out;
  EXPECT_NE(file(dir_ / "openocd.log").find("Listening on port " + std::to_string(port)), std::string::npos);

  std::vector<std::string> args = tool_test::lines_of(file(args_file));
  ASSERT_GE(args.size(), 2u);
  const pid_t openocd = static_cast<pid_t>(std::stol(args[0]));
  args.erase(args.begin());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-f", "board/ti_ek-tm4c123gxl.cfg", "-c", "gdb_port " + std::to_string(port)}));
  for (const std::string &a : args) {
    EXPECT_EQ(a.find("reset"), std::string::npos) << a;
    EXPECT_EQ(a.find("halt"), std::string::npos) << a;
  }
  EXPECT_NE(kill(openocd, 0), 0) << "OpenOCD outlived the run";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty"))) << "the bridge outlived the client";
  EXPECT_EQ(board.wait_exit(0), -1) << "the board was stopped:\n" << board.log();
}

// BOARD=1 without a debug probe (none on this machine): tools/with-openocd runs OpenOCD with the board
// file and its command line, which gets as far as looking for the probe; the run ends with its one line
// (then make's own), the tool never started, OpenOCD's log in the run folder and not on the terminal.
// A DEVICE that is not there is one line too.
TEST_F(PulseviewLive, WhatStopsABoardsRunIsOneLine) {
  std::optional<std::string> openocd;
  PRAVOLIN_REQUIRE_CLIENT(openocd, "openocd", "board");
  const std::string no_probe =
      "with-openocd: no debug probe found: connect the board's DEBUG USB port (power switch on DEBUG) and try again\n";
  const std::string absent = (dir_ / "ttyACM9").string();
  const struct {
    const char *what;
    std::string target;
    std::vector<std::string> variables;
    std::string line;
  } cases[] = {
      {"make pulseview BOARD=1", "pulseview", {"DEVICE=" + link_.string(), "BOARD=1"}, no_probe},
      {"make capture BOARD=1", "capture", {"DEVICE=" + link_.string(), "BOARD=1", "OUT=" + (dir_ / "c.sr").string()},
       no_probe},
      {"a DEVICE that is not there", "pulseview", {"DEVICE=" + absent},
       "pulseview-live: no board on " + absent + ": waiting for the device on " + absent +
           " (No such file or directory)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "openocd.log");
    const auto r = make(c.target, c.variables);
    EXPECT_NE(r.status, 0) << describe(argv_, r);
    const std::vector<std::string> lines = tool_test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << describe(argv_, r);
    EXPECT_EQ(lines[0] + "\n", c.line) << describe(argv_, r);
    EXPECT_EQ(lines[1].rfind("make: *** [Makefile:", 0), 0u) << describe(argv_, r);
    EXPECT_FALSE(fs::exists(stand_in_.string() + ".out")) << "the client was started";
    EXPECT_FALSE(fs::exists(dir_ / "c.sr"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty")));
    if (c.line == no_probe) {
      const std::string log = file(dir_ / "openocd.log");
      EXPECT_NE(log.find("Error: open failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("invalid command"), std::string::npos) << log;
    }
  }
}

// PulseView itself, under xvfb, on the simulated board's port as on a board's (DEVICE) with its gdb port
// (DEBUG): its own messages (QStandardPaths..., Setting "..." changed to QVariant...) go to pulseview.log
// and never reach the terminal, which has the bridge's lines; closing it (Ctrl+Q) ends the run with
// status 0 and the bridge gone. PulseView, xvfb and xdotool are tools/install-deps screenshot, not part
// of all: skipped without them, in CI too.
TEST_F(PulseviewLive, PulseViewsOwnMessagesGoToTheirLog) {
  for (const char *tool : {"pulseview", "xvfb-run", "xdotool"})
    if (!test_support::find_in_path(tool)) GTEST_SKIP() << tool << " not installed (tools/install-deps screenshot)";
  test_support::Simulator board(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, link_, kInputs, {"--gdb", "0"});
  auto not_ready = board.wait_ready();
  ASSERT_FALSE(not_ready) << *not_ready;
  fs::create_directories(dir_ / "home" / ".config");
  // Inside the X server: the run in the background, its window found, Ctrl+Q, the run's end awaited.
  const char *inner = "\"$1\" --device \"$2\" --debug \"$3\" > \"$4\" 2>&1 &\n"
                      "live=$!\n"
                      "win=$(timeout 30 xdotool search --sync --onlyvisible --name PulseView | head -n1)\n"
                      "[ -n \"$win\" ] || { echo 'no PulseView window within 30 s'; kill $live; exit 1; }\n"
                      "sleep 2\n"
                      "xdotool windowfocus --sync \"$win\" key --window \"$win\" ctrl+q\n"
                      "wait $live\n"
                      "echo \"status $?\"\n";
  const fs::path terminal = dir_ / "terminal.out";
  argv_ = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c", inner, "sh", PRAVOLIN_PULSEVIEW_LIVE,
           link_.string(), "127.0.0.1:" + board.gdb_port(), terminal.string()};
  const auto r = run(argv_, 90s,
                     {"PRAVOLIN_BRIDGE=" PRAVOLIN_BRIDGE_BIN, "PRAVOLIN_RUN_DIR=" + dir_.string(),
                      "HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string()});
  ASSERT_EQ(r.status, 0) << describe(argv_, r);
  EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out << file(terminal);
  const std::string said = file(terminal), log = file(dir_ / "pulseview.log");
  EXPECT_NE(log.find("QStandardPaths"), std::string::npos) << log;
  EXPECT_NE(log.find("changed to QVariant"), std::string::npos) << log;
  EXPECT_EQ(said.find("QStandardPaths"), std::string::npos) << said;
  EXPECT_EQ(said.find("changed to QVariant"), std::string::npos) << said;
  EXPECT_NE(said.find("pravolin-bridge: device on " + link_.string()), std::string::npos) << said;
  EXPECT_NE(said.find("its own messages in " + (dir_ / "pulseview.log").string()), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "pravolin-bridge.pty"))) << "the bridge outlived PulseView";
  EXPECT_EQ(board.wait_exit(0), -1) << "the board was stopped:\n" << board.log();
}

}  // namespace
