// The chip on the simulated board: the models of the TM4C123GH6PM and the processor, wired
// together from the SoC's description (sim/core/soc.h), with the image loaded and the processor
// reset. A reset of the board makes a new one.
#ifndef SIM_BOARD_CHIP_H
#define SIM_BOARD_CHIP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/core/bus.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"
#include "sim/models/dwt.h"
#include "sim/models/exception_table.h"
#include "sim/models/exceptions.h"
#include "sim/models/gpio.h"
#include "sim/models/nvic.h"
#include "sim/models/rom.h"
#include "sim/models/scb.h"
#include "sim/models/sysctl.h"
#include "sim/models/systick.h"
#include "sim/models/uart.h"

namespace sim {

// What the chip is built with.
struct ChipOptions {
  bool trace_rom = false, trace_irq = false, trace_mmio = false;
  bool fast_forward = true;
  bool track_stack = false;
};

struct Chip : TimeSource {
  // Loads `image` (a copy is kept for its symbols) and resets the processor.
  Chip(const ElfImage &image, const ChipOptions &options);
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  Picos now() const override { return engine ? engine->now() : 0; }

  // The processor's clock follows RCC/RCC2; a setting that gives no defined clock stops the run.
  void follow_clock();
  // The earliest model event, as the models stand.
  Picos next_event() const;
  // Every model brought up to `t`.
  void advance(Picos t);
  // The one line that says why the firmware stopped (Halted or Failed).
  std::string stop_message(Engine::Exit exit) const;

  ElfImage image;
  SysCtl sysctl;
  ExceptionTable exception_table;
  Nvic nvic{exception_table};
  std::unique_ptr<Exceptions> exceptions;
  Scb scb{exception_table, [this] { return exceptions ? exceptions->current() : 0; }};
  Gpio gpio_a;
  Gpio gpio_b;
  // What the models are wired to: the NVIC's interrupt lines and the system clock.
  IrqLine irq_line = [this](unsigned irq, bool level) { nvic.set_line(irq, level); };
  std::function<std::uint32_t()> sysclk_hz = [this] { return sysctl.sysclk_hz(); };
  Uart uart0, uart1, uart2;
  SysTick systick;
  Bus bus;
  std::unique_ptr<Engine> engine;
  Dwt dwt{[this] { return engine ? engine->cycles() : 0; }};
  DebugControl debug_control{dwt};
  std::unique_ptr<Rom> rom;
  // The top of the stack region (__stack_end__), or the reset SP when the image names none.
  std::uint32_t stack_top = 0;
};

}  // namespace sim

#endif  // SIM_BOARD_CHIP_H
