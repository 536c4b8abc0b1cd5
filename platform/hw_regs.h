// Register offsets and bits of the TM4C123GH6PM used by the platform layer.
// Sections refer to the TM4C123GH6PM datasheet.
#ifndef PLATFORM_HW_REGS_H
#define PLATFORM_HW_REGS_H

#include <cstdint>

// 10.5 GPIO register map: offsets from the port base.
inline constexpr std::uint32_t GPIO_O_DATA = 0x000;  // 10.5 GPIODATA: address bits 9:2 mask the access
inline constexpr std::uint32_t GPIO_O_DIR = 0x400;   // 10.5 GPIODIR: 1 = output
inline constexpr std::uint32_t GPIO_O_AFSEL = 0x420; // 10.5 GPIOAFSEL: 1 = peripheral function
inline constexpr std::uint32_t GPIO_O_DEN = 0x51C;   // 10.5 GPIODEN: 1 = digital enable

#endif  // PLATFORM_HW_REGS_H
