// The driver-library functions of platform/driverlib.h, on the chip's registers.
#include "platform/driverlib.h"

#include "platform/hw_regs.h"

namespace {

volatile std::uint32_t &reg(std::uint32_t ui32Base, std::uint32_t ui32Offset) {
  return *reinterpret_cast<volatile std::uint32_t *>(ui32Base + ui32Offset);
}

void set_bits(std::uint32_t ui32Base, std::uint32_t ui32Offset, std::uint32_t ui32Bits) {
  reg(ui32Base, ui32Offset) = reg(ui32Base, ui32Offset) | ui32Bits;
}

void clear_bits(std::uint32_t ui32Base, std::uint32_t ui32Offset, std::uint32_t ui32Bits) {
  reg(ui32Base, ui32Offset) = reg(ui32Base, ui32Offset) & ~ui32Bits;
}

}  // namespace

void GPIOPinTypeGPIOInput(std::uint32_t ui32Port, std::uint8_t ui8Pins) {
  // Direction in, the pin's own GPIO function rather than a peripheral's.
  clear_bits(ui32Port, GPIO_O_DIR, ui8Pins);
  clear_bits(ui32Port, GPIO_O_AFSEL, ui8Pins);
  // A plain push-pull pad: 2-mA drive, no pull resistor, digital input on, analog off.
  set_bits(ui32Port, GPIO_O_DR2R, ui8Pins);
  clear_bits(ui32Port, GPIO_O_PUR, ui8Pins);
  clear_bits(ui32Port, GPIO_O_PDR, ui8Pins);
  set_bits(ui32Port, GPIO_O_DEN, ui8Pins);
  clear_bits(ui32Port, GPIO_O_AMSEL, ui8Pins);
}

void UARTClockSourceSet(std::uint32_t ui32Base, std::uint32_t ui32Source) {
  reg(ui32Base, UART_O_CC) = ui32Source & UART_CC_CS_M;
}

void CycleCounterEnable(void) {
  // WARNING: the DWT may ignore writes while DEMCR.TRCENA is clear, so DEMCR comes first.
  set_bits(DEMCR, 0, DEMCR_TRCENA);
  reg(DWT_CYCCNT, 0) = 0;
  set_bits(DWT_CTRL, 0, DWT_CTRL_CYCCNTENA);
}
