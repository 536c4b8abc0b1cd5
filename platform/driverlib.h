// The driver-library functions the firmware uses, written for this chip.
//
// GPIOPinRead sits in the capture loop, CycleCounterGet beside it, IntHandlerFence in the
// console's rings and PlatformIdle in the waits on them, so these are defined by the backend the build puts on the include path as
// "platform_backend.h": inline on the chip (platform/tm4c/), the fake's for host
// tests (tests/platform/backend/).
#ifndef PLATFORM_DRIVERLIB_H
#define PLATFORM_DRIVERLIB_H

#include <cstdint>

#include "platform/hw_regs.h"

// Make the masked pins of a GPIO port digital inputs.
void GPIOPinTypeGPIOInput(std::uint32_t ui32Port, std::uint8_t ui8Pins);

// Select a UART's baud clock: 0 system clock, 5 the 16 MHz precision internal oscillator.
void UARTClockSourceSet(std::uint32_t ui32Base, std::uint32_t ui32Source);

// Levels of the masked pins in the low bits, all other bits 0.
std::int32_t GPIOPinRead(std::uint32_t ui32Port, std::uint8_t ui8Pins);

// Keeps memory accesses on their side of this point as an interrupt handler sees them.
void IntHandlerFence();

// Called once in every pass of a loop that waits for the UART interrupt (a received byte, room
// in the transmit ring): nothing on the chip; a single-threaded fake plays the line and the
// interrupt here.
void PlatformIdle();

// Turn on the trace block (DEMCR.TRCENA) and start the processor's cycle counter (DWT CYCCNT) from 0.
void CycleCounterEnable(void);

// Processor cycles counted since CycleCounterEnable, modulo 2^32. It brackets the capture loop.
std::uint32_t CycleCounterGet(void);

#include "platform_backend.h"

#endif  // PLATFORM_DRIVERLIB_H
