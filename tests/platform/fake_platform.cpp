// Fake of the platform seam for host tests: the ROM functions, the three
// driver-library functions, and the UART, interrupt-controller and PRIMASK
// state they would see on the chip.
#include "tests/platform/fake_platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "platform/driverlib.h"
#include "platform/hw_regs.h"
#include "platform/rom.h"
#include "sim/models/uart_regs.h"
#include "utils/uartstdio.h"

namespace ur = sim::uart_regs;

namespace fake {
namespace {

constexpr unsigned FIFO_DEPTH = ur::kFifoDepth;

// UART register bases, system-control identifiers and vector numbers, by port.
constexpr std::uint32_t UART_BASE[3] = {UART0_BASE, UART1_BASE, UART2_BASE};
constexpr std::uint32_t UART_PERIPH[3] = {SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART1, SYSCTL_PERIPH_UART2};
constexpr std::uint32_t UART_VECTOR[3] = {INT_UART0, INT_UART1, INT_UART2};

State g_state;
// Guards g_state against the interrupt thread.
std::recursive_mutex g_data;
// Held by the interrupt thread while the handler runs, and by the main thread
// while it masks UART0's line (ROM_IntDisable(21) or PRIMASK).
std::recursive_timed_mutex g_gate;
bool g_gate_held = false;            // by the main thread; touched by it only
thread_local bool t_in_handler = false;

std::thread g_irq_thread;
std::atomic<bool> g_irq_stop{false};

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(v));
  return text;
}

void record(const char *name, std::initializer_list<std::uint32_t> args) {
  if (!g_state.record_calls) return;
  std::string call = name;
  call += '(';
  bool first = true;
  for (std::uint32_t a : args) {
    if (!first) call += ", ";
    call += hex(a);
    first = false;
  }
  call += ')';
  g_state.calls.push_back(std::move(call));
}

void record_data(const char *name, std::initializer_list<std::uint32_t> args) {
  if (g_state.record_uart_data) record(name, args);
}

// The UART at `base`, or none (an unbound console calls with base 0).
Uart *uart_at(std::uint32_t base) {
  for (unsigned p = 0; p < 3; ++p) {
    if (UART_BASE[p] == base) return &g_state.uart[p];
  }
  return nullptr;
}

bool masked_for_uart0() { return g_state.primask || !g_state.nvic_enabled[UART_VECTOR[0]]; }

// Main thread, before it masks: wait for a running handler to return, then hold it off.
void gate_close() {
  if (t_in_handler || g_gate_held) return;
  g_gate.lock();
  g_gate_held = true;
}

// Main thread, after it unmasks: let the handler run again once nothing masks UART0.
void gate_open() {
  if (t_in_handler || !g_gate_held) return;
  bool still_masked;
  {
    std::lock_guard<std::recursive_mutex> lock(g_data);
    still_masked = masked_for_uart0();
  }
  if (!still_masked) {
    g_gate_held = false;
    g_gate.unlock();
  }
}

// Main-loop code is at a point where the chip could take the UART interrupt (State::preempt).
void preemption_point() {
  if (t_in_handler || !g_state.preempt) return;
  g_state.preempt(++g_state.preemption_points);
  service_irq();
}

void irq_thread_main() {
  t_in_handler = true;
  while (!g_irq_stop.load()) {
    if (g_gate.try_lock_for(std::chrono::milliseconds(1))) {
      if (irq_pending(0)) UARTStdioIntHandler();
      g_gate.unlock();
    }
    drain_tx(0, FIFO_DEPTH);
    std::this_thread::yield();
  }
}

}  // namespace

State &state() { return g_state; }

void reset() {
  if (!t_in_handler && g_gate_held) {
    g_gate_held = false;
    g_gate.unlock();
  }
  std::lock_guard<std::recursive_mutex> lock(g_data);
  g_state = State{};
}

void receive(unsigned port, const std::vector<std::uint8_t> &bytes) {
  std::lock_guard<std::recursive_mutex> lock(g_data);
  Uart &u = g_state.uart[port];
  if (!u.enabled) return;  // a disabled receiver hears nothing
  for (std::uint8_t b : bytes) u.receive(static_cast<std::uint16_t>(b | (u.rx_error_bits & (ur::kRsrFeBePe << 8))));
  u.time_out();  // the line stays quiet after the burst
}

void drain_tx(unsigned port, unsigned n) {
  std::lock_guard<std::recursive_mutex> lock(g_data);
  Uart &u = g_state.uart[port];
  if (!u.enabled || u.tx_stalled) return;
  for (unsigned k = 0; k < n && !u.tx.empty(); ++k) u.line.push_back(u.pop_tx(false));
}

