// The state a host test of the firmware starts from: the fake seam, the console and the application
// as a reset leaves them.
#ifndef TESTS_PLATFORM_POWER_ON_H
#define TESTS_PLATFORM_POWER_ON_H

#include <algorithm>
#include <iterator>

#include "tests/platform/fake_platform.h"
#include "utils/uartstdio.h"
// Last: on the host it renames `index`, which the C library also declares.
#include "pravolin.h"

namespace fake {

// Reset the fake and zero every static of the console and the application, as the start-up does.
inline void power_on() {
  reset();
  g_ui32UARTTxWriteIndex = 0;
  g_ui32UARTTxReadIndex = 0;
  g_ui32UARTRxWriteIndex = 0;
  g_ui32UARTRxReadIndex = 0;
  g_ui32Base = 0;
  g_ui32PortNum = 0;
  g_bDisableEcho = false;
  index = 0;
  capture_cycles = 0;
  std::fill(std::begin(sample), std::end(sample), 0);
  std::fill(std::begin(buffer), std::end(buffer), 0);
}

}  // namespace fake

#endif  // TESTS_PLATFORM_POWER_ON_H
