// The three driver-library functions the firmware uses, written for this chip.
//
// GPIOPinRead sits in the capture loop, so on the chip it is an inline register
// read; host tests (PLATFORM_FAKE) link a fake definition instead.
#ifndef PLATFORM_DRIVERLIB_H
#define PLATFORM_DRIVERLIB_H

#include <cstdint>

#include "platform/hw_regs.h"

// Make the masked pins of a GPIO port digital inputs.
void GPIOPinTypeGPIOInput(std::uint32_t ui32Port, std::uint8_t ui8Pins);

// Select a UART's baud clock: 0 system clock, 5 the 16 MHz precision internal oscillator.
void UARTClockSourceSet(std::uint32_t ui32Base, std::uint32_t ui32Source);

#if defined(PLATFORM_FAKE)
// Levels of the masked pins in the low bits, all other bits 0.
std::int32_t GPIOPinRead(std::uint32_t ui32Port, std::uint8_t ui8Pins);
#else
// Levels of the masked pins in the low bits, all other bits 0: one masked DATA read.
inline std::int32_t GPIOPinRead(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  return static_cast<std::int32_t>(
      *reinterpret_cast<volatile std::uint32_t *>(ui32Port + GPIO_O_DATA + (std::uint32_t{ui8Pins} << 2)));
}
#endif

#endif  // PLATFORM_DRIVERLIB_H
