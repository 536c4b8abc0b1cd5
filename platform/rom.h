// On-chip ROM driver functions of the TM4C123GH6PM, as the firmware calls them.
//
// On the chip each function is an entry of a ROM table whose address is stored
// in the ROM's API area (see the table addresses below); platform/rom_tm4c.cpp
// calls through those tables. Host tests link a fake of these functions instead.
#ifndef PLATFORM_ROM_H
#define PLATFORM_ROM_H

#include <cstdint>

// Addresses that hold the ROM tables' addresses (ROM API area).
inline constexpr std::uint32_t ROM_UARTTABLE_PTR = 0x01000014;
inline constexpr std::uint32_t ROM_GPIOTABLE_PTR = 0x01000020;
inline constexpr std::uint32_t ROM_SYSCTLTABLE_PTR = 0x01000044;
inline constexpr std::uint32_t ROM_INTERRUPTTABLE_PTR = 0x01000048;
inline constexpr std::uint32_t ROM_FPUTABLE_PTR = 0x01000078;

// FP table, entry 0: give the processor full access to the floating-point unit.
void ROM_FPUEnable(void);
// FP table, entry 4: automatic, lazy saving of floating-point state on exception entry.
void ROM_FPULazyStackingEnable(void);

// SC table, entry 23: set the system clock from a configuration word (0xC1000540: PLL, 80 MHz).
void ROM_SysCtlClockSet(std::uint32_t ui32Config);
// SC table, entry 6: clock the peripheral and wait until it is ready.
void ROM_SysCtlPeripheralEnable(std::uint32_t ui32Peripheral);
// SC table, entry 4: true when the peripheral exists on this chip.
bool ROM_SysCtlPeripheralPresent(std::uint32_t ui32Peripheral);

// GPIO table, entry 26: select a pin's peripheral function (0x00000001 PA0 U0RX, 0x00000401 PA1 U0TX).
void ROM_GPIOPinConfigure(std::uint32_t ui32PinConfig);
// GPIO table, entry 21: hand the masked pins of a port to their peripheral function.
void ROM_GPIOPinTypeUART(std::uint32_t ui32Port, std::uint8_t ui8Pins);

// UART table, entry 5: disable the UART, set its divisor for `ui32Baud` from `ui32UARTClk`,
// write the line control (`ui32Config`, 0x60 = 8N1) and enable it with its FIFOs.
void ROM_UARTConfigSetExpClk(std::uint32_t ui32Base, std::uint32_t ui32UARTClk,
                             std::uint32_t ui32Baud, std::uint32_t ui32Config);
// UART table, entry 3: set the transmit and receive FIFO interrupt levels.
void ROM_UARTFIFOLevelSet(std::uint32_t ui32Base, std::uint32_t ui32TxLevel,
                          std::uint32_t ui32RxLevel);
// UART table, entry 7: enable the UART, its transmitter, receiver and FIFOs.
void ROM_UARTEnable(std::uint32_t ui32Base);
// UART table, entry 11: true when the receive FIFO holds a byte.
bool ROM_UARTCharsAvail(std::uint32_t ui32Base);
// UART table, entry 12: true when the transmit FIFO has room.
bool ROM_UARTSpaceAvail(std::uint32_t ui32Base);
// UART table, entry 13: the next received byte with its error bits, or -1 when none waits.
std::int32_t ROM_UARTCharGetNonBlocking(std::uint32_t ui32Base);
// UART table, entry 15: queue one byte in the transmit FIFO; false when it was full.
bool ROM_UARTCharPutNonBlocking(std::uint32_t ui32Base, unsigned char ucData);
// UART table, entry 17: enable the interrupt sources in `ui32IntFlags`.
void ROM_UARTIntEnable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags);
// UART table, entry 18: disable the interrupt sources in `ui32IntFlags`.
void ROM_UARTIntDisable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags);
// UART table, entry 19: pending sources; only the enabled ones when `bMasked`.
std::uint32_t ROM_UARTIntStatus(std::uint32_t ui32Base, bool bMasked);
// UART table, entry 20: clear the pending sources in `ui32IntFlags`.
void ROM_UARTIntClear(std::uint32_t ui32Base, std::uint32_t ui32IntFlags);

// IC table, entry 0: enable an interrupt by its vector number (UART0 = 21).
void ROM_IntEnable(std::uint32_t ui32Interrupt);
// IC table, entry 3: disable an interrupt by its vector number.
void ROM_IntDisable(std::uint32_t ui32Interrupt);
// IC table, entry 1: let the processor take interrupts; true when they were off before.
bool ROM_IntMasterEnable(void);
// IC table, entry 2: mask all interrupts at the processor; true when they were off before.
bool ROM_IntMasterDisable(void);

#endif  // PLATFORM_ROM_H
