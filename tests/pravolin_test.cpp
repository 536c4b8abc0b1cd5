// The application module against the fake platform: bring-up order, command
// framing and log, metadata reply, capture order and time-out, and the replies
// that must wait for room in the transmit ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/fake_platform.h"
#include "tests/platform/power_on.h"
#include "utils/uartstdio.h"
// Last: on the host it renames `index`, which the C library also declares.
#include "pravolin.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kIdentification = bytes("1ALS");

// The metadata reply as the host must see it, item by item.
const Bytes kMetadata = cat(cat(Bytes{0x01}, bytes("Quillantropex v0.1")),
                            Bytes{0x00,                          // end of the name
                                  0x21, 0x00, 0x00, 0x40, 0x00,  // sample memory 16384
                                  0x23, 0x00, 0x98, 0x96, 0x80,  // sample rate 10000000
                                  0x40, 0x08,                    // 8 probes
                                  0x41, 0x02,                    // protocol version 2
                                  0x00});                        // end of metadata

using fake::power_on;

// What left UART0 on the line so far; the record starts again empty.
Bytes take_line() { return std::exchange(fake::state().uart[0].line, {}); }

// The platform calls that `fn` makes from power-on.
template <typename Fn>
std::vector<std::string> calls_from_power_on(Fn fn) {
  power_on();
  fn();
  return fake::state().calls;
}

class Firmware : public ::testing::Test {
 protected:
  // Powered on and brought up, the greeting sent, the call log empty.
  void SetUp() override {
    power_on();
    bringup();
    fake::pump_until_idle();
    take_line();
    fake::state().calls.clear();
  }

  // Deliver `in` to the console's receive ring, one FIFO's worth at a time.
  static void receive(const Bytes &in) {
    for (std::size_t k = 0; k < in.size(); k += 16) {
      const auto end = in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), k + 16));
      fake::receive(0, Bytes(in.begin() + static_cast<std::ptrdiff_t>(k), end));
      fake::service_irq();
    }
  }

  // Handle every received command while the interrupt runs beside the loop; what went out.
  static Bytes run_commands() {
    {
      fake::IrqThread irq;
      while (UARTRxBytesAvail() > 0) {
        command_step();
      }
    }
    fake::pump_until_idle();
    return take_line();
  }
};

TEST(BringUp, CallsThePlatformInOrderAndGreets) {
  // The console's own calls for its configuration and for the greeting, recorded alone.
  const auto console = calls_from_power_on([] {
    UARTStdioConfig(0, 115200, 16000000);
    UARTEchoSet(false);
    fake::state().calls.push_back("greeting");
    UARTprintf("Hello I am QLPX VMD\r\n");
  });
  const auto split = std::find(console.begin(), console.end(), "greeting");
  ASSERT_NE(split, console.end());
  const std::vector<std::string> console_config(console.begin(), split);
  const std::vector<std::string> greeting(split + 1, console.end());

  std::vector<std::string> expected = {
      "ROM_FPUEnable()",
      "ROM_FPULazyStackingEnable()",
      "ROM_SysCtlClockSet(0xc1000540)",
      "ROM_SysCtlPeripheralEnable(0xf0000800)",
      "ROM_SysCtlPeripheralEnable(0xf0001800)",
      "ROM_GPIOPinConfigure(0x1)",
      "ROM_GPIOPinConfigure(0x401)",
      "ROM_GPIOPinTypeUART(0x40004000, 0x3)",
      "UARTClockSourceSet(0x4000c000, 0x5)",
  };
  expected.insert(expected.end(), console_config.begin(), console_config.end());
  expected.push_back("ROM_SysCtlPeripheralEnable(0xf0000801)");
  expected.push_back("GPIOPinTypeGPIOInput(0x40005000, 0xff)");
  expected.push_back("CycleCounterEnable()");
  expected.insert(expected.end(), greeting.begin(), greeting.end());

  power_on();
  bringup();
  EXPECT_EQ(fake::state().calls, expected);

  fake::pump_until_idle();
  EXPECT_EQ(take_line(), cat(bytes("Hello I am QLPX VMD"), Bytes{0x0D, 0x0D, 0x0A}));

  // Echo is off: a received byte reaches the ring and nothing goes back.
  fake::receive(0, {'x'});
  fake::service_irq();
  fake::pump_until_idle();
  EXPECT_TRUE(take_line().empty());
  EXPECT_EQ(UARTRxBytesAvail(), 1);
}

