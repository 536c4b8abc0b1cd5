// The bus: routing to device windows, clock gates as bus faults, and the logs and traces
// that name registers from each device's own table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/registers.h"

namespace {

using sim::Bus;

// A device with three registers: CTRL (0x0) modelled, SPARE (0x4) named but not modelled, MODE (0x8)
// stored but modelled only in its low byte; the table calls the reads of CTRL and SPARE quiet.
struct Probe : sim::Device {
  std::vector<std::string> seen;  // "r 0x0/4", "w 0x0/1=0x5"
  std::uint32_t ctrl = 0x1234;
  std::string name() const override { return "PROBE"; }
  std::span<const sim::RegisterName> registers() const override {
    static constexpr sim::RegisterName kNames[] = {
        {0x0, 1, "CTRL", sim::kQuietRead}, {0x4, 1, "SPARE", sim::kQuietRead}, {0x8, 1, "MODE"}};
    return kNames;
  }
  sim::Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override {
    seen.push_back("r " + hex(offset) + "/" + std::to_string(size));
    if (offset != 0) return sim::Access::NotModelled;
    value = ctrl;
    return sim::Access::Done;
  }
  sim::Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    seen.push_back("w " + hex(offset) + "/" + std::to_string(size) + "=" + hex(value));
    if (offset == 8) return value > 0xFF ? sim::Access::BitsIgnored : sim::Access::Done;
    if (offset != 0) return sim::Access::NotModelled;
    ctrl = value;
    return sim::Access::Done;
  }
  static std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(v));
    return text;
  }
};

constexpr std::uint32_t kBase = 0x40010000;

struct Rig {
  Probe probe;
  bool clocked = true;
  Bus bus;
  Bus::Page *page = nullptr;
  Rig() {
    // The probe answers 0x100 bytes from kBase + 0x10; its offset 0 is at kBase + 0x10.
    bus.attach(kBase + 0x10, 0, 0x100, probe, {.clocked = [this] { return clocked; }, .page_name = "BLOCK"});
    page = bus.pages().at(0);
  }
  bool read(std::uint32_t offset, std::uint32_t &value, unsigned size = 4) {
    return bus.access(*page, offset, size, false, value);
  }
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size = 4) {
    return bus.access(*page, offset, size, true, value);
  }
};

TEST(Bus, RoutesAnAccessToItsDeviceAtTheDeviceOffset) {
  Rig rig;
  std::uint32_t value = 0;
  ASSERT_TRUE(rig.read(0x10, value));
  EXPECT_EQ(value, 0x1234u);
  ASSERT_TRUE(rig.write(0x10, 0x5, 1));
  EXPECT_EQ(rig.probe.ctrl, 0x5u);
  EXPECT_EQ(rig.probe.seen, (std::vector<std::string>{"r 0x0/4", "w 0x0/1=0x5"}));
}

// A debugger's read: served only where the table says the read is quiet and the model holds the
// register; a refusal says why, and only a quiet register's model is asked.
struct Peek {
  const char *name;
  std::uint32_t address;
  bool clocked;
  const char *says;   // empty: served
  const char *asks;   // the read the model saw; empty: none
};

void PrintTo(const Peek &c, std::ostream *os) { *os << c.name; }

class DebuggerPeek : public ::testing::TestWithParam<Peek> {};

TEST_P(DebuggerPeek, ServesQuietModelledRegistersOnly) {
  const Peek &c = GetParam();
  Rig rig;
  rig.clocked = c.clocked;
  std::uint32_t value = 0;
  std::string why;
  const bool served = rig.bus.peek(c.address, value, why);
  EXPECT_EQ(served, !*c.says) << why;
  if (served) {
    EXPECT_EQ(value, 0x1234u);
  } else {
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  EXPECT_EQ(rig.probe.seen, *c.asks ? std::vector<std::string>{c.asks} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Bus, DebuggerPeek,
    ::testing::Values(Peek{"QuietAndModelled", kBase + 0x10, true, "", "r 0x0/4"},
                      Peek{"NotModelled", kBase + 0x14, true, "PROBE.SPARE: not modelled", "r 0x4/4"},
                      Peek{"ReadHasAnEffect", kBase + 0x18, true, "PROBE.MODE: a read of it has an effect", ""},
                      Peek{"ClockOff", kBase + 0x10, false, "PROBE's clock is off", ""},
                      Peek{"NoDeviceInThePage", kBase, true, "no peripheral register at 0x40010000", ""},
                      Peek{"NoPage", kBase + Bus::kPage, true, "no peripheral register at 0x40011000", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Bus, AnAccessWithTheClockGateOffIsAFaultThatReachesNoDevice) {
  Rig rig;
  rig.clocked = false;
  std::uint32_t value = 0xFFFFFFFF;
  EXPECT_FALSE(rig.read(0x10, value));
  EXPECT_EQ(rig.bus.fault_reason(), "read of PROBE with its clock off");
  EXPECT_FALSE(rig.write(0x10, 1));
  EXPECT_EQ(rig.bus.fault_reason(), "write of PROBE with its clock off");
  EXPECT_TRUE(rig.probe.seen.empty());
  EXPECT_EQ(rig.probe.ctrl, 0x1234u);
}

struct LogCase {
  const char *name;
  std::uint32_t page_offset;
  bool write;
  std::uint32_t value;  // what a write stores
  const char *log;      // what the first access prints, after "pravolin-sim: "; empty: nothing
};

class UnmodelledLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(UnmodelledLog, NamesTheRegisterOnceForEachAddressAndDirection) {
  Rig rig;
  const LogCase &c = GetParam();
  std::uint32_t value = 0xAB;
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(c.write ? rig.write(c.page_offset, c.value) : rig.read(c.page_offset, value));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, *c.log ? std::string("pravolin-sim: ") + c.log + "\n" : std::string());
  if (!c.write) {
    EXPECT_EQ(value, 0u) << "an unmodelled read reads 0";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, UnmodelledLog,
    ::testing::Values(LogCase{"NamedRegisterRead", 0x14, false, 0, "unmodelled read PROBE.SPARE at pc 0x00000000"},
                      LogCase{"NamedRegisterWrite", 0x14, true, 7, "unmodelled write PROBE.SPARE at pc 0x00000000"},
                      LogCase{"UnnamedOffset", 0x28, false, 0, "unmodelled read PROBE+0x018 at pc 0x00000000"},
                      LogCase{"OutsideEveryWindow", 0x800, true, 7, "unmodelled write BLOCK+0x800 at pc 0x00000000"},
                      LogCase{"StoredWithBitsTheModelIgnores", 0x18, true, 0x107,
                              "write PROBE.MODE at pc 0x00000000 stored; some of its bits are not modelled"},
                      LogCase{"StoredWhole", 0x18, true, 0x07, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Bus, TracesEveryAccessWithItsRegisterName) {
  Rig rig;
  rig.bus.set_trace(true);
  std::uint32_t value = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.read(0x10, value, 2));
  ASSERT_TRUE(rig.write(0x14, 0x9));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "pravolin-sim: mmio read16 0x40010010 PROBE.CTRL -> 0x00001234 at pc 0x00000000\n"
            "pravolin-sim: unmodelled write PROBE.SPARE at pc 0x00000000\n"
            "pravolin-sim: mmio write32 0x40010014 PROBE.SPARE <- 0x00000009 at pc 0x00000000 (unmodelled)\n");
}

}  // namespace
