// UART model: FIFOs, baud timing, interrupt sources and the interrupt line.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/models/uart.h"

namespace {

using sim::Picos;

constexpr std::uint32_t kDr = 0x000, kRsr = 0x004, kFr = 0x018, kIbrd = 0x024, kFbrd = 0x028,
                        kLcrh = 0x02C, kCtl = 0x030, kIfls = 0x034, kIm = 0x038, kRis = 0x03C,
                        kMis = 0x040, kIcr = 0x044, kCc = 0xFC8;
constexpr std::uint32_t kBusy = 1u << 3, kRxfe = 1u << 4, kTxff = 1u << 5, kRxff = 1u << 6,
                        kTxfe = 1u << 7;
constexpr std::uint32_t kRx = 0x10, kTx = 0x20, kRt = 0x40, kOe = 0x400;
constexpr std::uint32_t k8N1Fifo = 0x70, k8N1 = 0x60;
constexpr std::uint32_t kEnabled = 0x301, kEot = 0x10, kHse = 0x20;

struct FakeTime : sim::TimeSource {
  Picos t = 0;
  Picos now() const override { return t; }
};

// 115200 baud from the PIOSC, as the firmware sets it up.
void configure(sim::Uart &u, std::uint32_t lcrh = k8N1Fifo, std::uint32_t ctl = kEnabled, std::uint32_t ifls = 0) {
  u.set_reg(kCc, 5);
  u.set_reg(kIbrd, 8);
  u.set_reg(kFbrd, 44);
  u.set_reg(kLcrh, lcrh);
  u.set_reg(kIfls, ifls);
  u.set_reg(kCtl, ctl);
}

// Byte-level use of the registers, as a driver does it: FR says whether DR has a byte or room.
bool has_byte(sim::Uart &u) { return (u.reg(kFr) & kRxfe) == 0; }
bool has_room(sim::Uart &u) { return (u.reg(kFr) & kTxff) == 0; }
// The next received entry (data and error bits), or -1 when the receive FIFO is empty.
std::int32_t get(sim::Uart &u) { return has_byte(u) ? static_cast<std::int32_t>(u.reg(kDr)) : -1; }
// Queue a byte; false when the transmit FIFO is full.
bool put(sim::Uart &u, std::uint8_t byte) {
  if (!has_room(u)) return false;
  u.set_reg(kDr, byte);
  return true;
}

// FIFO entries at IFLS level codes 0-4 (1/8 ... 7/8 of 16).
constexpr unsigned kLevelEntries[] = {2, 4, 8, 12, 14};

class UartTest : public ::testing::Test {
 protected:
  FakeTime time;
  std::uint32_t sysclk = 80'000'000;
  std::vector<bool> line_changes;
  std::vector<std::pair<std::uint8_t, Picos>> sent;
  sim::Uart uart{"UART0", 5, time, [this](unsigned irq, bool level) {
                   EXPECT_EQ(irq, 5u);
                   line_changes.push_back(level);
                 },
                 [this] { return sysclk; }};

