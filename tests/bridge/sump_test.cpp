// The bridge's SUMP side: the client's framing, the settings sigrok's driver leaves, and metadata
// both ways (the firmware's own reply read back, the client's reply built).
#include "bridge/sump.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bridge::Command;
using Bytes = std::vector<std::uint8_t>;

// One reader takes all the bytes, since it has to hold a half-read long command from one feed to
// the next. A command is collected on the byte that completes it, so an unfinished tail leaves no
// entry.
std::vector<Command> frame(const Bytes &bytes) {
  bridge::CommandReader reader;
  std::vector<Command> out;
  for (auto b : bytes)
    if (auto c = reader.feed(b)) out.push_back(*c);
  return out;
}

// An opcode with its top bit set takes four argument bytes, lowest first; the others stand alone
// with argument 0. So 0x02 and 0x01 after 0x81 are data, not commands.
TEST(CommandReader, FramesShortAndLongCommands) {
  const struct {
    const char *what;
    Bytes bytes;
    std::vector<Command> commands;
  } cases[] = {
      {"sigrok's scan", {0, 0, 0, 0, 0, 2, 4}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 0}, {4, 0}}},
      {"a divider, little-endian", {0x80, 0x63, 0, 0, 0, 0x01}, {{0x80, 99}, {0x01, 0}}},
      {"bytes of a long command that look like commands", {0x81, 0x02, 0x01, 0x00, 0x04}, {{0x81, 0x04000102}}},
      {"an unfinished long command gives nothing", {0xC0, 1, 2}, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(frame(c.bytes), c.commands) << c.what;
}

