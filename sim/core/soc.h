// The TM4C123GH6PM as the simulated board lays it out: memory regions (datasheet 2.4, Table 2-4),
// the peripherals the board models with their bases, interrupt numbers and reset values, the
// system control space (ARMv7-M B3.1) and the ROM's table pointers. The board wires from here.
#ifndef SIM_CORE_SOC_H
#define SIM_CORE_SOC_H

#include <cstdint>

namespace sim::soc {

// A range of the address space.
struct Region {
  std::uint32_t base;
  std::uint32_t size;

  constexpr std::uint64_t end() const { return std::uint64_t{base} + size; }
  // True when all of [address, address + length) lies in the region.
  constexpr bool contains(std::uint64_t address, std::uint64_t length = 1) const {
    return address >= base && length <= size && address - base <= size - length;
  }
};

// 2.4 Table 2-4, 8.2.3.1.
inline constexpr Region kFlash{0x00000000, 0x40000};  // 256 KiB
inline constexpr std::uint32_t kFlashBlock = 0x400;   // erase block
inline constexpr Region kSram{0x20000000, 0x8000};    // 32 KiB
// On-chip ROM: the API area and the driver tables. Its size is not documented here; 64 KiB is a guess.
inline constexpr Region kRom{0x01000000, 0x10000};

// 2.5: interrupts 0-138 (vectors 16-154); priorities keep their top 3 bits.
inline constexpr unsigned kInterrupts = 139;
inline constexpr unsigned kVectors = 16 + kInterrupts;
inline constexpr std::uint8_t kPriorityMask = 0xE0;

// 10.5: GPIO ports A and B, on the APB aperture (the board's) and the AHB one (ROM calls take both).
struct GpioPort {
  const char *name;
  std::uint32_t apb, ahb;
  std::uint32_t pctl_reset;  // 10.5 GPIOPCTL's reset value
};
inline constexpr GpioPort kGpio[2] = {{"GPIOA", 0x40004000, 0x40058000, 0x00222211},
                                      {"GPIOB", 0x40005000, 0x40059000, 0x00003300}};

// 14.6 UART0-2 and their interrupts (2.5).
struct UartInstance {
  const char *name;
  std::uint32_t base;
  unsigned irq;
};
inline constexpr UartInstance kUarts[3] = {{"UART0", 0x4000C000, 5}, {"UART1", 0x4000D000, 6}, {"UART2", 0x4000E000, 33}};

inline constexpr std::uint32_t kSysCtl = 0x400FE000;  // 5.5

// System control space (ARMv7-M B3.1, C1.6, C1.8).
inline constexpr std::uint32_t kSysTick = 0xE000E010;
inline constexpr std::uint32_t kNvic = 0xE000E100;
inline constexpr std::uint32_t kScb = 0xE000ED00;
inline constexpr std::uint32_t kDebugControl = 0xE000EDF0;  // DHCSR, DCRSR, DCRDR, DEMCR
inline constexpr std::uint32_t kDwt = 0xE0001000;           // data watchpoint and trace unit

// 2.4 ROM API area: where the ROM keeps the address of each driver group's table.
inline constexpr std::uint32_t kRomUartTable = 0x01000014, kRomGpioTable = 0x01000020, kRomSysCtlTable = 0x01000044,
                               kRomIntTable = 0x01000048, kRomFpuTable = 0x01000078;

}  // namespace sim::soc

#endif  // SIM_CORE_SOC_H
