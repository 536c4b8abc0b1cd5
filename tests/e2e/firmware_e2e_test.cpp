// The built firmware image on the simulated board: greeting, command framing, the command
// log, metadata and captures, seen from the serial line and from the image's own memory.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/board_rig.h"

namespace e2e {
namespace {

// The configuration commands that carry four parameter bytes.
constexpr std::array<std::uint8_t, 15> kFiveByteCommands = {
    0x80, 0x81, 0x82, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5, 0xC6, 0xC8, 0xC9, 0xCA, 0xCC, 0xCD, 0xCE};

bool is_five_byte(std::uint8_t v) {
  for (std::uint8_t c : kFiveByteCommands) {
    if (c == v) return true;
  }
  return false;
}

// Commands that take exactly one further byte: all but 0x00, 0x01, 0x02, 0x04 and the five-byte ones.
Bytes two_byte_commands() {
  Bytes out;
  for (unsigned v = 0; v < 256; ++v) {
    if (v == 0x00 || v == 0x01 || v == 0x02 || v == 0x04 || is_five_byte(static_cast<std::uint8_t>(v))) continue;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Emulated time to let `sent` bytes arrive and `expected` bytes go out, with room to spare for
// anything the firmware should not have sent.
Picos settle_time(std::size_t sent, std::size_t expected) {
  return (sent + expected) * kFrame * 11 / 10 + 10 * kMillis;
}

// --- boot ---

TEST(Boot, GreetingIsTheOnlyOutputBeforeAnyCommand) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.run_for(50 * kMillis);
  EXPECT_EQ(rig.replies(), Bytes{});
  EXPECT_EQ(rig.log_count(), 0);
}

// --- dispatch framing: bytes sent -> the exact reply ---

struct FramingCase {
  const char *name;
  Bytes sent;
  Bytes reply;
};

std::vector<FramingCase> framing_cases() {
  Bytes each_five_byte;  // every five-byte command with four 0x02 parameters, then one 0x02
  for (std::uint8_t c : kFiveByteCommands) each_five_byte.insert(each_five_byte.end(), {c, 2, 2, 2, 2});
  each_five_byte.push_back(0x02);
  Bytes each_two_byte;   // every two-byte command with an 0x02 behind it, then one 0x02
  for (std::uint8_t c : two_byte_commands()) each_two_byte.insert(each_two_byte.end(), {c, 0x02});
  each_two_byte.push_back(0x02);
  return {
      {"Identify", {0x02}, kIdent},
      {"ResetsThenIdentify", {0, 0, 0, 0, 0, 0x02}, kIdent},
      {"ResetSendsNothing", {0x00}, {}},
      {"DividerTakesFourParameters", {0x80, 2, 2, 2, 2}, {}},
      {"DividerThenIdentify", {0x80, 2, 2, 2, 2, 0x02}, kIdent},
      {"ParameterBytesNeverRun", {0x80, 1, 1, 1, 1, 0x02}, kIdent},
      {"EveryFiveByteCommandTakesFour", each_five_byte, kIdent},
      {"UndefinedC3TakesOne", {0xC3, 0x02}, {}},
      {"UndefinedC3ThenReset", {0xC3, 0x00, 0x02}, kIdent},
      {"ShortUndefinedTakesOne", {0x11, 0x02}, {}},
      {"UndefinedExtraByteNeverRuns", {0x05, 0x01, 0x02}, kIdent},
      {"Undefined83LeavesThreeAsCommands", {0x83, 0, 0, 0, 0x02}, kIdent},
      {"EveryOtherCommandTakesOne", each_two_byte, kIdent},
      {"Metadata", {0x04}, kMetadata},
      {"MetadataTwice", {0x04, 0x04}, concat({kMetadata, kMetadata})},
      {"ConfigurationLeavesMetadataAlone",
       {0x80, 0, 0, 0, 1, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 2, 0, 0, 0, 0xC0, 1, 0, 0, 0, 0x04},
       kMetadata},
      {"IdentifyThenMetadata", {0x02, 0x04}, concat({kIdent, kMetadata})},
  };
}

void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReplyIsExact) {
  const FramingCase &c = GetParam();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send(c.sent);
  rig.run_until(c.reply.size() + 1, settle_time(c.sent.size(), c.reply.size()));
  EXPECT_EQ(rig.replies(), c.reply);
}

INSTANTIATE_TEST_SUITE_P(Commands, Framing, ::testing::ValuesIn(framing_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FramingPaced, ParametersSecondsApartAreStillReadWhole) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x80, 0x02, 0x02});
  rig.run_for(1500 * kMillis);
  EXPECT_EQ(rig.replies(), Bytes{}) << "a parameter byte was answered, or a time-out ended the command";
  rig.send({0x02, 0x02, 0x02});
  rig.run_until(kIdent.size() + 1, settle_time(3, kIdent.size()));
  EXPECT_EQ(rig.replies(), kIdent);
}

