// Register map of the TM4C123GH6PM's UARTs (datasheet 14.6), shared by the UART model
// and the ROM calls that act on it.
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

}  // namespace sim::uart_regs

#endif  // SIM_MODELS_UART_REGS_H
