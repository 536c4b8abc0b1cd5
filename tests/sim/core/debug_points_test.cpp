// The debugger's watchpoints on the engine, with a test image of our own
// (tests/sim/images/debug_points.S): the stop comes after the accessing instruction, with its
// effects whole and nothing after it run, for loads and stores, SRAM and a peripheral word, single
// and multiple transfers; the accessing instruction's time is charged once and a device sees its
// access once.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"

namespace sim {
namespace {

constexpr std::uint32_t kDevice = 0x40000000;
constexpr std::uint32_t kStackTop = 0x20008000;
constexpr Picos kLong = 1'000'000'000'000;

// Answers every read with the number of reads so far (1, 2, ...) and keeps the writes.
class CountingDevice : public Device {
 public:
  std::string name() const override { return "TESTDEV"; }
  Access read(std::uint32_t, unsigned, std::uint32_t &value) override {
    value = ++reads;
    return Access::Done;
  }
  Access write(std::uint32_t offset, unsigned, std::uint32_t value) override {
    writes.push_back({offset, value});
    return Access::Done;
  }
  std::uint32_t reads = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
};

struct Rig {
  ElfImage image = ElfImage::load(SIM_DEBUG_POINTS_IMAGE);
  CountingDevice device;
  Bus bus;
  std::unique_ptr<Engine> engine;

