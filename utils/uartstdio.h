// Buffered, interrupt-driven UART console: a 1024-byte transmit ring and a
// 128-byte receive ring fed by the UART interrupt, formatted output, and
// optional echo with line editing.
#ifndef UTILS_UARTSTDIO_H
#define UTILS_UARTSTDIO_H

#include <cstdarg>
#include <cstdint>

inline constexpr std::uint32_t UART_TX_BUFFER_SIZE = 1024;
inline constexpr std::uint32_t UART_RX_BUFFER_SIZE = 128;

// Console state; all zero at reset. Exposed for the debugger and the tests.
extern unsigned char g_pcUARTTxBuffer[UART_TX_BUFFER_SIZE];
extern volatile std::uint32_t g_ui32UARTTxWriteIndex;
extern volatile std::uint32_t g_ui32UARTTxReadIndex;
extern unsigned char g_pcUARTRxBuffer[UART_RX_BUFFER_SIZE];
extern volatile std::uint32_t g_ui32UARTRxWriteIndex;
extern volatile std::uint32_t g_ui32UARTRxReadIndex;
extern std::uint32_t g_ui32Base;
extern std::uint32_t g_ui32PortNum;
extern volatile bool g_bDisableEcho;

// Bind the console to UART `ui32PortNum` (0..2) at `ui32Baud` from a `ui32SrcClock` Hz clock;
// returns without effect when that UART is absent.
void UARTStdioConfig(std::uint32_t ui32PortNum, std::uint32_t ui32Baud, std::uint32_t ui32SrcClock);
// Queue `ui32Len` bytes, a CR before each LF; returns how many bytes of `pcBuf` were queued.
int UARTwrite(const char *pcBuf, std::uint32_t ui32Len);
// Queue one byte on the transmit ring unchanged (no CR insertion); returns 1, or 0 when full.
int UARTwriteRaw(unsigned char ucByte);
// The next received byte, 0..255; waits until one is there.
unsigned char UARTgetc(void);
// Bytes waiting in the receive ring, 0..127.
int UARTRxBytesAvail(void);
// 1024 minus the bytes held in the transmit ring, 1..1024.
int UARTTxBytesFree(void);
// Discard the transmit ring (`bDiscard`) or wait until the handler has taken all of it.
void UARTFlushTx(bool bDiscard);
// Discard the receive ring.
void UARTFlushRx(void);
// Switch echo and line editing of received bytes on or off.
void UARTEchoSet(bool bEnable);
// Interrupt handler of the bound UART: refills the transmit FIFO, drains the receive FIFO.
void UARTStdioIntHandler(void);
// Formatted output through UARTwrite: %c %d %i %s %u %x %X %p %%, width and '0' fill.
void UARTprintf(const char *pcString, ...);
// UARTprintf with its arguments already gathered.
void UARTvprintf(const char *pcString, va_list vaArgP);

#endif  // UTILS_UARTSTDIO_H