  void SetUp() override {
    uart.on_transmit([this](std::uint8_t b) { sent.emplace_back(b, time.t); });
  }
  void setup(std::uint32_t lcrh = k8N1Fifo, std::uint32_t ctl = kEnabled, std::uint32_t ifls = 0) {
    configure(uart, lcrh, ctl, ifls);
  }
  bool line() const { return !line_changes.empty() && line_changes.back(); }
  void step(Picos to) {
    time.t = to;
    uart.advance(to);
  }
};

TEST_F(UartTest, ResetValuesAndUnmodelledRegisters) {
  struct Case { std::uint32_t offset, value; };
  for (const Case c : {Case{kFr, 0x90}, Case{kCtl, 0x300}, Case{kIfls, 0x12}, Case{kLcrh, 0},
                       Case{kIm, 0}, Case{kRis, 0}, Case{kCc, 0}, Case{0xFF0, 0x0D}, Case{0xFF4, 0xF0},
                       Case{0xFF8, 0x05}, Case{0xFFC, 0xB1}}) {
    std::uint32_t v = 0xDEAD;
    ASSERT_EQ(uart.read(c.offset, 4, v), sim::Access::Done) << std::hex << c.offset;
    EXPECT_EQ(v, c.value) << std::hex << c.offset;
  }
  std::uint32_t v;
  EXPECT_EQ(uart.read(0x008, 4, v), sim::Access::NotModelled);
  EXPECT_EQ(uart.write(0x04C, 4, 1), sim::Access::NotModelled);
  EXPECT_EQ(uart.frame_time(), sim::kNever);
}

TEST_F(UartTest, FrameTimeFollowsDivisorClockAndLineControl) {
  struct Case {
    std::uint32_t cc, sysclk, ibrd, fbrd, lcrh, ctl;
    double seconds;  // expected frame length
  };
  const Case cases[] = {
      {5, 80'000'000, 8, 44, k8N1Fifo, kEnabled, 10.0 / 115200},          // PIOSC, firmware's set-up
      {0, 80'000'000, 43, 26, k8N1Fifo, kEnabled, 10.0 / 115200},         // system clock at 80 MHz
      {0, 16'000'000, 8, 44, k8N1Fifo, kEnabled, 10.0 / 115200},          // system clock at 16 MHz
      {5, 80'000'000, 8, 44, k8N1Fifo, kEnabled | kHse, 10.0 / 230400},   // HSE halves the bit
      {5, 80'000'000, 8, 44, 0x70 | 0x02 | 0x08, kEnabled, 12.0 / 115200},  // 8 data, parity, 2 stop
      {5, 80'000'000, 8, 44, 0x50, kEnabled, 9.0 / 115200},               // 7 data bits
      {5, 80'000'000, 8, 44, 0x10, kEnabled, 7.0 / 115200},               // 5 data bits
  };
  for (const Case &c : cases) {
    sysclk = c.sysclk;
    uart.set_reg(kCc, c.cc);
    uart.set_reg(kIbrd, c.ibrd);
    uart.set_reg(kFbrd, c.fbrd);
    uart.set_reg(kLcrh, c.lcrh);
    uart.set_reg(kCtl, c.ctl);
    const double got = static_cast<double>(uart.frame_time()) / sim::kPicosPerSecond;
    EXPECT_NEAR(got / c.seconds, 1.0, 0.001) << "cc " << c.cc << " ibrd " << c.ibrd << " lcrh " << c.lcrh;
  }
}

TEST_F(UartTest, NewDivisorWaitsForLcrhWrite) {
  setup();
  const Picos before = uart.frame_time();
  uart.set_reg(kIbrd, 4);
  uart.set_reg(kFbrd, 22);
  EXPECT_EQ(uart.frame_time(), before);
  uart.set_reg(kLcrh, k8N1Fifo);
  EXPECT_NEAR(static_cast<double>(uart.frame_time()) / before, 0.5, 0.001);
}

TEST_F(UartTest, BytesLeaveBackToBackAtTheEndOfTheirStopBits) {
  setup();
  const Picos frame = uart.frame_time();
  time.t = 1000;
  for (std::uint8_t b : {0x41, 0x42, 0x43}) ASSERT_TRUE(put(uart, b));
  EXPECT_EQ(uart.next_event(), 1000 + frame);
  EXPECT_TRUE(uart.reg(kFr) & kBusy);
  step(1000 + frame - 1);
  EXPECT_TRUE(sent.empty());
  // Advancing late still places each frame right after the previous one.
  step(1000 + 3 * frame + 5);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, 0x41);
  EXPECT_EQ(sent[2].first, 0x43);
  EXPECT_TRUE(uart.tx_idle());
  EXPECT_EQ(uart.reg(kFr) & (kBusy | kTxfe), kTxfe);
  EXPECT_EQ(uart.next_event(), sim::kNever);
}

