// Every client command that the project prints for a pseudo-terminal is the wrapped one
// (tools/with-pty-client ...): make run's banner, the bridge's banner and the README. Without the
// wrapper the clients fail with "Attempt to open serial port with invalid parameters.".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Lines that start a client on a pty port without the wrapper (a board's /dev/tty* needs none).
std::vector<std::string> unwrapped(const std::string &text) {
  std::vector<std::string> bad;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char *client : {"sigrok-cli -d ols:conn=", "pulseview -d ols:conn="}) {
      const std::size_t at = line.find(client);
      if (at == std::string::npos) continue;
      if (line.compare(at + std::string(client).size(), 8, "/dev/tty") == 0) continue;
      if (line.rfind("with-pty-client ", at) == std::string::npos) bad.push_back(line);
    }
  }
  return bad;
}

std::string printed_by_run_sim() {
  test_support::ProcessOptions options;
  options.env_add = {"PRAVOLIN_SIM=/bin/true"};  // the banner, then a board that ends at once
  options.merge_output = true;
  options.limit = 10s;
  return test_support::run_bounded({PRAVOLIN_SOURCE_DIR "/tools/run-sim"}, options).out;
}

std::string printed_by_the_bridge() {
  const test_support::TempDir dir("pravolin-banner");
  test_support::Program bridge(
      {PRAVOLIN_BRIDGE_BIN, "--device", (dir / "absent").string(), "--link", (dir / "bridge.pty").string()});
  bridge.wait_for("waiting for the device", 10s);
  return bridge.log();
}

std::string readme() {
  std::ifstream in(PRAVOLIN_SOURCE_DIR "/README.md");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PrintedClientCommands, AreWrappedForAPty) {
  const struct {
    const char *where;
    std::string text;
    std::size_t at_least;  // client commands it prints
  } cases[] = {
      {"make run's banner", printed_by_run_sim(), 3},
      {"the bridge's banner", printed_by_the_bridge(), 2},
      {"the README", readme(), 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    std::size_t commands = 0;
    for (const char *client : {"sigrok-cli -d ols:conn=", "pulseview -d ols:conn="})
      commands += test_support::occurrences(c.text, client);
    EXPECT_GE(commands, c.at_least) << c.text;
    for (const std::string &line : unwrapped(c.text)) ADD_FAILURE() << "not wrapped: " << line;
  }
  EXPECT_NE(cases[0].text.find("pravolin-bridge --device"), std::string::npos) << "make run says how to start the bridge";
  EXPECT_NE(cases[2].text.find("Attempt to open serial port with invalid parameters."), std::string::npos)
      << "the README says what that message means";
}

}  // namespace
