// Register offsets and bits of the TM4C123GH6PM used by the platform layer.
// Sections refer to the TM4C123GH6PM datasheet.
#ifndef PLATFORM_HW_REGS_H
#define PLATFORM_HW_REGS_H

#include <cstdint>

// 10.5 GPIO register map: offsets from the port base.
inline constexpr std::uint32_t GPIO_O_DATA = 0x000;  // 10.5 GPIODATA: address bits 9:2 mask the access
inline constexpr std::uint32_t GPIO_O_DIR = 0x400;   // 10.5 GPIODIR: 1 = output
inline constexpr std::uint32_t GPIO_O_AFSEL = 0x420; // 10.5 GPIOAFSEL: 1 = peripheral function
inline constexpr std::uint32_t GPIO_O_DR2R = 0x500;  // 10.5 GPIODR2R: 1 = 2-mA drive
inline constexpr std::uint32_t GPIO_O_PUR = 0x510;   // 10.5 GPIOPUR: 1 = weak pull-up
inline constexpr std::uint32_t GPIO_O_PDR = 0x514;   // 10.5 GPIOPDR: 1 = weak pull-down
inline constexpr std::uint32_t GPIO_O_DEN = 0x51C;   // 10.5 GPIODEN: 1 = digital enable
inline constexpr std::uint32_t GPIO_O_AMSEL = 0x528; // 10.5 GPIOAMSEL: 1 = analog function

// 14.6 UART register descriptions: offsets from the UART base.
inline constexpr std::uint32_t UART_O_CC = 0xFC8;    // 14.6 UARTCC: baud clock source
inline constexpr std::uint32_t UART_CC_CS_M = 0xF;   // 14.6 UARTCC CS field, bits 3:0 (0 system clock, 5 PIOSC)

// 3.7 Floating-point unit registers (system control space).
inline constexpr std::uint32_t NVIC_CPAC = 0xE000ED88;       // 3.7 CPAC: coprocessor access control
inline constexpr std::uint32_t NVIC_CPAC_CP10_CP11 = 0xFu << 20;  // 3.7 CPAC CP10, CP11 (bits 23:20) = full access

#endif  // PLATFORM_HW_REGS_H