TEST_F(UartTest, FifoCapacityAndFlags) {
  struct Case {
    std::uint32_t lcrh;
    unsigned depth;
  };
  for (const Case c : {Case{k8N1Fifo, 16}, Case{k8N1, 1}}) {
    sim::Uart u{"UART1", 6, time, {}, [] { return 16'000'000u; }};
    configure(u, c.lcrh, 0x201);  // receiver on, transmitter off: nothing drains
    for (unsigned i = 0; i < c.depth; ++i) {
      EXPECT_EQ(u.reg(kFr) & kTxff, 0u);
      ASSERT_TRUE(put(u, static_cast<std::uint8_t>(i)));
    }
    EXPECT_FALSE(has_room(u));
    EXPECT_FALSE(put(u, 0xEE));
    EXPECT_EQ(u.reg(kFr) & (kTxff | kTxfe | kBusy), kTxff | kBusy);

    for (unsigned i = 0; i < c.depth; ++i) u.receive(static_cast<std::uint8_t>(0x80 + i));
    EXPECT_EQ(u.reg(kFr) & (kRxff | kRxfe), kRxff);
    for (unsigned i = 0; i < c.depth; ++i) EXPECT_EQ(get(u), static_cast<std::int32_t>(0x80 + i));
    EXPECT_EQ(get(u), -1);
    EXPECT_EQ(u.reg(kFr) & (kRxff | kRxfe), kRxfe);
  }
}

TEST_F(UartTest, OverrunLosesTheByteAndFlagsIt) {
  setup();
  for (unsigned i = 0; i < 16; ++i) uart.receive(static_cast<std::uint8_t>(i));
  EXPECT_EQ(uart.reg(kRis) & kOe, 0u);
  uart.receive(0x99);  // lost
  EXPECT_TRUE(uart.reg(kRis) & kOe);
  EXPECT_TRUE(uart.reg(kRsr) & 0x8);
  EXPECT_FALSE(line());  // OE masked
  uart.set_reg(kIm, kOe);
  EXPECT_EQ(uart.reg(kMis), kOe);
  EXPECT_TRUE(line());
  uart.set_reg(kIcr, kOe);
  EXPECT_EQ(uart.reg(kMis), 0u);
  EXPECT_FALSE(line());

  // The sixteen stored bytes are intact; the next byte that finds room carries OE in DR.
  for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(get(uart), static_cast<std::int32_t>(i));
  uart.receive(0x55);
  EXPECT_EQ(get(uart), 0x855);
  uart.receive(0x56);
  EXPECT_EQ(get(uart), 0x56);
  EXPECT_TRUE(uart.reg(kRsr) & 0x8);
  uart.set_reg(kRsr, 0);  // ECR: any write clears
  EXPECT_EQ(uart.reg(kRsr), 0u);
}

TEST_F(UartTest, TransmitInterruptOnlyOnTheTransitionThroughTheLevel) {
  setup();
  uart.set_reg(kIm, kTx);
  EXPECT_EQ(uart.reg(kRis) & kTx, 0u);  // empty FIFO at enable: nothing
  const Picos frame = uart.frame_time();
  // Three bytes: the shifter takes one, two wait, never above the level of 2.
  for (int i = 0; i < 3; ++i) put(uart, 0x30);
  step(3 * frame);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(uart.reg(kRis) & kTx, 0u);
  EXPECT_FALSE(line());
}