// --- the command log, read through `sample` and `index` ---

struct LogCase {
  const char *name;
  Bytes sent;
  Bytes log;    // expected contents of `sample` up to `index`
  Bytes reply;
};

// 1030 commands of all three framings in turn, then an identification past the log's end.
LogCase full_log_case() {
  Bytes sent, commands;
  const Bytes two = two_byte_commands();
  for (unsigned i = 0; i < 1030; ++i) {
    switch (i % 3) {
      case 0:
        sent.push_back(0x00);
        commands.push_back(0x00);
        break;
      case 1: {
        const std::uint8_t c = two[i % two.size()];
        sent.insert(sent.end(), {c, 0x04});
        commands.push_back(c);
        break;
      }
      default: {
        const std::uint8_t c = kFiveByteCommands[i % kFiveByteCommands.size()];
        sent.insert(sent.end(), {c, 0x02, 0x01, 0x04, 0x00});
        commands.push_back(c);
      }
    }
  }
  sent.push_back(0x02);
  commands.resize(1024);
  return {"FirstThousandAndTwentyFourCommandsOnly", sent, commands, kIdent};
}

std::vector<LogCase> log_cases() {
  return {
      {"NoCommand", {}, {}, {}},
      {"CommandBytesOnlyNoParameters",
       {0x00, 0x80, 1, 2, 3, 4, 0xC3, 0x55, 0x02, 0x04, 0x11, 0x22, 0xC9, 9, 9, 9, 9, 0x00},
       {0x00, 0x80, 0xC3, 0x02, 0x04, 0x11, 0xC9, 0x00},
       concat({kIdent, kMetadata})},
      full_log_case(),
  };
}

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class CommandLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(CommandLog, HoldsCommandBytesInArrivalOrder) {
  const LogCase &c = GetParam();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send(c.sent);
  rig.run_until(c.reply.size() + 1, settle_time(c.sent.size(), c.reply.size()));
  EXPECT_EQ(rig.replies(), c.reply);
  EXPECT_EQ(rig.log_count(), static_cast<std::int32_t>(c.log.size()));
  Bytes expected = c.log;
  expected.resize(1024, 0x00);  // the rest of the log stays as the start-up left it
  EXPECT_EQ(rig.symbol_bytes("sample", 1024), expected);
}

