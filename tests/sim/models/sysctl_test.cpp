// System-control model: clock decode, PLL lock, gating, ready and presence.
#include <gtest/gtest.h>

#include "sim/models/sysctl.h"

namespace {

using Group = sim::SysCtl::Group;

constexpr std::uint32_t kRis = 0x050, kMisc = 0x058, kRcc = 0x060, kRcc2 = 0x070, kPllStat = 0x168, kPpGpio = 0x308,
                        kPpUart = 0x318, kRcgcGpio = 0x608, kRcgcUart = 0x618, kPrGpio = 0xA08,
                        kPrUart = 0xA18;

std::uint32_t rd(sim::SysCtl &s, std::uint32_t offset) {
  std::uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(s.read(offset, 4, v), sim::Access::Done) << std::hex << offset;
  return v;
}

TEST(SysCtlTest, ResetRunsFromThePioscWithThePllOff) {
  sim::SysCtl s;
  EXPECT_EQ(s.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(rd(s, kRcc), 0x078E3AD1u);
  EXPECT_EQ(rd(s, kRcc2), 0x07C06810u);
  EXPECT_EQ(rd(s, kRis) & 0x40, 0u);
  EXPECT_EQ(rd(s, kPllStat), 0u);
  std::uint32_t v;
  EXPECT_EQ(s.read(0x064, 4, v), sim::Access::NotModelled);  // not modelled
}

TEST(SysCtlTest, ClockDecode) {
  // RCC fields: XTAL 16 MHz = 0x540, OSCSRC << 4, BYPASS 0x800, PWRDN 0x2000, USESYSDIV
  // 0x400000, SYSDIV << 23. RCC2: USERCC2 bit 31, DIV400 bit 30, SYSDIV2 << 23,
  // SYSDIV2LSB 0x400000, PWRDN2 0x2000, BYPASS2 0x800, OSCSRC2 << 4.
  struct Case {
    const char *what;
    std::uint32_t rcc, rcc2, hz;
  };
  const Case cases[] = {
      {"PLL through RCC, SYSDIV 4", 0x540 | 0x400000 | (4u << 23), 0x07C06810, 40'000'000},
      {"main oscillator bypassed, undivided", 0x540 | 0x800, 0x07C06810, 16'000'000},
      {"main oscillator bypassed, divided by 2", 0x540 | 0x800 | 0x400000 | (1u << 23), 0x07C06810, 8'000'000},
      {"8-MHz crystal bypassed", (0x0Eu << 6) | 0x800, 0x07C06810, 8'000'000},
      {"PIOSC / 4 bypassed", 0x540 | 0x800 | 0x20, 0x07C06810, 4'000'000},
      {"RCC2 DIV400, divisor 6", 0x540, 0xC1400000, 66'666'666},
      {"RCC2 without DIV400, SYSDIV2 3", 0x540, 0x80000000 | (3u << 23), 50'000'000},
      {"RCC2 bypassed to the PIOSC", 0x540, 0x80000000 | 0x2800 | 0x10, 16'000'000},
      {"RCC2 ignored without USERCC2", 0x540 | 0x800, 0x41400000, 16'000'000},
  };
  for (const Case &c : cases) {
    sim::SysCtl s;
    s.write(kRcc, 4, c.rcc);
    s.write(kRcc2, 4, c.rcc2);
    EXPECT_EQ(s.sysclk_hz(), c.hz) << c.what;
  }
}

TEST(SysCtlTest, ClockSetWordGives80MHzWithThePllLocked) {
  sim::SysCtl s;
  s.clock_set(0xC1000540);
  EXPECT_EQ(s.sysclk_hz(), 80'000'000u);
  EXPECT_EQ(rd(s, kRis) & 0x40, 0x40u);
  EXPECT_EQ(rd(s, kPllStat) & 1, 1u);
  EXPECT_EQ((rd(s, kRcc) >> 6) & 0x1F, 0x15u);  // 16-MHz crystal
  EXPECT_EQ(rd(s, kRcc2) >> 31, 1u);            // RCC2 in use
  // The lock status is cleared by writing 1 to MISC, and stays clear while the PLL runs on.
  s.write(kMisc, 4, 0x40);
  EXPECT_EQ(rd(s, kRis) & 0x40, 0u);
  s.write(kRcc2, 4, rd(s, kRcc2));
  EXPECT_EQ(rd(s, kRis) & 0x40, 0u);
  EXPECT_EQ(s.sysclk_hz(), 80'000'000u);
  // Powering the PLL down through RCC2 (PWRDN2) loses the lock; RCC's PWRDN no longer counts.
  s.write(kRcc2, 4, rd(s, kRcc2) | 0x2000 | 0x800);
  EXPECT_EQ(rd(s, kPllStat) & 1, 0u);
  EXPECT_EQ(s.sysclk_hz(), 16'000'000u / 3);  // bypassed: the crystal through SYSDIV2 + 1
}

TEST(SysCtlTest, PeripheralIdentifiers) {
  struct Case {
    std::uint32_t id;
    bool ok;
    Group group;
    unsigned instance;
  };
  const Case cases[] = {
      {0xF0000800, true, Group::Gpio, 0}, {0xF0000801, true, Group::Gpio, 1},
      {0xF0001800, true, Group::Uart, 0}, {0xF0001802, true, Group::Uart, 2},
      {0xF0000900, false, {}, 0},         {0x00000800, false, {}, 0},
      {0xF0001880, false, {}, 0},
  };
  for (const Case &c : cases) {
    Group g{};
    unsigned n = 99;
    ASSERT_EQ(sim::SysCtl::decode_peripheral(c.id, g, n), c.ok) << std::hex << c.id;
    if (!c.ok) continue;
    EXPECT_EQ(g, c.group) << std::hex << c.id;
    EXPECT_EQ(n, c.instance) << std::hex << c.id;
  }
}

TEST(SysCtlTest, GatingReadyAndPresence) {
  sim::SysCtl s;
  EXPECT_EQ(rd(s, kPpGpio), 0x3Fu);
  EXPECT_EQ(rd(s, kPpUart), 0xFFu);
  EXPECT_TRUE(s.present(Group::Gpio, 5));
  EXPECT_FALSE(s.present(Group::Gpio, 6));
  EXPECT_TRUE(s.present(Group::Uart, 7));
  EXPECT_FALSE(s.present(Group::Uart, 8));

  EXPECT_FALSE(s.clocked(Group::Gpio, 1));
  s.enable_peripheral(Group::Gpio, 1);
  EXPECT_TRUE(s.clocked(Group::Gpio, 1));
  EXPECT_FALSE(s.clocked(Group::Gpio, 0));
  EXPECT_FALSE(s.clocked(Group::Uart, 1));
  EXPECT_EQ(rd(s, kRcgcGpio), 0x02u);
  EXPECT_EQ(rd(s, kPrGpio), 0x02u);
  EXPECT_EQ(rd(s, kRcgcUart), 0u);

  s.write(kRcgcUart, 4, 0x101);  // bit 8: no such UART
  EXPECT_TRUE(s.clocked(Group::Uart, 0));
  EXPECT_EQ(rd(s, kPrUart), 0x01u);
  s.write(kRcgcUart, 4, 0);
  EXPECT_FALSE(s.clocked(Group::Uart, 0));
  s.enable_peripheral(Group::Gpio, 6);  // absent: nothing
  EXPECT_EQ(rd(s, kRcgcGpio), 0x02u);
}

}  // namespace
