// Buffered, interrupt-driven UART console.
//
// Two contexts share this module: main-loop code and UARTStdioIntHandler. Each
// ring has one producer and one consumer; every index is an aligned volatile
// 32-bit word written whole, and a byte is stored before the index that
// publishes it (and taken before the index that frees its slot). The masking is
// the bound UART's line during a transmit refill and, while echo is on, during
// main-loop queueing (the handler then produces into the transmit ring too),
// and all processor interrupts while a flush resets a ring's indices.
#include "utils/uartstdio.h"

#include <cstdarg>
#include <cstdint>

#include "platform/driverlib.h"
#include "platform/hw_regs.h"
#include "platform/rom.h"

unsigned char g_pcUARTTxBuffer[UART_TX_BUFFER_SIZE];
volatile std::uint32_t g_ui32UARTTxWriteIndex;
volatile std::uint32_t g_ui32UARTTxReadIndex;
unsigned char g_pcUARTRxBuffer[UART_RX_BUFFER_SIZE];
volatile std::uint32_t g_ui32UARTRxWriteIndex;
volatile std::uint32_t g_ui32UARTRxReadIndex;
std::uint32_t g_ui32Base;
std::uint32_t g_ui32PortNum;
volatile bool g_bDisableEcho;

namespace {

constexpr std::uint32_t UART_INT_ALL = 0xFFFFFFFF;  // every interrupt source
// One stop bit, no parity, 8 data bits.
constexpr std::uint32_t UART_CONFIG_8N1 = UART_CONFIG_WLEN_8;

// Port tables, indexed by port number.
constexpr std::uint32_t g_ui32UARTBase[3] = {UART0_BASE, UART1_BASE, UART2_BASE};
constexpr std::uint32_t g_ui32UARTPeriph[3] = {SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART1, SYSCTL_PERIPH_UART2};
constexpr std::uint32_t g_ui32UARTInt[3] = {INT_UART0, INT_UART1, INT_UART2};

// True when the ring of `ui32Size` slots cannot take another byte.
bool IsBufferFull(volatile std::uint32_t *pui32Read, volatile std::uint32_t *pui32Write,
                  std::uint32_t ui32Size) {
  std::uint32_t ui32Write = *pui32Write;
  std::uint32_t ui32Read = *pui32Read;
  return ((ui32Write + 1) % ui32Size) == ui32Read;
}

// True when the ring holds no byte.
bool IsBufferEmpty(volatile std::uint32_t *pui32Read, volatile std::uint32_t *pui32Write) {
  std::uint32_t ui32Write = *pui32Write;
  std::uint32_t ui32Read = *pui32Read;
  return ui32Write == ui32Read;
}

// Bytes held in the ring of `ui32Size` slots.
std::uint32_t GetBufferCount(volatile std::uint32_t *pui32Read, volatile std::uint32_t *pui32Write,
                             std::uint32_t ui32Size) {
  std::uint32_t ui32Write = *pui32Write;
  std::uint32_t ui32Read = *pui32Read;
  return (ui32Write >= ui32Read) ? (ui32Write - ui32Read) : (ui32Size - (ui32Read - ui32Write));
}

bool TxFull() { return IsBufferFull(&g_ui32UARTTxReadIndex, &g_ui32UARTTxWriteIndex, UART_TX_BUFFER_SIZE); }
bool TxEmpty() { return IsBufferEmpty(&g_ui32UARTTxReadIndex, &g_ui32UARTTxWriteIndex); }
bool RxFull() { return IsBufferFull(&g_ui32UARTRxReadIndex, &g_ui32UARTRxWriteIndex, UART_RX_BUFFER_SIZE); }
bool RxEmpty() { return IsBufferEmpty(&g_ui32UARTRxReadIndex, &g_ui32UARTRxWriteIndex); }

std::uint32_t TxAdvance(std::uint32_t ui32Index) { return (ui32Index + 1) & (UART_TX_BUFFER_SIZE - 1); }
std::uint32_t RxAdvance(std::uint32_t ui32Index) { return (ui32Index + 1) & (UART_RX_BUFFER_SIZE - 1); }

// Store one byte at the transmit write index, then publish it. The caller has checked for room.
void TxQueue(unsigned char ucByte) {
  std::uint32_t ui32Write = g_ui32UARTTxWriteIndex;
  g_pcUARTTxBuffer[ui32Write] = ucByte;
  // WARNING: the byte must be in its slot before the index that covers it is stored.
  IntHandlerFence();
  g_ui32UARTTxWriteIndex = TxAdvance(ui32Write);
}

// With echo on, the handler queues its echo into the transmit ring as well: a producer's queueing
// then runs with the bound UART's line masked. Echo changes only in main-loop code (UARTEchoSet),
// so one reading holds for the whole call. Kept out of line: echo off costs a byte test alone.
[[gnu::noinline]] void TxLineMask(bool bMask) {
  if (bMask) {
    ROM_IntDisable(g_ui32UARTInt[g_ui32PortNum]);
  } else {
    ROM_IntEnable(g_ui32UARTInt[g_ui32PortNum]);
  }
}

// True when echo is on: the caller's queueing must run with the line masked.
bool TxProducerMask() {
  const bool bEcho = !g_bDisableEcho;
  if (bEcho) {
    TxLineMask(true);
  }
  return bEcho;
}

// End of a producer's queueing: unmask what TxProducerMask masked.
void TxProducerUnmask(bool bMasked) {
  if (bMasked) {
    TxLineMask(false);
  }
}

// Move transmit ring bytes into the UART's FIFO while it has room.
void UARTPrimeTransmit(std::uint32_t ui32Base) {
  if (TxEmpty()) {
    return;
  }
  // WARNING: the read index is shared with the handler; its line stays masked
  // at the interrupt controller for the whole refill.
  ROM_IntDisable(g_ui32UARTInt[g_ui32PortNum]);
  for (;;) {
    if (!ROM_UARTSpaceAvail(ui32Base)) {
      break;
    }
    if (TxEmpty()) {
      break;
    }
    std::uint32_t ui32Read = g_ui32UARTTxReadIndex;
    ROM_UARTCharPutNonBlocking(ui32Base, g_pcUARTTxBuffer[ui32Read]);
    // WARNING: the byte is taken before its slot is handed back to the producer.
    IntHandlerFence();
    g_ui32UARTTxReadIndex = TxAdvance(ui32Read);
  }
  ROM_IntEnable(g_ui32UARTInt[g_ui32PortNum]);
}

// After queueing: refill the FIFO and keep the transmit interrupt on while the ring holds bytes.
void TxKick() {
  if (!TxEmpty()) {
    UARTPrimeTransmit(g_ui32Base);
    ROM_UARTIntEnable(g_ui32Base, UART_INT_TX);
  }
}

// Length of a NUL-terminated string.
std::uint32_t StrLen(const char *pcStr) {
  std::uint32_t ui32Len = 0;
  while (pcStr[ui32Len] != '\0') {
    ui32Len++;
  }
  return ui32Len;
}

constexpr char g_pcHex[] = "0123456789abcdef";

// A number's text: at most a sign, 14 fill characters (the fill is added only
// for 1..14 positions) and 10 decimal digits.
constexpr std::uint32_t NUMBER_TEXT_MAX = 1 + 14 + 10;

}  // namespace

