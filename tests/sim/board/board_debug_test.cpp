// The debugger's points on the board with the busy-wait fast-forward, through the GDB remote
// protocol: breakpoints, watchpoints and steps inside, beside and outside loops the fast-forward
// skips (the poll loop shapes, tests/sim/images/polls.S). Each session runs with the
// fast-forward on and off, and every stop must be the same both ways: its reply, pc and every
// register, and the cycles, instructions and emulated time. Where a session can skip passes, the
// run with it on must have skipped some (or the comparison would prove nothing).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/elf_image.h"
#include "sim/debug/server.h"
#include "sim/line/inputs.h"
#include "tests/support/remote_debugger.h"

namespace {

using namespace std::chrono_literals;

std::string image(int shape) { return std::string(SIM_POLL_IMAGES) + "/polls_" + std::to_string(shape) + ".elf"; }

struct Session {
  const char *name;
  int shape;
  const char *inputs;  // --inputs text; empty: all low
  // Requests in order; "{symbol}" is replaced by the symbol's address in hex. After each "c"
  // (continue) and "s" (step) the stop is recorded.
  std::vector<std::string> requests;
  bool skips;  // the run with the fast-forward on must skip passes
};

void PrintTo(const Session &s, std::ostream *os) { *os << s.name; }

struct Transcript {
  std::vector<std::string> stops;  // per "c" or "s": reply, registers, the clock
  std::uint64_t skipped = 0;
};

std::string with_addresses(std::string request, const sim::ElfImage &elf) {
  for (std::size_t open = request.find('{'); open != std::string::npos; open = request.find('{')) {
    const std::size_t close = request.find('}', open);
    const std::string name = request.substr(open + 1, close - open - 1);
    const auto symbol = elf.symbol(name);
    EXPECT_TRUE(symbol) << name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", symbol ? symbol->address & ~1u : 0);
    request.replace(open, close - open + 1, hex);
  }
  return request;
}

Transcript run(const Session &s, bool fast_forward) {
  const sim::ElfImage elf = sim::ElfImage::load(image(s.shape));
  sim::BoardConfig config;
  config.elf_path = image(s.shape);
  config.inputs = *s.inputs ? sim::parse_inputs(s.inputs) : nullptr;
  config.fast_forward = fast_forward;
  config.start_halted = true;
  auto server = std::make_unique<sim::debug::Server>(0);
  const std::uint16_t port = server->port();
  config.gdb = std::move(server);
  sim::Board board(std::move(config));
  std::thread runner([&board] { board.run_for(10 * sim::kPicosPerSecond); });
  Transcript t;
  {
    test_support::RemoteDebugger remote(port);
    EXPECT_TRUE(remote.ok());
    EXPECT_TRUE(remote.no_ack());
    const auto request_reply = [&remote](const std::string &request) {
      return remote.ask(request, 10s).value_or("<no reply to " + request + ">");
    };
    for (const std::string &r : s.requests) {
      const std::string request = with_addresses(r, elf);
      const std::string reply = request_reply(request);
      if (request == "c" || request == "s") {
        t.stops.push_back(request + " -> " + reply + "\nregisters " + request_reply("g") + "\n" +
                          remote.monitor("cycles", 10s));
      } else {
        EXPECT_EQ(reply, "OK") << request;
      }
    }
    remote.send("k");
  }
  runner.join();
  t.skipped = board.fast_forwarded();
  return t;
}

class DebugWithFastForward : public ::testing::TestWithParam<Session> {};

TEST_P(DebugWithFastForward, StopsAsWithEveryPassRun) {
  const Session &s = GetParam();
  const Transcript on = run(s, true);
  const Transcript off = run(s, false);
  ASSERT_EQ(on.stops.size(), off.stops.size());
  for (std::size_t n = 0; n < on.stops.size(); ++n) {
    EXPECT_EQ(on.stops[n], off.stops[n]) << "stop " << n + 1;
    EXPECT_EQ(on.stops[n].find("T05"), 5u) << "stop " << n + 1 << " is no debug stop: " << on.stops[n];
  }
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_EQ(on.skipped > 0, s.skips) << on.skipped << " instructions skipped";
}

constexpr const char *kGpioBData = "400053fc";  // every pin
constexpr const char *kUntouched = "20000200";  // no shape touches it
constexpr const char *kResults = "20000008";    // the third word the shapes store at the end

INSTANTIATE_TEST_SUITE_P(
    Sessions, DebugWithFastForward,
    ::testing::Values(
        // The firmware's wait with its time-out (the poll form).
        Session{"BreakpointBesideAPollLoop", 6, "", {"Z1,{after_loop},2", "c"}, true},
        Session{"BreakpointOutsideAPollLoop", 6, "", {"Z1,{systick},2", "Z1,{after_loop},2", "c"}, true},
        Session{"BreakpointInsideAPollLoop", 6, "", {"Z1,{loop},2", "c", "c", "c", "c", "c", "c", "c", "c"}, false},
        Session{"StepsInsideAPollLoop", 6, "", {"Z1,{loop},2", "c", "z1,{loop},2", "s", "s", "s", "s", "s",
                                                "Z1,{after_loop},2", "c"}, true},
        Session{"WatchpointOutsideAPollLoop", 6, "", {std::string("Z2,") + kUntouched + ",4", "Z1,{after_loop},2", "c"}, true},
        Session{"WatchpointBesideAPollLoop", 6, "", {std::string("Z2,") + kResults + ",4", "c"}, true},
        Session{"ReadWatchOnThePortAPollLoopReads", 6, "", {std::string("Z3,") + kGpioBData + ",4", "c", "c", "c"}, false},
        // Interrupts mid-wait (the poll form between them).
        Session{"BreakpointInAHandlerBesideAPollLoop", 8, "", {"Z1,{systick},2", "c", "c", "c"}, true},
        // Into the loop after it was skipped up to the second interrupt: hit at the next passes' head.
        Session{"BreakpointSetInsideAPollLoopLater", 8, "", {"Z1,{systick},2", "c", "c", "z1,{systick},2", "Z1,{loop},2",
                                                             "c", "c"}, true},
        // A wait on a word of SRAM an interrupt counts up (the fixed point).
        Session{"WriteWatchOnTheWordAFixedPointWaitsOn", 10, "", {"Z2,20000100,4", "c", "c", "c"}, true},
        Session{"ReadWatchOnTheWordAFixedPointWaitsOn", 10, "", {"Z3,20000100,4", "c", "c", "c", "c", "c", "c"}, false},
        Session{"BreakpointInsideAFixedPoint", 10, "", {"Z1,{loop},2", "c", "c", "c", "c", "c", "c", "c", "c"}, false},
        Session{"AccessWatchOutsideAFixedPoint", 10, "", {std::string("Z4,") + kUntouched + ",4", "Z1,{after_loop},2", "c"},
                true},
        // A delay loop that touches nothing.
        Session{"WatchpointBesideADelayLoop", 9, "", {std::string("Z2,") + kResults + ",4", "c"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
