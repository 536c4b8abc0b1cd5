// Exception entry and return on the engine, with a test image of our own
// (tests/sim/images/exceptions.S): what the frame must restore, where it goes,
// the floating-point frame, masking, level-sensitive lines, and faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"
#include "sim/models/exceptions.h"
#include "sim/models/nvic.h"
#include "sim/models/scb.h"

namespace sim {
namespace {

constexpr std::uint32_t kDevice = 0x40000000;
constexpr unsigned kPlainIrq = 0, kFpIrq = 1, kLevelIrq = 2, kStepIrq = 3;

// The interrupt source of the image: a line the test raises; any write from the image lowers it.
class LineDevice : public Device {
 public:
  explicit LineDevice(Nvic &nvic) : nvic_(nvic) {}
  std::string name() const override { return "TESTDEV"; }
  Access read(std::uint32_t, unsigned, std::uint32_t &value) override {
    value = 0;
    return Access::Done;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t) override {
    nvic_.set_line(irq, false);
    return Access::Done;
  }
  unsigned irq = 0;
  bool clocked = true;

 private:
  Nvic &nvic_;
};

struct Rig {
  ElfImage image = ElfImage::load(SIM_EXCEPTIONS_IMAGE);
  ExceptionTable table;
  Nvic nvic{table};
  std::unique_ptr<Exceptions> exceptions;
  Scb scb{table, [this] { return exceptions->current(); }};
  LineDevice device{nvic};
  Bus bus;
  std::unique_ptr<Engine> engine;

  Rig() {
    bus.attach(kDevice, 0, Bus::kPage, device, {.clocked = [this] { return device.clocked; }});
    bus.attach(0xE000E100, 0, 0x400, nvic, {.page_name = "SCS"});
    bus.attach(0xE000ED00, 0, 0x300, scb, {.page_name = "SCS"});
    engine = std::make_unique<Engine>(bus, [](std::uint32_t) {});
    exceptions = std::make_unique<Exceptions>(*engine, table, scb, false);
    engine->set_exception_model(exceptions.get());
    engine->load(image);
    engine->reset();
    engine->set_clock_hz(80'000'000);
    engine->set_halt_addresses({at("done"), at("fault_handler")});
  }

  std::uint32_t at(const char *symbol) const {
    const auto s = image.symbol(symbol);
    EXPECT_TRUE(s) << symbol;
    return s ? s->address : 0;
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v = 0;
    EXPECT_TRUE(engine->read_memory(address, &v, sizeof v));
    return v;
  }
  std::uint32_t word(const char *symbol, unsigned index = 0) const { return word(at(symbol) + 4 * index); }

  // Run from `symbol` as the board does: deliver what is ready whenever the engine stops for it.
  // Returns where the processor halted (`done` or `fault_handler`).
  std::uint32_t run_from(const char *symbol) {
    engine->set_reg(Reg::Pc, at(symbol) | 1);
    for (int i = 0; i < 1000; ++i) {
      while (exceptions->deliver()) {
      }
      const Engine::Exit exit = engine->run(engine->now() + kPicosPerSecond / 1000);
      if (exit == Engine::Exit::Halted) return engine->halted_at();
      if (exit == Engine::Exit::Failed) {
        ADD_FAILURE() << engine->failure();
        return 0;
      }
    }
    ADD_FAILURE() << "never halted; pc " << std::hex << engine->pc();
    return 0;
  }
};

// Stack pointers with the frame's start aligned to 8 and not (the pad is then recorded in xPSR bit 9).
class RegistersAcrossInterrupt : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RegistersAcrossInterrupt, FrameRestoresWhatTheHandlerClobbers) {
  Rig rig;
  const std::uint32_t sp = GetParam();
  rig.engine->set_reg(Reg::R6, sp);
  rig.engine->set_primask(true);  // as the thread code's CPSID leaves it until its CPSIE
  rig.nvic.enable(kPlainIrq);
  rig.nvic.write(0x100, 4, 1u << kPlainIrq);  // ISPR0: pending from the start
  ASSERT_EQ(rig.run_from("regs_start"), rig.at("done"));

  const std::uint32_t expected[] = {0x10101010, 0x21212121, 0x32323232, 0x43434343, 0xC5C5C5C5, 0xE7E7E7E7};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(rig.word("results", i), expected[i]) << "frame word " << i;
  EXPECT_EQ(rig.word("results", 6) & 0xF80F0000, 0xF80F0000u) << "NZCVQ and GE";
  EXPECT_EQ(rig.word("results", 7), sp) << "stack pointer after the return";

