// Register map of the TM4C123GH6PM's UARTs (datasheet 14.6) and the FIFO-level and
// interrupt rules, shared by the UART model, the ROM calls that act on it and the host
// tests' fake of the platform (tests/platform/fake_platform.cpp).
#ifndef SIM_MODELS_UART_REGS_H
#define SIM_MODELS_UART_REGS_H

#include <cstdint>

namespace sim::uart_regs {

// 14.6 register map, offsets from the UART base.
constexpr std::uint32_t kDr = 0x000;    // 14.6 UARTDR: data, error bits 11:8 on read
constexpr std::uint32_t kRsr = 0x004;   // 14.6 UARTRSR/UARTECR: receive status, any write clears
constexpr std::uint32_t kFr = 0x018;    // 14.6 UARTFR: flags
constexpr std::uint32_t kIbrd = 0x024;  // 14.6 UARTIBRD: integer baud divisor
constexpr std::uint32_t kFbrd = 0x028;  // 14.6 UARTFBRD: fractional baud divisor (1/64)
constexpr std::uint32_t kLcrh = 0x02C;  // 14.6 UARTLCRH: line control
constexpr std::uint32_t kCtl = 0x030;   // 14.6 UARTCTL: control
constexpr std::uint32_t kIfls = 0x034;  // 14.6 UARTIFLS: FIFO interrupt levels
constexpr std::uint32_t kIm = 0x038;    // 14.6 UARTIM: interrupt mask
constexpr std::uint32_t kRis = 0x03C;   // 14.6 UARTRIS: raw interrupt status
constexpr std::uint32_t kMis = 0x040;   // 14.6 UARTMIS: masked interrupt status
constexpr std::uint32_t kIcr = 0x044;   // 14.6 UARTICR: interrupt clear
constexpr std::uint32_t kPp = 0xFC0;    // 14.6 UARTPP: peripheral properties
constexpr std::uint32_t kCc = 0xFC8;    // 14.6 UARTCC: baud clock source
constexpr std::uint32_t kIdFirst = 0xFD0;  // 14.6 UARTPeriphID4 ... UARTPCellID3
constexpr std::uint32_t kIdLast = 0xFFC;

// 14.6 UARTDR read: error bits above the data.
constexpr std::uint16_t kDrOe = 1u << 11;
// 14.6 UARTRSR bits.
constexpr std::uint32_t kRsrFeBePe = 0x7;
constexpr std::uint32_t kRsrOe = 1u << 3;
// 14.6 UARTFR bits.
constexpr std::uint32_t kFrBusy = 1u << 3;
constexpr std::uint32_t kFrRxfe = 1u << 4;
constexpr std::uint32_t kFrTxff = 1u << 5;
constexpr std::uint32_t kFrRxff = 1u << 6;
constexpr std::uint32_t kFrTxfe = 1u << 7;
// 14.6 UARTLCRH bits.
constexpr std::uint32_t kLcrhPen = 1u << 1;
constexpr std::uint32_t kLcrhStp2 = 1u << 3;
constexpr std::uint32_t kLcrhFen = 1u << 4;
constexpr unsigned kLcrhWlenShift = 5;
// 14.6 UARTCTL bits.
constexpr std::uint32_t kCtlUarten = 1u << 0;
constexpr std::uint32_t kCtlEot = 1u << 4;
constexpr std::uint32_t kCtlHse = 1u << 5;
constexpr std::uint32_t kCtlLbe = 1u << 7;
constexpr std::uint32_t kCtlTxe = 1u << 8;
constexpr std::uint32_t kCtlRxe = 1u << 9;
// 14.6 UARTIM / RIS / MIS / ICR bits.
constexpr std::uint32_t kIntRx = 0x010;
constexpr std::uint32_t kIntTx = 0x020;
constexpr std::uint32_t kIntRt = 0x040;
constexpr std::uint32_t kIntOe = 0x400;
constexpr std::uint32_t kIntMask = 0x17F2;  // CTS, RX, TX, RT, FE, PE, BE, OE, 9BIT
// 14.6 UARTCC values.
constexpr std::uint32_t kCcPiosc = 5;

// 14.3.8: both FIFOs are 16 entries deep.
constexpr unsigned kFifoDepth = 16;

// 14.6 UARTIFLS: FIFO entries at a level code (1/8, 1/4, 1/2, 3/4, 7/8 of 16); the reserved
// codes 5-7 taken as 7/8.
constexpr unsigned level_entries(unsigned code) {
  constexpr unsigned kEntries[5] = {2, 4, 8, 12, 14};
  return kEntries[code < 4 ? code : 4];
}
// The transmit (TXIFLSEL, bits 2:0) and receive (RXIFLSEL, bits 5:3) levels an IFLS value selects.
constexpr unsigned tx_level_entries(std::uint32_t ifls) { return level_entries(ifls & 0x7); }
constexpr unsigned rx_level_entries(std::uint32_t ifls) { return level_entries((ifls >> 3) & 0x7); }

// 14.3.8 transmit interrupt: raised when the FIFO passes through its level on the way down
// (from `before` to `after` entries), never by the level alone.
constexpr bool tx_passes_level(unsigned before, unsigned after, unsigned level) {
  return before > level && after <= level;
}
// ... and cleared when writes fill the FIFO above the level again.
constexpr bool tx_above_level(unsigned count, unsigned level) { return count > level; }
// 14.3.8 receive interrupt: raised while the FIFO holds its level or more, cleared below it.
constexpr bool rx_at_level(unsigned count, unsigned level) { return count >= level; }
// 14.6 UARTMIS: the interrupt line is the OR of the masked status, level-sensitive.
constexpr bool line_high(std::uint32_t ris, std::uint32_t im) { return (ris & im) != 0; }

}  // namespace sim::uart_regs

#endif  // SIM_MODELS_UART_REGS_H