void UARTStdioConfig(std::uint32_t ui32PortNum, std::uint32_t ui32Baud, std::uint32_t ui32SrcClock) {
  std::uint32_t ui32Periph = g_ui32UARTPeriph[ui32PortNum];
  if (!ROM_SysCtlPeripheralPresent(ui32Periph)) {
    return;
  }
  g_ui32Base = g_ui32UARTBase[ui32PortNum];
  ROM_SysCtlPeripheralEnable(ui32Periph);
  ROM_UARTConfigSetExpClk(g_ui32Base, ui32SrcClock, ui32Baud, UART_CONFIG_8N1);
  ROM_UARTFIFOLevelSet(g_ui32Base, UART_FIFO_1_8, UART_FIFO_1_8);
  UARTFlushRx();
  UARTFlushTx(true);
  g_ui32PortNum = ui32PortNum;
  ROM_UARTIntDisable(g_ui32Base, UART_INT_ALL);
  ROM_UARTIntEnable(g_ui32Base, UART_INT_RX | UART_INT_RT);
  ROM_IntEnable(g_ui32UARTInt[ui32PortNum]);
  ROM_UARTEnable(g_ui32Base);
}

int UARTwrite(const char *pcBuf, std::uint32_t ui32Len) {
  // WARNING: with echo on, the handler's echo and this call both read and advance the transmit
  // write index; the UART's line stays masked while this call does.
  const bool bMasked = TxProducerMask();
  std::uint32_t ui32Idx;
  for (ui32Idx = 0; ui32Idx < ui32Len; ui32Idx++) {
    if (pcBuf[ui32Idx] == '\n') {
      if (TxFull()) {
        break;
      }
      TxQueue('\r');
    }
    if (TxFull()) {
      break;
    }
    TxQueue(static_cast<unsigned char>(pcBuf[ui32Idx]));
  }
  TxProducerUnmask(bMasked);
  TxKick();
  return static_cast<int>(ui32Idx);
}