  const bool pad = sp % 8 != 0;
  const std::uint32_t frame = (sp - 0x20) & ~7u;
  EXPECT_EQ(rig.word("frame", 0), frame);
  EXPECT_EQ(rig.word("frame", 1), rig.at("regs_resume")) << "return address";
  EXPECT_EQ((rig.word("frame", 2) >> 9) & 1, pad ? 1u : 0u) << "alignment bit of the stacked xPSR";
  EXPECT_EQ(rig.word("frame", 2) & 0xF80F0000, 0xF80F0000u) << "stacked flags";
  EXPECT_EQ(rig.word("frame", 3), 0xFFFFFFF9u) << "EXC_RETURN: thread, main stack, basic frame";
  EXPECT_EQ(rig.word("frame", 4), 16u + kPlainIrq) << "IPSR in the handler";
  EXPECT_EQ(rig.exceptions->current(), 0u);
  EXPECT_FALSE(rig.nvic.active(kPlainIrq));
}

INSTANTIATE_TEST_SUITE_P(StackAlignment, RegistersAcrossInterrupt, ::testing::Values(0x20007F00u, 0x20007EFCu),
                         [](const auto &info) { return info.param % 8 == 0 ? std::string("Aligned") : std::string("Padded"); });

TEST(FpFrame, FloatingPointRegistersSurviveTheHandler) {
  Rig rig;
  rig.engine->set_primask(true);
  rig.nvic.enable(kFpIrq);
  rig.nvic.write(0x100, 4, 1u << kFpIrq);  // ISPR0
  ASSERT_EQ(rig.run_from("fp_start"), rig.at("done"));
  for (unsigned i = 0; i < 16; ++i) {
    float f = 0;
    const std::uint32_t bits = rig.word("results", i);
    std::memcpy(&f, &bits, sizeof f);
    EXPECT_EQ(f, 1.5f + static_cast<float>(i)) << "s" << i;
  }
  EXPECT_EQ(rig.word("results", 16), 0x03C00000u) << "FPSCR";
  EXPECT_EQ(rig.word("results", 17) & 4, 4u) << "CONTROL.FPCA restored in thread mode";
  EXPECT_EQ(rig.word("frame", 3), 0xFFFFFFE9u) << "EXC_RETURN: floating-point frame";
  EXPECT_EQ(rig.word("frame", 5) & 4, 0u) << "CONTROL.FPCA clear on entry";
  EXPECT_EQ(rig.word("frame", 0), 0x20008000u - 0x68) << "0x68-byte frame";
}

struct LevelCase {
  const char *name;
  bool hold;        // the line stays high until the handler lowers it at its third run
  unsigned runs;
};

class LevelLine : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelLine, HandlerRunsWhileTheLineIsHigh) {
  Rig rig;
  rig.device.irq = kLevelIrq;
  rig.nvic.enable(kLevelIrq);
  rig.nvic.set_line(kLevelIrq, true);
  if (!GetParam().hold) rig.nvic.set_line(kLevelIrq, false);  // a pulse: pended once
  ASSERT_EQ(rig.run_from("level_start"), rig.at("done"));
  EXPECT_EQ(rig.word("runs"), GetParam().runs);
  EXPECT_FALSE(rig.nvic.pending(kLevelIrq));
}

INSTANTIATE_TEST_SUITE_P(Lines, LevelLine,
                         ::testing::Values(LevelCase{"HeldHighRepends", true, 3}, LevelCase{"PulsePendsOnce", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct MaskCase {
  const char *name;
  std::uint8_t priority;
  std::uint32_t seen;  // the thread code's step when the handler ran
};

class Masking : public ::testing::TestWithParam<MaskCase> {};

// Step 1 runs under PRIMASK, step 2 under BASEPRI 0x40, step 3 unmasked.
TEST_P(Masking, InterruptWaitsForItsPriorityToBeLetThrough) {
  Rig rig;
  rig.device.irq = kStepIrq;
  rig.nvic.write(0x300 + kStepIrq, 1, GetParam().priority);
  rig.nvic.enable(kStepIrq);
  rig.nvic.set_line(kStepIrq, true);
  rig.engine->set_primask(true);
  ASSERT_EQ(rig.run_from("mask_start"), rig.at("done"));
  EXPECT_EQ(rig.word("seen"), GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(Priorities, Masking,
                         ::testing::Values(MaskCase{"AtBasepriHeld", 0x40, 2}, MaskCase{"AboveBasepri", 0x20, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FaultCase {
  const char *name;
  const char *start;
  const char *faulting;     // the instruction that faults: the stacked pc
  std::uint32_t cfsr;
  std::uint32_t bfar;       // when BFARVALID
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, TakenThroughTheHardFaultVector) {
  Rig rig;
  rig.device.clocked = false;
  ASSERT_EQ(rig.run_from(GetParam().start), rig.at("fault_handler"));
  EXPECT_EQ(rig.exceptions->current(), exception_numbers::kHardFault);
  const std::uint32_t sp = rig.engine->reg(Reg::Sp);
  EXPECT_EQ(rig.word(sp + 24), rig.at(GetParam().faulting)) << "stacked pc";
  EXPECT_EQ(rig.scb.cfsr(), GetParam().cfsr);
  EXPECT_EQ(rig.scb.hfsr(), 1u << 30) << "FORCED: escalated, the configurable fault being disabled";
  if (GetParam().cfsr & 0x8000) {
    EXPECT_EQ(rig.scb.bfar(), GetParam().bfar);
  }
  EXPECT_FALSE(rig.exceptions->last_fault().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(FaultCase{"UnmappedRead", "unmapped_start", "unmapped_access", 0x8200, 0x30000008},
                      FaultCase{"ClockGatedWrite", "gated_start", "gated_access", 0x8200, kDevice + 4},
                      FaultCase{"FpuDisabled", "nofpu_start", "nofpu_access", 1u << 19, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A push whose stack lies below SRAM faults at the push itself (its base is SP, r13), not at the
// start of its block. The exception frame cannot be stacked there either: the run stops, with the
// push's pc in both the fault and the failure.
TEST(StackFault, PushOntoAnUnmappedStackIsTakenAtThePush) {
  Rig rig;
  rig.engine->set_reg(Reg::Pc, rig.at("push_start") | 1);
  ASSERT_EQ(rig.engine->run(rig.engine->now() + kPicosPerSecond / 1000), Engine::Exit::Failed);
  char pc[32];
  std::snprintf(pc, sizeof pc, "(pc 0x%08x)", static_cast<unsigned>(rig.at("push_access")));
  EXPECT_NE(rig.exceptions->last_fault().find(pc), std::string::npos) << rig.exceptions->last_fault();
  EXPECT_NE(rig.engine->failure().find(pc), std::string::npos) << rig.engine->failure();
}

}  // namespace
}  // namespace sim
