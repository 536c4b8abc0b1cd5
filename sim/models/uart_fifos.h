// The FIFOs and interrupt status of a TM4C123GH6PM UART (datasheet 14.3.8, 14.6): what DR, FR,
// RSR, IM, RIS, MIS and ICR do, apart from time. The UART model (uart.h) adds the baud timing,
// the transmit shifter and the receive time-out's timer around it; the host tests' fake of the
// platform (tests/platform/fake_platform.*) drives the same unit with a line of its own.
#ifndef SIM_MODELS_UART_FIFOS_H
#define SIM_MODELS_UART_FIFOS_H

#include <array>
#include <cstdint>

#include "sim/models/uart_regs.h"

namespace sim {

struct UartFifos {
  // A FIFO of up to 16 entries (12 bits wide on the receive side).
  struct Fifo {
    std::array<std::uint16_t, uart_regs::kFifoDepth> slot{};
    unsigned head = 0;
    unsigned count = 0;
    bool empty() const { return count == 0; }
    void push(std::uint16_t v) {
      slot[(head + count) % uart_regs::kFifoDepth] = v;
      ++count;
    }
    std::uint16_t pop() {
      const std::uint16_t v = slot[head];
      head = (head + 1) % uart_regs::kFifoDepth;
      --count;
      return v;
    }
    void clear() { head = count = 0; }
  };

  Fifo tx, rx;
  bool fifos_on = false;           // LCRH.FEN: 16 entries each, else a one-entry holding register
  std::uint32_t ifls = 0x12;       // 14.6 UARTIFLS
  std::uint32_t im = 0;            // 14.6 UARTIM
  std::uint32_t ris = 0;           // 14.6 UARTRIS: every raw source but the receive time-out
  std::uint32_t rsr = 0;           // 14.6 UARTRSR
  bool timed_out = false;          // the receive time-out happened and was not cleared
  bool overrun_pending = false;    // OE to report with the next byte stored

  unsigned depth() const { return fifos_on ? uart_regs::kFifoDepth : 1; }
  // IFLS trigger levels in entries; without FIFOs the holding register's own (TX 0, RX 1).
  unsigned tx_level() const { return fifos_on ? uart_regs::tx_level_entries(ifls) : 0; }
  unsigned rx_level() const { return fifos_on ? uart_regs::rx_level_entries(ifls) : 1; }

  // RIS as read: the time-out shows only while RTIM is set.
  std::uint32_t raw_status() const { return ris | ((timed_out && (im & uart_regs::kIntRt)) ? uart_regs::kIntRt : 0); }
  std::uint32_t masked_status() const { return raw_status() & im; }
  // The interrupt line: the OR of the masked status.
  bool irq() const { return uart_regs::line_high(raw_status(), im); }
  // FR; `busy` when a frame is on the transmit pin.
  std::uint32_t flags(bool busy) const {
    using namespace uart_regs;
    std::uint32_t fr = 0;
    if (busy || !tx.empty()) fr |= kFrBusy;
    if (rx.empty()) fr |= kFrRxfe;
    if (tx.count >= depth()) fr |= kFrTxff;
    if (rx.count >= depth()) fr |= kFrRxff;
    if (tx.empty()) fr |= kFrTxfe;
    return fr;
  }

  // A DR write: false when the FIFO is full (the byte is lost). More to send clears the transmit
  // status once the FIFO is above its level again, or at once with `end_of_transmission` (CTL.EOT).
  bool push_tx(std::uint8_t byte, bool end_of_transmission) {
    if (tx.count >= depth()) return false;
    tx.push(byte);
    if (end_of_transmission || uart_regs::tx_above_level(tx.count, tx_level())) ris &= ~uart_regs::kIntTx;
    return true;
  }
  // The transmitter takes the next byte. Unless `end_of_transmission`, the transmit interrupt
  // comes on the transition through the level, never from the level alone.
  std::uint8_t pop_tx(bool end_of_transmission) {
    const unsigned before = tx.count;
    const auto byte = static_cast<std::uint8_t>(tx.pop());
    if (!end_of_transmission && uart_regs::tx_passes_level(before, tx.count, tx_level())) ris |= uart_regs::kIntTx;
    return byte;
  }
  // A frame received: data and its FE, PE, BE bits (DR's 10:8). Lost when the FIFO is full: the
  // FIFO keeps its contents and OE reports it, in RSR and RIS at once and in DR with the next byte
  // that finds room.
  void receive(std::uint16_t entry) {
    using namespace uart_regs;
    if (rx.count >= depth()) {
      rsr |= kRsrOe;
      ris |= kIntOe;
      overrun_pending = true;
      return;
    }
    rx.push(static_cast<std::uint16_t>((entry & 0x7FF) | (overrun_pending ? kDrOe : 0)));
    overrun_pending = false;
    if (rx_at_level(rx.count, rx_level())) ris |= kIntRx;
  }
  // A DR read: the oldest entry with its error bits (0 when empty); the receive status drops below
  // the level, and an empty FIFO ends the time-out.
  std::uint32_t read_rx() {
    using namespace uart_regs;
    if (rx.empty()) return 0;
    const std::uint16_t entry = rx.pop();
    rsr |= (entry >> 8) & kRsrFeBePe;
    if (!rx_at_level(rx.count, rx_level())) ris &= ~kIntRx;
    if (rx.empty()) timed_out = false;
    return entry;
  }
  // Nothing received for the time-out's length: it happens when bytes wait.
  void time_out() {
    if (!rx.empty()) timed_out = true;
  }
  // An ICR write.
  void clear(std::uint32_t bits) {
    ris &= ~bits;
    if (bits & uart_regs::kIntRt) timed_out = false;
  }
};

}  // namespace sim

#endif  // SIM_MODELS_UART_FIFOS_H
