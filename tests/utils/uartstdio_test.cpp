// The console's rings, queueing, interrupt handler, flushes, configuration and
// echo, against the fake platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rom.h"
#include "tests/platform/fake_platform.h"
#include "utils/uartstdio.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

// One slot of each ring stays unused so that equal indices mean empty: the transmit ring holds at
// most TX - 1 bytes and the receive ring RX - 1. The tables below write those limits out as 1023
// and 127, and their wrap cases as literal indices, so they have to change along with the buffer
// sizes.
constexpr std::uint32_t TX = UART_TX_BUFFER_SIZE;
constexpr std::uint32_t RX = UART_RX_BUFFER_SIZE;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// What left UART0 on the line so far; the record starts again empty.
Bytes take_line() {
  Bytes out;
  // The swap hands the record over and leaves an empty one behind, so a second call sees only the
  // bytes sent since the first.
  out.swap(fake::state().uart[0].line);
  return out;
}

// Transmit ring contents from `from` up to the write index.
Bytes tx_ring_from(std::uint32_t from) {
  Bytes out;
  // The walk ends when it meets the write index, so `from` equal to it gives no bytes, and a full
  // ring read from its read index gives 1023.
  for (std::uint32_t k = from; k != g_ui32UARTTxWriteIndex; k = (k + 1) % TX) out.push_back(g_pcUARTTxBuffer[k]);
  return out;
}

// Receive ring contents, oldest first.
Bytes rx_ring() {
  Bytes out;
  for (std::uint32_t k = g_ui32UARTRxReadIndex; k != g_ui32UARTRxWriteIndex; k = (k + 1) % RX)
    out.push_back(g_pcUARTRxBuffer[k]);
  return out;
}

// Indices of a ring that holds `held` bytes and starts at `read`.
void set_tx(std::uint32_t read, std::uint32_t held) {
  g_ui32UARTTxReadIndex = read;
  // `held` must stay below TX: a count of TX would wrap the write index onto the read index and
  // look empty. Only the indices move, so slot contents are whatever was there. For example, read
  // 1023 with 2 held puts the write index at 1.
  g_ui32UARTTxWriteIndex = (read + held) % TX;
}
void set_rx(std::uint32_t read, std::uint32_t held) {
  g_ui32UARTRxReadIndex = read;
  g_ui32UARTRxWriteIndex = (read + held) % RX;
}

// The UART's transmit FIFO full and not draining: queued bytes stay in the ring.
void stall_tx() {
  auto &u = fake::state().uart[0];
  u.tx_stalled = true;
  // Sixteen bytes fill the FIFO, so the refill that follows each queueing call finds no space and
  // the ring keeps what was just queued. Tests that inspect slots or the write index depend on
  // this.
  u.fill_tx(16);
}

// Deliver bytes one FIFO's worth at a time, running the handler after each.
void deliver(const Bytes &in) {
  // Emptying the FIFO between bursts lets input longer than 16 bytes through: 130 bytes go in as
  // eight bursts of 16 and one of 2. Empty input never runs the handler.
  for (std::size_t k = 0; k < in.size(); k += 16) {
    const auto end = in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), k + 16));
    fake::receive(0, Bytes(in.begin() + static_cast<std::ptrdiff_t>(k), end));
    fake::service_irq();
  }
}

class Console : public ::testing::Test {
 protected:
  // UART0 bound, echo off, both rings empty, line and call log empty, the
  // handler's CR memory clear (a CR then an LF with echo on always clears it).
  void SetUp() override {
    // The handler's CR memory is reached only by feeding it bytes, which needs a bound UART and
    // echo on. That leaves echo on the line, a byte in the receive ring and entries in the call
    // log, so the second bind wipes them before echo is switched off.
    bind();
    UARTEchoSet(true);
    deliver({'\r', '\n'});
    bind();
    UARTEchoSet(false);
  }

  static void bind() {
    fake::reset();
    // The indices and the binding are globals of the console, not of the fake, so they are set
    // back by hand here. The call log is cleared last, which keeps the configuration's own calls
    // out of what a test compares.
    set_tx(0, 0);
    set_rx(0, 0);
    g_ui32Base = 0;
    g_ui32PortNum = 0;
    UARTStdioConfig(0, 115200, 16000000);
    fake::state().calls.clear();
  }
};

// ---------------------------------------------------------------------------
// Ring rules: counts, full and empty, with indices around the wrap point.

struct RingCase {
  const char *name;
  bool tx;               // transmit ring, else receive ring
  std::uint32_t read, write;
  // The two counts differ in kind. Transmit gives TX minus the bytes held, so an empty ring
  // reports 1024 and a full one still reports 1; receive gives the bytes held, from 0 to 127.
  int count;             // UARTTxBytesFree for the transmit ring, UARTRxBytesAvail for the receive ring
  bool full;
};

