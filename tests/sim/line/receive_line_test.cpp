// The receive line's timing: one frame per byte from when the line is free, nothing while the
// receiver is off, and a byte that waited starts its frame when the receiver comes up.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/line/receive_line.h"

namespace {

using sim::kNever;
using sim::Picos;

constexpr Picos kFrame = 1000;

struct Step {
  enum Op { Push, Take, Start } op;
  Picos t = 0;
  bool receiving = true;
  int byte = -1;            // Take: the byte expected, -1 none; Push: the byte pushed
  Picos next = kNever;      // next_event() afterwards
};

struct Script {
  const char *name;
  std::vector<Step> steps;
};

class ReceiveLineScripts : public ::testing::TestWithParam<Script> {};

TEST_P(ReceiveLineScripts, BytesArriveOneFrameAfterTheLineIsFree) {
  sim::ReceiveLine line;
  unsigned n = 0;
  for (const Step &s : GetParam().steps) {
    ++n;
    switch (s.op) {
      case Step::Push:
        line.push({static_cast<std::uint8_t>(s.byte)});
        break;
      case Step::Take: {
        const std::optional<std::uint8_t> got = line.take(s.t, s.receiving, kFrame);
        EXPECT_EQ(got ? int{*got} : -1, s.byte) << "step " << n;
        break;
      }
      case Step::Start:
        line.start(s.t, s.receiving, kFrame);
        break;
    }
    EXPECT_EQ(line.next_event(), s.next) << "step " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timing, ReceiveLineScripts,
    ::testing::Values(
        // Three bytes sent at once reach the receiver back to back, one frame apart.
        Script{"BackToBack",
               {{Step::Push, 0, true, 'a'}, {Step::Push, 0, true, 'b'}, {Step::Push, 0, true, 'c'},
                {Step::Take, 0, true, -1, 1000}, {Step::Take, 999, true, -1, 1000},
                {Step::Take, 1000, true, 'a'}, {Step::Start, 1000, true, -1, 2000},
                {Step::Take, 2000, true, 'b'}, {Step::Start, 2000, true, -1, 3000},
                {Step::Take, 3000, true, 'c'}, {Step::Start, 3000, true, -1, kNever}}},
        // A byte sent after the line was idle takes one frame from when it was seen.
        Script{"AfterAGap",
               {{Step::Push, 0, true, 'a'}, {Step::Start, 0, true, -1, 1000}, {Step::Take, 1000, true, 'a'},
                {Step::Push, 5000, true, 'b'}, {Step::Start, 5000, true, -1, 6000}, {Step::Take, 6000, true, 'b'}}},
        // Seen late (the board looked after the head byte arrived): it arrives at its own time,
        // and the next one a frame after that look.
        Script{"LateLook",
               {{Step::Push, 0, true, 'a'}, {Step::Push, 0, true, 'b'}, {Step::Start, 0, true, -1, 1000},
                {Step::Take, 2500, true, 'a'}, {Step::Start, 2500, true, -1, 3500}}},
        // While the receiver is off the bytes wait; when it comes up, the head byte starts its frame.
        Script{"ReceiverOff",
               {{Step::Push, 0, false, 'a'}, {Step::Start, 0, false, -1, kNever}, {Step::Take, 5000, false, -1},
                {Step::Start, 7000, true, -1, 8000}, {Step::Take, 8000, true, 'a'}}},
        // Switched off with a byte on its way: the byte waits and starts over once it is back on.
        Script{"ReceiverOffMidFrame",
               {{Step::Push, 0, true, 'a'}, {Step::Start, 0, true, -1, 1000}, {Step::Take, 500, false, -1, kNever},
                {Step::Take, 800, true, -1, 1800}, {Step::Take, 1800, true, 'a'}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReceiveLine, LastDeliveredIsTheStopBitsTimeNotTheLook) {
  sim::ReceiveLine line;
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.last_delivered(), 0u);
  line.push({'x'});
  EXPECT_FALSE(line.empty());
  line.start(100, true, kFrame);
  EXPECT_EQ(line.take(4000, true, kFrame), std::optional<std::uint8_t>('x'));
  EXPECT_EQ(line.last_delivered(), 1100u);
  EXPECT_TRUE(line.empty());
}

}  // namespace
