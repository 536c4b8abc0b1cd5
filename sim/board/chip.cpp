/*
 * Wires the peripheral models, the bus, the ROM and the processor engine into one chip. The
 * constructor attaches the models to the bus, makes the engine, the ROM and the exceptions in the
 * order they need each other, then loads the image and resets. From then on the run loop asks
 * next_event() how far it may run, calls advance() to bring the models up to date and
 * follow_clock() to keep the engine at the configured rate. stop_message() puts the reason for a
 * stop into words.
 */
#include "sim/board/chip.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "sim/core/soc.h"
#include "sim/models/exception_numbers.h"

namespace sim {
namespace {

using namespace soc;

}  // namespace

Chip::Chip(const ElfImage &elf, const ChipOptions &options)
    : image(elf),
      gpio_a(kGpio[0].name, kGpio[0].pctl_reset, *this),
      gpio_b(kGpio[1].name, kGpio[1].pctl_reset, *this),
      uart0(kUarts[0].name, kUarts[0].irq, *this, irq_line, sysclk_hz),
      uart1(kUarts[1].name, kUarts[1].irq, *this, irq_line, sysclk_hz),
      uart2(kUarts[2].name, kUarts[2].irq, *this, irq_line, sysclk_hz),
      systick(*this, sysclk_hz, [this] { exception_table.set_pending(exception_numbers::kSysTick, true); }) {
  // Each gate asks sysctl at the moment it is called, so a clock the firmware turns on or off
  // counts without attaching the device again. The group and index are captured by value, since
  // the outer lambda's parameters are gone by then.
  auto gate = [this](SysCtl::Group g, unsigned i) { return [this, g, i] { return sysctl.clocked(g, i); }; };
  // The GPIO ports schedule no events: their accesses (the capture's reads) need no new look at the deadline.
  bus.attach(kGpio[0].apb, 0, Bus::kPage, gpio_a, {.clocked = gate(SysCtl::Group::Gpio, 0), .timed = false});
  bus.attach(kGpio[1].apb, 0, Bus::kPage, gpio_b, {.clocked = gate(SysCtl::Group::Gpio, 1), .timed = false});
  Uart *uarts[3] = {&uart0, &uart1, &uart2};
  for (unsigned i = 0; i < 3; ++i) bus.attach(kUarts[i].base, 0, Bus::kPage, *uarts[i], {.clocked = gate(SysCtl::Group::Uart, i)});
  bus.attach(kSysCtl, 0, Bus::kPage, sysctl);
  bus.attach(kSysTick, 0, 0x10, systick, {.page_name = "SCS"});
  bus.attach(kNvic, 0, 0x400, nvic, {.page_name = "SCS"});
  // The SCB's window leaves out the debug control block (0xE000EDF0-0xE000EDFF) inside it.
  bus.attach(kScb, 0, kDebugControl - kScb, scb, {.page_name = "SCS"});
  bus.attach(kDebugControl, 0, 0x10, debug_control, {.page_name = "SCS"});
  // The debug block ends 0x100 past the SCB's base, so this second window starts at offset 0x100
  // and is 0x300 - 0x100 = 0x200 bytes long.
  bus.attach(kScb, kDebugControl + 0x10 - kScb, 0x300 - (kDebugControl + 0x10 - kScb), scb, {.page_name = "SCS"});
  bus.attach(kDwt, 0, 0x1000, dwt, {.timed = false});
  bus.set_trace(options.trace_mmio);

  // The callback looks up rom only when it is called, so it can be given before the ROM exists;
  // the Rom in turn needs the finished engine.
  engine = std::make_unique<Engine>(bus, [this](std::uint32_t pc) { rom->execute(pc); });
  rom = std::make_unique<Rom>(*engine, RomPeripherals{sysctl, gpio_a, gpio_b, {&uart0, &uart1, &uart2}, nvic, scb},
                              options.trace_rom);
  engine->load(kRom.base, rom->image());
  exceptions = std::make_unique<Exceptions>(*engine, exception_table, scb, options.trace_irq);
  engine->set_exception_model(exceptions.get());
  engine->on_rom_call([this] { follow_clock(); });
  engine->load(image);
  engine->set_clock_hz(sysctl.sysclk_hz());
  engine->set_fast_forward(options.fast_forward);
  // This has to follow the load, as the first SP and PC come from the image's vector table. The
  // fallback for stack_top below reads the SP it leaves.
  engine->reset();
  const auto stack_end = image.symbol("__stack_end__");
  stack_top = stack_end ? stack_end->address : engine->reg(Reg::Sp);
  if (options.track_stack) engine->track_stack(stack_top);
}

void Chip::follow_clock() {
  const std::uint32_t hz = sysctl.sysclk_hz();
  // 0 Hz stands for a setting with no defined clock. The run then fails with the reason, and the
  // early return keeps the zero from reaching set_clock_hz().
  if (hz == 0) {
    engine->fail(("system clock undefined: " + sysctl.clock_problem()).c_str());
    return;
  }
  engine->set_clock_hz(hz);
}

Picos Chip::next_event() const {
  // When no model has an event due, the result stays kNever.
  Picos next = kNever;
  for (Device *d : bus.devices()) next = std::min(next, d->next_event());
  return next;
}

void Chip::advance(Picos t) {
  for (Device *d : bus.devices()) d->advance(t);
}

std::string Chip::stop_message(Engine::Exit exit) const {
  char text[400];
  if (exit == Engine::Exit::Halted) {
    // The handler by the image's name for it, whatever that is.
    std::string handler = image.function_at(engine->halted_at());
    if (handler.empty()) {
      std::snprintf(text, sizeof text, "the code at 0x%08" PRIx32, engine->halted_at());
      handler = text;
    }
    const unsigned exception = exceptions->current();
    std::uint32_t stacked_pc = 0;
    // On exception entry the processor stacks r0-r3, r12, lr, pc and xPSR. The pc is the seventh
    // word, 6 * 4 = 24 bytes above the frame's start.
    engine->read_memory(engine->reg(Reg::Sp) + 24, &stacked_pc, sizeof stacked_pc);
    // In a fault handler the fault names its own pc; elsewhere the stacked one says where the
    // exception came in.
    const bool fault = exception >= exception_numbers::kHardFault && exception <= exception_numbers::kUsageFault &&
                       !exceptions->last_fault().empty();
    if (fault) {
      std::snprintf(text, sizeof text, "firmware stopped in %s: %s (exception %u): %s", handler.c_str(),
                    Exceptions::name(exception).c_str(), exception, exceptions->last_fault().c_str());
    } else if (exception != 0) {
      std::snprintf(text, sizeof text, "firmware stopped in %s: %s (exception %u), interrupted pc 0x%08" PRIx32,
                    handler.c_str(), Exceptions::name(exception).c_str(), exception, stacked_pc);
    } else {
      std::snprintf(text, sizeof text, "firmware stopped in %s, reached in thread mode", handler.c_str());
    }
  } else {
    std::snprintf(text, sizeof text, "firmware stopped: %s (pc 0x%08" PRIx32 ", lr 0x%08" PRIx32 ")",
                  engine->failure().c_str(), engine->pc(), engine->reg(Reg::Lr));
  }
  return text;
}

}  // namespace sim