class RingRules : public Console, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingRules, CountAndRoom) {
  const RingCase &c = GetParam();
  if (c.tx) {
    // Without the stall the refill would move 'q' on to the FIFO at once. The slot would still
    // hold it, but the case would no longer describe a ring at rest with the given indices.
    stall_tx();
    g_ui32UARTTxReadIndex = c.read;
    g_ui32UARTTxWriteIndex = c.write;
    EXPECT_EQ(UARTTxBytesFree(), c.count);
    // A full ring refuses the byte; otherwise it lands at the write index.
    EXPECT_EQ(UARTwriteRaw('q'), c.full ? 0 : 1);
    EXPECT_EQ(g_ui32UARTTxWriteIndex, c.full ? c.write : (c.write + 1) % TX);
    if (!c.full) {
      EXPECT_EQ(g_pcUARTTxBuffer[c.write], 'q');
    }
  } else {
    g_ui32UARTRxReadIndex = c.read;
    g_ui32UARTRxWriteIndex = c.write;
    EXPECT_EQ(UARTRxBytesAvail(), c.count);
    // The receive side has no queueing call to test, so the byte comes in through the handler.
    // With a full ring it is dropped and the write index must stay where it was, since advancing
    // it could make the ring look empty.
    deliver({'q'});
    EXPECT_EQ(g_ui32UARTRxWriteIndex, c.full ? c.write : (c.write + 1) % RX);
    if (!c.full) {
      EXPECT_EQ(g_pcUARTRxBuffer[c.write], 'q');
    }
  }
}

