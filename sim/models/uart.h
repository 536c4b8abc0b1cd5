// A UART of the TM4C123GH6PM (datasheet 14.6): 16-deep FIFOs, baud timing,
// 10-bit 8N1 frames, transition-based transmit interrupt, receive level and time-out.
#ifndef SIM_MODELS_UART_H
#define SIM_MODELS_UART_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/device.h"
#include "sim/models/uart_fifos.h"

namespace sim {

class Uart : public Device {
 public:
  // `sysclk_hz` tells the system clock now (the baud clock when CC selects it).
  Uart(std::string name, unsigned irq, const TimeSource &time, IrqLine irq_line,
       std::function<std::uint32_t()> sysclk_hz);

  std::string name() const override { return name_; }
  std::span<const RegisterName> registers() const override;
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
  // Drive the interrupt line from the masked status.
  void update_irq();

  // 14.6 registers: DR, RSR, FR, IM, RIS, MIS, ICR and IFLS are the FIFOs' and status's.
  UartFifos fifos_;
  std::uint32_t ibrd_ = 0, fbrd_ = 0;                  // as written
  std::uint32_t ibrd_latched_ = 0, fbrd_latched_ = 0;  // in use since the last LCRH write
  std::uint32_t lcrh_ = 0;
  std::uint32_t ctl_ = 0x300;
  std::uint32_t cc_ = 0;

  bool shifting_ = false;          // a frame is on the transmit pin
  std::uint8_t shift_byte_ = 0;
  Picos shift_done_ = kNever;      // its stop bit ends
  Picos rx_timeout_at_ = kNever;   // receive time-out deadline while it is armed
  bool line_ = false;              // level last driven on the interrupt line

  unsigned frame_bits() const;
  std::uint32_t baud_clock_hz() const;
  // Length of `bits` bit periods at the divisor in use; kNever without a divisor.
  Picos bit_times(unsigned bits, unsigned oversample) const;
  bool tx_running() const;
  // Move the next FIFO byte into the idle shifter at time `t`.
  void start_frame(Picos t);
  std::uint32_t read_dr();
  void write_dr(std::uint32_t value);
  void store_received(std::uint8_t byte, Picos t);
};

}  // namespace sim

#endif  // SIM_MODELS_UART_H
