// PlatformIdle of the single-threaded fake: one frame of UART0's line per call.
#include "tests/platform/step_platform.h"

#include "platform/driverlib.h"
#include "utils/uartstdio.h"

namespace fake::step {
namespace {

Line g_line;

// Nothing in flight: the host is done, the FIFOs and the console's rings are empty.
bool quiet() {
  const Uart &u = state().uart[0];
  return g_line.host.empty() && u.rx.empty() && u.tx.empty() &&
         g_ui32UARTRxReadIndex == g_ui32UARTRxWriteIndex && g_ui32UARTTxReadIndex == g_ui32UARTTxWriteIndex;
}

}  // namespace

Line &line() { return g_line; }

void reset() { g_line = Line{}; }

}  // namespace fake::step

void PlatformIdle() {
  using fake::step::g_line;
  if (++g_line.frames > g_line.frame_limit && g_line.frame_limit != 0) throw fake::step::Stuck{};
  fake::drain_tx(0, 1);
  if (!g_line.host.empty()) {
    fake::receive(0, {g_line.host.front()});
    g_line.host.pop_front();
  }
  fake::service_irq();
  if (fake::step::quiet() && g_line.on_quiet) g_line.on_quiet();
}
