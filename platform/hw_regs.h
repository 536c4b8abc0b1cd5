// Chip facts of the TM4C123GH6PM used by the firmware: register bases, offsets and
// bits, vector numbers and the ROM's peripheral identifiers.
// Sections refer to the TM4C123GH6PM datasheet.
#ifndef PLATFORM_HW_REGS_H
#define PLATFORM_HW_REGS_H

#include <cstdint>

// 2.4 memory map: peripheral register bases (APB aperture).
inline constexpr std::uint32_t GPIO_PORTA_BASE = 0x40004000;  // 2.4 GPIO port A
inline constexpr std::uint32_t GPIO_PORTB_BASE = 0x40005000;  // 2.4 GPIO port B
inline constexpr std::uint32_t UART0_BASE = 0x4000C000;       // 2.4 UART0
inline constexpr std::uint32_t UART1_BASE = 0x4000D000;       // 2.4 UART1
inline constexpr std::uint32_t UART2_BASE = 0x4000E000;       // 2.4 UART2

// 2.5 interrupt table: vector numbers (interrupt number + 16).
inline constexpr std::uint32_t INT_UART0 = 21;  // 2.5 interrupt 5
inline constexpr std::uint32_t INT_UART1 = 22;  // 2.5 interrupt 6
inline constexpr std::uint32_t INT_UART2 = 49;  // 2.5 interrupt 33

// Peripheral identifiers of the ROM's system-control operations. Encoding as inferred:
// bits 15:8 the 5.5 register group (PPGPIO/RCGCGPIO/PRGPIO +0x08, PPUART/... +0x18), bits 7:0 the bit.
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOA = 0xF0000800;
inline constexpr std::uint32_t SYSCTL_PERIPH_GPIOB = 0xF0000801;
inline constexpr std::uint32_t SYSCTL_PERIPH_UART0 = 0xF0001800;
inline constexpr std::uint32_t SYSCTL_PERIPH_UART1 = 0xF0001801;
inline constexpr std::uint32_t SYSCTL_PERIPH_UART2 = 0xF0001802;

// 5.3 clock tree: the precision internal oscillator's frequency.
inline constexpr std::uint32_t PIOSC_HZ = 16000000;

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
inline constexpr std::uint32_t UART_CC_CS_M = 0xF;   // 14.6 UARTCC CS field, bits 3:0
inline constexpr std::uint32_t UART_CLOCK_SYSTEM = 0;  // 14.6 UARTCC CS: the system clock
inline constexpr std::uint32_t UART_CLOCK_PIOSC = 5;   // 14.6 UARTCC CS: the precision internal oscillator
inline constexpr std::uint32_t UART_CONFIG_WLEN_8 = 0x60;  // 14.6 UARTLCRH WLEN (bits 6:5) = 3: 8 data bits
inline constexpr std::uint32_t UART_FIFO_1_8 = 0;      // 14.6 UARTIFLS level code 0: 1/8 of the FIFO
// 14.6 UARTIM / UARTRIS / UARTMIS / UARTICR bits.
inline constexpr std::uint32_t UART_INT_RX = 0x10;  // 14.6 RXIM: receive FIFO at its level
inline constexpr std::uint32_t UART_INT_TX = 0x20;  // 14.6 TXIM: transmit FIFO through its level
inline constexpr std::uint32_t UART_INT_RT = 0x40;  // 14.6 RTIM: receive time-out

// 3.7 Floating-point unit registers (system control space).
inline constexpr std::uint32_t NVIC_CPAC = 0xE000ED88;       // 3.7 CPAC: coprocessor access control
inline constexpr std::uint32_t NVIC_CPAC_CP10_CP11 = 0xFu << 20;  // 3.7 CPAC CP10, CP11 (bits 23:20) = full access

// Debug and trace registers of the processor, from the ARMv7-M Architecture Reference Manual.
// C1.6.5 DEMCR, Debug Exception and Monitor Control Register.
inline constexpr std::uint32_t DEMCR = 0xE000EDFC;
inline constexpr std::uint32_t DEMCR_TRCENA = 1u << 24;        // C1.6.5: global enable of the DWT and ITM
// C1.8 Data Watchpoint and Trace unit.
inline constexpr std::uint32_t DWT_CTRL = 0xE0001000;          // C1.8.7 DWT_CTRL: control
inline constexpr std::uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;   // C1.8.7: the cycle counter counts
inline constexpr std::uint32_t DWT_CYCCNT = 0xE0001004;        // C1.8.8 DWT_CYCCNT: processor cycles, wraps at 2^32

#endif  // PLATFORM_HW_REGS_H
