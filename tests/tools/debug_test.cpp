// tools/debug (what `make debug` runs) on the simulated board: the gdb port and the serial port
// the caller names are the ones the session uses, and the banner says which.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/clients.h"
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
