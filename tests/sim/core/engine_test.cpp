// The engine on its own: what it reports when the processor emulator refuses it.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/bus.h"
#include "sim/core/engine.h"
#include "sim/core/errors.h"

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

}  // namespace
}  // namespace sim