// Read 1000 and write 10 hold slots 1000 to 1023 and 0 to 9, 34 bytes, so 990 are free. Read 120
// and write 5 hold 8 + 5 = 13 received bytes. In the cases with one slot left, the byte lands in
// the top slot and the write index wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Console, RingRules,
    ::testing::Values(RingCase{"TxEmpty", true, 0, 0, 1024, false},
                      RingCase{"TxEmptyAtTop", true, 1023, 1023, 1024, false},
                      RingCase{"TxFullNoWrap", true, 0, 1023, 1, true},
                      RingCase{"TxFullWriteBelowRead", true, 700, 699, 1, true},
                      RingCase{"TxOneHeldAcrossWrap", true, 1023, 0, 1023, false},
                      RingCase{"TxReadAboveWrite", true, 1000, 10, 990, false},
                      RingCase{"TxOneSlotLeftAcrossWrap", true, 1, 1023, 2, false},
                      RingCase{"RxEmpty", false, 0, 0, 0, false},
                      RingCase{"RxEmptyAtTop", false, 127, 127, 0, false},
                      RingCase{"RxFullNoWrap", false, 0, 127, 127, true},
                      RingCase{"RxFullWriteBelowRead", false, 64, 63, 127, true},
                      RingCase{"RxOneHeldAcrossWrap", false, 127, 0, 1, false},
                      RingCase{"RxReadAboveWrite", false, 120, 5, 13, false},
                      RingCase{"RxOneSlotLeftAcrossWrap", false, 1, 127, 126, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, ConsumersTakeTheSlotAtTheReadIndexAndWrap) {
  // Receive: slot 127 is taken, then slot 0.
  g_pcUARTRxBuffer[127] = 0xFF;
  g_pcUARTRxBuffer[0] = 0x41;
  set_rx(127, 2);
  // 0xFF must come back as 255: a sign-extended byte would come back as -1.
  EXPECT_EQ(UARTgetc(), 255);
  EXPECT_EQ(g_ui32UARTRxReadIndex, 0u);
  EXPECT_EQ(UARTgetc(), 0x41);
  EXPECT_EQ(UARTRxBytesAvail(), 0);

  // Transmit: the refill hands slot 1023 to the UART, then slot 0.
  g_pcUARTTxBuffer[1023] = 'y';
  g_pcUARTTxBuffer[0] = 'z';
  set_tx(1023, 2);
  // A write of no bytes queues nothing but still refills the FIFO from what the ring already
  // holds. Both bytes fit, so the read index goes 1023, 0, 1.
  EXPECT_EQ(UARTwrite("", 0), 0);
  EXPECT_EQ(g_ui32UARTTxReadIndex, 1u);
  fake::pump_until_idle();
  EXPECT_EQ(take_line(), bytes("yz"));
}

TEST_F(Console, FreshConsoleIsEmpty) {
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  EXPECT_EQ(UARTRxBytesAvail(), 0);
  // 0x50 is the receive interrupt 0x10 and the receive time-out 0x40. The transmit interrupt 0x20
  // stays off until there is something queued to send.
  EXPECT_EQ(fake::state().uart[0].im, 0x50u);
}

// ---------------------------------------------------------------------------
// UARTwrite: CR before LF, dropping at a full ring, and the count.

struct WriteCase {
  const char *name;
  std::uint32_t free_slots;  // room left in the ring before the call (at most 1023)
  std::string in;
  // Counts bytes of `in` that were taken, not slots used: "a\nb" gives 3 although the inserted CR
  // makes the ring grow by 4.
  int queued;
  std::string ring;          // what the call added to the ring
};

class UartWrite : public Console, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(UartWrite, InsertsCrAndDropsWhatDoesNotFit) {
  const WriteCase &c = GetParam();
  stall_tx();
  const std::uint32_t start = 1020;  // the call's bytes run over the wrap point
  const std::uint32_t held = 1023 - c.free_slots;
  // The read index is placed `held` slots behind `start`, so the write index lands on `start` in
  // every case. With 1 free slot, 1022 are held: read is (1020 + 1024 - 1022) % 1024 = 1022 and
  // write is (1022 + 1022) % 1024 = 1020.
  set_tx((start + TX - held) % TX, held);
  EXPECT_EQ(UARTwrite(c.in.data(), static_cast<std::uint32_t>(c.in.size())), c.queued);
  EXPECT_EQ(tx_ring_from(start), bytes(c.ring));
}

// A line feed counts only when it fits itself. With one slot, the CR takes it, the LF is dropped
// and the count is 0 with the CR left in the ring. With three slots, "ab\ncd" queues a, b and CR,
// then stops at the LF, so c and d are not tried. The NUL case passes its length because a plain
// literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Console, UartWrite,
    ::testing::Values(WriteCase{"PlainBytes", 1023, "abc", 3, "abc"},
                      WriteCase{"LineFeedGetsCr", 1023, "a\nb", 3, "a\r\nb"},
                      WriteCase{"CrLfGetsAnotherCr", 1023, "\r\n", 2, "\r\r\n"},
                      WriteCase{"NulIsAByte", 1023, std::string("a\0b", 3), 3, std::string("a\0b", 3)},
                      WriteCase{"LengthZero", 1023, "", 0, ""},
                      WriteCase{"FullRingTakesNothing", 0, "hello", 0, ""},
                      WriteCase{"OneSlotLineFeedLeavesCrAlone", 1, "\n", 0, "\r"},
                      WriteCase{"TwoSlotsLineFeedFits", 2, "\n", 1, "\r\n"},
                      WriteCase{"TwoSlotsByteThenLineFeed", 2, "a\n", 1, "a\r"},
                      WriteCase{"CutInTheMiddle", 4, "abcdef", 4, "abcd"},
                      WriteCase{"NothingAfterTheFirstDrop", 3, "ab\ncd", 2, "ab\r"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, StalledLineFillsTheRingWith1023Bytes) {
  stall_tx();
  const std::string text(1100, 'x');
  // The FIFO is already full, so nothing moves on during the call and the count is exactly the
  // ring's capacity. The 1 reported as free afterwards is the unused slot, which is why the next
  // write takes nothing.
  EXPECT_EQ(UARTwrite(text.data(), 1100), 1023);
  EXPECT_EQ(UARTTxBytesFree(), 1);
  EXPECT_EQ(UARTwrite("abcde", 5), 0);
  EXPECT_EQ(UARTTxBytesFree(), 1);
}

// After queueing, both writers refill the FIFO and switch the transmit interrupt
// on exactly when the ring holds bytes, whatever the call itself queued.
struct KickCase {
  const char *name;
  std::uint32_t held;  // bytes in the ring before the call
  bool raw;            // UARTwriteRaw('r') instead of UARTwrite of `len` bytes of "ab"
  std::uint32_t len;
  bool kicks;
};

class Kick : public Console, public ::testing::WithParamInterface<KickCase> {};

TEST_P(Kick, PrimesAndEnablesTransmitWhenTheRingHoldsBytes) {
  const KickCase &c = GetParam();
  stall_tx();
  set_tx(0, c.held);
  if (c.raw) {
    UARTwriteRaw('r');
  } else {
    UARTwrite("ab", c.len);
  }
  // The refill runs between switching interrupt 0x15 off and on again, so the handler cannot move
  // the same indices meanwhile; only then is the UART's transmit interrupt enabled. Space checks
  // and byte writes do not show up here because `record_uart_data` is left off.
  const Calls kick = {"ROM_IntDisable(0x15)", "ROM_IntEnable(0x15)", "ROM_UARTIntEnable(0x4000c000, 0x20)"};
  EXPECT_EQ(fake::state().calls, c.kicks ? kick : Calls{});
}

// The deciding state is the ring after queueing. Five held bytes and a length of zero still kick,
// and so do both writers on a full ring that refuses their bytes; only an empty ring with nothing
// added leaves the UART alone.
INSTANTIATE_TEST_SUITE_P(Console, Kick,
                         ::testing::Values(KickCase{"EmptyRingLengthZero", 0, false, 0, false},
                                           KickCase{"HeldRingLengthZero", 5, false, 0, true},
                                           KickCase{"EmptyRingTwoBytes", 0, false, 2, true},
                                           KickCase{"FullRingDropping", 1023, false, 2, true},
                                           KickCase{"RawIntoEmptyRing", 0, true, 0, true},
                                           KickCase{"RawIntoFullRing", 1023, true, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, RawQueueingKeepsLineFeedsBare) {
  stall_tx();
  EXPECT_EQ(UARTwriteRaw('\n'), 1);
  EXPECT_EQ(UARTwriteRaw(0xFF), 1);
  EXPECT_EQ(tx_ring_from(0), (Bytes{0x0A, 0xFF}));
}

TEST_F(Console, BytesGoOutInOrderAcrossTheWrapAndTheInterruptStopsAtTheEnd) {
  // Starting at slot 1000 makes the 302 bytes, CR included, cross the wrap after 24 of them.
  set_tx(1000, 0);
  std::string text;
  for (int k = 0; k < 300; ++k) text += static_cast<char>('A' + k % 26);
  EXPECT_EQ(UARTwrite(text.data(), 300), 300);
  EXPECT_EQ(UARTwrite("\n", 1), 1);
  ASSERT_TRUE(fake::pump_until_idle());
  EXPECT_EQ(take_line(), bytes(text + "\r\n"));
  // The handler must have switched the transmit interrupt off once it found the ring empty, while
  // the receive bits may stay on.
  EXPECT_EQ(fake::state().uart[0].im & 0x20u, 0u);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
}

// ---------------------------------------------------------------------------
// The interrupt handler's branches, call by call.

struct IsrCase {
  const char *name;
  std::uint32_t ris;    // raw status at entry (the receive status comes from `rx`)
  std::uint32_t im;     // interrupt mask at entry
  std::string ring;     // transmit ring contents at entry
  unsigned fifo_fill;   // bytes already in the transmit FIFO
  Bytes rx;             // bytes waiting in the receive FIFO
  Calls calls;          // what one entry calls, byte-level calls included
  std::string ring_after;
  Bytes rx_ring_after;
};

// The strings below are built from this one at start-up, in the order they are defined, so it has
// to stay above them.
const std::string B = "0x4000c000";
const std::string STATUS = "ROM_UARTIntStatus(" + B + ", 0x1)";

class Isr : public Console, public ::testing::WithParamInterface<IsrCase> {};

TEST_P(Isr, OneEntry) {
  const IsrCase &c = GetParam();
  auto &u = fake::state().uart[0];
  u.tx_stalled = true;
  u.fill_tx(c.fifo_fill);
  // Starting two slots below the top makes the contents wrap: "ab" fills slots 1022 and 1023 and
  // leaves the write index at 0.
  set_tx(1022, 0);
  for (char ch : c.ring) {
    g_pcUARTTxBuffer[g_ui32UARTTxWriteIndex] = static_cast<std::uint8_t>(ch);
    g_ui32UARTTxWriteIndex = (g_ui32UARTTxWriteIndex + 1) % TX;
  }
  u.im = c.im;
  fake::receive(0, c.rx);
  // Or-ed in, since `fake::receive` has already raised the receive status for the bytes in `rx`
  // and an assignment would lose it.
  u.ris |= c.ris;
  fake::state().calls.clear();
  // Switched on only after the setup, so the log holds just the calls of the one handler entry,
  // down to each space check and byte.
  fake::state().record_uart_data = true;

  // Called directly so that exactly one entry happens whatever is pending, including the cases
  // where nothing is pending or the source is masked.
  UARTStdioIntHandler();

  EXPECT_EQ(fake::state().calls, c.calls);
  EXPECT_EQ(tx_ring_from(g_ui32UARTTxReadIndex), bytes(c.ring_after));
  EXPECT_EQ(rx_ring(), c.rx_ring_after);
}

// With 15 bytes in the FIFO there is room for one: 'a' (0x61) goes out, the second space check
// fails and 'b' stays in the ring.
const Calls kTxRefillAB = {"ROM_IntDisable(0x15)", "ROM_UARTSpaceAvail(" + B + ")",
                           "ROM_UARTCharPutNonBlocking(" + B + ", 0x61)", "ROM_UARTSpaceAvail(" + B + ")",
                           "ROM_IntEnable(0x15)"};

Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The handler clears only the sources that are both raised and unmasked: raw 0x20 under mask 0x50
// clears 0x0 and leaves the ring alone. One waiting byte raises the time-out 0x40, three reach the
// level 0x10. Each receive case ends by enabling transmit, even with an empty ring; a transmit
// entry that finds the ring empty switches it off. When both are pending, one 0x60 clear covers
// them and the receive branch's own refill finds the FIFO full.
INSTANTIATE_TEST_SUITE_P(
    Console, Isr,
    ::testing::Values(
        IsrCase{"NothingPending", 0, 0x50, "", 0, {},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x0)"}, "", {}},
        IsrCase{"MaskedSourceIsIgnored", 0x20, 0x50, "ab", 0, {},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x0)"}, "ab", {}},
        IsrCase{"TransmitRingEmptySwitchesTransmitOff", 0x20, 0x70, "", 0, {},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x20)", "ROM_UARTIntDisable(" + B + ", 0x20)"}, "", {}},
        IsrCase{"TransmitRefillUntilFifoFull", 0x20, 0x70, "ab", 15, {},
                cat({{STATUS, "ROM_UARTIntClear(" + B + ", 0x20)"}, kTxRefillAB}), "b", {}},
        IsrCase{"TransmitRefillEmptiesRing", 0x20, 0x70, "a", 0, {},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x20)", "ROM_IntDisable(0x15)",
                 "ROM_UARTSpaceAvail(" + B + ")", "ROM_UARTCharPutNonBlocking(" + B + ", 0x61)",
                 "ROM_UARTSpaceAvail(" + B + ")", "ROM_IntEnable(0x15)", "ROM_UARTIntDisable(" + B + ", 0x20)"},
                "", {}},
        IsrCase{"ReceiveTimeOut", 0, 0x50, "", 0, {'x'},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x40)", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTCharGetNonBlocking(" + B + ")", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTIntEnable(" + B + ", 0x20)"},
                "", {'x'}},
        IsrCase{"ReceiveLevelDrainsWholeFifo", 0, 0x10, "", 0, {'x', 'y', 'z'},
                {STATUS, "ROM_UARTIntClear(" + B + ", 0x10)", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTCharGetNonBlocking(" + B + ")", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTCharGetNonBlocking(" + B + ")", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTCharGetNonBlocking(" + B + ")", "ROM_UARTCharsAvail(" + B + ")",
                 "ROM_UARTIntEnable(" + B + ", 0x20)"},
                "", {'x', 'y', 'z'}},
        IsrCase{"TransmitBranchFirstThenReceiveRefillsAgain", 0x20, 0x70, "ab", 15, {'x'},
                cat({{STATUS, "ROM_UARTIntClear(" + B + ", 0x60)"},
                     kTxRefillAB,
                     {"ROM_UARTCharsAvail(" + B + ")", "ROM_UARTCharGetNonBlocking(" + B + ")",
                      "ROM_UARTCharsAvail(" + B + ")", "ROM_IntDisable(0x15)", "ROM_UARTSpaceAvail(" + B + ")",
                      "ROM_IntEnable(0x15)", "ROM_UARTIntEnable(" + B + ", 0x20)"}}),
                "b", {'x'}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, ReceiveKeeps127BytesAndDropsTheRest) {
  Bytes in;
  for (int k = 0; k < 130; ++k) in.push_back(static_cast<std::uint8_t>(k));
  set_rx(100, 0);  // the stored bytes run over the wrap point
  deliver(in);
  EXPECT_EQ(UARTRxBytesAvail(), 127);
  // From slot 100 the ring takes 28 bytes up to the top and 99 more from slot 0, so values 0 to
  // 126 are kept and 127 to 129 are lost. The FIFO must be emptied all the same, as the next check
  // shows.
  EXPECT_EQ(rx_ring(), Bytes(in.begin(), in.begin() + 127));
  EXPECT_TRUE(fake::state().uart[0].rx.empty());
  EXPECT_TRUE(take_line().empty());
}

TEST_F(Console, OnlyTheLowByteOfAReadIsStored) {
  // These bits sit above the data byte, as a UART reports receive errors. They must not leak into
  // the stored value: the second byte has to read as 0, not as an error pattern.
  fake::state().uart[0].rx_error_bits = 0xF00;
  deliver({0xFF, 0x00});
  EXPECT_EQ(UARTgetc(), 255);
  EXPECT_EQ(UARTgetc(), 0);
}

// ---------------------------------------------------------------------------
// Flushes.

TEST_F(Console, DiscardingFlushEmptiesTheRingButNotTheFifo) {
  EXPECT_EQ(UARTwrite("0123456789abcdefXYZ", 19), 19);  // 16 go to the FIFO, 3 stay queued
  ASSERT_EQ(UARTTxBytesFree(), 1021);
  UARTFlushTx(true);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  fake::pump_until_idle();
  EXPECT_EQ(take_line(), bytes("0123456789abcdef"));
}

struct FlushCase {
  const char *name;
  bool rx;           // UARTFlushRx, else UARTFlushTx(true)
  bool masked_before;
};

class Flush : public Console, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Flush, ResetsIndicesAndRestoresTheMask) {
  const FlushCase &c = GetParam();
  stall_tx();
  set_tx(1000, 40);
  set_rx(120, 20);
  if (c.masked_before) ROM_IntMasterDisable();
  // Drops the masking call made just above, so the log starts with the flush's own.
  fake::state().calls.clear();
  c.rx ? UARTFlushRx() : UARTFlushTx(true);
  // The flush masks interrupts, resets the indices and unmasks only if they were not masked on
  // entry. A caller inside its own masked section therefore stays masked; an unconditional enable
  // would end that section early.
  const Calls expected = c.masked_before ? Calls{"ROM_IntMasterDisable()"}
                                         : Calls{"ROM_IntMasterDisable()", "ROM_IntMasterEnable()"};
  EXPECT_EQ(fake::state().calls, expected);
  EXPECT_EQ(fake::state().primask, c.masked_before);
  if (c.rx) {
    EXPECT_EQ(g_ui32UARTRxReadIndex, 0u);
    EXPECT_EQ(g_ui32UARTRxWriteIndex, 0u);
    // The other ring's index shows that a flush touches only its own side.
    EXPECT_EQ(g_ui32UARTTxReadIndex, 1000u);
  } else {
    EXPECT_EQ(g_ui32UARTTxReadIndex, 0u);
    EXPECT_EQ(g_ui32UARTTxWriteIndex, 0u);
    EXPECT_EQ(g_ui32UARTRxReadIndex, 120u);
  }
}

INSTANTIATE_TEST_SUITE_P(Console, Flush,
                         ::testing::Values(FlushCase{"TxInterruptsOn", false, false},
                                           FlushCase{"TxInterruptsMasked", false, true},
                                           FlushCase{"RxInterruptsOn", true, false},
                                           FlushCase{"RxInterruptsMasked", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, WaitingFlushReturnsOnceTheHandlerTookEverything) {
  std::string text(600, 'w');
  {
    fake::IrqThread irq;
    EXPECT_EQ(UARTwrite(text.data(), 600), 600);
    // The waiting flush depends on the interrupt thread to empty the ring. It returns when the
    // ring is empty, while up to a FIFO's worth may still be on its way out, so the line is
    // compared only after the pump below. The inner scope ends the thread first.
    UARTFlushTx(false);
    EXPECT_EQ(UARTTxBytesFree(), 1024);
  }
  ASSERT_TRUE(fake::pump_until_idle());
  EXPECT_EQ(take_line(), bytes(text));
}

TEST_F(Console, GetcWaitsForTheInterruptToDeliver) {
  fake::IrqThread irq;
  // Nothing here calls `service_irq`, so the bytes can reach the ring only through the interrupt
  // thread, and `UARTgetc` has to wait for it.
  fake::receive(0, {0xFF, 'k'});
  EXPECT_EQ(UARTgetc(), 255);
  EXPECT_EQ(UARTgetc(), 'k');
}

TEST_F(Console, MaskingHoldsTheInterruptThreadOff) {
  const std::string text(100, 'm');
  fake::IrqThread irq;
  ROM_IntMasterDisable();
  UARTwrite(text.data(), 100);  // 16 in the FIFO; the rest needs the handler
  // Gives the thread time to run the handler if masking failed. The 84 bytes left after the FIFO
  // took 16 must still be in the ring; after unmasking, the flush can finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(UARTTxBytesFree(), 1024 - 84);
  ROM_IntMasterEnable();
  UARTFlushTx(false);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
}

// ---------------------------------------------------------------------------
// Configuration.

struct PortCase {
  std::uint32_t port;
  // Written as the fake logs them, in hex with the 0x prefix; the test also parses `base` and
  // `vector` back into numbers.
  std::string base, periph, vector;
};

class Config : public Console, public ::testing::WithParamInterface<PortCase> {};

TEST_P(Config, CallsInOrderAndBinds) {
  const PortCase &c = GetParam();
  fake::reset();
  // Both rings start non-empty so that the zero counts checked below can come only from the
  // configuration's flushes.
  set_tx(5, 10);
  set_rx(7, 3);
  UARTStdioConfig(c.port, 115200, 16000000);
  // The two disable and enable pairs are the two ring flushes. They come before any interrupt is
  // enabled, then all UART sources are switched off and only 0x50 on, and the UART itself is
  // enabled last. 0xf42400 is 16000000 and 0x1c200 is 115200.
  const Calls expected = {
      "ROM_SysCtlPeripheralPresent(" + c.periph + ")",
      "ROM_SysCtlPeripheralEnable(" + c.periph + ")",
      "ROM_UARTConfigSetExpClk(" + c.base + ", 0xf42400, 0x1c200, 0x60)",
      "ROM_UARTFIFOLevelSet(" + c.base + ", 0x0, 0x0)",
      "ROM_IntMasterDisable()",
      "ROM_IntMasterEnable()",
      "ROM_IntMasterDisable()",
      "ROM_IntMasterEnable()",
      "ROM_UARTIntDisable(" + c.base + ", 0xffffffff)",
      "ROM_UARTIntEnable(" + c.base + ", 0x50)",
      "ROM_IntEnable(" + c.vector + ")",
      "ROM_UARTEnable(" + c.base + ")",
  };
  EXPECT_EQ(fake::state().calls, expected);
  EXPECT_EQ(g_ui32Base, std::stoul(c.base, nullptr, 16));
  EXPECT_EQ(g_ui32PortNum, c.port);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  EXPECT_EQ(UARTRxBytesAvail(), 0);
  EXPECT_TRUE(fake::state().nvic_enabled[std::stoul(c.vector, nullptr, 16)]);
  EXPECT_EQ(fake::state().uart[c.port].im, 0x50u);
}

// The vector of port 2 does not follow on from the other two, so it cannot be computed from the
// port number the way the bases can.
INSTANTIATE_TEST_SUITE_P(Console, Config,
                         ::testing::Values(PortCase{0, "0x4000c000", "0xf0001800", "0x15"},
                                           PortCase{1, "0x4000d000", "0xf0001801", "0x16"},
                                           PortCase{2, "0x4000e000", "0xf0001802", "0x31"}),
                         [](const auto &info) { return "Uart" + std::to_string(info.param.port); });

TEST_F(Console, AbsentPortChangesNothing) {
  fake::state().uart[1].present = false;
  // Non-zero indices would reveal a flush, and the binding to UART0 made by the fixture would
  // reveal a change of port: the presence check has to come before both.
  set_tx(5, 10);
  set_rx(7, 3);
  UARTStdioConfig(1, 9600, 16000000);
  EXPECT_EQ(fake::state().calls, Calls{"ROM_SysCtlPeripheralPresent(0xf0001801)"});
  EXPECT_EQ(g_ui32Base, 0x4000C000u);
  EXPECT_EQ(g_ui32PortNum, 0u);
  EXPECT_EQ(g_ui32UARTTxReadIndex, 5u);
  EXPECT_EQ(g_ui32UARTTxWriteIndex, 15u);
  EXPECT_EQ(g_ui32UARTRxReadIndex, 7u);
  EXPECT_EQ(g_ui32UARTRxWriteIndex, 10u);
}

// ---------------------------------------------------------------------------
// Echo and line editing.

TEST_F(Console, EchoSetStoresTheInverse) {
  UARTEchoSet(true);
  EXPECT_FALSE(g_bDisableEcho);
  UARTEchoSet(false);
  EXPECT_TRUE(g_bDisableEcho);
}

struct EchoStep {
  bool echo;
  Bytes in;
};

struct EchoCase {
  const char *name;
  std::vector<EchoStep> steps;  // each delivered as one burst, one handler entry
  Bytes stored;                 // receive ring afterwards, oldest first
  Bytes echoed;                 // what went back on the line
  std::uint32_t rx_read = 0, rx_held = 0;  // receive ring before: `rx_held` bytes 'p' from `rx_read`
};

class Echo : public Console, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, StoresAndEchoes) {
  const EchoCase &c = GetParam();
  // The ring is filled by hand because 127 bytes sent through the handler with echo on would add
  // their own echo. Read 50 with 127 held puts the write index at 49.
  set_rx(c.rx_read, c.rx_held);
  for (std::uint32_t k = 0; k < c.rx_held; ++k) g_pcUARTRxBuffer[(c.rx_read + k) % RX] = 'p';
  for (const EchoStep &s : c.steps) {
    UARTEchoSet(s.echo);
    deliver(s.in);
  }
  ASSERT_TRUE(fake::pump_until_idle());
  EXPECT_EQ(rx_ring(), c.stored);
  EXPECT_EQ(take_line(), c.echoed);
}

// The echo of a line end: CR and LF, then a CR standing for the received byte, whether that was
// CR, LF or escape. The stored byte is not changed. When the receive ring is full, only the first
// two are echoed.
const Bytes CRLFCR = {0x0D, 0x0A, 0x0D};

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A CR with echo on sets the CR memory, even if the ring had no room for it, and the next LF with
// echo on is swallowed and clears it. Other bytes in between do not clear it, so CR, x, LF stores
// CR and x. With echo off the memory is neither set nor used: CR on, LF off, LF on stores the
// first LF and swallows the second.
INSTANTIATE_TEST_SUITE_P(
    Console, Echo,
    ::testing::Values(
        EchoCase{"OrdinaryBytes", {{true, {'a', 0x7F, 0x80, 0xFF}}}, {'a', 0x7F, 0x80, 0xFF}, {'a', 0x7F, 0x80, 0xFF}},
        EchoCase{"CrThenLf", {{true, {0x0D, 0x0A}}}, {0x0D}, CRLFCR},
        EchoCase{"CrLfInSeparateEntries", {{true, {0x0D}}, {true, {0x0A}}}, {0x0D}, CRLFCR},
        EchoCase{"CrByteLf", {{true, {0x0D, 'x', 0x0A}}}, {0x0D, 'x'}, CRLFCR + Bytes{'x'}},
        EchoCase{"LfAlone", {{true, {0x0A}}}, {0x0A}, CRLFCR},
        EchoCase{"TwoLfs", {{true, {0x0A, 0x0A}}}, {0x0A, 0x0A}, CRLFCR + CRLFCR},
        EchoCase{"CrCrLf", {{true, {0x0D, 0x0D, 0x0A}}}, {0x0D, 0x0D}, CRLFCR + CRLFCR},
        EchoCase{"Escape", {{true, {0x1B}}}, {0x1B}, CRLFCR},
        EchoCase{"ByteThenBackspace", {{true, {'a', 0x08}}}, {}, {'a', 0x08, 0x20, 0x08}},
        EchoCase{"BackspaceRemovesNewestOnly", {{true, {'a', 'b', 0x08, 'c'}}}, {'a', 'c'},
                 {'a', 'b', 0x08, 0x20, 0x08, 'c'}},
        EchoCase{"BackspaceOnEmptyRing", {{true, {0x08}}}, {}, {}},
        EchoCase{"CrIntoFullRingStillEchoesLineEnd", {{true, {0x0D, 0x0A}}}, Bytes(127, 'p'), {0x0D, 0x0A}, 50, 127},
        EchoCase{"ByteIntoFullRingIsNotEchoed", {{true, {'z'}}}, Bytes(127, 'p'), {}, 50, 127},
        EchoCase{"EchoOffStoresEverything", {{false, {0x08, 0x0A, 0x0D, 0x1B}}}, {0x08, 0x0A, 0x0D, 0x1B}, {}},
        EchoCase{"EchoOffKeepsCrMemory", {{true, {0x0D}}, {false, {0x0A}}, {true, {0x0A}}}, {0x0D, 0x0A},
                 CRLFCR},
        EchoCase{"EchoOffLeavesCrMemoryClear", {{false, {0x0D}}, {true, {0x0A}}}, {0x0D, 0x0A}, CRLFCR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, BackspaceAtIndexZeroMovesTheWriteIndexTo127) {
  g_pcUARTRxBuffer[127] = 'p';
  set_rx(127, 1);
  // The newest byte is in slot 127 and the write index has wrapped to 0, so stepping back must
  // give 127 rather than run below zero.
  ASSERT_EQ(g_ui32UARTRxWriteIndex, 0u);
  UARTEchoSet(true);
  deliver({0x08});
  EXPECT_EQ(g_ui32UARTRxWriteIndex, 127u);
  EXPECT_EQ(UARTRxBytesAvail(), 0);
}

// ---------------------------------------------------------------------------
// Echo beside main-loop output: both queue into the transmit ring.

// Whether `line` is `a` and `b` merged, each in its own order.
bool interleaves(const Bytes &line, const Bytes &a, const Bytes &b) {
  // Equal lengths also keep `line[i + j - 1]` in range in the loops below.
  if (line.size() != a.size() + b.size()) return false;
  // can[j]: line[0, i + j) merges a[0, i) and b[0, j), for the current i.
  std::vector<bool> can(b.size() + 1, false);
  for (std::size_t i = 0; i <= a.size(); ++i) {
    for (std::size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 && j == 0) {
        can[j] = true;
        continue;
      }
      // `can[j]` still holds the answer for i - 1 here, while `can[j - 1]` was already updated for
      // this i, so one row is enough. For a = "ab", b = "x", line = "axb": a gives i = 1, j = 0; x
      // gives i = 1, j = 1; b gives i = 2, j = 1, which is true. Tracking all splits matters when
      // both sides could supply the next byte and a greedy choice might take the wrong one.
      const bool from_a = i > 0 && can[j] && a[i - 1] == line[i + j - 1];
      const bool from_b = j > 0 && can[j - 1] && b[j - 1] == line[i + j - 1];
      can[j] = from_a || from_b;
    }
  }
  return can[b.size()];
}

struct InterleaveCase {
  const char *name;
  std::string text;      // the main loop's output: UARTprintf line by line, or UARTwriteRaw byte by byte
  bool raw;
  std::string received;  // one byte arrives at every `every`-th point where the main loop can be interrupted
  unsigned every;
  std::string echo;      // the echo of `received`
  std::string stored;    // the receive ring afterwards
};

// Googletest finds this by the argument's namespace and prints the name for a failing case instead
// of the object's raw bytes.
void PrintTo(const InterleaveCase &c, std::ostream *os) { *os << c.name; }

class EchoBesideOutput : public Console, public ::testing::WithParamInterface<InterleaveCase> {};

// The handler runs wherever the chip could interrupt the main loop while it queues (the fake's
// preemption points) and echoes into the same ring; the line moves two bytes at each such point.
// Whatever the schedule, the line carries the main loop's output and the echo, each whole and in
// its own order, and the receive ring the bytes as received.
TEST_P(EchoBesideOutput, NeitherLosesNorRepeatsAByte) {
  const InterleaveCase &c = GetParam();
  UARTEchoSet(true);
  std::size_t arrived = 0;
  fake::state().record_calls = false;
  // The hook captures this test's locals by reference, so it must not outlive them. Draining
  // before the byte arrives keeps the transmit ring moving while the main loop is still queueing;
  // `arrived` hands out each byte of `received` once.
  fake::state().preempt = [&](std::uint64_t point) {
    fake::drain_tx(0, 2);
    if (point % c.every == 0 && arrived < c.received.size()) {
      fake::receive(0, {static_cast<std::uint8_t>(c.received[arrived++])});
    }
  };
  Bytes expected_text;
  std::size_t from = 0;
  while (from < c.text.size()) {
    if (c.raw) {
      // A free count of 1 means a full ring, so the wait goes on until at least one slot can be
      // used; the write is then expected to take its byte.
      const auto b = static_cast<unsigned char>(c.text[from++]);
      while (UARTTxBytesFree() < 2) fake::pump_until_idle(1);
      ASSERT_EQ(UARTwriteRaw(b), 1);
      expected_text.push_back(b);
      continue;
    }
    // The piece runs through its line feed, or to the end of the text when there is none: "ab\ncd"
    // gives the ends 3 and 5. Without the `min`, adding 1 to `npos` would give 0 and the loop
    // would never advance.
    const std::size_t end = std::min(c.text.find('\n', from), c.text.size() - 1) + 1;
    const std::string line = c.text.substr(from, end - from);
    UARTprintf("%s", line.c_str());
    for (char ch : line) {
      // `UARTprintf` output gets a CR before each LF, while the raw branch above expects its bytes
      // unchanged.
      if (ch == '\n') expected_text.push_back('\r');
      expected_text.push_back(static_cast<std::uint8_t>(ch));
    }
    from = end;
  }
  // Taken off before the final pump, so no more input can arrive while the rest of the line
  // drains.
  fake::state().preempt = nullptr;
  // If the main loop passed too few points, part of the echo would be missing for a reason
  // unrelated to the rings. With `every` at 3, 100 received bytes need about 300 points.
  ASSERT_EQ(arrived, c.received.size()) << "the schedule ended before every byte arrived";
  ASSERT_TRUE(fake::pump_until_idle());
  const Bytes line = take_line();
  EXPECT_TRUE(interleaves(line, expected_text, bytes(c.echo)))
      << line.size() << " bytes on the line for " << expected_text.size() << " of output and " << c.echo.size()
      << " of echo";
  EXPECT_EQ(rx_ring(), bytes(c.stored));
}

std::string repeat(const std::string &s, unsigned n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// The 40 lines come to 1910 bytes, 1950 with their CRs. That is more than the ring holds, so the
// output has to drain while it is being queued and the indices go past the wrap.
const std::string kLines = [] {
  std::string text;
  for (int k = 0; k < 40; ++k) text += "line " + std::to_string(k) + " of the main loop's output, queued whole\n";
  return text;
}();

// Nothing reads the receive ring during a run, so each case stores fewer than 127 bytes: 100, 40,
// 20 and 100. In the line-end case the CR and the escape are stored and echoed as line ends, and
// the LF is swallowed because the CR memory outlasts the escape. In the backspace case each "ab\b"
// leaves one 'a'.
INSTANTIATE_TEST_SUITE_P(
    Console, EchoBesideOutput,
    ::testing::Values(
        InterleaveCase{"PlainBytesBesideLines", kLines, false, repeat("ABCDEFGHIJ", 10), 3, repeat("ABCDEFGHIJ", 10),
                       repeat("ABCDEFGHIJ", 10)},
        InterleaveCase{"LineEndsBesideLines", kLines, false, repeat("\r\x1b\n", 20), 5, repeat("\r\n\r\r\n\r", 20),
                       repeat("\r\x1b", 20)},
        InterleaveCase{"BackspacesBesideLines", kLines, false, repeat("ab\b", 20), 4, repeat("ab\b \b", 20),
                       repeat("a", 20)},
        InterleaveCase{"PlainBytesBesideRawBytes", repeat("0123456789", 150), true, repeat("ABCDEFGHIJ", 10), 7,
                       repeat("ABCDEFGHIJ", 10), repeat("ABCDEFGHIJ", 10)}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
