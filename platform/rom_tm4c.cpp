// The ROM operations of platform/rom.h on the chip: each reads the table
// pointer stored in the ROM's API area and calls the given entry of that table.
//
// Entries are called with their results as 32-bit words: the ROM's truth values
// are "nonzero", so they are compared here rather than trusted to be 0 or 1.
#include "platform/rom.h"

namespace {

using Word = std::uint32_t;

// Address of entry `ui32Entry` of the table whose address is stored at `ui32TablePtr`.
template <typename Fn>
Fn rom_entry(std::uint32_t ui32TablePtr, std::uint32_t ui32Entry) {
  // Two loads lead to the function: the word at `ui32TablePtr` holds the table's address, and the
  // table holds the entries. For the UART table, 0x01000014 is only where the pointer is kept, and
  // entry 5 lies 20 bytes past the address read there. The volatile read makes each call fetch the
  // pointer from the chip.
  const auto *pui32Table = *reinterpret_cast<const Word *const volatile *>(ui32TablePtr);
  // The cast checks nothing, so `Fn` must take as many words as the entry expects.
  return reinterpret_cast<Fn>(pui32Table[ui32Entry]);
}

// Table entries as the firmware calls them.
enum : std::uint32_t {
  // Numbers count entries within one table and repeat across tables: 4 is both
  // FP_LAZY_STACKING_ENABLE and SC_PERIPHERAL_PRESENT. The prefix has to match the table pointer
  // used in the call, because the compiler accepts any pairing.
  FP_ENABLE = 0,
  FP_LAZY_STACKING_ENABLE = 4,
  SC_PERIPHERAL_PRESENT = 4,
  SC_PERIPHERAL_ENABLE = 6,
  SC_CLOCK_SET = 23,
  GPIO_PIN_TYPE_UART = 21,
  GPIO_PIN_CONFIGURE = 26,
  UART_FIFO_LEVEL_SET = 3,
  UART_CONFIG_SET_EXP_CLK = 5,
  UART_ENABLE = 7,
  UART_CHARS_AVAIL = 11,
  UART_SPACE_AVAIL = 12,
  UART_CHAR_GET_NON_BLOCKING = 13,
  UART_CHAR_PUT_NON_BLOCKING = 15,
  UART_INT_ENABLE = 17,
  UART_INT_DISABLE = 18,
  UART_INT_STATUS = 19,
  UART_INT_CLEAR = 20,
  IC_INT_ENABLE = 0,
  IC_MASTER_ENABLE = 1,
  IC_MASTER_DISABLE = 2,
  IC_INT_DISABLE = 3,
};

using Fn0 = Word (*)();
using Fn1 = Word (*)(Word);
using Fn2 = Word (*)(Word, Word);
using Fn3 = Word (*)(Word, Word, Word);
using Fn4 = Word (*)(Word, Word, Word, Word);

}  // namespace

// Fn0 declares a result for every entry without arguments; here it is dropped.
void ROM_FPUEnable(void) { rom_entry<Fn0>(ROM_FPUTABLE_PTR, FP_ENABLE)(); }

void ROM_FPULazyStackingEnable(void) { rom_entry<Fn0>(ROM_FPUTABLE_PTR, FP_LAZY_STACKING_ENABLE)(); }

void ROM_SysCtlClockSet(std::uint32_t ui32Config) {
  rom_entry<Fn1>(ROM_SYSCTLTABLE_PTR, SC_CLOCK_SET)(ui32Config);
}

void ROM_SysCtlPeripheralEnable(std::uint32_t ui32Peripheral) {
  rom_entry<Fn1>(ROM_SYSCTLTABLE_PTR, SC_PERIPHERAL_ENABLE)(ui32Peripheral);
}

bool ROM_SysCtlPeripheralPresent(std::uint32_t ui32Peripheral) {
  return rom_entry<Fn1>(ROM_SYSCTLTABLE_PTR, SC_PERIPHERAL_PRESENT)(ui32Peripheral) != 0;
}

void ROM_GPIOPinConfigure(std::uint32_t ui32PinConfig) {
  rom_entry<Fn1>(ROM_GPIOTABLE_PTR, GPIO_PIN_CONFIGURE)(ui32PinConfig);
}

void ROM_GPIOPinTypeUART(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  // The pin mask widens to a full word, so 0x03 is passed as 0x00000003.
  rom_entry<Fn2>(ROM_GPIOTABLE_PTR, GPIO_PIN_TYPE_UART)(ui32Port, ui8Pins);
}