TEST_F(UartTest, TransmitInterruptAtEachLevel) {
  for (unsigned code = 0; code <= 4; ++code) {
    const unsigned level = kLevelEntries[code];
    sim::Uart u{"UART2", 33, time, {}, [] { return 16'000'000u; }};
    configure(u, k8N1Fifo, kEnabled, code);
    u.set_reg(kIm, kTx);
    unsigned sent_count = 0;
    u.on_transmit([&](std::uint8_t) { ++sent_count; });
    time.t = 0;
    // 17 bytes: one goes straight to the shifter, sixteen fill the FIFO.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(put(u, 0x41));
    ASSERT_FALSE(has_room(u));
    int raised_after = -1;
    for (unsigned k = 1; k <= 17 && raised_after < 0; ++k) {
      time.t = k * u.frame_time();
      u.advance(time.t);
      if (u.reg(kMis) & kTx) raised_after = static_cast<int>(sent_count);
    }
    // After k bytes left, the FIFO holds 16 - k: the interrupt comes when that reaches the level.
    EXPECT_EQ(raised_after, static_cast<int>(16 - level)) << "IFLS code " << code;
    // Refilling above the level clears it.
    for (unsigned i = 0; i < 2; ++i) put(u, 0x42);
    EXPECT_EQ(u.reg(kRis) & kTx, 0u) << "IFLS code " << code;
  }
}

TEST_F(UartTest, TransmitInterruptClearedByIcrAndEotWaitsForTheLastStopBit) {
  setup();
  uart.set_reg(kIm, kTx);
  const Picos frame = uart.frame_time();
  for (int i = 0; i < 4; ++i) put(uart, 0x41);  // 3 in FIFO: above the level
  step(frame);                                              // FIFO falls to 2
  EXPECT_TRUE(uart.reg(kMis) & kTx);
  EXPECT_TRUE(line());
  uart.set_reg(kIcr, kTx);
  EXPECT_FALSE(line());
  step(4 * frame);

  uart.set_reg(kCtl, kEnabled | kEot);
  const Picos t0 = time.t;
  for (int i = 0; i < 6; ++i) put(uart, 0x41);
  step(t0 + 5 * frame);  // through the level, one byte still on the pin
  EXPECT_EQ(uart.reg(kRis) & kTx, 0u);
  step(t0 + 6 * frame);
  EXPECT_TRUE(uart.tx_idle());
  EXPECT_TRUE(uart.reg(kMis) & kTx);
  put(uart, 0x41);  // more data: no longer the end of transmission
  EXPECT_EQ(uart.reg(kRis) & kTx, 0u);
}

TEST_F(UartTest, ReceiveInterruptAtEachLevel) {
  for (unsigned code = 0; code <= 4; ++code) {
    const unsigned level = kLevelEntries[code];
    sim::Uart u{"UART2", 33, time, {}, [] { return 16'000'000u; }};
    configure(u, k8N1Fifo, kEnabled, code << 3);
    u.set_reg(kIm, kRx);
    for (unsigned n = 1; n <= level; ++n) {
      EXPECT_EQ(u.reg(kMis) & kRx, 0u) << "code " << code << " at " << n - 1;
      u.receive(static_cast<std::uint8_t>(n));
    }
    EXPECT_TRUE(u.reg(kMis) & kRx) << "code " << code;
    get(u);  // below the level again
    EXPECT_EQ(u.reg(kRis) & kRx, 0u) << "code " << code;
  }
}

// The register table's quiet reads (the ones a debugger is served) change nothing the firmware
// could see, with bytes received, one being sent and interrupts pending; DR's read does.
TEST_F(UartTest, QuietReadsChangeNoRegister) {
  setup();
  uart.set_reg(kIm, kRx | kRt);
  for (std::uint8_t b : {0x41, 0x42}) uart.receive(b);  // the receive level: RIS.RX set
  ASSERT_TRUE(put(uart, 0x55));
  step(time.t + 1000);
  std::vector<std::uint32_t> quiet;
  for (std::uint32_t offset = 0; offset < 0x1000; offset += 4) {
    if (uart.quiet_read(offset)) quiet.push_back(offset);
  }
  const auto values = [&] {
    std::vector<std::uint32_t> v;
    for (std::uint32_t offset : quiet) v.push_back(uart.reg(offset));
    return v;
  };
  const std::vector<std::uint32_t> before = values();
  for (std::uint32_t offset : quiet) {
    std::uint32_t value = 0;
    (void)uart.read(offset, 4, value);
    EXPECT_EQ(values(), before) << "after a read at 0x" << std::hex << offset;
  }
  EXPECT_FALSE(uart.quiet_read(kDr));
  EXPECT_EQ(uart.reg(kDr), 0x41u);
  EXPECT_NE(values(), before) << "DR's read took a byte: the comparison sees it";
}

