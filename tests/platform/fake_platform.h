// Fake of the platform seam (platform/rom.h, platform/driverlib.h) for host tests.
//
// Each UART is the simulator's own FIFOs and interrupt status (sim/models/uart_fifos.h), the
// same rules the UART model runs on; the fake adds a line without time: the transmitter takes
// bytes from the FIFO straight to `line` when the test drains it, and received bytes arrive at
// once, followed by the receive time-out as if the line then stayed quiet. Beside them: the NVIC
// enable of each vector and PRIMASK. Every platform call is recorded, in order, as text such as
// "ROM_UARTIntEnable(0x4000c000, 0x50)" (numbers in lower-case hex).
#ifndef TESTS_FAKE_PLATFORM_H
#define TESTS_FAKE_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/models/uart_fifos.h"

namespace fake {

// The UART's FIFOs (tx, rx), mask (im), raw status (ris) and levels (ifls), and the fake's line.
struct Uart : sim::UartFifos {
  bool present = true;                // ROM_SysCtlPeripheralPresent answer for this UART
  bool enabled = false;               // ROM_UARTEnable / ROM_UARTConfigSetExpClk seen
  std::vector<std::uint8_t> line;     // bytes that left the transmit FIFO, in order
  bool tx_stalled = false;            // when set, the transmit FIFO never drains
  std::uint32_t rx_error_bits = 0;    // FE 8, PE 9, BE 10 of every frame received (OE comes from overruns)

  // `n` bytes 0xEE waiting in the transmit FIFO, written as the firmware would.
  void fill_tx(unsigned n) {
    for (unsigned k = 0; k < n; ++k) push_tx(0xEE, false);
  }
};

struct State {
  Uart uart[3];                       // UART0..2, by port number
  std::vector<std::string> calls;     // every platform call, in order
  bool record_uart_data = false;      // also record the byte-level UART calls (entries 11-15)
  bool record_calls = true;           // false: record nothing (long runs: the fuzz target)
  bool nvic_enabled[155] = {};        // by vector number
  bool primask = false;               // true: processor interrupts masked
  std::function<std::uint32_t()> port_b;  // GPIOPinRead(0x40005000, ...) source; 0 when empty
  std::uint64_t port_b_reads = 0;     // GPIOPinRead calls so far
  std::uint32_t cycle_counter = 0;    // what CycleCounterGet returns; CycleCounterEnable sets it to 0
  std::uint32_t cycles_per_read = 0;  // added to cycle_counter by each GPIOPinRead (a pass's cost)
  // When set, main-loop code is interrupted where the chip could take the UART interrupt in it: at
  // each IntHandlerFence (between a ring slot's store and the index that publishes it) and right
  // after each unmasking (ROM_IntEnable, ROM_IntMasterEnable). There `preempt` is called with the
  // number of such points so far (it may deliver received bytes), then the handler runs while
  // UART0's interrupt is pending and unmasked. Points inside the handler do not count.
  std::function<void(std::uint64_t point)> preempt;
  std::uint64_t preemption_points = 0;
};

State &state();
// Back to the power-on state: empty FIFOs and log, nothing enabled, no port B source.
void reset();
// Deliver bytes to a UART's receive FIFO (16 deep; bytes beyond are lost and set OE), the line
// quiet after them: the receive and time-out status as the chip would raise them.
void receive(unsigned port, const std::vector<std::uint8_t> &bytes);
// Move up to `n` bytes from the transmit FIFO to the line, raising the transmit
// interrupt status when the FIFO passes through its trigger level (2 or fewer).
void drain_tx(unsigned port, unsigned n = 16);
// True when the UART's interrupt line is high and the NVIC and PRIMASK let it through.
bool irq_pending(unsigned port = 0);
// Run the UART0 handler for as long as its interrupt is pending (bounded); how many times it ran.
unsigned service_irq();
// Drain the transmit FIFO and service the interrupt until the ring and FIFO are empty;
// false when they are not empty after `max_rounds` (a stalled line, or no interrupt to move them).
bool pump_until_idle(unsigned max_rounds = 100000);

// While alive, a second thread plays the interrupt: whenever UART0's line is pending and
// neither ROM_IntDisable(21) nor PRIMASK holds it off, it runs UARTStdioIntHandler, and
// it drains the transmit FIFO at line pace. Masking blocks the thread as it blocks the
// handler on the chip, so main-loop code that busy-waits on the rings makes progress.
// Read `state()` only once the thread is gone (then pump_until_idle() sends the rest).
class IrqThread {
 public:
  IrqThread();
  ~IrqThread();
  IrqThread(const IrqThread &) = delete;
  IrqThread &operator=(const IrqThread &) = delete;
};

}  // namespace fake

#endif  // TESTS_FAKE_PLATFORM_H