int UARTwriteRaw(unsigned char ucByte) {
  // WARNING: as in UARTwrite, the echo must not advance the write index meanwhile.
  const bool bMasked = TxProducerMask();
  int iQueued = 0;
  if (!TxFull()) {
    TxQueue(ucByte);
    iQueued = 1;
  }
  TxProducerUnmask(bMasked);
  TxKick();
  return iQueued;
}

unsigned char UARTgetc(void) {
  while (RxEmpty()) {
    PlatformIdle();
  }
  std::uint32_t ui32Read = g_ui32UARTRxReadIndex;
  // WARNING: the write index was read first; the byte it published is loaded after it,
  // and the slot is freed only once the byte is in hand.
  IntHandlerFence();
  unsigned char ucChar = g_pcUARTRxBuffer[ui32Read];
  IntHandlerFence();
  g_ui32UARTRxReadIndex = RxAdvance(ui32Read);
  return ucChar;
}

int UARTRxBytesAvail(void) {
  return static_cast<int>(GetBufferCount(&g_ui32UARTRxReadIndex, &g_ui32UARTRxWriteIndex, UART_RX_BUFFER_SIZE));
}

int UARTTxBytesFree(void) {
  return static_cast<int>(UART_TX_BUFFER_SIZE -
                          GetBufferCount(&g_ui32UARTTxReadIndex, &g_ui32UARTTxWriteIndex, UART_TX_BUFFER_SIZE));
}

void UARTFlushTx(bool bDiscard) {
  if (bDiscard) {
    // WARNING: both indices change; no interrupt may see one reset without the other.
    bool bWasMasked = ROM_IntMasterDisable();
    g_ui32UARTTxReadIndex = 0;
    g_ui32UARTTxWriteIndex = 0;
    if (!bWasMasked) {
      ROM_IntMasterEnable();
    }
  } else {
    while (!TxEmpty()) {
      PlatformIdle();
    }
  }
}

void UARTFlushRx(void) {
  // WARNING: both indices change; no interrupt may see one reset without the other.
  bool bWasMasked = ROM_IntMasterDisable();
  g_ui32UARTRxReadIndex = 0;
  g_ui32UARTRxWriteIndex = 0;
  if (!bWasMasked) {
    ROM_IntMasterEnable();
  }
}

void UARTEchoSet(bool bEnable) { g_bDisableEcho = !bEnable; }

void UARTStdioIntHandler(void) {
  static bool bLastWasCR = false;

  std::uint32_t ui32Ints = ROM_UARTIntStatus(g_ui32Base, true);
  ROM_UARTIntClear(g_ui32Base, ui32Ints);

  if (ui32Ints & UART_INT_TX) {
    UARTPrimeTransmit(g_ui32Base);
    if (TxEmpty()) {
      ROM_UARTIntDisable(g_ui32Base, UART_INT_TX);
    }
  }

  if (ui32Ints & (UART_INT_RX | UART_INT_RT)) {
    while (ROM_UARTCharsAvail(g_ui32Base)) {
      std::int32_t i32Char = ROM_UARTCharGetNonBlocking(g_ui32Base);
      signed char cChar = static_cast<signed char>(i32Char & 0xFF);

      if (!g_bDisableEcho) {
        // Backspace rubs out the newest byte still in the ring, never one already taken.
        if (cChar == '\b') {
          if (!RxEmpty()) {
            UARTwrite("\b \b", 3);
            std::uint32_t ui32Write = g_ui32UARTRxWriteIndex;
            g_ui32UARTRxWriteIndex = (ui32Write == 0) ? (UART_RX_BUFFER_SIZE - 1) : (ui32Write - 1);
          }
          continue;
        }
        // The LF of a CR LF pair has been answered by the CR already.
        if (cChar == '\n' && bLastWasCR) {
          bLastWasCR = false;
          continue;
        }
        if (cChar == '\r') {
          bLastWasCR = true;
        }
        if (cChar == '\r' || cChar == '\n' || cChar == 0x1b) {
          cChar = '\r';
          UARTwrite("\n", 1);
        }
      }

      if (!RxFull()) {
        std::uint32_t ui32Write = g_ui32UARTRxWriteIndex;
        g_pcUARTRxBuffer[ui32Write] = static_cast<unsigned char>(i32Char & 0xFF);
        // WARNING: the byte must be in its slot before the index that covers it is stored.
        IntHandlerFence();
        g_ui32UARTRxWriteIndex = RxAdvance(ui32Write);
        if (!g_bDisableEcho) {
          UARTwrite(reinterpret_cast<const char *>(&cChar), 1);
        }
      }
    }
    UARTPrimeTransmit(g_ui32Base);
    ROM_UARTIntEnable(g_ui32Base, UART_INT_TX);
  }
}

