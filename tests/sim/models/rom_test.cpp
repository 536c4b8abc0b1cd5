// ROM model: table layout and the register-level effect of the calls the firmware makes.
#include <gtest/gtest.h>


#include <map>
#include <string>

#include "sim/core/soc.h"
#include "sim/models/rom.h"

namespace {

using Group = sim::SysCtl::Group;

// Calls ROM functions the way firmware does, through a pointer to a table and then a stub address
// in that table, and checks what they leave in the peripheral models and in R0. The fixture wires
// the models to one fake clock and one fake processor, which also records the reason when a call
// cannot be served. State lasts for the whole of a test, so later checks depend on the calls made
// before them.
constexpr std::uint32_t kUartTable = 0x01000014, kGpioTable = 0x01000020, kScTable = 0x01000044,
                        kIcTable = 0x01000048, kFpTable = 0x01000078;
constexpr std::uint32_t kUart0 = 0x4000C000;

// Time stands still until a test assigns t.
struct FakeTime : sim::TimeSource {
  sim::Picos t = 0;
  sim::Picos now() const override { return t; }
};

// A register that was never set reads as 0. Both memory accessors report failure, so the calls
// made here have to take their arguments from registers.
struct FakeCpu : sim::Cpu {
  std::map<sim::Reg, std::uint32_t> regs;
  // Interrupts start masked, which the first result expected in
  // ProcessorInterruptsReturnThePreviousState relies on.
  bool masked = true;
  std::uint64_t cycles = 0;
  std::string failure;
  std::uint32_t reg(sim::Reg id) const override {
    auto it = regs.find(id);
    return it == regs.end() ? 0 : it->second;
  }
  void set_reg(sim::Reg id, std::uint32_t v) override { regs[id] = v; }
  bool primask() const override { return masked; }
  void set_primask(bool m) override { masked = m; }
  void add_cycles(std::uint64_t c) override { cycles += c; }
  bool read_memory(std::uint32_t, void *, std::size_t) const override { return false; }
  bool write_memory(std::uint32_t, const void *, std::size_t) override { return false; }
  void refresh_mode_flags() override {}
  void fail(const char *what) override { failure = what; }
  bool failed() const override { return !failure.empty(); }
};

// Reads a little-endian word from the image; all four bytes must lie inside it. The top byte is
// widened to unsigned first, since shifting a promoted int by 24 could reach the sign bit.
std::uint32_t word(const std::vector<std::uint8_t> &image, std::uint32_t address) {
  const std::uint32_t at = address - sim::soc::kRom.base;
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | std::uint32_t{image[at + 3]} << 24;
}

// Members are initialised in declaration order: time and table come before the models that refer
// to them, and rom comes before the image taken from it.
class RomTest : public ::testing::Test {
 protected:
  FakeTime time;
  FakeCpu cpu;
  sim::SysCtl sysctl;
  // The second argument is the starting PCTL value; the pin tests below expect only one nibble of
  // it to change.
  sim::Gpio gpio_a{"GPIOA", 0x00222211, time};
  sim::Gpio gpio_b{"GPIOB", 0x00003300, time};
  sim::ExceptionTable table;
  sim::Nvic nvic{table};
  sim::Scb scb{table, [] { return 0u; }};
  // UART0 drives interrupt 5, which is vector 21 once the 16 system vectors are counted.
  sim::Uart uart0{"UART0", 5, time, [this](unsigned irq, bool level) { nvic.set_line(irq, level); },
                  [this] { return sysctl.sysclk_hz(); }};
  sim::Rom rom{cpu, sim::RomPeripherals{sysctl, gpio_a, gpio_b, {&uart0, nullptr, nullptr}, nvic, scb}, false};
  std::vector<std::uint8_t> image = rom.image();

