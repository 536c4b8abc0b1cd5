// The on-chip ROM as the simulator serves it: the API area's table pointers,
// one table per driver group, and behind every entry a two-byte `bx lr` stub.
// A code hook on the ROM region calls `execute` when the processor reaches a
// stub; the model performs the function's register-level effect on the other
// models, with the arguments in r0-r3 and the result in r0, and the stub returns.
#ifndef SIM_MODELS_ROM_H
#define SIM_MODELS_ROM_H

#include <cstdint>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/models/gpio.h"
#include "sim/models/nvic.h"
#include "sim/models/scb.h"
#include "sim/models/sysctl.h"
#include "sim/models/uart.h"

namespace sim {

struct RomPeripherals {
  SysCtl &sysctl;
  Gpio &gpio_a;
  Gpio &gpio_b;
  Uart *uart[3];
  Nvic &nvic;
  Scb &scb;
};

class Rom {
 public:
  Rom(Cpu &cpu, RomPeripherals peripherals, bool trace);

  // Bytes of the ROM region, from soc::kRom.base, for the engine to map.
  std::vector<std::uint8_t> image() const;
  // The processor is about to execute the instruction at `pc` inside the ROM region.
  void execute(std::uint32_t pc);

 private:
  Cpu &cpu_;
  RomPeripherals p_;
  bool trace_;
};

}  // namespace sim

#endif  // SIM_MODELS_ROM_H