INSTANTIATE_TEST_SUITE_P(Log, CommandLog, ::testing::ValuesIn(log_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- captures ---

// Pin levels as a function of time: low until `first`, `hold` until `second`, then an 8-bit
// counter that starts at 1 at `second` and steps once every processor cycle, so that every
// sampling interval shows as the same nonzero step between consecutive samples.
class SteppedInputs : public sim::InputSource {
 public:
  SteppedInputs(Picos first, std::uint8_t hold, Picos second) : first_(first), hold_(hold), second_(second) {}
  std::uint8_t levels(Picos t) const override {
    if (t < first_) return 0x00;
    if (t < second_) return hold_;
    return static_cast<std::uint8_t>(1 + (t - second_) / kCycle);
  }

 private:
  Picos first_;
  std::uint8_t hold_;
  Picos second_;
};

// Low until `edge`, then the counter.
std::unique_ptr<sim::InputSource> counter_from(Picos edge) {
  return std::make_unique<SteppedInputs>(edge, 0x00, edge);
}

// Time after reset at which the inputs first change; the board has booted by then.
constexpr Picos kEdge = 50 * kMillis;
// Emulated time a capture and its stream take at most, with margin.
constexpr Picos kCaptureTime = 1800 * kMillis;
// The sampling interval, in processor cycles, lies in this range.
constexpr unsigned kMaxCyclesPerSample = 16;
// The first sample follows the poll that saw the change within this many cycles.
constexpr unsigned kMaxTriggerToFirstSample = 40;

// A stream of the counter, newest first, taken after it started at 1: every sample is the next
// older one plus the same number of cycles, and the oldest, sent last, follows the change at once.
void expect_counter_stream(const Bytes &stream) {
  ASSERT_EQ(stream.size(), kCaptureSize);
  const std::uint8_t step = static_cast<std::uint8_t>(stream[0] - stream[1]);
  EXPECT_GE(step, 1u) << "consecutive samples equal: the sampling interval is a multiple of 256 cycles";
  EXPECT_LE(step, kMaxCyclesPerSample) << "sampling interval in cycles, or the stream is oldest first";
  std::size_t uneven = 0, first_uneven = 0;
  for (std::size_t k = 0; k + 1 < stream.size(); ++k) {
    if (static_cast<std::uint8_t>(stream[k] - stream[k + 1]) != step) {
      if (uneven++ == 0) first_uneven = k;
    }
  }
  EXPECT_EQ(uneven, 0u) << "samples whose interval differs from " << int(step)
                        << " cycles; first at stream byte " << first_uneven;
  // The counter was at least 1 when the poll saw the change, so the first stored reading is
  // later still; the reference reading (0) and anything before the change are not in the stream.
  EXPECT_GE(stream.back(), 2) << "last byte is not a reading taken after the trigger";
  EXPECT_LE(stream.back(), 1 + kMaxTriggerToFirstSample) << "last byte is not the first reading after the trigger";
}

TEST(Capture, CounterStreamIsTheRecordingNewestFirst) {
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  ASSERT_LT(rig.board().now(), kEdge);
  rig.send({0x01});
  ASSERT_TRUE(rig.run_until(kCaptureSize, kCaptureTime)) << "got " << rig.replies().size() << " bytes";
  rig.run_for(20 * kMillis);
  const Bytes stream = rig.replies();
  ASSERT_EQ(stream.size(), kCaptureSize);
  EXPECT_TRUE(stream == rig.symbol_bytes("buffer", kCaptureSize)) << "stream byte k is not `buffer` element k";
  expect_counter_stream(stream);
  // Nothing went out before the trigger: the first sample byte left the pin after the change.
  EXPECT_GT(rig.reply_times().front(), kEdge);
}

// Quiet inputs: the wait runs out after its 268,435,455 polls of 8 cycles each (26.8 s at
// 80 MHz; the poll fast-forward takes it in whole passes, exactly as running every one, which
// tests/sim/core/fast_forward_test.cpp checks on the same loop), then the capture and the stream
// of the quiet level follow.
TEST(Capture, QuietInputsEndTheWaitAfterItsPolls) {
  constexpr Picos kPolls = 268'435'455, kPollCycles = 8;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x01});
  const Picos sent = rig.board().now();
  ASSERT_TRUE(rig.run_until(kCaptureSize, kPolls * kPollCycles * kCycle + kCaptureTime)) << rig.replies().size();
  const Bytes stream = rig.replies();
  EXPECT_EQ(stream, Bytes(kCaptureSize, 0x00));
  const Picos waited = rig.reply_times().front() - sent;
  EXPECT_GE(waited, kPolls * kPollCycles * kCycle);
  EXPECT_LT(waited, kPolls * kPollCycles * kCycle + 10 * kMillis);
}