// The dispatch table: how many bytes follow each command byte, and what it answers.
struct CommandRange {
  unsigned first, last;
  int parameters;
};
constexpr CommandRange kDispatch[] = {
    {0x00, 0x00, 0}, {0x01, 0x01, 0}, {0x02, 0x02, 0}, {0x03, 0x03, 1}, {0x04, 0x04, 0},
    {0x05, 0x7F, 1}, {0x80, 0x82, 4}, {0x83, 0xBF, 1}, {0xC0, 0xC2, 4}, {0xC3, 0xC3, 1},
    {0xC4, 0xC6, 4}, {0xC7, 0xC7, 1}, {0xC8, 0xCA, 4}, {0xCB, 0xCB, 1}, {0xCC, 0xCE, 4},
    {0xCF, 0xFF, 1},
};

TEST_F(Firmware, EveryCommandByteTakesItsParametersAndNoMore) {
  // Port B changes at every read, so a run triggers at its first poll.
  std::uint32_t level = 0;
  fake::state().port_b = [&level] { return level++; };

  unsigned next = 0;
  for (const auto &range : kDispatch) {
    ASSERT_EQ(range.first, next) << "the table covers every byte once";
    next = range.last + 1;
    for (unsigned cmd = range.first; cmd <= range.last; ++cmd) {
      SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << cmd);
      index = 0;
      // Parameters are identify bytes: each one taken as a command would answer.
      // The trailing resets absorb a command that takes too many.
      Bytes in{static_cast<std::uint8_t>(cmd)};
      in.insert(in.end(), static_cast<std::size_t>(range.parameters), 0x02);
      in.push_back(0x02);
      in.insert(in.end(), 5, 0x00);
      receive(in);

      const Bytes out = run_commands();

      EXPECT_EQ(index, 7) << "command bytes handled: the command, one identify, five resets";
      Bytes reply;
      if (cmd == 0x01) {
        ASSERT_EQ(out.size(), 16384 + kIdentification.size());
        reply.assign(out.begin(), out.begin() + 16384);
      } else if (cmd == 0x02) {
        reply = kIdentification;
      } else if (cmd == 0x04) {
        reply = kMetadata;
      }
      EXPECT_EQ(out, cat(reply, kIdentification));
    }
  }
  EXPECT_EQ(next, 0x100u);
}

TEST_F(Firmware, LogKeepsTheFirst1024CommandBytesOnly) {
  // 1030 commands of one, two and five bytes, none of them answering.
  struct Command {
    std::uint8_t cmd;
    std::size_t parameters;
  };
  constexpr Command kCommands[] = {{0x00, 0}, {0x80, 4}, {0x03, 1}, {0xC5, 4},
                                   {0x11, 1}, {0xFF, 1}, {0x82, 4}, {0xC3, 1}};
  Bytes logged;
  for (std::size_t n = 0; n < 1030; ++n) {
    const Command &c = kCommands[n % std::size(kCommands)];
    Bytes in{c.cmd};
    // Parameter bytes that would stand out in the log if they reached it.
    in.insert(in.end(), c.parameters, 0xEE);
    receive(in);
    command_step();
    logged.push_back(c.cmd);
  }
  EXPECT_EQ(index, 1024);
  EXPECT_EQ(Bytes(std::begin(sample), std::end(sample)), Bytes(logged.begin(), logged.begin() + 1024));

  // Commands after the 1024th still work.
  receive({0x02});
  EXPECT_EQ(run_commands(), kIdentification);
  EXPECT_EQ(index, 1024);
}

TEST_F(Firmware, LogStoresOnlyWhileTheCountIsBelowItsEnd) {
  struct Case {
    std::int32_t before;
    bool stored;
    std::int32_t after;
  };
  const Case cases[] = {
      {0, true, 1},
      {1023, true, 1024},
      {1024, false, 1024},
      {-1, false, -1},  // compared unsigned: no store before the array
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before);
    std::fill(std::begin(sample), std::end(sample), 0xAA);
    index = c.before;
    receive({0x5A, 0x00});  // 0x5A takes one more byte
    command_step();
    EXPECT_EQ(index, c.after);
    EXPECT_EQ(std::count(std::begin(sample), std::end(sample), 0xAA), c.stored ? 1023 : 1024);
    if (c.stored) {
      EXPECT_EQ(sample[c.before], 0x5A);
    }
    EXPECT_EQ(UARTRxBytesAvail(), 0);
  }
}