  // Call entry `entry` of the table whose address `table_ptr` holds, as the firmware does.
  std::uint32_t call(std::uint32_t table_ptr, unsigned entry, std::uint32_t r0 = 0, std::uint32_t r1 = 0,
                     std::uint32_t r2 = 0, std::uint32_t r3 = 0) {
    cpu.set_reg(sim::Reg::R0, r0);
    cpu.set_reg(sim::Reg::R1, r1);
    cpu.set_reg(sim::Reg::R2, r2);
    cpu.set_reg(sim::Reg::R3, r3);
    // The inner lookup yields the table's address and the outer one the stub's address, which is
    // passed on with its Thumb bit still set.
    rom.execute(word(image, word(image, table_ptr) + 4 * entry));
    return cpu.reg(sim::Reg::R0);
  }
};

TEST_F(RomTest, EveryTableEntryIsItsOwnThumbStub) {
  ASSERT_EQ(image.size(), sim::soc::kRom.size);
  std::map<std::uint32_t, int> stubs;
  for (std::uint32_t ptr : {kUartTable, kGpioTable, kScTable, kIcTable, kFpTable}) {
    const std::uint32_t table = word(image, ptr);
    ASSERT_GE(table, sim::soc::kRom.base) << std::hex << ptr;
    ASSERT_LT(table, sim::soc::kRom.base + sim::soc::kRom.size) << std::hex << ptr;
    for (unsigned e = 0; e < 32; ++e) {
      const std::uint32_t entry = word(image, table + 4 * e);
      ASSERT_EQ(entry & 1, 1u) << "Thumb bit, table " << std::hex << ptr << " entry " << e;
      const std::uint32_t at = (entry & ~1u) - sim::soc::kRom.base;
      // An entry below the ROM base wraps to a huge unsigned offset, so this one check catches
      // both ends before the halfword is read.
      ASSERT_LT(at + 1, image.size());
      EXPECT_EQ(image[at] | image[at + 1] << 8, 0x4770) << "bx lr";
      ++stubs[entry];
    }
  }
  EXPECT_EQ(stubs.size(), 5u * 32u);  // no two entries share a stub
}

TEST_F(RomTest, BringUpCallsSetTheRegisters) {
  call(kFpTable, 0);
  EXPECT_TRUE(scb.fpu_enabled());
  // Clearing the register first proves that entry 4 itself sets the two top bits.
  scb.set_fpccr(0);
  call(kFpTable, 4);
  EXPECT_EQ(scb.fpccr(), 0xC0000000u);

  const std::uint64_t before = cpu.cycles;
  // The word selects the 400 MHz PLL output with a divisor field of 2 and a low bit of 0, giving
  // (2 * 2 + 0) + 1 = 5 and 400 / 5 = 80 MHz.
  call(kScTable, 23, 0xC1000540);
  EXPECT_EQ(sysctl.sysclk_hz(), 80'000'000u);
  EXPECT_GT(cpu.cycles - before, 1000u);  // the wait for PLL lock costs time

  call(kScTable, 6, 0xF0001800);
  call(kScTable, 6, 0xF0000801);
  EXPECT_TRUE(sysctl.clocked(Group::Uart, 0));
  EXPECT_TRUE(sysctl.clocked(Group::Gpio, 1));
  EXPECT_FALSE(sysctl.clocked(Group::Gpio, 0));
  // UART 7 was never clocked, so the 1 reports presence and not gating; UART 8 does not exist.
  EXPECT_EQ(call(kScTable, 4, 0xF0001807), 1u);
  EXPECT_EQ(call(kScTable, 4, 0xF0001808), 0u);

  call(kGpioTable, 26, 0x00000002);  // PA0 function 2
  // The word holds port 1, bit shift 4 and function 1, so the second nibble of port B's PCTL goes
  // from 0 to 1.
  call(kGpioTable, 26, 0x00010401);  // PB1 function 1
  EXPECT_EQ(gpio_a.pctl(), 0x00222212u);
  EXPECT_EQ(gpio_b.pctl(), 0x00003310u);
  call(kGpioTable, 21, 0x40004000, 3);
  EXPECT_EQ(gpio_a.afsel(), 3u);
  EXPECT_EQ(gpio_a.den(), 3u);
  EXPECT_EQ(gpio_b.afsel(), 0u);
  EXPECT_TRUE(cpu.failure.empty()) << cpu.failure;
}

TEST_F(RomTest, UartLineSetUpFromClockAndBaud) {
  struct Case {
    std::uint32_t clock, baud, ibrd, fbrd, hse;
  };
  // For 16 MHz and 115200 the divisor is 16000000 / (16 * 115200) = 8.68, so the integer part is 8
  // and the fraction 0.68 * 64 rounds to 44. High-speed mode divides by 8 instead: 16 / (8 * 1.5)
  // = 1.33 gives 1 and 21.
  const Case cases[] = {
      {16'000'000, 115200, 8, 44, 0},
      {80'000'000, 115200, 43, 26, 0},
      {16'000'000, 1'500'000, 1, 21, 0x20},  // above clock/16: high-speed mode
  };
  for (const Case &c : cases) {
    uart0.set_reg(0xFC8, 5);
    call(kUartTable, 5, kUart0, c.clock, c.baud, 0x60);
    EXPECT_EQ(uart0.reg(0x024), c.ibrd) << c.baud;
    EXPECT_EQ(uart0.reg(0x028), c.fbrd) << c.baud;
    EXPECT_EQ(uart0.reg(0x02C), 0x70u);  // 8N1 with FIFOs
    EXPECT_EQ(uart0.reg(0x030), 0x301u | c.hse);
  }
  // The last case left 1.5 Mbaud set, so the line is configured again before its frame time is
  // measured. A frame is 10 bits; the rounded divisor makes it about 0.08% long, inside the
  // tolerance.
  call(kUartTable, 5, kUart0, 16'000'000, 115200, 0x60);
  EXPECT_NEAR(static_cast<double>(uart0.frame_time()) / sim::kPicosPerSecond * 115200 / 10, 1.0, 0.001);
  call(kUartTable, 3, kUart0, 0, 0);
  EXPECT_EQ(uart0.reg(0x034), 0u);
}

TEST_F(RomTest, UartByteAndInterruptCalls) {
  call(kUartTable, 5, kUart0, 16'000'000, 115200, 0x60);
  // Level 0 sets both FIFO triggers to one eighth of 16 entries, so two received bytes are enough
  // to raise the RX interrupt below.
  call(kUartTable, 3, kUart0, 0, 0);
  EXPECT_EQ(call(kUartTable, 11, kUart0), 0u);
  EXPECT_EQ(call(kUartTable, 13, kUart0), 0xFFFFFFFFu);  // -1: nothing waiting
  uart0.receive(0x41);
  uart0.receive(0x42);
  EXPECT_EQ(call(kUartTable, 11, kUart0), 1u);
  EXPECT_EQ(call(kUartTable, 19, kUart0, 0), 0x10u);  // raw: RX pending
  EXPECT_EQ(call(kUartTable, 19, kUart0, 1), 0u);     // masked: nothing enabled yet

  call(kUartTable, 17, kUart0, 0x50);
  EXPECT_EQ(uart0.reg(0x038), 0x50u);
  EXPECT_EQ(call(kUartTable, 19, kUart0, 1), 0x10u);  // masked status: RX only
  call(kIcTable, 0, 21);
  EXPECT_TRUE(nvic.enabled(5));
  // The line was already high when the interrupt was enabled, so it is pending without a further
  // byte.
  EXPECT_TRUE(nvic.pending(5));
  EXPECT_EQ(call(kUartTable, 13, kUart0), 0x41u);
  EXPECT_EQ(call(kUartTable, 13, kUart0), 0x42u);
  EXPECT_EQ(call(kUartTable, 19, kUart0, 1), 0u);

  // Sixteen bytes fill the FIFO and one more sits in the shift register, so 17 are accepted and
  // the next is refused.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(call(kUartTable, 15, kUart0, 0x100 + 'a'), 1u) << i;
  EXPECT_EQ(call(kUartTable, 12, kUart0), 0u);
  EXPECT_EQ(call(kUartTable, 15, kUart0, 'z'), 0u);
  call(kUartTable, 18, kUart0, 0xFFFFFFFF);
  EXPECT_EQ(uart0.reg(0x038), 0u);

  uart0.set_reg(0x038, 0x20);
  // After 14 frames 3 of the 17 bytes remain, one of them being shifted out, which brings the FIFO
  // down to its transmit trigger.
  time.t = uart0.frame_time() * 14;  // the FIFO has drained to 2
  uart0.advance(time.t);
  EXPECT_EQ(call(kUartTable, 19, kUart0, 0), 0x20u);  // raw status
  call(kUartTable, 20, kUart0, 0x20);
  EXPECT_EQ(call(kUartTable, 19, kUart0, 0), 0u);
  call(kIcTable, 3, 21);
  EXPECT_FALSE(nvic.enabled(5));
  EXPECT_TRUE(cpu.failure.empty()) << cpu.failure;
}

TEST_F(RomTest, ProcessorInterruptsReturnThePreviousState) {
  struct Step {
    unsigned entry;
    bool masked_after;
    std::uint32_t result;
  };
  // Masked from reset: on reports "were off", off then reports "were on", off again "were off".
  const Step steps[] = {{1, false, 1}, {2, true, 0}, {2, true, 1}, {1, false, 1}, {1, false, 0}};
  for (const Step &s : steps) {
    EXPECT_EQ(call(kIcTable, s.entry), s.result) << "entry " << s.entry;
    EXPECT_EQ(cpu.masked, s.masked_after) << "entry " << s.entry;
  }
}

// Each failure must produce its exact message, which tells a function that is not implemented from
// one given arguments it cannot serve.
TEST_F(RomTest, CallsTheModelDoesNotKnowOrCannotServeStopTheRun) {
  struct Case {
    std::uint32_t table_ptr;
    unsigned entry;
    std::uint32_t r0;
    const char *message;
    std::uint32_t r1 = 0;
    std::uint32_t r2 = 0;
  };
  // The bad pin field is a shift of 2, which is not a multiple of 4. Vector 15 lies just below the
  // first interrupt, and 155 would be interrupt 139.
  const Case cases[] = {
      {kUartTable, 9, kUart0, "unimplemented ROM call: UART entry 9"},
      {kGpioTable, 0, 0, "unimplemented ROM call: GPIO entry 0"},
      {kScTable, 24, 0, "unimplemented ROM call: SC entry 24"},
      {kIcTable, 5, 0, "unimplemented ROM call: IC entry 5"},
      {kFpTable, 1, 0, "unimplemented ROM call: FP entry 1"},
      {kUartTable, 15, 0x4000D000, "ROM UARTCharPutNonBlocking: no UART modelled at 0x4000d000"},
      {kUartTable, 5, kUart0, "ROM UARTConfigSetExpClk: baud rate 0", 16000000, 0},
      {kGpioTable, 26, 0x00000202, "ROM GPIOPinConfigure: bad pin field in 0x00000202"},
      {kGpioTable, 26, 0x00050001, "ROM GPIOPinConfigure: no GPIO port modelled for 0x00050001"},
      {kGpioTable, 21, 0x40006000, "ROM GPIOPinTypeUART: no GPIO port modelled at 0x40006000", 3},
      {kIcTable, 0, 15, "ROM IntEnable: vector 15 is not a modelled interrupt"},
      {kIcTable, 3, 155, "ROM IntDisable: vector 155 is not a modelled interrupt"},
  };
  for (const Case &c : cases) {
    // Without this, a call that failed to report anything could be judged by the previous case's
    // message.
    cpu.failure.clear();
    call(c.table_ptr, c.entry, c.r0, c.r1, c.r2);
    EXPECT_EQ(cpu.failure, c.message);
  }
  cpu.failure.clear();
  rom.execute(sim::soc::kRom.base + 0x10);  // the API area is data, not code
  EXPECT_NE(cpu.failure.find("outside its functions"), std::string::npos) << cpu.failure;
}

}  // namespace