bool irq_pending(unsigned port) {
  std::lock_guard<std::recursive_mutex> lock(g_data);
  return g_state.uart[port].irq() && g_state.nvic_enabled[UART_VECTOR[port]] && !g_state.primask;
}

unsigned service_irq() {
  const bool was_in_handler = t_in_handler;
  t_in_handler = true;
  unsigned runs = 0;
  while (runs < 1000 && irq_pending(0)) {
    UARTStdioIntHandler();
    ++runs;
  }
  t_in_handler = was_in_handler;
  return runs;
}

bool pump_until_idle(unsigned max_rounds) {
  for (unsigned round = 0; round < max_rounds; ++round) {
    service_irq();
    bool idle;
    {
      std::lock_guard<std::recursive_mutex> lock(g_data);
      idle = g_ui32UARTTxReadIndex == g_ui32UARTTxWriteIndex && g_state.uart[0].tx.empty();
    }
    if (idle) return true;
    drain_tx(0, 1);
  }
  return false;
}

IrqThread::IrqThread() {
  g_irq_stop = false;
  g_irq_thread = std::thread(irq_thread_main);
}

IrqThread::~IrqThread() {
  g_irq_stop = true;
  g_irq_thread.join();
}

}  // namespace fake

using fake::g_data;
using fake::g_state;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

void ROM_FPUEnable(void) {
  Lock lock(g_data);
  fake::record("ROM_FPUEnable", {});
}

void ROM_FPULazyStackingEnable(void) {
  Lock lock(g_data);
  fake::record("ROM_FPULazyStackingEnable", {});
}

void ROM_SysCtlClockSet(std::uint32_t ui32Config) {
  Lock lock(g_data);
  fake::record("ROM_SysCtlClockSet", {ui32Config});
}

void ROM_SysCtlPeripheralEnable(std::uint32_t ui32Peripheral) {
  Lock lock(g_data);
  fake::record("ROM_SysCtlPeripheralEnable", {ui32Peripheral});
}

bool ROM_SysCtlPeripheralPresent(std::uint32_t ui32Peripheral) {
  Lock lock(g_data);
  fake::record("ROM_SysCtlPeripheralPresent", {ui32Peripheral});
  for (unsigned p = 0; p < 3; ++p) {
    if (fake::UART_PERIPH[p] == ui32Peripheral) return g_state.uart[p].present;
  }
  return true;
}

void ROM_GPIOPinConfigure(std::uint32_t ui32PinConfig) {
  Lock lock(g_data);
  fake::record("ROM_GPIOPinConfigure", {ui32PinConfig});
}

void ROM_GPIOPinTypeUART(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  Lock lock(g_data);
  fake::record("ROM_GPIOPinTypeUART", {ui32Port, ui8Pins});
}

void ROM_UARTConfigSetExpClk(std::uint32_t ui32Base, std::uint32_t ui32UARTClk, std::uint32_t ui32Baud,
                             std::uint32_t ui32Config) {
  Lock lock(g_data);
  fake::record("ROM_UARTConfigSetExpClk", {ui32Base, ui32UARTClk, ui32Baud, ui32Config});
  // Enabled with its FIFOs, as the ROM leaves it.
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->enabled = u->fifos_on = true;
}

void ROM_UARTFIFOLevelSet(std::uint32_t ui32Base, std::uint32_t ui32TxLevel, std::uint32_t ui32RxLevel) {
  Lock lock(g_data);
  fake::record("ROM_UARTFIFOLevelSet", {ui32Base, ui32TxLevel, ui32RxLevel});
  // The levels are IFLS's own fields, as the ROM writes them.
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->ifls = (ui32TxLevel | ui32RxLevel) & 0x3F;
}

void ROM_UARTEnable(std::uint32_t ui32Base) {
  Lock lock(g_data);
  fake::record("ROM_UARTEnable", {ui32Base});
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->enabled = u->fifos_on = true;
}

bool ROM_UARTCharsAvail(std::uint32_t ui32Base) {
  Lock lock(g_data);
  fake::record_data("ROM_UARTCharsAvail", {ui32Base});
  fake::Uart *u = fake::uart_at(ui32Base);
  return u != nullptr && !(u->flags(false) & ur::kFrRxfe);
}

bool ROM_UARTSpaceAvail(std::uint32_t ui32Base) {
  Lock lock(g_data);
  fake::record_data("ROM_UARTSpaceAvail", {ui32Base});
  fake::Uart *u = fake::uart_at(ui32Base);
  return u != nullptr && !(u->flags(false) & ur::kFrTxff);
}

