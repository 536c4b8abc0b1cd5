// A UART of the TM4C123GH6PM (datasheet 14.6): 16-deep FIFOs, baud timing,
// 10-bit 8N1 frames, transition-based transmit interrupt, receive level and time-out.
#ifndef SIM_MODELS_UART_H
#define SIM_MODELS_UART_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/device.h"

namespace sim {

class Uart : public Device {
 public:
  // `sysclk_hz` tells the system clock now (the baud clock when CC selects it).
  Uart(std::string name, unsigned irq, const TimeSource &time, IrqLine irq_line,
       std::function<std::uint32_t()> sysclk_hz);

  std::string name() const override { return name_; }
  std::string register_name(std::uint32_t offset) const override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  Picos next_event() const override;
  void advance(Picos now) override;

  // Called when a byte's stop bit has left the transmit pin.
  void on_transmit(std::function<void(std::uint8_t)> sink) { tx_sink_ = std::move(sink); }
  // A whole frame arrived on the receive pin now; lost (OE) when the receive FIFO is full.
  void receive(std::uint8_t byte);
  // Length of one 10-bit frame at the current divisor; kNever while no baud rate is set.
  Picos frame_time() const;
  // True while the UART is enabled with its receiver on.
  bool receiving() const;
  // Nothing in the transmit FIFO or the shifter.
  bool tx_idle() const;

  // A word read (write) of the register at `offset` through the register table, as the
  // processor's would be (the ROM model's calls and the tests use them).
  std::uint32_t reg(std::uint32_t offset);
  void set_reg(std::uint32_t offset, std::uint32_t value);

 private:
  std::string name_;
  unsigned irq_;
  const TimeSource &time_;
  IrqLine irq_line_;
  std::function<std::uint32_t()> sysclk_hz_;
  std::function<void(std::uint8_t)> tx_sink_;
  // Recompute RIS-derived state and drive the interrupt line from IM & RIS.
  void update_irq();

  // A FIFO of up to 16 entries (12 bits wide on the receive side).
  struct Fifo {
    std::array<std::uint16_t, 16> slot{};
    unsigned head = 0;
    unsigned count = 0;
    bool empty() const { return count == 0; }
    void push(std::uint16_t v) { slot[(head + count) % 16] = v; ++count; }
    std::uint16_t pop() { const std::uint16_t v = slot[head]; head = (head + 1) % 16; --count; return v; }
    void clear() { head = 0; count = 0; }
  };

  // 14.6 registers.
  std::uint32_t rsr_ = 0;
  std::uint32_t ibrd_ = 0, fbrd_ = 0;                  // as written
  std::uint32_t ibrd_latched_ = 0, fbrd_latched_ = 0;  // in use since the last LCRH write
  std::uint32_t lcrh_ = 0;
  std::uint32_t ctl_ = 0x300;
  std::uint32_t ifls_ = 0x12;
  std::uint32_t im_ = 0;
  std::uint32_t ris_ = 0;   // every raw source except the receive time-out
  std::uint32_t cc_ = 0;

  Fifo tx_;
  Fifo rx_;
  bool shifting_ = false;          // a frame is on the transmit pin
  std::uint8_t shift_byte_ = 0;
  Picos shift_done_ = kNever;      // its stop bit ends
  bool overrun_pending_ = false;   // OE to report with the next byte stored
  Picos rx_timeout_at_ = kNever;   // receive time-out deadline while it is armed
  bool rx_timed_out_ = false;      // the time-out condition happened and was not cleared
  bool line_ = false;              // level last driven on the interrupt line

  unsigned fifo_depth() const;
  // IFLS trigger levels in entries; without FIFOs the holding register's own (TX 0, RX 1).
  unsigned tx_level() const;
  unsigned rx_level() const;
  unsigned frame_bits() const;
  std::uint32_t baud_clock_hz() const;
  // Length of `bits` bit periods at the divisor in use; kNever without a divisor.
  Picos bit_times(unsigned bits, unsigned oversample) const;
  std::uint32_t flags() const;
  std::uint32_t raw_status() const;
  bool tx_running() const;
  // Move the next FIFO byte into the idle shifter at time `t`.
  void start_frame(Picos t);
  std::uint32_t read_dr();
  void write_dr(std::uint32_t value);
  void store_received(std::uint8_t byte, Picos t);
};

}  // namespace sim

#endif  // SIM_MODELS_UART_H
