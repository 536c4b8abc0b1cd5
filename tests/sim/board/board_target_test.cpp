// The debugger's hold on the board's run: while it holds the board halted, nothing of the
// firmware runs, and a stop request (pravolin-sim: a signal) ends the run from there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/board/board.h"
#include "sim/debug/server.h"

namespace {

TEST(BoardTarget, AStopRequestedWhileHaltedEndsTheRunWithNothingRun) {
  sim::BoardConfig config;
  config.elf_path = std::string(SIM_POLL_IMAGES) + "/polls_6.elf";
  config.start_halted = true;
  config.gdb = std::make_unique<sim::debug::Server>(0);
  sim::Board board(std::move(config));
  std::thread stopper([&board] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the run waits for a debugger by then
    board.request_stop();
  });
  const sim::RunResult r = board.run(std::nullopt);
  stopper.join();
  EXPECT_EQ(r.reason, sim::StopReason::Interrupted);
  EXPECT_EQ(r.message, "interrupted");
  EXPECT_EQ(board.instructions(), 0u);
  EXPECT_EQ(board.now(), 0u);
}

}  // namespace