// The firmware's own measurement: `capture_cycles` holds the cycles of the 16384 capture passes
// as the processor's cycle counter saw them, 7 per sample on this board, give or take the few
// cycles of the two counter reads and the instructions between them and the loop.
constexpr std::uint32_t kCounterReadSlack = 8;

std::uint32_t capture_cycles(const Rig &rig) {
  const Bytes b = rig.symbol_bytes("capture_cycles", 4);
  return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

TEST(Capture, CaptureCyclesHoldsTheCyclesOfTheCapturePasses) {
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  EXPECT_EQ(capture_cycles(rig), 0u) << "before the first capture";
  rig.send({0x01});
  ASSERT_TRUE(rig.run_until(kCaptureSize, kCaptureTime));
  const Bytes stream = rig.replies();
  // The interval the samples themselves show (the counter input steps once a cycle).
  const unsigned step = static_cast<std::uint8_t>(stream[0] - stream[1]);
  ASSERT_EQ(step, 7u);
  const std::uint32_t cycles = capture_cycles(rig);
  EXPECT_GE(cycles, kCaptureSize * step);
  EXPECT_LE(cycles, kCaptureSize * step + kCounterReadSlack);
}

TEST(Capture, StreamTakesItsLineTime) {
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x01});
  ASSERT_TRUE(rig.run_until(kCaptureSize, kCaptureTime));
  const std::vector<Picos> times = rig.reply_times();
  ASSERT_EQ(times.size(), kCaptureSize);
  // From the first frame's start to the last frame's stop bit.
  const double seconds = static_cast<double>(times.back() - times.front() + kFrame) / sim::kPicosPerSecond;
  const double line_time = kCaptureSize * 10.0 / 115200.0;
  EXPECT_NEAR(seconds, line_time, line_time * 0.01);
}

// A command sent right behind the run command is answered only after the whole stream, and
// in full although the stream leaves the transmit ring nearly full.
struct AfterCaptureCase {
  const char *name;
  std::uint8_t command;
  Bytes reply;
};

void PrintTo(const AfterCaptureCase &c, std::ostream *os) { *os << c.name; }

class AfterCapture : public ::testing::TestWithParam<AfterCaptureCase> {};

TEST_P(AfterCapture, ReplyFollowsTheWholeStream) {
  const AfterCaptureCase &c = GetParam();
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x01, c.command});
  rig.run_until(kCaptureSize + c.reply.size() + 1, kCaptureTime);
  const Bytes got = rig.replies();
  ASSERT_GE(got.size(), kCaptureSize);
  const Bytes stream(got.begin(), got.begin() + kCaptureSize);
  EXPECT_TRUE(stream == rig.symbol_bytes("buffer", kCaptureSize)) << "the reply is mixed into the stream";
  EXPECT_EQ(Bytes(got.begin() + kCaptureSize, got.end()), c.reply);
  const Bytes log = rig.symbol_bytes("sample", 1024);
  EXPECT_EQ(rig.log_count(), 2);
  EXPECT_EQ(Bytes(log.begin(), log.begin() + 2), (Bytes{0x01, c.command}));
}

INSTANTIATE_TEST_SUITE_P(Capture, AfterCapture,
                         ::testing::Values(AfterCaptureCase{"Identify", 0x02, kIdent},
                                           AfterCaptureCase{"Metadata", 0x04, kMetadata}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Capture, TwoRunsInARowEachTakeAFreshReference) {
  // The first run sees 0x00 change to 0xA5 and records 0xA5 throughout. The second run starts
  // while the pins still hold 0xA5: with a fresh reference it waits for the counter at kSecond;
  // with the first run's reference it would trigger at once and record 0xA5 again.
  constexpr Picos kSecond = kEdge + 1600 * kMillis;
  Rig rig(std::make_unique<SteppedInputs>(kEdge, 0xA5, kSecond));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x01, 0x01});
  ASSERT_TRUE(rig.run_until(2 * kCaptureSize, kSecond + kCaptureTime)) << "got " << rig.replies().size();
  rig.run_for(20 * kMillis);
  const Bytes got = rig.replies();
  ASSERT_EQ(got.size(), 2 * kCaptureSize);
  const Bytes first(got.begin(), got.begin() + kCaptureSize);
  const Bytes second(got.begin() + kCaptureSize, got.end());
  EXPECT_EQ(first, Bytes(kCaptureSize, 0xA5));
  expect_counter_stream(second);
  EXPECT_TRUE(second == rig.symbol_bytes("buffer", kCaptureSize));
  EXPECT_GT(rig.reply_times()[kCaptureSize], kSecond) << "second stream began before its trigger";
}