TEST(Settings, WhatSigrokSendsMeans) {
  struct Case {
    const char *what;
    Bytes bytes;
    // The divider plus one, in steps of 10 ns: 0x63 is 99, so 100 x 10'000 ps = 1'000'000 ps. With
    // no divider sent it is one step.
    std::uint64_t period_ps;
    // Four samples for each unit of the count field plus one: 0x0fff gives 4096 x 4 = 16384, and
    // 250 gives 1004, more than the 1001 asked for.
    std::uint32_t count;
    bool trigger;
    std::int64_t position;  // when triggered
    // Bits 2 to 5 of the 0x82 argument each switch a group off: 0x3a sets three of them and leaves
    // one group. Without that command all four count.
    unsigned groups;
  };
  const Case cases[] = {
      // --config samplerate=1m --samples 16384 (the bytes sigrok-cli 0.7.2 sends)
      {"1 MHz, 16384 samples", {0x80, 0x63, 0, 0, 0, 0x81, 0xff, 0x0f, 0xff, 0x0f, 0x82, 0x3a, 0, 0, 0},
       1'000'000, 16384, false, 0, 1},
      // 10 MHz, 1001 samples: readcount 251
      {"10 MHz, 1001 samples", {0x80, 9, 0, 0, 0, 0x81, 250, 0, 250, 0}, 100'000, 1004, false, 0, 4},
      // a trigger on pin 1 high, capture ratio 30, 1000 samples: delaycount 175; 0.5.2 puts the start
      // bit on the stage after the last one used
      {"stage 0 trigger, ratio 30",
       {0xC0, 2, 0, 0, 0, 0xC1, 2, 0, 0, 0, 0xC2, 0, 0, 0, 0, 0xC6, 0, 0, 1, 8, 0x81, 249, 0, 174, 0},
       10'000, 1000, true, 4 * (250 - 175) - 1, 4},
      {"a mask on channel 8 and up only is no trigger on these 8", {0xC0, 0, 1, 0, 0}, 10'000, 4, false, 0, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so that whatever a case does not send shows its default.
    bridge::Settings s;
    for (const Command &cmd : frame(c.bytes)) EXPECT_TRUE(s.apply(cmd)) << int(cmd.op);
    EXPECT_EQ(s.period_ps(), c.period_ps);
    EXPECT_EQ(s.count(), c.count);
    ASSERT_EQ(s.trigger().has_value(), c.trigger);
    if (c.trigger) {
      EXPECT_EQ(s.trigger_position(), c.position);
      EXPECT_EQ(s.trigger()->stages, 1u);
    }
    EXPECT_EQ(s.groups(), c.groups);
  }
  bridge::Settings s;
  // False marks a command that is no setting: the run command, and 0xC3, which falls between stage
  // 0's 0xC0 to 0xC2 and the next stage's 0xC4.
  EXPECT_FALSE(s.apply({bridge::kRun, 0}));
  EXPECT_FALSE(s.apply({0xC3, 0}));
}

TEST(Settings, TriggerMatchesOnItsMaskOnly) {
  bridge::Settings s;
  // Mask 0x82 leaves pins 7 and 1 to compare; 0x8F reduces to 0x82 under it, so 0xFF matches while
  // 0x80 lacks pin 1.
  s.apply({0xC0, 0x82});
  s.apply({0xC1, 0x8F});  // value bits outside the mask do not count
  const auto t = s.trigger();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->matches(0x82));
  EXPECT_TRUE(t->matches(0xFF));
  EXPECT_FALSE(t->matches(0x80));
  EXPECT_FALSE(t->matches(0x02));
  s.apply({0xC4, 0x01});  // a second stage in use
  EXPECT_EQ(s.trigger()->stages, 2u);
}

// The firmware's reply, byte for byte.
const Bytes kFirmwareMetadata = {0x01, 'Q', 'u', 'i', 'l', 'l', 'a', 'n', 't', 'r', 'o', 'p', 'e', 'x', ' ', 'v', '0',
                                 '.', '1', 0x00, 0x21, 0x00, 0x00, 0x40, 0x00, 0x23, 0x00, 0x98, 0x96, 0x80, 0x40,
                                 0x08, 0x41, 0x02, 0x00};

TEST(Metadata, ReadsTheFirmwaresReplyAndBuildsTheSameBytes) {
  const bridge::Metadata firmware{"Quillantropex v0.1", 16384, 10'000'000, 8, 2};
  bridge::MetadataReader reader;
  std::size_t taken = 0;
  while (taken < kFirmwareMetadata.size() && !reader.feed(kFirmwareMetadata[taken])) ++taken;
  // The loop stops without counting the byte that finished the reply, so the end key at index 34
  // of 35 is expected; a reader that never finished would give 35.
  EXPECT_EQ(taken, kFirmwareMetadata.size() - 1) << "done on the end key, not before";
  EXPECT_TRUE(reader.valid());
  EXPECT_EQ(reader.metadata(), firmware);
  EXPECT_EQ(bridge::encode_metadata(firmware), kFirmwareMetadata);
}

TEST(Metadata, ReaderSkipsUnknownKeysAndRefusesWhatIsNoMetadata) {
  const struct {
    const char *what;
    Bytes bytes;
    // Valid holds until something is refused, so a reply cut short is still valid and only done
    // tells it from a whole one.
    bool done, valid;
  } cases[] = {
      {"unknown keys of each type", {0x02, 'x', 0, 0x24, 1, 2, 3, 4, 0x42, 9, 0x01, 'n', 0, 0}, true, true},
      {"a key of type 3", {0x60, 0}, true, false},
      {"stale text (a greeting)", {'H', 'e', 'l', 'l', 'o'}, true, false},
      {"cut short", {0x01, 'n'}, false, true},
  };
  for (const auto &c : cases) {
    bridge::MetadataReader reader;
    // Feeding goes on past the end of a refused reply, and the verdict has to stay: in "Hello",
    // 'H' (0x48) takes 'e' as its value, then 'l' (0x6c) is a key of type 3.
    for (auto b : c.bytes) reader.feed(b);
    EXPECT_EQ(reader.done(), c.done) << c.what;
    EXPECT_EQ(reader.valid(), c.valid) << c.what;
  }
}

}  // namespace
