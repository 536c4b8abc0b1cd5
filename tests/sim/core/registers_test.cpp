// What the models' register tables share: sub-word byte lanes and register names.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/core/registers.h"

namespace {

struct LaneCase {
  std::uint32_t offset;
  unsigned size;
  std::uint32_t reg;    // the register the access falls in
  std::uint32_t read;   // what it reads from 0xA1B2C3D4
  std::uint32_t merge;  // 0xA1B2C3D4 after it writes 0x000000EE (0x0000EEEE for halfwords, 0xEEEEEEEE words)
  std::uint32_t place;  // the written value in its lanes
};

TEST(Lanes, ByteHalfwordAndWordAccessesOfARegister) {
  constexpr std::uint32_t kWord = 0xA1B2C3D4;
  const LaneCase cases[] = {
      {0x40, 4, 0x40, 0xA1B2C3D4, 0xEEEEEEEE, 0xEEEEEEEE},
      {0x40, 2, 0x40, 0x0000C3D4, 0xA1B2EEEE, 0x0000EEEE},
      {0x42, 2, 0x40, 0x0000A1B2, 0xEEEEC3D4, 0xEEEE0000},
      {0x40, 1, 0x40, 0x000000D4, 0xA1B2C3EE, 0x000000EE},
      {0x41, 1, 0x40, 0x000000C3, 0xA1B2EED4, 0x0000EE00},
      {0x43, 1, 0x40, 0x000000A1, 0xEEB2C3D4, 0xEE000000},
  };
  for (const LaneCase &c : cases) {
    const sim::Lanes lanes(c.offset, c.size);
    const std::uint32_t value = c.size == 4 ? 0xEEEEEEEE : c.size == 2 ? 0xEEEE : 0xEE;
    EXPECT_EQ(lanes.reg, c.reg) << std::hex << c.offset << "/" << c.size;
    EXPECT_EQ(lanes.read(kWord), c.read) << std::hex << c.offset << "/" << c.size;
    EXPECT_EQ(lanes.merge(kWord, value), c.merge) << std::hex << c.offset << "/" << c.size;
    EXPECT_EQ(lanes.place(value), c.place) << std::hex << c.offset << "/" << c.size;
    EXPECT_EQ(lanes.low_byte(), (c.offset & 3) == 0) << std::hex << c.offset << "/" << c.size;
  }
}

TEST(RegisterNames, SingleNumberedAndWindowRows) {
  static constexpr sim::RegisterName kTable[] = {
      {0x000, 256, "DATA", sim::kWindow}, {0x400, 1, "DIR"}, {0x500, 5, "ISER"}};
  const struct {
    std::uint32_t offset;
    const char *name;
  } cases[] = {{0x000, "DATA"}, {0x3FC, "DATA"}, {0x400, "DIR"}, {0x403, "DIR"}, {0x404, ""},
               {0x500, "ISER0"}, {0x50C, "ISER3"}, {0x510, "ISER4"}, {0x514, ""}};
  for (const auto &c : cases) EXPECT_EQ(sim::register_name(kTable, c.offset), c.name) << std::hex << c.offset;
}

}  // namespace
