// Application module of the logic analyser: bring-up, the SUMP command loop,
// the metadata reply and the capture engine.
#include "pravolin.h"

#include "platform/driverlib.h"
#include "platform/hw_regs.h"
#include "platform/rom.h"
#include "utils/uartstdio.h"

std::uint8_t buffer[CAPTURE_SIZE];
std::uint8_t sample[LOG_SIZE];
std::int32_t index = 0;
std::uint32_t capture_cycles = 0;

namespace {

// Arguments of the ROM operations (platform/rom.h); the chip's own facts are in platform/hw_regs.h.
constexpr std::uint32_t SYSCTL_CLOCK_80MHZ = 0xC1000540;  // PLL on the 16 MHz crystal, divided to 80 MHz
constexpr std::uint32_t GPIO_PA0_U0RX = 0x00000001;
constexpr std::uint32_t GPIO_PA1_U0TX = 0x00000401;
constexpr std::uint32_t CONSOLE_BAUD = 115200;

// The capture engine queues a sample only while the ring reports at least this much room.
constexpr int SAMPLE_TX_ROOM = 10;

constexpr char IDENTIFICATION[] = "1ALS";
constexpr char DEVICE_NAME[] = "Quillantropex v0.1";
// Key, name, terminator; two 5-byte and two 2-byte items; end marker.
constexpr std::uint32_t METADATA_LEN = 1 + (sizeof DEVICE_NAME - 1) + 1 + 5 + 5 + 2 + 2 + 1;
static_assert(METADATA_LEN == 35);

// Wait until the transmit ring takes `ui32Len` more bytes whole. The ring keeps one
// slot free, so UARTTxBytesFree reports one more than fits.
void wait_for_tx_room(std::uint32_t ui32Len) {
  while (static_cast<std::uint32_t>(UARTTxBytesFree()) <= ui32Len) {
    PlatformIdle();
  }
}

// Read and drop `n` parameter bytes of a command.
void skip_parameters(int n) {
  for (int k = 0; k < n; ++k) {
    (void)UARTgetc();
  }
}

// The metadata reply, 35 bytes, queued in one go once the ring has room for all of it.
void send_metadata() {
  wait_for_tx_room(METADATA_LEN);
  UARTprintf("%c%s%c", 0x01, DEVICE_NAME, 0x00);
  sump_sendmeta_uint32(0x21, CAPTURE_SIZE);
  sump_sendmeta_uint32(0x23, 10000000);
  sump_sendmeta_uint8(0x40, 8);
  sump_sendmeta_uint8(0x41, 2);
  UARTprintf("%c", 0x00);
}

}  // namespace

void sump_sendmeta_uint32(std::uint8_t type, std::uint32_t i) {
  UARTprintf("%c%c%c%c%c", type, (i >> 24) & 0xFF, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
}

void sump_sendmeta_uint8(std::uint8_t type, std::uint8_t i) { UARTprintf("%c%c", type, i); }

void ConfigureUART(void) {
  ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
  ROM_GPIOPinConfigure(GPIO_PA0_U0RX);
  ROM_GPIOPinConfigure(GPIO_PA1_U0TX);
  ROM_GPIOPinTypeUART(GPIO_PORTA_BASE, 0x03);
  UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
  UARTStdioConfig(0, CONSOLE_BAUD, PIOSC_HZ);
  UARTEchoSet(false);
}

void bringup(void) {
  ROM_FPUEnable();
  ROM_FPULazyStackingEnable();
  ROM_SysCtlClockSet(SYSCTL_CLOCK_80MHZ);
  ConfigureUART();
  ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  GPIOPinTypeGPIOInput(GPIO_PORTB_BASE, 0xFF);
  CycleCounterEnable();
  UARTprintf("Hello I am QLPX VMD\r\n");
}

void command_step(void) {
  while (UARTRxBytesAvail() == 0) {
    PlatformIdle();
  }
  const unsigned char cmd = UARTgetc();
  if (static_cast<std::uint32_t>(index) < LOG_SIZE) {
    sample[index] = cmd;
    ++index;
  }
  switch (cmd) {
    case 0x00:  // reset: nothing to do
      break;
    case 0x01:  // run
      dosampling();
      break;
    case 0x02:  // identify
      wait_for_tx_room(sizeof IDENTIFICATION - 1);
      UARTprintf(IDENTIFICATION);
      break;
    case 0x04:  // get metadata
      send_metadata();
      break;
    case 0x80:  // divider
    case 0x81:  // read and delay counts
    case 0x82:  // flags
    case 0xC0: case 0xC4: case 0xC8: case 0xCC:  // trigger masks, stages 0-3
    case 0xC1: case 0xC5: case 0xC9: case 0xCD:  // trigger values
    case 0xC2: case 0xC6: case 0xCA: case 0xCE:  // trigger configurations
      skip_parameters(4);
      break;
    default:  // not understood: one more byte belongs to it
      skip_parameters(1);
      break;
  }
}

void dosampling(void) {
  const std::uint32_t ui32Reference = static_cast<std::uint32_t>(GPIOPinRead(GPIO_PORTB_BASE, 0xFF)) & 0xFF;

  // GPIOPinRead leaves the unmasked bits 0, so the whole value compares with the reference byte.
  for (std::uint32_t ui32Polls = CHANGE_POLLS; ui32Polls != 0;) {
    --ui32Polls;
    if (static_cast<std::uint32_t>(GPIOPinRead(GPIO_PORTB_BASE, 0xFF)) != ui32Reference) {
      break;
    }
  }

  // The sampling interval is one pass of this loop: read, store, count, nothing else.
  // The cycle counter is read once before the first pass and once after the last.
  const std::uint32_t ui32Start = CycleCounterGet();
  std::uint8_t *pui8Next = buffer + CAPTURE_SIZE;
  do {
    *--pui8Next = static_cast<std::uint8_t>(GPIOPinRead(GPIO_PORTB_BASE, 0xFF));
  } while (pui8Next != buffer);
  capture_cycles = CycleCounterGet() - ui32Start;

  for (std::uint32_t k = 0; k < CAPTURE_SIZE; ++k) {
    while (UARTTxBytesFree() < SAMPLE_TX_ROOM) {
      PlatformIdle();
    }
    UARTwriteRaw(buffer[k]);
  }
}

int main(void) {
  bringup();
  for (;;) {
    command_step();
  }
}