TEST_F(UartTest, ReceiveTimeOutAfter32QuietBitPeriods) {
  setup();
  uart.set_reg(kIm, kRt);
  const Picos bit = uart.frame_time() / 10;
  time.t = 5000;
  uart.receive(0x31);  // one byte: below the receive level
  EXPECT_EQ(uart.reg(kMis), 0u);
  EXPECT_NEAR(static_cast<double>(uart.next_event() - 5000), 32.0 * bit, 32.0);
  step(uart.next_event() - 1);
  EXPECT_EQ(uart.reg(kMis), 0u);
  step(uart.next_event());
  EXPECT_EQ(uart.reg(kMis), kRt);
  EXPECT_TRUE(line());
  EXPECT_EQ(get(uart), 0x31);  // read empty: cleared
  EXPECT_EQ(uart.reg(kRis) & kRt, 0u);
  EXPECT_FALSE(line());

  // A byte received meanwhile restarts the count.
  const Picos t1 = time.t;
  uart.receive(0x32);
  step(t1 + 20 * bit);
  uart.receive(0x33);
  step(t1 + 40 * bit);
  EXPECT_EQ(uart.reg(kRis) & kRt, 0u);
  step(t1 + 53 * bit);
  EXPECT_TRUE(uart.reg(kRis) & kRt);
  uart.set_reg(kIcr, kRt);
  EXPECT_EQ(uart.reg(kRis) & kRt, 0u);
  EXPECT_FALSE(line());
}

TEST_F(UartTest, ReceiveTimeOutShowsOnlyWhileRtimIsSet) {
  setup();
  uart.receive(0x31);
  step(uart.next_event());
  EXPECT_EQ(uart.reg(kRis) & kRt, 0u);
  uart.set_reg(kIm, kRt);
  EXPECT_EQ(uart.reg(kRis) & kRt, kRt);
  EXPECT_TRUE(line());
}

TEST_F(UartTest, NothingIsReceivedOrSentWhileDisabled) {
  setup(k8N1Fifo, 0x300);  // UARTEN clear
  EXPECT_FALSE(uart.receiving());
  uart.receive(0x41);
  EXPECT_TRUE(uart.reg(kFr) & kRxfe);
  put(uart, 0x42);
  step(10 * uart.frame_time());
  EXPECT_TRUE(sent.empty());
  uart.set_reg(kCtl, kEnabled);  // enabling starts the waiting byte
  step(time.t + uart.frame_time());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 0x42);
}

TEST_F(UartTest, ByteStoreQueuesAndWordLoadTakesFromDr) {
  setup();
  uart.set_reg(kIm, kRx | kRt);
  ASSERT_EQ(uart.write(kDr, 1, 0x5A), sim::Access::Done);  // a byte store to DR queues the byte
  step(uart.frame_time());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 0x5A);
  uart.receive(0x61);
  uart.receive(0x62);
  EXPECT_TRUE(has_byte(uart));
  std::uint32_t v = 0;
  ASSERT_EQ(uart.read(kDr, 4, v), sim::Access::Done);
  EXPECT_EQ(v, 0x61u);
  EXPECT_EQ(uart.reg(kRis) & kRx, 0u);
  EXPECT_EQ(get(uart), 0x62);
  EXPECT_FALSE(has_byte(uart));
}

}  // namespace
