// GPIO model: DATA address masking, what reaches DATA from the pins, reset values.
#include <gtest/gtest.h>

#include "sim/models/gpio.h"

namespace {

using sim::Picos;

constexpr std::uint32_t kDir = 0x400, kAfsel = 0x420, kDr2r = 0x500, kDr4r = 0x504, kDr8r = 0x508,
                        kPur = 0x510, kPdr = 0x514, kDen = 0x51C, kLock = 0x520, kCr = 0x524,
                        kAmsel = 0x528, kPctl = 0x52C;

struct FakeTime : sim::TimeSource {
  Picos t = 0;
  Picos now() const override { return t; }
};

// Pin levels from a function of time; levels may change every period.
template <typename Levels>
struct Pins : sim::PinSource {
  explicit Pins(Levels f, Picos period = 1) : levels_of(f), period(period) {}
  Levels levels_of;
  Picos period;
  std::uint8_t levels(Picos t) const override { return levels_of(t); }
  Picos next_change(Picos t, std::uint8_t) const override { return (t / period + 1) * period; }
};

std::uint32_t rd(sim::Gpio &g, std::uint32_t offset) {
  std::uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(g.read(offset, 4, v), sim::Access::Done) << std::hex << offset;
  return v;
}

TEST(GpioTest, ResetValues) {
  FakeTime time;
  sim::Gpio a{"GPIOA", 0x00222211, time};
  sim::Gpio b{"GPIOB", 0x00003300, time};
  struct Case { std::uint32_t offset, value; };
  for (const Case c : {Case{0x3FC, 0}, Case{kDir, 0}, Case{kAfsel, 0}, Case{kDr2r, 0xFF},
                       Case{kPur, 0}, Case{kPdr, 0}, Case{kDen, 0}, Case{kLock, 1}, Case{kCr, 0xFF},
                       Case{kAmsel, 0}}) {
    EXPECT_EQ(rd(a, c.offset), c.value) << std::hex << c.offset;
    EXPECT_EQ(rd(b, c.offset), c.value) << std::hex << c.offset;
  }
  EXPECT_EQ(rd(a, kPctl), 0x00222211u);
  EXPECT_EQ(rd(b, kPctl), 0x00003300u);
  std::uint32_t v;
  EXPECT_EQ(a.read(0x404, 4, v), sim::Access::NotModelled);  // interrupt sense: not modelled
  EXPECT_EQ(a.write(0x530, 4, 0), sim::Access::NotModelled);
}

TEST(GpioTest, DataAddressMasksReadsAndWrites) {
  FakeTime time;
  sim::Gpio g{"GPIOB", 0x00003300, time};
  const Pins pins{[](Picos) -> std::uint8_t { return 0xA5; }};
  g.set_source(&pins);
  g.write(kDen, 4, 0xFF);
  struct Case { std::uint8_t mask; };
  for (const Case c : {Case{0xFF}, Case{0x01}, Case{0x80}, Case{0x0F}, Case{0x5A}, Case{0x00}}) {
    EXPECT_EQ(rd(g, std::uint32_t{c.mask} << 2), 0xA5u & c.mask) << "mask " << int{c.mask};
  }

  // Outputs: a write changes only the pins its address selects.
  g.write(kDir, 4, 0xFF);
  struct WriteCase { std::uint8_t mask, value, after; };
  const WriteCase writes[] = {{0x0F, 0xFF, 0x0F}, {0x03, 0x00, 0x0C}, {0xC0, 0xFF, 0xCC}, {0x00, 0xFF, 0xCC},
                              {0xFF, 0x12, 0x12}};
  for (const WriteCase &w : writes) {
    g.write(std::uint32_t{w.mask} << 2, 4, w.value);
    EXPECT_EQ(rd(g, 0x3FC), w.after) << "mask " << int{w.mask};
  }
}

TEST(GpioTest, WhatReachesDataFromEachPin) {
  struct Case {
    std::uint8_t den, dir, afsel, latch, outside, expected;
  };
  const Case cases[] = {
      {0xFF, 0x00, 0x00, 0x00, 0x5A, 0x5A},  // digital inputs
      {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00},  // DEN clear: the level does not reach DATA
      {0x0F, 0x00, 0x00, 0x00, 0xFF, 0x0F},  // only the enabled pins
      {0xFF, 0xF0, 0x00, 0x30, 0x0F, 0x3F},  // outputs read their latch, inputs the pin
      {0xFF, 0x00, 0x03, 0x00, 0xFF, 0xFC},  // pins given to a peripheral read 0
  };
  for (const Case &c : cases) {
    FakeTime time;
    sim::Gpio g{"GPIOB", 0x00003300, time};
    const Pins pins{[&c](Picos) { return c.outside; }};
    g.set_source(&pins);
    g.write(kDen, 4, c.den);
    g.write(kDir, 4, c.dir);
    g.write(kAfsel, 4, c.afsel);
    g.write(0x3FC, 4, c.latch);
    EXPECT_EQ(rd(g, 0x3FC), c.expected) << "den " << int{c.den} << " dir " << int{c.dir};
  }
}

TEST(GpioTest, PinsAreReadAtTheTimeOfTheAccess) {
  FakeTime time;
  sim::Gpio g{"GPIOB", 0x00003300, time};
  const Pins pins{[](Picos t) { return static_cast<std::uint8_t>(t / 1000); }};
  g.set_source(&pins);
  g.write(kDen, 4, 0xFF);
  time.t = 7000;
  EXPECT_EQ(rd(g, 0x3FC), 7u);
  time.t = 200'000;
  EXPECT_EQ(rd(g, 0x3FC), 200u);
  sim::Gpio quiet{"GPIOA", 0x00222211, time};
  quiet.write(kDen, 4, 0xFF);
  EXPECT_EQ(rd(quiet, 0x3FC), 0u);  // without a source the pins are low
}

// A DATA read is promised stable (for the poll fast-forward) only while every pin it sees is an
// input: until the source's next change, for ever without a source; never a pin the port drives
// or hands to a peripheral, never a control register.
TEST(GpioTest, DataReadsOfInputsAreStableUntilTheInputsNextChange) {
  struct Case {
    std::uint32_t offset;
    std::uint8_t den, dir, afsel;
    bool source;
    Picos expected;
    unsigned size = 4;
  };
  const Picos kPeriod = 5000, kNow = 12'345;
  const Case cases[] = {
      {0x3FC, 0xFF, 0x00, 0x00, true, 15'000},       // all inputs: the next edge of the source
      {0x3FC, 0xFF, 0x00, 0x00, false, sim::kNever},  // no source: the pins stay low
      {0x3FC, 0xFF, 0x80, 0x00, true, 0},            // pin 7 driven by the port
      {0x3FC, 0xFF, 0x00, 0x01, true, 0},            // pin 0 handed to a peripheral
      {0x004, 0xFF, 0x80, 0x02, true, 15'000},       // the mask sees pin 0 only, an input
      {0x3FC, 0x00, 0xFF, 0xFF, true, sim::kNever},  // without DEN every pin reads 0
      {0x3FD, 0xFF, 0x00, 0x00, true, 15'000, 1},    // a byte read of DATA: its word's pins
      {0x3FE, 0xFF, 0x80, 0x00, true, 0, 2},         // ... a driven pin among them
      {kDir, 0xFF, 0x00, 0x00, true, 0},             // control registers are not promised
      {kDen, 0xFF, 0x00, 0x00, true, 0},
  };
  for (const Case &c : cases) {
    FakeTime time;
    time.t = kNow;
    sim::Gpio g{"GPIOB", 0x00003300, time};
    const Pins pins{[](Picos t) { return static_cast<std::uint8_t>(t / 5000); }, kPeriod};
    if (c.source) g.set_source(&pins);
    g.write(kDen, 4, c.den);
    g.write(kDir, 4, c.dir);
    g.write(kAfsel, 4, c.afsel);
    EXPECT_EQ(g.stable_until(c.offset, c.size), c.expected)
        << std::hex << "offset " << c.offset << " den " << int{c.den} << " dir " << int{c.dir} << " afsel "
        << int{c.afsel};
  }
}

TEST(GpioTest, ExclusiveDriveAndPullSettingsAndLock) {
  FakeTime time;
  sim::Gpio g{"GPIOA", 0x00222211, time};
  g.write(kDr8r, 4, 0x03);
  EXPECT_EQ(rd(g, kDr2r), 0xFCu);
  g.write(kDr4r, 4, 0x01);
  EXPECT_EQ(rd(g, kDr8r), 0x02u);
  g.write(kPur, 4, 0x0F);
  g.write(kPdr, 4, 0x03);
  EXPECT_EQ(rd(g, kPur), 0x0Cu);
  g.write(kPur, 4, 0x01);
  EXPECT_EQ(rd(g, kPdr), 0x02u);
  g.write(kLock, 4, 0x4C4F434B);
  EXPECT_EQ(rd(g, kLock), 0u);
  g.write(kLock, 4, 0);
  EXPECT_EQ(rd(g, kLock), 1u);
}

// Byte and halfword accesses reach their lanes of the 32-bit register, as word accesses do.
TEST(GpioTest, ByteAndHalfwordAccessesReachTheirLanes) {
  FakeTime time;
  sim::Gpio g{"GPIOA", 0x00222211, time};
  const Pins pins{[](Picos) -> std::uint8_t { return 0x5A; }};
  g.set_source(&pins);
  g.write(kDen, 1, 0xFF);
  struct Read { std::uint32_t offset; unsigned size; std::uint32_t value; };
  for (const Read r : {Read{kPctl, 1, 0x11}, Read{kPctl + 1, 1, 0x22}, Read{kPctl + 2, 2, 0x0022},
                       Read{kPctl, 2, 0x2211}, Read{kDen, 1, 0xFF}, Read{kDen + 1, 1, 0},
                       Read{0x3FC, 1, 0x5A}, Read{0x3FC, 2, 0x5A}, Read{0x3FD, 1, 0}, Read{0x03C, 1, 0x0A}}) {
    std::uint32_t v = 0xDEADBEEF;
    ASSERT_EQ(g.read(r.offset, r.size, v), sim::Access::Done) << std::hex << r.offset << "/" << r.size;
    EXPECT_EQ(v, r.value) << std::hex << r.offset << "/" << r.size;
  }
  struct Write { std::uint32_t offset; unsigned size; std::uint32_t value; std::uint32_t reg; std::uint32_t after; };
  const Write writes[] = {
      {kPctl + 1, 1, 0x33, kPctl, 0x00223311},  // one field pair, the others kept
      {kPctl + 2, 2, 0x4455, kPctl, 0x44553311},
      {kDir, 1, 0x0F, kDir, 0x0F},
      {kDir + 1, 1, 0xFF, kDir, 0x0F},          // bits 15:8: no pin
      {kDr8r, 2, 0x0003, kDr2r, 0xFC},          // still exclusive with DR2R
      {0x3FC, 1, 0xC3, 0x3FC, 0x53},            // outputs 3:0 show the latch, inputs 7:4 the pins
      {0x3FD, 1, 0x00, 0x3FC, 0x53},            // no pin in bits 15:8 of DATA
  };
  for (const Write &w : writes) {
    ASSERT_EQ(g.write(w.offset, w.size, w.value), sim::Access::Done) << std::hex << w.offset << "/" << w.size;
    EXPECT_EQ(rd(g, w.reg), w.after) << std::hex << w.offset << "/" << w.size;
  }
}

TEST(GpioTest, RomOperationsSetPctlAfselAndDen) {
  FakeTime time;
  sim::Gpio g{"GPIOA", 0x00222211, time};
  g.set_pctl_field(7, 0x9);
  g.set_pctl_field(0, 0x3);
  EXPECT_EQ(g.pctl(), 0x90222213u);
  g.set_afsel_den(0x03);
  g.set_afsel_den(0x10);
  EXPECT_EQ(g.afsel(), 0x13u);
  EXPECT_EQ(g.den(), 0x13u);
  EXPECT_EQ(rd(g, kAfsel), 0x13u);
  EXPECT_EQ(g.dir(), 0u);
}

}  // namespace
