// The single-threaded fake of the platform seam: fake_platform.* without its interrupt thread.
// Time passes only in the firmware's waits: each PlatformIdle call is one frame time of UART0's
// line, in which one byte leaves the transmit FIFO, the next byte the host has queued reaches
// the receive FIFO, and the UART handler runs while its interrupt is pending (as it could at any
// point of a wait on the chip). A run is then a deterministic function of what the host sends.
#ifndef TESTS_PLATFORM_STEP_PLATFORM_H
#define TESTS_PLATFORM_STEP_PLATFORM_H

#include <cstdint>
#include <deque>
#include <functional>

#include "tests/platform/fake_platform.h"

namespace fake::step {

struct Line {
  std::deque<std::uint8_t> host;   // bytes the host sends, one per frame from now on
  std::uint64_t frames = 0;        // PlatformIdle calls so far
  // Called in a frame in which nothing is left to happen: the host has sent everything, both
  // FIFOs and both of the console's rings are empty. It may queue more, or throw to end the run.
  std::function<void()> on_quiet;
  // When `frames` passes this (0: never), PlatformIdle throws Stuck: the firmware waits for
  // something that does not come.
  std::uint64_t frame_limit = 0;
};

struct Stuck {};

Line &line();
// Back to an empty line with no callback (fake::reset() resets the rest).
void reset();

}  // namespace fake::step

#endif  // TESTS_PLATFORM_STEP_PLATFORM_H
