// The chip's backend of platform/driverlib.h's inline functions (the image's build
// puts this folder on the include path). All are forced inline: at -Os the compiler
// would otherwise call an out-of-line copy of the fence, and the capture loop needs the read in place.
#ifndef PLATFORM_TM4C_PLATFORM_BACKEND_H
#define PLATFORM_TM4C_PLATFORM_BACKEND_H

#include <cstdint>

#include "platform/hw_regs.h"

// One masked DATA read (10.5 GPIODATA: address bits 9:2 mask the access).
[[gnu::always_inline]] inline std::int32_t GPIOPinRead(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  return static_cast<std::int32_t>(
      *reinterpret_cast<volatile std::uint32_t *>(ui32Port + GPIO_O_DATA + (std::uint32_t{ui8Pins} << 2)));
}

// One DWT_CYCCNT read (ARMv7-M C1.8.8).
[[gnu::always_inline]] inline std::uint32_t CycleCounterGet(void) {
  return *reinterpret_cast<volatile std::uint32_t *>(DWT_CYCCNT);
}

// The handlers run on this core, between instructions: only the compiler can reorder.
[[gnu::always_inline]] inline void IntHandlerFence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The interrupt ends a wait by itself: nothing to do.
[[gnu::always_inline]] inline void PlatformIdle() {}

#endif  // PLATFORM_TM4C_PLATFORM_BACKEND_H
