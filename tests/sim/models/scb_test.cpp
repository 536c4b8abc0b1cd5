// The system control block's registers (ARMv7-M B3.2): fixed and masked values, the fault status
// registers' write-one-to-clear, and ICSR, SHPR and SHCSR as views of the exception table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/models/exception_table.h"
#include "sim/models/scb.h"

namespace sim {
namespace {

using namespace exception_numbers;

constexpr std::uint32_t kCpuid = 0x000, kIcsr = 0x004, kVtor = 0x008, kAircr = 0x00C, kShpr1 = 0x018,
                        kShpr3 = 0x020, kShcsr = 0x024, kCfsr = 0x028, kHfsr = 0x02C, kBfar = 0x038,
                        kCpacr = 0x088, kFpccr = 0x234;

struct Rig {
  ExceptionTable table;
  unsigned current = 0;  // IPSR
  Scb scb{table, [this] { return current; }};

  std::uint32_t read(std::uint32_t offset, unsigned size = 4) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(scb.read(offset, size, v), Access::Done) << std::hex << offset << "/" << size;
    return v;
  }
};

// Each case: writes in order (the access result each must give), then a read of one register.
struct Write {
  std::uint32_t offset;
  unsigned size;
  std::uint32_t value;
  Access result = Access::Done;
};

struct RegisterCase {
  const char *name;
  std::vector<Write> writes;
  std::uint32_t read;
  unsigned read_size;
  std::uint32_t expect;
};

void PrintTo(const RegisterCase &c, std::ostream *os) { *os << c.name; }

class Registers : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(Registers, ReadBackAfterWrites) {
  const RegisterCase &c = GetParam();
  Rig rig;
  for (const Write &w : c.writes) EXPECT_EQ(rig.scb.write(w.offset, w.size, w.value), w.result) << std::hex << w.offset;
  EXPECT_EQ(rig.read(c.read, c.read_size), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Scb, Registers,
    ::testing::Values(RegisterCase{"CpuidIsTheCortexM4r0p1", {}, kCpuid, 4, 0x410FC241},
                      RegisterCase{"VtorKeepsItsTableAlignment", {{kVtor, 4, 0x20000234}}, kVtor, 4, 0x20000000},
                      RegisterCase{"AircrIgnoresAWriteWithoutTheKey", {{kAircr, 4, 0x00000300}}, kAircr, 4, 0xFA050000},
                      RegisterCase{"AircrKeepsPrigroupWithTheKey", {{kAircr, 4, 0x05FA0300}}, kAircr, 4, 0xFA050300},
                      // A reset request is stored in its key's write but not acted on: said so.
                      RegisterCase{"AircrResetRequestIsNotModelled",
                                   {{kAircr, 4, 0x05FA0004, Access::BitsIgnored}}, kAircr, 4, 0xFA050000},
                      RegisterCase{"CpacrKeepsCp10AndCp11", {{kCpacr, 4, 0xFFFFFFFF}}, kCpacr, 4, 0x00F00000},
                      RegisterCase{"FpccrKeepsItsWritableBits", {{kFpccr, 4, 0x3FFFFFFF}}, kFpccr, 4, 0x000001FF},
                      RegisterCase{"CfsrClearsTheBitsWrittenOne", {{kCfsr, 4, 0x00000200}}, kCfsr, 4, 0},
                      RegisterCase{"ShprByteLanesKeepThreePriorityBits",
                                   {{kShpr3 + 3, 1, 0xFF}, {kShpr3 + 2, 1, 0x40}}, kShpr3, 4, 0xE0400000},
                      RegisterCase{"ShprHalfwordRead", {{kShpr1, 4, 0x60402000}}, kShpr1 + 2, 2, 0x6040},
                      RegisterCase{"ShcsrFaultEnablesReadBack", {{kShcsr, 4, 0x00070000}}, kShcsr, 4, 0x00070000},
                      // Reserved and read-only bits of SHCSR hold nothing.
                      RegisterCase{"ShcsrReservedBitsReadZero", {{kShcsr, 4, 0xFFF80274}}, kShcsr, 4, 0},
                      RegisterCase{"IcsrPendsAndClearsPendSvAndSysTick",
                                   {{kIcsr, 4, 0x14000000}, {kIcsr, 4, 0x08000000}}, kIcsr, 4,
                                   0x04000000u | (kSysTick << 12) | 0x800u}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Scb, SubWordAccessOutsideTheShprIsNotModelled) {
  Rig rig;
  std::uint32_t v = 0;
  EXPECT_EQ(rig.scb.read(kVtor, 2, v), Access::NotModelled);
  EXPECT_EQ(rig.scb.write(kCpacr, 1, 0xFF), Access::NotModelled);
}

TEST(Scb, FaultRecordSetsStatusAndAddressUntilClearedByTheFirmware) {
  Rig rig;
  rig.scb.record_fault(Scb::kCfsrPreciseErr | Scb::kCfsrBfarValid, Scb::kHfsrForced, 0x30000008);
  EXPECT_EQ(rig.read(kCfsr), Scb::kCfsrPreciseErr | Scb::kCfsrBfarValid);
  EXPECT_EQ(rig.read(kHfsr), Scb::kHfsrForced);
  EXPECT_EQ(rig.read(kBfar), 0x30000008u);
  rig.scb.write(kHfsr, 4, Scb::kHfsrForced);
  rig.scb.write(kCfsr, 4, Scb::kCfsrPreciseErr);
  EXPECT_EQ(rig.read(kHfsr), 0u);
  EXPECT_EQ(rig.read(kCfsr), Scb::kCfsrBfarValid);
}

// ICSR and SHCSR say what the exception table holds now, whoever changed it.
TEST(Scb, IcsrAndShcsrShowTheTable) {
  Rig rig;
  EXPECT_EQ(rig.read(kIcsr), 0x800u) << "thread mode, nothing pending: RETTOBASE";
  rig.table.activate(kSvCall);
  rig.table.activate(kSysTick);
  rig.current = kSysTick;
  rig.table.set_pending(kPendSv, true);
  rig.table.set_line(3, true);  // interrupt 3: pending, not enabled
  EXPECT_EQ(rig.read(kIcsr), kSysTick | (kPendSv << 12) | (1u << 22) | (1u << 28))
      << "VECTACTIVE, VECTPENDING, ISRPENDING, PENDSVSET; two active: no RETTOBASE";
  EXPECT_EQ(rig.read(kShcsr), (1u << 7) | (1u << 11)) << "SVCALLACT, SYSTICKACT";
  rig.table.deactivate(kSysTick);
  rig.current = kSvCall;
  EXPECT_EQ(rig.read(kIcsr) & 0xFFF, kSvCall | 0x800u);
  // SHCSR written back as read keeps the state; with USGFAULTENA it enables UsageFault.
  rig.scb.write(kShcsr, 4, rig.read(kShcsr) | (1u << 18));
  EXPECT_TRUE(rig.table.enabled(kUsageFault));
  EXPECT_TRUE(rig.table.active(kSvCall));
  EXPECT_EQ(rig.table.active_count(), 1u);
}

}  // namespace
}  // namespace sim
