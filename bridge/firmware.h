// What the bridge knows of the firmware behind the device's port: its greeting, its clock, and how
// long a run may wait before the firmware's own time-out ends it.
#ifndef BRIDGE_FIRMWARE_H
#define BRIDGE_FIRMWARE_H

#include <chrono>
#include <cstdint>

namespace bridge {

// Sent after every reset: "Hello I am QLPX VMD", CR, CR, LF.
inline constexpr char kGreeting[] = "Hello I am QLPX VMD\r\r\n";
inline constexpr std::size_t kGreetingSize = sizeof kGreeting - 1;

// The processor's clock once the firmware has set it up, and one cycle of it in picoseconds.
inline constexpr std::uint64_t kClockHz = 80'000'000;
inline constexpr std::uint64_t kCyclePs = 1'000'000'000'000 / kClockHz;

// Polls of the wait for a change before the firmware captures anyway.
inline constexpr std::uint64_t kTimeOutPolls = 268'435'455;

// What a run may wait for its first byte beyond the board's time-out: the capture after it
// (16384 passes, 1.4 ms), a loaded host's or a simulator's lag behind the wall clock, and a board
// whose wait loop runs some cycles slower than the image's timing says (5 s is 18 % of 26.8 s).
inline constexpr std::chrono::milliseconds kAnswerMargin{5000};

// The board's time-out for a wait loop of `wait_cycles` a poll: kTimeOutPolls polls of it.
constexpr std::chrono::milliseconds board_time_out(std::uint64_t wait_cycles) {
  return std::chrono::milliseconds(kTimeOutPolls * wait_cycles * kCyclePs / 1'000'000'000);
}

// How long a run waits for the device's first byte before the bridge gives it up.
constexpr std::chrono::milliseconds answer_limit(std::uint64_t wait_cycles) {
  return board_time_out(wait_cycles) + kAnswerMargin;
}

}  // namespace bridge

#endif  // BRIDGE_FIRMWARE_H