TEST_F(Firmware, MetadataReplyIsTheSame35BytesEveryTime) {
  // A divider and a trigger mask before it change nothing.
  receive({0x80, 0x00, 0x00, 0x00, 0x07, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x04});
  EXPECT_EQ(run_commands(), cat(kMetadata, kMetadata));
}

// Port B as a counter of reads: read n (from 0) returns `value(n)`.
struct CaptureCase {
  const char *name;
  std::uint64_t reads_before_change;  // the reference and the polls that see no change
  std::uint64_t expected_reads;       // reads of port B in the whole run
};

void PrintTo(const CaptureCase &c, std::ostream *os) { *os << c.name; }

class Capture : public Firmware, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, SendsTheReadingsAfterTheWaitNewestFirstAndCountsTheirCycles) {
  const CaptureCase &c = GetParam();
  std::uint64_t reads = 0;
  const std::uint64_t change = c.reads_before_change;
  // Constant until the change, then 1..255 repeating so that every reading's place shows.
  fake::state().port_b = [&reads, change]() -> std::uint32_t {
    const std::uint64_t n = reads++;
    return n < change ? 0u : static_cast<std::uint32_t>((n - change) % 255 + 1);
  };

  // Every read costs 7 counted cycles, from a counter about to wrap: capture_cycles is then
  // 7 per sample exactly when the counter brackets the capture passes and nothing else.
  fake::state().cycles_per_read = 7;
  fake::state().cycle_counter = 0xFFFFFFFFu - 1000;

  receive({0x01});
  const Bytes out = run_commands();

  EXPECT_EQ(fake::state().port_b_reads, c.expected_reads);
  EXPECT_EQ(capture_cycles, 16384u * 7);
  ASSERT_EQ(out.size(), 16384u);
  // The first sample is the read after the one that ended the wait; it is sent last.
  const std::uint64_t first_sample = c.expected_reads - 16384;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint64_t read = first_sample + (16383 - k);
    ASSERT_EQ(out[k], (read - change) % 255 + 1) << "byte " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wait, Capture,
    ::testing::Values(
        // The first poll sees the change: reference, one poll, 16384 samples.
        CaptureCase{"ChangeAtFirstPoll", 1, 1 + 1 + 16384},
        // Inputs that never change before the time-out: reference, 268435455 polls, samples.
        CaptureCase{"TimeOut", 1 + 268435455, 1 + 268435455 + 16384}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Firmware, ReplyIntoANearlyFullRingWaitsAndArrivesWhole) {
  // A capture can leave the ring with as little as 9 free (it queues while 10 are free);
  // a reply of n bytes needs n + 1 free, one slot of the ring always staying empty.
  struct Case {
    std::uint8_t cmd;
    const Bytes &reply;
    int free_before;
  };
  const Case cases[] = {
      {0x04, kMetadata, 9}, {0x04, kMetadata, 35}, {0x04, kMetadata, 36},
      {0x02, kIdentification, 4}, {0x02, kIdentification, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "command " << int{c.cmd} << ", free " << c.free_before);
    // Fill the ring behind a stalled line, as the end of a capture leaves it.
    fake::state().uart[0].tx_stalled = true;
    std::size_t queued = 0;
    while (UARTTxBytesFree() > c.free_before) {
      ASSERT_EQ(UARTwriteRaw(0x55), 1);
      ++queued;
    }
    receive({c.cmd});
    fake::state().uart[0].tx_stalled = false;

    const Bytes out = run_commands();

    EXPECT_EQ(out, cat(Bytes(queued, 0x55), c.reply));
  }
}

TEST_F(Firmware, ReplyRightAfterACaptureArrivesWhole) {
  std::uint32_t level = 0;
  fake::state().port_b = [&level] { return level++; };
  receive({0x01, 0x04, 0x02});
  const Bytes out = run_commands();
  ASSERT_EQ(out.size(), 16384 + kMetadata.size() + kIdentification.size());
  EXPECT_EQ(Bytes(out.begin() + 16384, out.end()), cat(kMetadata, kIdentification));
}

}  // namespace