void UARTprintf(const char *pcString, ...) {
  va_list vaArgP;
  va_start(vaArgP, pcString);
  UARTvprintf(pcString, vaArgP);
  va_end(vaArgP);
}

void UARTvprintf(const char *pcString, va_list vaArgP) {
  while (*pcString != '\0') {
    // Literal run up to the next '%' or the end, as one write (also when empty).
    std::uint32_t ui32Run = 0;
    while (pcString[ui32Run] != '%' && pcString[ui32Run] != '\0') {
      ui32Run++;
    }
    UARTwrite(pcString, ui32Run);
    pcString += ui32Run;
    if (*pcString == '\0') {
      return;
    }
    pcString++;

    std::uint32_t ui32Count = 0;
    char cFill = ' ';
    std::uint32_t ui32Value = 0;
    std::uint32_t ui32Base = 10;
    std::uint32_t ui32Neg = 0;
    bool bNumber = false;

    for (;;) {
      char cConv = *pcString++;
      if (cConv >= '0' && cConv <= '9') {
        if (cConv == '0' && ui32Count == 0) {
          cFill = '0';
        }
        ui32Count = ui32Count * 10 + static_cast<std::uint32_t>(cConv - '0');
        continue;
      }
      switch (cConv) {
        case 'c': {
          char cChar = static_cast<char>(va_arg(vaArgP, int));
          UARTwrite(&cChar, 1);
          break;
        }
        case 'd':
        case 'i': {
          ui32Value = static_cast<std::uint32_t>(va_arg(vaArgP, int));
          if (ui32Value & 0x80000000u) {
            ui32Value = 0u - ui32Value;
            ui32Neg = 1;
          }
          ui32Base = 10;
          bNumber = true;
          break;
        }
        case 'u':
          ui32Value = va_arg(vaArgP, unsigned int);
          ui32Base = 10;
          bNumber = true;
          break;
        case 'x':
        case 'X':
        case 'p':
          ui32Value = va_arg(vaArgP, unsigned int);
          ui32Base = 16;
          bNumber = true;
          break;
        case 's': {
          const char *pcStr = va_arg(vaArgP, const char *);
          std::uint32_t ui32Len = StrLen(pcStr);
          UARTwrite(pcStr, ui32Len);
          if (ui32Count > ui32Len) {
            for (ui32Count -= ui32Len; ui32Count != 0; ui32Count--) {
              UARTwrite(" ", 1);
            }
          }
          break;
        }
        case '%':
          UARTwrite("%", 1);
          break;
        case '\0':
          // A '%' at the end of the format: the NUL ends the output too.
          UARTwrite("ERROR", 5);
          return;
        default:
          UARTwrite("ERROR", 5);
          break;
      }
      break;
    }

    if (bNumber) {
      char pcBuf[NUMBER_TEXT_MAX];
      std::uint32_t ui32Pos = 0;
      std::uint32_t ui32Idx = 1;
      // The product test stops before a place value that would not fit in 32 bits.
      while ((ui32Idx * ui32Base <= ui32Value) && ((ui32Idx * ui32Base) / ui32Base == ui32Idx)) {
        ui32Idx *= ui32Base;
        ui32Count--;
      }
      if (ui32Neg) {
        ui32Count--;
      }
      if (ui32Neg && cFill == '0') {
        pcBuf[ui32Pos++] = '-';
        ui32Neg = 0;
      }
      if (ui32Count > 1 && ui32Count < 16) {
        for (ui32Count--; ui32Count != 0; ui32Count--) {
          pcBuf[ui32Pos++] = cFill;
        }
      }
      if (ui32Neg) {
        pcBuf[ui32Pos++] = '-';
      }
      for (; ui32Idx != 0; ui32Idx /= ui32Base) {
        pcBuf[ui32Pos++] = g_pcHex[(ui32Value / ui32Idx) % ui32Base];
      }
      UARTwrite(pcBuf, ui32Pos);
    }
  }
}
