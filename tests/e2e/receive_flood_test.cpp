// A client that writes without pause: the board takes what its receive line holds and no more
// (the rest waits with the client, whose writes then block), and every byte it took arrives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board/board.h"
#include "sim/line/receive_line.h"
#include "sim/line/serial.h"

namespace {

constexpr sim::Picos kMillis = 1'000'000'000;

TEST(ReceiveFlood, TakesNoMoreThanTheLineHoldsAndLosesNothing) {
  constexpr std::size_t kSent = 200'000;
  std::vector<std::uint8_t> sent(kSent);
  for (std::size_t i = 0; i < kSent; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  auto line = std::make_unique<sim::MemoryStream>();
  sim::MemoryStream &client = *line;
  client.push_input(sent);
  sim::BoardConfig config;
  config.elf_path = PRAVOLIN_ECHO_IMAGE;  // UART0 echo at 115200 baud
  config.serial = std::move(line);
  sim::Board board(std::move(config));

  for (int step = 0; step < 5; ++step) {
    ASSERT_EQ(board.run_for(20 * kMillis).reason, sim::StopReason::TimeLimit);
    const std::size_t taken = kSent - client.unread();
    const std::size_t echoed = client.sent().size();
    // At 115200 baud 20 ms carry about 230 bytes: the rest of what was taken waits on the line.
    EXPECT_LE(taken, echoed + sim::ReceiveLine::kCapacity + 16) << "after " << (step + 1) * 20 << " ms";
    EXPECT_GT(echoed, static_cast<std::size_t>(step + 1) * 100) << "after " << (step + 1) * 20 << " ms";
    ASSERT_TRUE(std::equal(client.sent().begin(), client.sent().end(), sent.begin())) << "echo differs";
  }
}

}  // namespace