void ROM_UARTConfigSetExpClk(std::uint32_t ui32Base, std::uint32_t ui32UARTClk,
                             std::uint32_t ui32Baud, std::uint32_t ui32Config) {
  rom_entry<Fn4>(ROM_UARTTABLE_PTR, UART_CONFIG_SET_EXP_CLK)(ui32Base, ui32UARTClk, ui32Baud, ui32Config);
}

void ROM_UARTFIFOLevelSet(std::uint32_t ui32Base, std::uint32_t ui32TxLevel,
                          std::uint32_t ui32RxLevel) {
  // Transmit level first, then receive level; both are plain words, so a swap would still compile.
  rom_entry<Fn3>(ROM_UARTTABLE_PTR, UART_FIFO_LEVEL_SET)(ui32Base, ui32TxLevel, ui32RxLevel);
}

void ROM_UARTEnable(std::uint32_t ui32Base) { rom_entry<Fn1>(ROM_UARTTABLE_PTR, UART_ENABLE)(ui32Base); }

bool ROM_UARTCharsAvail(std::uint32_t ui32Base) {
  return rom_entry<Fn1>(ROM_UARTTABLE_PTR, UART_CHARS_AVAIL)(ui32Base) != 0;
}

bool ROM_UARTSpaceAvail(std::uint32_t ui32Base) {
  return rom_entry<Fn1>(ROM_UARTTABLE_PTR, UART_SPACE_AVAIL)(ui32Base) != 0;
}

std::int32_t ROM_UARTCharGetNonBlocking(std::uint32_t ui32Base) {
  // The whole word is kept here: "none waits" arrives as 0xFFFFFFFF and becomes -1, while a
  // received 0xFF without error bits stays 255. A caller must test for -1 before narrowing to a
  // byte.
  return static_cast<std::int32_t>(rom_entry<Fn1>(ROM_UARTTABLE_PTR, UART_CHAR_GET_NON_BLOCKING)(ui32Base));
}

bool ROM_UARTCharPutNonBlocking(std::uint32_t ui32Base, unsigned char ucData) {
  // On false the byte was not queued, and the caller still has to send it.
  return rom_entry<Fn2>(ROM_UARTTABLE_PTR, UART_CHAR_PUT_NON_BLOCKING)(ui32Base, ucData) != 0;
}

void ROM_UARTIntEnable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  rom_entry<Fn2>(ROM_UARTTABLE_PTR, UART_INT_ENABLE)(ui32Base, ui32IntFlags);
}

void ROM_UARTIntDisable(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  rom_entry<Fn2>(ROM_UARTTABLE_PTR, UART_INT_DISABLE)(ui32Base, ui32IntFlags);
}

std::uint32_t ROM_UARTIntStatus(std::uint32_t ui32Base, bool bMasked) {
  // The result is a set of source bits, so it is returned unchanged: 0x50 means UART_INT_RX and
  // UART_INT_RT together.
  return rom_entry<Fn2>(ROM_UARTTABLE_PTR, UART_INT_STATUS)(ui32Base, bMasked ? 1 : 0);
}

void ROM_UARTIntClear(std::uint32_t ui32Base, std::uint32_t ui32IntFlags) {
  rom_entry<Fn2>(ROM_UARTTABLE_PTR, UART_INT_CLEAR)(ui32Base, ui32IntFlags);
}

// Takes the vector number, not the interrupt number: UART0 is 21, which is interrupt 5 + 16.
void ROM_IntEnable(std::uint32_t ui32Interrupt) { rom_entry<Fn1>(ROM_INTERRUPTTABLE_PTR, IC_INT_ENABLE)(ui32Interrupt); }

void ROM_IntDisable(std::uint32_t ui32Interrupt) {
  rom_entry<Fn1>(ROM_INTERRUPTTABLE_PTR, IC_INT_DISABLE)(ui32Interrupt);
}

bool ROM_IntMasterEnable(void) { return rom_entry<Fn0>(ROM_INTERRUPTTABLE_PTR, IC_MASTER_ENABLE)() != 0; }

// The previous state lets critical sections nest: a caller that gets true found interrupts already
// off and should leave them off afterwards.
bool ROM_IntMasterDisable(void) { return rom_entry<Fn0>(ROM_INTERRUPTTABLE_PTR, IC_MASTER_DISABLE)() != 0; }