  Rig() {
    bus.attach(kDevice, 0, Bus::kPage, device);
    engine = std::make_unique<Engine>(bus, [](std::uint32_t) {});
    engine->load(image);
    engine->reset();
    engine->set_clock_hz(80'000'000);
    engine->set_halt_addresses({at("done")});
  }
  std::uint32_t at(const std::string &symbol) const {
    const auto s = image.symbol(symbol);
    EXPECT_TRUE(s) << symbol;
    return s ? s->address : 0;
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v = 0;
    EXPECT_TRUE(engine->read_memory(address, &v, sizeof v));
    return v;
  }
  void start(const std::string &label) {
    engine->set_reg(Reg::Pc, at(label) | 1);
    engine->set_reg(Reg::Sp, kStackTop);
  }
};

// The address a case watches: an image symbol plus an offset, or an absolute address.
struct Place {
  const char *symbol;  // null: `offset` is the address
  std::uint32_t offset;
};

struct Case {
  const char *name;  // the image's NAME_case and NAME_next
  Place watch;
  std::uint32_t length;
  bool read, write;
  std::uint32_t hit;  // the reported address, as an offset from the watched one
  bool hit_write;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class WatchedAccess : public ::testing::TestWithParam<Case> {};

// The stop is after the accessing instruction: pc at NAME_next, r5 (set there) still 0, the
// instruction's registers and memory whole, and the same instructions and cycles as single
// steps up to NAME_next.
TEST_P(WatchedAccess, StopsAfterTheAccessingInstruction) {
  const Case &c = GetParam();
  const std::string name = c.name;
  Rig stepped;
  stepped.start(name + "_case");
  while (stepped.engine->pc() != stepped.at(name + "_next")) {
    ASSERT_EQ(stepped.engine->step(kLong), Engine::Exit::Debug);
    ASSERT_LT(stepped.engine->instructions(), 100u) << "never reached " << name << "_next";
  }

  Rig watched;
  const std::uint32_t address = c.watch.symbol ? watched.at(c.watch.symbol) + c.watch.offset : c.watch.offset;
  ASSERT_TRUE(watched.engine->set_watchpoint(address, c.length, c.read, c.write, true));
  watched.start(name + "_case");
  ASSERT_EQ(watched.engine->run(kLong), Engine::Exit::Debug);
  EXPECT_EQ(watched.engine->pc(), watched.at(name + "_next"));
  const Engine::DebugHit &hit = watched.engine->debug_hit();
  EXPECT_EQ(hit.kind, Engine::DebugHit::Kind::Watchpoint);
  EXPECT_EQ(hit.address, address + c.hit);
  EXPECT_EQ(hit.write, c.hit_write);
  EXPECT_EQ(watched.engine->instructions(), stepped.engine->instructions());
  EXPECT_EQ(watched.engine->cycles(), stepped.engine->cycles());
  for (unsigned r = 0; r <= 7; ++r) {
    EXPECT_EQ(watched.engine->reg(core_reg(r)), stepped.engine->reg(core_reg(r))) << "r" << r;
  }
  EXPECT_EQ(watched.engine->reg(Reg::Sp), stepped.engine->reg(Reg::Sp));
  EXPECT_EQ(watched.engine->reg(core_reg(5)), 0u) << "the instruction after the access ran";
  for (std::uint32_t a = watched.at("words"); a < watched.at("words") + 16; a += 4) {
    EXPECT_EQ(watched.word(a), stepped.word(a)) << std::hex << a;
  }
  for (std::uint32_t a = kStackTop - 16; a < kStackTop; a += 4) EXPECT_EQ(watched.word(a), stepped.word(a)) << std::hex << a;
  // The device saw what the instruction did, once.
  EXPECT_EQ(watched.device.reads, stepped.device.reads);
  EXPECT_EQ(watched.device.writes, stepped.device.writes);

  // Resumed, the case runs to its end without a second stop.
  EXPECT_EQ(watched.engine->run(kLong), Engine::Exit::Halted);
  EXPECT_EQ(watched.engine->reg(core_reg(5)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedAccess,
    ::testing::Values(Case{"store", {"words", 4}, 4, false, true, 0, true},
                      Case{"byte", {"words", 4}, 4, false, true, 2, true},
                      Case{"load", {"words", 8}, 4, true, false, 0, false},
                      Case{"load", {"words", 8}, 4, true, true, 0, false},
                      // The third of four pushed words; then the fourth is pushed too.
                      Case{"push", {nullptr, kStackTop - 8}, 4, false, true, 0, true},
                      // The second of three, the base written back once.
                      Case{"stm", {"words", 4}, 4, false, true, 0, true},
                      Case{"device_store", {nullptr, kDevice + 8}, 4, false, true, 0, true},
                      Case{"device_load", {nullptr, kDevice + 8}, 4, true, false, 0, false}),
    [](const auto &info) {
      const Case &c = info.param;
      return std::string(c.name) + (c.read && c.write ? "_access" : c.read ? "_read" : "_write");
    });

// A watchpoint on what a case does not touch, or of the other direction, never stops it.
TEST(WatchedAccess, OtherWordsAndDirectionsRunThrough) {
  struct Quiet {
    const char *label;
    std::uint32_t offset;  // from `words`
    bool read, write;
  };
  for (const Quiet &q : {Quiet{"store_case", 0, true, true}, Quiet{"store_case", 4, true, false},
                         Quiet{"load_case", 8, false, true}, Quiet{"stm_case", 12, true, true}}) {
    Rig rig;
    ASSERT_TRUE(rig.engine->set_watchpoint(rig.at("words") + q.offset, 4, q.read, q.write, true));
    rig.start(q.label);
    EXPECT_EQ(rig.engine->run(kLong), Engine::Exit::Halted) << q.label << " +" << q.offset;
  }
}

// When the registers at the access cannot tell which of the block's instructions made it, the
// stop comes at the end of the block.
TEST(WatchedAccess, AnAccessTheRegistersCannotPlaceStopsAtTheBlocksEnd) {
  Rig rig;
  ASSERT_TRUE(rig.engine->set_watchpoint(rig.at("words"), 4, false, true, true));
  rig.start("ambiguous_case");
  ASSERT_EQ(rig.engine->run(kLong), Engine::Exit::Debug);
  EXPECT_EQ(rig.engine->pc(), rig.at("ambiguous_end"));
  EXPECT_EQ(rig.engine->debug_hit().kind, Engine::DebugHit::Kind::Watchpoint);
  EXPECT_EQ(rig.word(rig.at("words")), 0xC1u);
}

// Watchpoints are served on SRAM and the mapped peripheral pages only.
TEST(WatchedAccess, PlacesServed) {
  Rig rig;
  EXPECT_TRUE(rig.engine->set_watchpoint(rig.at("words"), 4, true, true, true));
  EXPECT_TRUE(rig.engine->set_watchpoint(kDevice + 0xFFC, 4, true, true, true));
  EXPECT_FALSE(rig.engine->set_watchpoint(kDevice + 0xFFC, 8, true, true, true));  // runs off the page
  EXPECT_FALSE(rig.engine->set_watchpoint(kDevice + Bus::kPage, 4, true, true, true));  // nothing mapped
  EXPECT_FALSE(rig.engine->set_watchpoint(rig.at("done"), 4, true, true, true));        // flash
  EXPECT_FALSE(rig.engine->set_watchpoint(kStackTop - 2, 4, true, true, true));         // past SRAM
}

}  // namespace
}  // namespace sim
