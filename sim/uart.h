// A UART of the TM4C123GH6PM (datasheet 14.6): 16-deep FIFOs, baud timing,
// 10-bit 8N1 frames, transition-based transmit interrupt, receive level and time-out.
#ifndef SIM_UART_H
#define SIM_UART_H

#include <cstdint>
#include <functional>
#include <string>

#include "sim/device.h"

namespace sim {

class Uart : public Device {
 public:
  // `sysclk_hz` tells the system clock now (the baud clock when CC selects it).
  Uart(std::string name, unsigned irq, const TimeSource &time, IrqLine irq_line,
       std::function<std::uint32_t()> sysclk_hz);

  std::string name() const override { return name_; }
  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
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

  // Register-level operations the ROM calls use (same effects as the register accesses).
  bool chars_avail() const;
  bool space_avail() const;
  std::int32_t get_nonblocking();          // -1 when the receive FIFO is empty
  bool put_nonblocking(std::uint8_t byte);
  std::uint32_t reg(std::uint32_t offset); // read through the register table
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
};

}  // namespace sim

#endif  // SIM_UART_H
