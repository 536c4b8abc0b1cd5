// The simulator on a pty in real time, for the client and tool tests.
#include "tests/support/simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "hostio/rsp.h"
#include "hostio/timing.h"
#include "tests/support/process.h"
#include "tests/support/remote_debugger.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 10s;      // the simulator printing its port
constexpr auto kGreetingTime = 200ms;  // boot and greeting (about 5 ms of emulated time) done

}  // namespace

Simulator::Simulator(const std::string &sim, const std::string &elf, const std::filesystem::path &link,
                     const std::string &inputs, const std::vector<std::string> &extra)
    : link_(link) {
  std::vector<std::string> argv = {sim, "--elf", elf, "--serial", "pty", "--speed", "realtime",
                                   "--link", link_.string(), "--inputs", inputs};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Remembered because wait_ready() must also wait for the debugger's port when the caller asked
  // for one.
  gdb_ = std::find(extra.begin(), extra.end(), "--gdb") != extra.end();
  program_ = std::make_unique<Program>(argv);
}

// Polls the log every 20 ms and returns nothing on success, otherwise a message with the log for
// the test to show. A simulator that has exited ends the wait early.
std::optional<std::string> Simulator::wait_ready() {
  for (auto deadline = Clock::now() + kStartLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    // The debugger's port is announced after the serial port, once the board is made.
    const std::string text = log();
    if (text.find("pravolin-sim: serial port ") != std::string::npos && std::filesystem::exists(link_) &&
        (!gdb_ || !gdb_port().empty())) {
      // The announcement comes before the firmware has finished its greeting, so a client starting
      // at once could meet it halfway.
      std::this_thread::sleep_for(kGreetingTime);
      return std::nullopt;
    }
    if (program_->exited()) break;
  }
  return std::string("the simulator did not announce its serial port") + (gdb_ ? " and its gdb port" : "") +
         " within 10 s:\n" + log();
}

int Simulator::wait_exit(int limit_ms) { return program_->wait_exit(std::chrono::milliseconds(limit_ms)); }

std::string Simulator::log() const { return program_->log(); }

bool Simulator::wait_for(const std::string &text, std::chrono::milliseconds limit) const {
  return program_->wait_for(text, limit);
}

std::string Simulator::gdb_port() const {
  const std::string text = log();
  const std::string label = "listening on 127.0.0.1:";
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const std::size_t from = at + label.size();
  return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

// Tells a test whether a client's failure comes from the simulator. Falling behind is looked for
// first, so it is reported even when the simulator has ended too.
std::optional<std::string> Simulator::trouble() const {
  std::string text = log();
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("behind real time") != std::string::npos) found += line + '\n';
  if (!found.empty()) return "the simulator fell behind real time, so the client's timing failed:\n" + found;
  if (program_->exited()) return "the simulator ended:\n" + text;
  return std::nullopt;
}

// Reads a four-byte counter from the running board through the debugger port, at the address given
// by the timing data beside the ELF. It needs a simulator started with `--gdb`; without a port or
// an address the result is empty.
std::optional<std::uint32_t> Simulator::capture_cycles(const std::string &elf) const {
  std::string why;
  const auto timing = hostio::read_timing_beside(elf, why);
  const std::string port = gdb_port();
  if (!timing || !timing->capture_cycles_address || port.empty()) return std::nullopt;
  RemoteDebugger gdb(static_cast<std::uint16_t>(std::stoi(port)));
  char request[32];
  // Address and length are hexadecimal without a prefix, so 0x20000100 becomes `m20000100,4`.
  std::snprintf(request, sizeof request, "m%x,4", *timing->capture_cycles_address);
  const std::optional<std::string> reply = gdb.ask(request);
  // Detaches before the reply is judged, so the session is ended whether or not the read worked.
  gdb.ask("D");
  // The bytes come in memory order, lowest first: `10270000` is 0x2710, or 10000.
  const auto value = reply ? hostio::rsp::parse_le_hex(*reply) : std::nullopt;
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace test_support