TEST(Capture, ReceiveRingKeepsTheFirst127BytesSentWhileBusy) {
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  rig.send({0x01});
  ASSERT_TRUE(rig.run_until(1, kCaptureTime)) << "no sample byte";
  // 100 two-byte commands, each with an identification byte as its parameter: a parameter
  // taken as a command would show as a reply.
  Bytes burst;
  for (std::uint8_t j = 0; j < 100; ++j) burst.insert(burst.end(), {static_cast<std::uint8_t>(0x05 + j), 0x02});
  rig.send(burst);
  rig.run_for(burst.size() * kFrame + 10 * kMillis);
  ASSERT_LT(rig.replies().size(), kCaptureSize) << "stream ended before the burst had arrived";
  EXPECT_EQ(rig.log_count(), 1) << "a command was read while the capture was still sending";

  ASSERT_TRUE(rig.run_until(kCaptureSize, kCaptureTime));
  rig.run_for(20 * kMillis);  // the kept commands were read while the ring's tail went out
  EXPECT_EQ(rig.replies().size(), kCaptureSize) << "a parameter byte was answered";
  // The ring held bytes 0-126 of the burst: 63 whole commands and the command byte at 126, which
  // now waits for its parameter; bytes 127-199 were dropped.
  Bytes log{0x01};
  for (std::size_t i = 0; i < 127; i += 2) log.push_back(burst[i]);
  EXPECT_EQ(rig.log_count(), static_cast<std::int32_t>(log.size()));
  Bytes sample = rig.symbol_bytes("sample", 1024);
  EXPECT_EQ(Bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(log.size())), log);

  // The next byte completes the pending command; the one after it is a command again.
  rig.send({0x00, 0x02});
  rig.run_until(kCaptureSize + kIdent.size() + 1, settle_time(2, kIdent.size()));
  const Bytes got = rig.replies();
  EXPECT_EQ(Bytes(got.begin() + kCaptureSize, got.end()), kIdent);
  log.push_back(0x02);
  EXPECT_EQ(rig.log_count(), static_cast<std::int32_t>(log.size()));
  sample = rig.symbol_bytes("sample", 1024);
  EXPECT_EQ(Bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(log.size())), log);
}

// --- the stack ---

TEST(Stack, BootCommandsAndACaptureStayInHalfTheRegion) {
  Rig rig(counter_from(kEdge));
  ASSERT_NO_FATAL_FAILURE(rig.boot());
  const Bytes commands = {0x02, 0x04, 0x80, 1, 2, 3, 4, 0x11, 0x02, 0x01, 0x04, 0x02};
  rig.send(commands);
  const std::size_t expected = kIdent.size() + kMetadata.size() + kCaptureSize + kMetadata.size() + kIdent.size();
  ASSERT_TRUE(rig.run_until(expected, kCaptureTime));
  const std::optional<sim::StackUse> use = rig.board().stack_use();
  ASSERT_TRUE(use) << "SP never reached the top of the stack region";
  EXPECT_EQ(use->size, 2048u);
  EXPECT_EQ(use->top, rig.board().symbol("__stack_end__").first);
  // The interrupt's frame alone is 32 bytes below the code it interrupts.
  EXPECT_GT(use->used(), 32u);
  EXPECT_LE(use->used(), use->size / 2) << "lowest SP 0x" << std::hex << use->lowest_sp;
}

}  // namespace
}  // namespace e2e
