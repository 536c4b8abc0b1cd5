// Memory map of the TM4C123GH6PM as the simulated board lays it out (datasheet 2.4, Table 2-4).
#ifndef SIM_CORE_MEMORY_MAP_H
#define SIM_CORE_MEMORY_MAP_H

#include <cstdint>

namespace sim::memory_map {

inline constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 0x40000;  // 256 KiB
inline constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x8000;     // 32 KiB
// On-chip ROM: the API area and the driver tables. Its size is not documented here; 64 KiB is a guess.
inline constexpr std::uint32_t kRomBase = 0x01000000, kRomSize = 0x10000;

// Peripherals the board models, on the APB aperture; ports A and B also have AHB apertures.
inline constexpr std::uint32_t kGpioA = 0x40004000, kGpioB = 0x40005000;
inline constexpr std::uint32_t kGpioAAhb = 0x40058000, kGpioBAhb = 0x40059000;
inline constexpr std::uint32_t kUart[3] = {0x4000C000, 0x4000D000, 0x4000E000};
inline constexpr std::uint32_t kSysCtl = 0x400FE000;

// System control space (ARMv7-M B3.1).
inline constexpr std::uint32_t kSysTick = 0xE000E010;
inline constexpr std::uint32_t kNvic = 0xE000E100;
inline constexpr std::uint32_t kScb = 0xE000ED00;
inline constexpr std::uint32_t kDebugControl = 0xE000EDF0;  // C1.6: DHCSR, DCRSR, DCRDR, DEMCR
inline constexpr std::uint32_t kDwt = 0xE0001000;           // C1.8: data watchpoint and trace unit

}  // namespace sim::memory_map

#endif  // SIM_CORE_MEMORY_MAP_H
