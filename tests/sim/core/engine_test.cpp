// The engine on its own: what it reports when the processor emulator refuses it, and the
// address space it takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "sim/core/bus.h"
#include "sim/core/engine.h"
#include "sim/core/errors.h"
#include "sim/core/translation_buffer.h"

namespace sim {
namespace {

class Quiet : public Device {
 public:
  std::string name() const override { return "QUIET"; }
  Access read(std::uint32_t, unsigned, std::uint32_t &value) override {
    value = 0;
    return Access::Done;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t) override { return Access::Done; }
};

// A peripheral page on top of SRAM cannot be mapped: an engine failure (exit status 1 in
// pravolin-sim), not a usage error, and it names what failed.
TEST(Engine, AMappingTheEmulatorRefusesIsAnEngineError) {
  Quiet device;
  Bus bus;
  bus.attach(0x20000000, 0, Bus::kPage, device);
  try {
    Engine engine(bus, [](std::uint32_t) {});
    FAIL() << "the overlapping page was mapped";
  } catch (const EngineError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("engine: map peripherals: ", 0), 0u) << e.what();
  }
}

// The process's address space now, in bytes (VmSize in /proc/self/status); 0 when unreadable.
std::uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// An engine reserves its translation buffer (kTranslationBufferBytes) and little more, not the
// emulator's default gigabyte: a program that runs one fits under a limit on its address space.
TEST(Engine, ReservesABoundedAddressSpace) {
  Bus bus;
  const std::uint64_t before = address_space();
  ASSERT_GT(before, 0u);
  std::uint64_t grown = 0;
  {
    auto engine = std::make_unique<Engine>(bus, [](std::uint32_t) {});
    const std::vector<std::uint8_t> spin = {0xfe, 0xe7};  // b .
    engine->load(0x100, spin);
    engine->set_reg(Reg::Pc, 0x101);
    engine->set_clock_hz(80'000'000);
    engine->run(1'000'000);  // 1 us: translated and run
    grown = address_space() - before;
  }
  EXPECT_GE(grown, kTranslationBufferBytes);
  EXPECT_LT(grown, kTranslationBufferBytes + (std::uint64_t{32} << 20)) << grown / 1024 << " KiB";
}

}  // namespace
}  // namespace sim
