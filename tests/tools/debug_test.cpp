// tools/debug (what `make debug` runs) on the simulated board: the gdb port and the serial port
// the caller names are the ones the session uses, and the banner says which; a board that cannot
// start (its serial port or gdb port taken, no debug probe for OpenOCD) is one line, in make's terms
// when make runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/tools/tool_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own scratch folder from Scratch, and debug() runs the tool inside it with the
// simulator in place of a board.
class Debug : public tool_test::Scratch {
 protected:
  test_support::ProcessResult debug(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {PRAVOLIN_DEBUG};
    argv.insert(argv.end(), args.begin(), args.end());
    // PRAVOLIN_SIM_BIN must be a string literal, because it is joined to its name at compile time.
    // The log lies in the scratch folder, so TearDown removes it along with everything else.
    return run(argv, 60s, {"PRAVOLIN_SIM=" PRAVOLIN_SIM_BIN, "PRAVOLIN_DEBUG_LOG=" + (dir_ / "sim.log").string()});
  }
};

TEST_F(Debug, SessionOnThePortAndLinkGiven) {
  std::optional<std::string> gdb;
  PRAVOLIN_REQUIRE_CLIENT(gdb, "gdb-multiarch", "debug");
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  const fs::path link = dir_ / "board.pty";
  // The -nx flag keeps the user's gdb init files out of the session and -batch makes gdb exit
  // after the last command. The link is tested from gdb's own shell command, while the session is
  // still up; test -c follows the link, so the echo appears only if it leads to a character
  // device.
  const test_support::ProcessResult r =
      debug({"--port", std::to_string(port), "--link", link.string(), "-batch", "-nx", "-ex", "p/x $pc", "-ex",
             "shell test -c " + link.string() + " && echo LINK-IS-THE-BOARD", "-ex", "kill"});
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  // The space after the number makes the match exact: without it, port 4000 would also be found in
  // 40001.
  EXPECT_NE(r.out.find("debug: gdb port " + std::to_string(port) + " "), std::string::npos);
  EXPECT_NE(r.out.find("serial port " + link.string() + " "), std::string::npos);
  EXPECT_NE(r.out.find("ResetISR ()"), std::string::npos) << "gdb reached the board on that port";
  EXPECT_NE(r.out.find("LINK-IS-THE-BOARD"), std::string::npos);
}

// The simulated board's serial port or gdb port already taken (another simulator holds them, as `make
// run` would): status 1 and the one useful line only, naming make's variables under `make debug`
// (PRAVOLIN_MAKE, which the Makefile sets) and the options otherwise; nothing of run-sim's banner.
TEST_F(Debug, PortTakenIsOneLineInTheCallersTerms) {
  std::optional<std::string> gdb;
  PRAVOLIN_REQUIRE_CLIENT(gdb, "gdb-multiarch", "debug");
  const fs::path link = dir_ / "board.pty";
  test_support::Simulator holder(PRAVOLIN_SIM_BIN, PRAVOLIN_FIRMWARE_ELF, link, "square:1:1us", {"--gdb", "0"});
  ASSERT_EQ(holder.wait_ready(), std::nullopt);
  const std::string pts = fs::read_symlink(link).string();
  const std::string holder_pid = std::to_string(holder.pid());
  const std::string taken = ": points at " + pts + ", the port of pravolin-sim (pid " + holder_pid +
                            "), still running; stop it or give another ";
  const std::string in_use = "debug: the simulated board did not start: gdb port 127.0.0.1:" + holder.gdb_port() +
                             ": Address already in use; give another ";
  const struct {
    const char *what;
    bool by_make;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"link taken, by make", true, {"--port", "0", "--link", link.string()},
       "debug: the simulated board did not start: LINK=" + link.string() + taken + "LINK=PATH"},
      {"link taken", false, {"--port", "0", "--link", link.string()},
       "debug: the simulated board did not start: --link " + link.string() + taken + "--link PATH"},
      {"gdb port taken, by make", true, {"--port", holder.gdb_port(), "--link", (dir_ / "other.pty").string()},
       in_use + "GDB_PORT=N (0: a free one)"},
      {"gdb port taken", false, {"--port", holder.gdb_port(), "--link", (dir_ / "other.pty").string()},
       in_use + "--port N (0: a free one)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {PRAVOLIN_DEBUG};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"PRAVOLIN_SIM=" PRAVOLIN_SIM_BIN, "PRAVOLIN_DEBUG_LOG=" + (dir_ / "sim.log").string()};
    if (c.by_make) env.push_back("PRAVOLIN_MAKE=1");
    const test_support::ProcessResult r = run(argv, 30s, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, c.line + "\n");
  }
  EXPECT_EQ(holder.wait_exit(0), -1) << "the simulator holding the ports ended";
}

// `make debug BOARD=1` without a debug probe (there is none on this machine): OpenOCD, with the board
// file and the command line tools/debug gives it, gets as far as looking for the probe, and the run
// ends with status 1 and the one line tools/flash gives, not OpenOCD's log.
TEST_F(Debug, BoardWithoutAProbeIsOneLine) {
  std::optional<std::string> gdb, openocd;
  PRAVOLIN_REQUIRE_CLIENT(gdb, "gdb-multiarch", "debug");
  PRAVOLIN_REQUIRE_CLIENT(openocd, "openocd", "board");
  const int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  const fs::path log = dir_ / "openocd.log";
  const test_support::ProcessResult r =
      run({PRAVOLIN_DEBUG, "--board", "--port", std::to_string(port)}, 30s,
          {"PRAVOLIN_MAKE=1", "PRAVOLIN_DEBUG_LOG=" + log.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "debug: no debug probe found: connect the board's DEBUG USB port (power switch on DEBUG) and "
                   "try again\n");
  // OpenOCD took the command line: it stopped at the probe, not at a command it did not know.
  const std::vector<std::uint8_t> said = test_support::read_file(log);
  const std::string text(said.begin(), said.end());
  EXPECT_NE(text.find("Error: open failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("invalid command"), std::string::npos) << text;
}

struct BadUsage {
  // Becomes the suffix of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char *name;
  std::vector<std::string> args;
  const char *says;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const BadUsage &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from Debug.
class DebugUsage : public Debug, public ::testing::WithParamInterface<BadUsage> {};

TEST_P(DebugUsage, RefusedInOneLine) {
  const test_support::ProcessResult r = debug(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(tool_test::check_messages(r.out, "debug: "), "");
  EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
}

// 65536 is one more than a 16-bit port can hold, and 33x starts with valid digits, so a parser
// that stopped at the first bad character would take it as 33.
INSTANTIATE_TEST_SUITE_P(Debug, DebugUsage,
                         ::testing::Values(BadUsage{"PortNotANumber", {"--port", "33x"}, "'33x' is not a number"},
                                           BadUsage{"PortTooLarge", {"--port", "65536"}, "65536 is not a number"},
                                           BadUsage{"PortMissing", {"--port"}, "--port needs a number"},
                                           BadUsage{"BoardWithLink", {"--board", "--link", "x"}, "a board has its own"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