std::int32_t ROM_UARTCharGetNonBlocking(std::uint32_t ui32Base) {
  Lock lock(g_data);
  fake::record_data("ROM_UARTCharGetNonBlocking", {ui32Base});
  fake::Uart *u = fake::uart_at(ui32Base);
  // The data with its error bits, or -1 when nothing waits.
  if (u == nullptr || (u->flags(false) & ur::kFrRxfe)) return -1;
  return static_cast<std::int32_t>(u->read_rx());
}

bool ROM_UARTCharPutNonBlocking(std::uint32_t ui32Base, unsigned char ucData) {
  Lock lock(g_data);
  fake::record_data("ROM_UARTCharPutNonBlocking", {ui32Base, ucData});
  fake::Uart *u = fake::uart_at(ui32Base);
  return u != nullptr && u->push_tx(ucData, false);
}

void ROM_UARTIntEnable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  Lock lock(g_data);
  fake::record("ROM_UARTIntEnable", {ui32Base, ui32IntFlags});
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->im |= ui32IntFlags & ur::kIntMask;
}

void ROM_UARTIntDisable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  Lock lock(g_data);
  fake::record("ROM_UARTIntDisable", {ui32Base, ui32IntFlags});
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->im &= ~ui32IntFlags;
}

std::uint32_t ROM_UARTIntStatus(std::uint32_t ui32Base, bool bMasked) {
  Lock lock(g_data);
  fake::record("ROM_UARTIntStatus", {ui32Base, bMasked});
  fake::Uart *u = fake::uart_at(ui32Base);
  if (u == nullptr) return 0;
  return bMasked ? u->masked_status() : u->raw_status();
}

void ROM_UARTIntClear(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  Lock lock(g_data);
  fake::record("ROM_UARTIntClear", {ui32Base, ui32IntFlags});
  if (fake::Uart *u = fake::uart_at(ui32Base)) u->clear(ui32IntFlags);
}

void ROM_IntEnable(std::uint32_t ui32Interrupt) {
  {
    Lock lock(g_data);
    fake::record("ROM_IntEnable", {ui32Interrupt});
    if (ui32Interrupt < 155) g_state.nvic_enabled[ui32Interrupt] = true;
  }
  if (ui32Interrupt == fake::UART_VECTOR[0]) fake::gate_open();
  fake::preemption_point();
}

void ROM_IntDisable(std::uint32_t ui32Interrupt) {
  if (ui32Interrupt == fake::UART_VECTOR[0]) fake::gate_close();
  Lock lock(g_data);
  fake::record("ROM_IntDisable", {ui32Interrupt});
  if (ui32Interrupt < 155) g_state.nvic_enabled[ui32Interrupt] = false;
}

bool ROM_IntMasterEnable(void) {
  bool was_off;
  {
    Lock lock(g_data);
    fake::record("ROM_IntMasterEnable", {});
    was_off = g_state.primask;
    g_state.primask = false;
  }
  fake::gate_open();
  fake::preemption_point();
  return was_off;
}

bool ROM_IntMasterDisable(void) {
  fake::gate_close();
  Lock lock(g_data);
  fake::record("ROM_IntMasterDisable", {});
  const bool was_off = g_state.primask;
  g_state.primask = true;
  return was_off;
}

void GPIOPinTypeGPIOInput(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  Lock lock(g_data);
  fake::record("GPIOPinTypeGPIOInput", {ui32Port, ui8Pins});
}

void UARTClockSourceSet(std::uint32_t ui32Base, std::uint32_t ui32Source) {
  Lock lock(g_data);
  fake::record("UARTClockSourceSet", {ui32Base, ui32Source});
}

// Called in the capture loop: neither locked nor recorded, only counted.
std::int32_t GPIOPinRead(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  ++g_state.port_b_reads;
  g_state.cycle_counter += g_state.cycles_per_read;
  if (ui32Port != GPIO_PORTB_BASE || !g_state.port_b) return 0;
  return static_cast<std::int32_t>(g_state.port_b() & ui8Pins);
}

void CycleCounterEnable(void) {
  Lock lock(g_data);
  fake::record("CycleCounterEnable", {});
  g_state.cycle_counter = 0;
}

// Read around the capture loop: neither locked nor recorded.
std::uint32_t CycleCounterGet(void) { return g_state.cycle_counter; }

// The fake may run the handler on a second thread (fake::IrqThread): a real fence; and a point
// where main-loop code can be interrupted.
void IntHandlerFence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  fake::preemption_point();
}
