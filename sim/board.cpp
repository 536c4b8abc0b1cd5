/*
 * Puts the engine, the chip's models, the serial line and an optional debugger together as one
 * board and runs it. Board::Impl owns the emulated state, and its loop is the outer scheduler: a
 * pass serves the debugger, takes serial input, brings the models up to the engine's time,
 * delivers exceptions and then runs the engine up to the nearest deadline. Inside such a run the
 * engine calls back into service through its deadline hook, so model events need not end the run;
 * stop_at is the limit both sides share. The debugger acts between engine runs, and a reset it
 * asks for makes Board::run replace the whole Impl while keeping the flash, the serial line and
 * the inputs.
 */
#include "sim/board.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "sim/core/bus.h"
#include "sim/debug/server.h"
#include "sim/debug/stub.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"
#include "sim/core/soc.h"
#include "sim/models/dwt.h"
#include "sim/models/exception_numbers.h"
#include "sim/models/exceptions.h"
#include "sim/models/gpio.h"
#include "sim/line/pacer.h"
#include "sim/line/receive_line.h"
#include "sim/models/nvic.h"
#include "sim/models/rom.h"
#include "sim/models/scb.h"
#include "sim/models/sysctl.h"
#include "sim/models/systick.h"
#include "sim/models/uart.h"

namespace sim {
namespace {

using namespace soc;

// The longest stretch of emulated time between looks at the outside (stop requests, input, wall clock).
constexpr Picos kSliceFast = 10 * kPicosPerSecond / 1000;
// A tenth of the fast slice: pacing happens once per pass of loop, so the slice limits how much
// emulated time can go by between two looks at the wall clock.
constexpr Picos kSliceRealtime = kPicosPerSecond / 1000;

// Symbols looked up in the image at construction; a name the image lacks is skipped. Arriving at
// one of them ends the run as a firmware stop, or halts the board when a debugger is attached.
const char *const kHaltHandlers[] = {"FaultISR", "NmiSR", "IntDefaultHandler"};

}  // namespace

// Declaration order is construction order and matters here: image is loaded from config's path,
// nvic and scb take exception_table, and irq_line and sysclk_hz must exist before the UARTs and
// SysTick that receive them. The engine, the exceptions and the ROM are made later, in the
// constructor's body.
struct Board::Impl : TimeSource {
  BoardConfig config;
  ElfImage image;
  Debugger *debugger = nullptr;

  SysCtl sysctl;
  ExceptionTable exception_table;
  Nvic nvic{exception_table};
  std::unique_ptr<Exceptions> exceptions;
  // The null test covers the time before the constructor's body creates exceptions; until then the
  // current exception number is 0, which means thread mode.
  Scb scb{exception_table, [this] { return exceptions ? exceptions->current() : 0; }};
  Gpio gpio_a{kGpio[0].name, kGpio[0].pctl_reset, *this};
  Gpio gpio_b{kGpio[1].name, kGpio[1].pctl_reset, *this};
  // What the models are wired to: the NVIC's interrupt lines and the system clock.
  IrqLine irq_line = [this](unsigned irq, bool level) { nvic.set_line(irq, level); };
  std::function<std::uint32_t()> sysclk_hz = [this] { return sysctl.sysclk_hz(); };
  Uart uart0{kUarts[0].name, kUarts[0].irq, *this, irq_line, sysclk_hz};
  Uart uart1{kUarts[1].name, kUarts[1].irq, *this, irq_line, sysclk_hz};
  Uart uart2{kUarts[2].name, kUarts[2].irq, *this, irq_line, sysclk_hz};
  // SysTick is a system exception without an NVIC interrupt line, so it is made pending directly
  // in the shared table.
  SysTick systick{*this, sysclk_hz, [this] { exception_table.set_pending(exception_numbers::kSysTick, true); }};
  Bus bus;
  std::unique_ptr<Engine> engine;
  Dwt dwt{[this] { return engine ? engine->cycles() : 0; }};
  DebugControl debug_control{dwt};
  std::unique_ptr<Rom> rom;
  std::vector<std::pair<std::uint32_t, std::string>> halt_handlers;

  ReceiveLine rx;     // UART0's receive pin, fed from config.serial
  Picos last_tx = 0;  // when the last byte left the transmit pin
  std::vector<std::function<void(std::uint8_t, Picos)>> tx_observers;
  Pacer pacer;
  // Set by request_stop (a signal handler, another thread), taken by the run loop.
  std::atomic<bool> stop_requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "request_stop must be safe in a signal handler");

  explicit Impl(BoardConfig c);

  // The models get this object as their time source before the engine exists, so the time is 0
  // until then.
  Picos now() const override { return engine ? engine->now() : 0; }

  RunResult loop(Picos until, std::optional<Picos> idle_exit);
  // Models and the receive line up to now; the time of the next event after it.
  Picos service();
  // The earliest model or receive-line event, as the models stand.
  Picos next_event() const;
  Picos stop_at = 0;  // the run slice ends here (limit, slice end, idle expiry)
  // The processor's clock follows RCC/RCC2; a setting that gives no defined clock stops the run.
  void follow_clock();
  void pump_serial();
  RunResult stopped_message(Engine::Exit exit);
  // The top of the stack region (__stack_end__), or the reset SP when the image names none.
  std::uint32_t stack_top = 0;
  // One instruction for the debugger (the models brought up to now first).
  debug::Stop step();
};

// The board as the debugger's target. It is served between two runs of the engine, so the
// board is always at an instruction boundary when the debugger looks at it.
struct Board::Debugger : debug::Target {
  Board &board;
  std::unique_ptr<debug::Server> server;
  debug::Stub stub;
  bool halted;
  // Set by kill and not cleared again: serve then returns false and loop ends the run.
  bool quit = false;
  // A reset is only noted here, because rebuilding at once would destroy the Impl whose loop is
  // still on the call stack. serve returns false, loop returns, and Board::run then calls rebuild.
  bool reset_pending = false;
  bool reset_run = false;
  std::vector<std::uint8_t> incoming;

  Debugger(Board &b, std::unique_ptr<debug::Server> s, bool start_halted)
      : board(b),
        server(std::move(s)),
        stub(*this,
             debug::MemoryLayout{kFlash.base, kFlash.size, kFlashBlock, kSram.base, kSram.size, kRom.base, kRom.size},
             [this](std::string_view bytes) { server->send(bytes); }),
        halted(start_halted) {
    std::fprintf(stderr, "pravolin-sim: gdb: listening on 127.0.0.1:%u%s\n", server->port(),
                 start_halted ? " (board halted at the reset vector)" : "");
  }

  // Looked up through the board at each use, because rebuild puts a new Impl, with a new engine,
  // in place of the old one while this object lives on.
  Impl &impl() { return *board.impl_; }
  Engine &engine() { return *board.impl_->engine; }

  // Take connections and packets. False when the run must end (kill, reset).
  bool serve();
  // The engine stopped for the debugger or the firmware stopped.
  void engine_stopped(const debug::Stop &stop) {
    halted = true;
    stub.stopped(stop);
  }
  bool attached() const { return server->connected(); }
  // Must run before the debugger is let go: a point left in the engine would halt the board again
  // with nobody attached to resume it. The two lists exist so that the points can be found and
  // taken out here.
  void forget_points() {
    for (std::uint32_t a : breakpoints) engine().set_breakpoint(a, false);
    for (const auto &w : watchpoints) engine().set_watchpoint(w.address, w.length, true, true, false);
    breakpoints.clear();
    watchpoints.clear();
  }
  // Addresses with bit 0 cleared, as set_breakpoint stores them.
  std::vector<std::uint32_t> breakpoints;
  struct Watch {
    std::uint32_t address, length;
    debug::WatchKind kind;
  };
  std::vector<Watch> watchpoints;
  // How to report a watched access: as the kind of watchpoint set on it that takes it.
  debug::WatchKind watch_kind(const Engine::DebugHit &hit) const {
    const debug::WatchKind exact = hit.write ? debug::WatchKind::Write : debug::WatchKind::Read;
    for (const Watch &w : watchpoints) {
      // The lower bound is tested first because the unsigned subtraction would wrap below it. A
      // write at 0x20000004 with a Write watchpoint of 8 bytes at 0x20000000 gives 4 < 8 and is
      // reported as Write; with just an Access watchpoint there it falls through to Access.
      if (w.kind == exact && hit.address >= w.address && hit.address - w.address < w.length) return exact;
    }
    return debug::WatchKind::Access;
  }

  // debug::Target
  bool read_register(unsigned n, std::uint64_t &value) override;
  bool write_register(unsigned n, std::uint64_t value) override;
  bool read_memory(std::uint32_t address, std::uint8_t *out, std::size_t length) override {
    return code_or_data(address, length) && engine().read_memory(address, out, length);
  }
  bool write_memory(std::uint32_t address, const std::uint8_t *in, std::size_t length) override {
    if (!code_or_data(address, length) || !engine().write_memory(address, in, length)) return false;
    // code_or_data has let through flash, ROM and SRAM alone, so an address below SRAM is in code
    // memory and the engine must be told that instructions may have changed.
    if (address < kSram.base) engine().code_changed();
    return true;
  }
  // Takes whole blocks inside the flash and fills them with 0xFF, the erased state. Neither this
  // nor flash_write reports changed code; flash_done does that once, after the whole sequence.
  bool flash_erase(std::uint32_t address, std::uint32_t length) override {
    if (address % kFlashBlock != 0 || length % kFlashBlock != 0 || !kFlash.contains(address, length)) return false;
    const std::vector<std::uint8_t> erased(length, 0xFF);
    return engine().write_memory(address, erased.data(), erased.size());
  }
  bool flash_write(std::uint32_t address, const std::uint8_t *in, std::size_t length) override {
    return kFlash.contains(address, length) && engine().write_memory(address, in, length);
  }
  void flash_done() override { engine().code_changed(); }
  bool set_breakpoint(debug::BreakKind, std::uint32_t address, bool on) override {
    if (!engine().set_breakpoint(address, on)) return false;
    // Bit 0 is the Thumb bit, not part of the address. Erasing before adding keeps one entry per
    // address: setting 0x1001 and then 0x1000 leaves a single 0x1000.
    std::erase(breakpoints, address & ~1u);
    if (on) breakpoints.push_back(address & ~1u);
    return true;
  }
  bool set_watchpoint(debug::WatchKind kind, std::uint32_t address, std::uint32_t length, bool on) override {
    // A Write watchpoint gives read false and write true, a Read one the reverse, and an Access
    // one sets both.
    const bool read = kind != debug::WatchKind::Write, write = kind != debug::WatchKind::Read;
    if (!engine().set_watchpoint(address, length, read, write, on)) return false;
    // Kind is part of the match, so a Read and a Write watchpoint on the same range are separate
    // entries and removing one leaves the other listed.
    std::erase_if(watchpoints, [&](const Watch &w) { return w.address == address && w.length == length && w.kind == kind; });
    if (on) watchpoints.push_back({address, length, kind});
    return true;
  }
  debug::Stop step() override { return impl().step(); }
  void resume() override {
    halted = false;
    engine().resume_past_breakpoint();
    impl().pacer.restart();  // pacing starts afresh: no catch-up for the halted time
  }
  void halt() override { halted = true; }
  void reset(bool run) override {
    reset_pending = true;
    reset_run = run;
  }
  debug::Clock clock() override {
    return debug::Clock{engine().cycles(), engine().instructions(), engine().now(), impl().sysctl.sysclk_hz()};
  }
  void detach() override {
    forget_points();
    halted = false;
    impl().pacer.restart();
    server->drop();
    std::fprintf(stderr, "pravolin-sim: gdb: debugger detached; the board runs on\n");
  }
  void kill() override {
    quit = true;
    server->drop();
  }

  static bool code_or_data(std::uint32_t address, std::size_t length) {
    // The peripherals are left out: a debugger's read of a data register would take its byte.
    return kFlash.contains(address, length) || kSram.contains(address, length) || kRom.contains(address, length);
  }
};

namespace {

// Register numbers of the debugger's target description as the processor's registers.
std::optional<Reg> target_register(unsigned n) {
  using namespace debug::reg;
  if (n <= kPc) return core_reg(n);
  // The sixteen double registers are numbered in a row: kD0 + 3 becomes d_reg(3). A number with no
  // match gives nullopt, which makes the register read or write fail.
  if (n >= kD0 && n < kD0 + 16) return d_reg(n - kD0);
  switch (n) {
    case kXpsr: return Reg::Xpsr;
    case kFpscr: return Reg::Fpscr;
    case kMsp: return Reg::Msp;
    case kPsp: return Reg::Psp;
    case kPrimask: return Reg::Primask;
    case kBasepri: return Reg::Basepri;
    case kFaultmask: return Reg::Faultmask;
    case kControl: return Reg::Control;
    default: return std::nullopt;
  }
}

}  // namespace

bool Board::Debugger::read_register(unsigned n, std::uint64_t &value) {
  const std::optional<Reg> r = target_register(n);
  if (!r) return false;
  if (debug::reg::size(n) == 8) {
    value = engine().reg64(*r);
  } else if (n == debug::reg::kPc) {
    value = engine().pc();
  } else if (n == debug::reg::kXpsr) {
    value = engine().reg(*r) | (1u << 24);  // Thumb state: always, on this core
  } else {
    value = engine().reg(*r);
  }
  return true;
}

bool Board::Debugger::write_register(unsigned n, std::uint64_t value) {
  const std::optional<Reg> r = target_register(n);
  if (!r) return false;
  if (debug::reg::size(n) == 8) {
    engine().set_reg64(*r, value);
  } else if (n == debug::reg::kPc) {
    // Bit 0 is set because this core executes Thumb code only: a debugger's 0x1000 is handed on as
    // 0x1001.
    engine().set_reg(*r, static_cast<std::uint32_t>(value) | 1);
  } else if (n == debug::reg::kXpsr) {
    engine().set_reg(Reg::XpsrFlags, static_cast<std::uint32_t>(value));
    engine().refresh_mode_flags();
  } else {
    engine().set_reg(*r, static_cast<std::uint32_t>(value));
    // CONTROL selects the stack pointer and the privilege level of thread mode, so the engine's
    // mode flags have to be refreshed after it changes.
    if (n == debug::reg::kControl) engine().refresh_mode_flags();
  }
  return true;
}

// Stays in this loop while the board is halted, which is what stops emulated time for the
// debugger. True means that the caller may go on; false means that loop must return, for a kill or
// a reset.
bool Board::Debugger::serve() {
  for (;;) {
    if (server->accept()) {
      std::fprintf(stderr, "pravolin-sim: gdb: debugger attached; board halted\n");
      stub.connected();
      halted = true;
    }
    incoming.clear();
    // A failed read counts as a lost debugger only if there was a connection before it; otherwise
    // the message would be printed and the pacer restarted on each pass without a client.
    const bool was = server->connected();
    if (!server->read(incoming) && was) {
      if (!quit) {
        std::fprintf(stderr, "pravolin-sim: gdb: debugger gone; the board runs on\n");
        forget_points();
        halted = false;
        impl().pacer.restart();
      }
    }
    if (!incoming.empty()) stub.receive(incoming.data(), incoming.size());
    if (quit || reset_pending) return false;
    // The stop request is just looked at here, so that a halted board can still be interrupted;
    // loop is what takes and clears it.
    if (!halted || impl().stop_requested.load()) return true;
    server->wait(200);
  }
}

// The order of the steps matters. The devices are on the bus before firmware can run, both images
// are loaded before the reset that reads the vector table, and the initial stack pointer can be
// read only after that reset.
Board::Impl::Impl(BoardConfig c) : config(std::move(c)), image(ElfImage::load(config.elf_path)) {
  // Gives the bus a predicate instead of a value, so the peripheral's clock enable is read as it
  // stands when the bus asks, not as it was at construction.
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
  // The second part of the SCB's window, after the 16 bytes of debug control. With the SCB at its
  // architectural address 0xE000ED00, the first part covers offsets 0 to 0xEF and this one starts
  // at 0x100 and is 0x200 bytes long.
  bus.attach(kScb, kDebugControl + 0x10 - kScb, 0x300 - (kDebugControl + 0x10 - kScb), scb, {.page_name = "SCS"});
  bus.attach(kDwt, 0, 0x1000, dwt, {.timed = false});
  bus.set_trace(config.trace.mmio);

  // The engine and the ROM need each other: the callback looks up rom when it is called, so the
  // ROM may be created after the engine, but no firmware may run in between.
  engine = std::make_unique<Engine>(bus, [this](std::uint32_t pc) { rom->execute(pc); });
  rom = std::make_unique<Rom>(*engine, RomPeripherals{sysctl, gpio_a, gpio_b, {&uart0, &uart1, &uart2}, nvic, scb},
                              config.trace.rom);
  engine->load(kRom.base, rom->image());
  exceptions = std::make_unique<Exceptions>(*engine, exception_table, scb, config.trace.irq);
  engine->set_exception_model(exceptions.get());
  engine->on_rom_call([this] { follow_clock(); });
  // Within a run slice (up to stop_at, set by loop), model events are served from the engine's
  // block hook without leaving the run; after an access that may have scheduled one (a UART
  // write), the engine looks again.
  engine->on_event_changed([this] {
    follow_clock();  // the access may have been to RCC
    return std::min(next_event(), stop_at);
  });
  engine->on_deadline([this]() -> Picos {
    // At the slice's end the answer is 0 instead of a next deadline, which hands control back to
    // loop. Before that, the models are served here and the run goes on to the next event or to
    // stop_at, whichever is earlier.
    if (engine->now() >= stop_at) return 0;
    return std::min(service(), stop_at);
  });

  engine->load(image);
  std::vector<std::uint32_t> halts;
  for (const char *name : kHaltHandlers) {
    if (auto s = image.symbol(name)) {
      halts.push_back(s->address);
      halt_handlers.emplace_back(s->address, name);
    }
  }
  engine->set_halt_addresses(halts);
  engine->set_clock_hz(sysctl.sysclk_hz());
  engine->set_fast_forward(config.fast_forward);
  engine->reset();
  const auto stack_end = image.symbol("__stack_end__");
  // Without the symbol this relies on the reset above, which has loaded SP from the vector table.
  stack_top = stack_end ? stack_end->address : engine->reg(Reg::Sp);
  if (config.track_stack) engine->track_stack(stack_top);

  uart0.on_transmit([this](std::uint8_t byte) {
    // loop measures the idle time from this moment, so it is recorded even when no serial line is
    // configured.
    last_tx = engine->now();
    if (config.serial) config.serial->send(byte);
    for (auto &observer : tx_observers) observer(byte, last_tx);
  });
  // config keeps ownership and the port gets a plain pointer, which is null when no inputs are
  // configured.
  gpio_b.set_source(config.inputs.get());
}

// Called after ROM calls, after accesses that may have moved an event and from service, so a new
// RCC setting takes effect without a separate notification. With an undefined clock the engine is
// failed and keeps its previous rate; loop and step then find the failure text and report it.
void Board::Impl::follow_clock() {
  const std::uint32_t hz = sysctl.sysclk_hz();
  if (hz == 0) {
    engine->fail(("system clock undefined: " + sysctl.clock_problem()).c_str());
    return;
  }
  engine->set_clock_hz(hz);
}

void Board::Impl::pump_serial() {
  // With a full line, input is left waiting at its source instead of being dropped. The room is
  // also passed to poll_input as the limit on how much to fetch.
  if (!config.serial || rx.room() == 0) return;
  std::vector<std::uint8_t> in;
  config.serial->poll_input(in, rx.room());
  rx.push(in);
}

RunResult Board::Impl::stopped_message(Engine::Exit exit) {
  RunResult r{StopReason::FirmwareStopped, {}};
  // snprintf cuts a longer message to 399 characters.
  char text[400];
  if (exit == Engine::Exit::Halted) {
    std::string handler = "a halt handler";
    for (const auto &[address, name] : halt_handlers) {
      if (address == engine->halted_at()) handler = name;
    }
    const unsigned exception = exceptions->current();
    std::uint32_t stacked_pc = 0;
    // An exception pushes r0-r3, r12, lr, pc and xPSR, so the interrupted pc is the seventh word,
    // at 6 * 4 = 24 bytes above SP. That holds at the handler's first instruction, before its
    // prologue pushes more. If the read fails, the value stays 0.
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
  r.message = text;
  return r;
}

Picos Board::Impl::next_event() const {
  Picos next = kNever;
  for (Device *d : bus.devices()) next = std::min(next, d->next_event());
  next = std::min(next, rx.next_event());
  return next;
}

// A received byte that is due goes into the UART first, so that advancing the models to t already
// takes it into account. The next byte is started last, with the receiver state and frame time
// that result from the advance and the clock update.
Picos Board::Impl::service() {
  const Picos t = engine->now();
  if (auto byte = rx.take(t, uart0.receiving(), uart0.frame_time())) uart0.receive(*byte);
  for (Device *d : bus.devices()) d->advance(t);
  follow_clock();
  rx.start(t, uart0.receiving(), uart0.frame_time());
  // An event due now or already past must not become a deadline that lies behind the engine. With
  // t = 1000 and an event at 900 the result is 1001, so time moves on by at least one picosecond.
  return std::max(next_event(), t + 1);
}

// `until` is an absolute emulated time, not a duration. Without idle_exit, silence on the line
// does not end the run.
RunResult Board::Impl::loop(Picos until, std::optional<Picos> idle_exit) {
  const Picos slice = config.speed == Speed::Realtime ? kSliceRealtime : kSliceFast;
  for (;;) {
    // exchange clears the request as it takes it, so one request ends one run and does not stop
    // the next.
    if (stop_requested.exchange(false)) {
      if (config.serial) config.serial->flush();
      return {StopReason::Interrupted, "interrupted"};
    }
    // While the debugger holds the board, nothing moves: time, the line and the inputs wait.
    if (debugger && !debugger->serve()) return {StopReason::Interrupted, "ended by the debugger"};
    pump_serial();
    const Picos next_event = service();
    const Picos t = engine->now();
    // Repeated until deliver reports nothing more to take, since the service call above may have
    // made several exceptions pending.
    while (exceptions->deliver()) {
    }
    if (!engine->failure().empty()) {
      // Without an attached debugger a failure ends the run. With one, the board is halted and the
      // next pass goes back into serve, where registers and memory can still be examined.
      if (!debugger || !debugger->attached()) return stopped_message(Engine::Exit::Failed);
      debugger->engine_stopped(debug::Stop::fault(stopped_message(Engine::Exit::Failed).message));
      continue;
    }
    if (t >= until) {
      if (config.serial) config.serial->flush();
      return {StopReason::TimeLimit, {}};
    }
    stop_at = std::min(until, t + slice);
    const bool input_done = config.serial ? config.serial->input_closed() && rx.empty() : rx.empty();
    if (idle_exit && input_done) {
      // Silence counts from the later of the last byte sent and the last byte received. With a
      // last transmission at 20 ms, a last reception at 12 ms and an idle time of 5 ms, the run
      // ends at 25 ms.
      const Picos quiet_since = std::max(last_tx, rx.last_delivered());
      if (t >= quiet_since + *idle_exit) {
        if (config.serial) config.serial->flush();
        return {StopReason::Idle, {}};
      }
      // Shortens the slice so that the engine stops at the idle expiry and not up to a whole slice
      // after it.
      stop_at = std::min(stop_at, quiet_since + *idle_exit);
    }
    const Picos deadline = std::min(stop_at, next_event);

    // While the line is full new input is not taken, so it must not end the wait either.
    if (config.speed == Speed::Realtime)
      pacer.pace(engine->now(), config.serial && rx.room() > 0 ? config.serial->wait_fd() : -1);
    const Engine::Exit exit = engine->run(std::max(deadline, t + 1));
    if (config.serial) config.serial->flush();
    if (config.serial && config.serial->output_closed()) return {StopReason::OutputClosed, "stdout closed by its reader"};
    switch (exit) {
      case Engine::Exit::Halted:
      case Engine::Exit::Failed:
        if (!debugger || !debugger->attached()) return stopped_message(exit);
        debugger->engine_stopped(debug::Stop::fault(stopped_message(exit).message));
        break;
      case Engine::Exit::Debug:
        if (debugger) {
          const Engine::DebugHit &hit = engine->debug_hit();
          debugger->engine_stopped(hit.kind == Engine::DebugHit::Kind::Watchpoint
                                       ? debug::Stop::watchpoint(debugger->watch_kind(hit), hit.address)
                                       : debug::Stop::breakpoint(debug::BreakKind::Hardware));
        }
        break;
      case Engine::Exit::Sleeping: {
        // WFI/WFE: nothing happens until the next event.
        const Picos wake = std::min(stop_at, service());
        if (engine->now() < wake) {
          // Turns picoseconds into cycles, plus one so that the division's rounding down cannot
          // leave the clock short of the wake time: 1 us at 80 MHz is 80 cycles, so 81 are added.
          // A gap of one 10 ms slice gives a product of 8e17 at 80 MHz, which fits in 64 bits.
          engine->add_cycles((wake - engine->now()) * sysctl.sysclk_hz() / kPicosPerSecond + 1);
        }
        break;
      }
      case Engine::Exit::Deadline:
      // Nothing to do here: the next pass serves the models and delivers what is pending.
      case Engine::Exit::Attention:
        break;
    }
  }
}

debug::Stop Board::Impl::step() {
  const Picos slice = config.speed == Speed::Realtime ? kSliceRealtime : kSliceFast;
  // A handful of tries: the models may have an event due before the instruction runs.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const Picos next = service();
    while (exceptions->deliver()) {
    }
    if (!engine->failure().empty()) return debug::Stop::fault(stopped_message(Engine::Exit::Failed).message);
    const Picos t = engine->now();
    // The engine's hooks compare against stop_at, so it has to be set afresh; a value left from an
    // earlier run would already be past and end the step at once.
    stop_at = t + slice;
    const Engine::Exit exit = engine->step(std::max(std::min(next, stop_at), t + 1));
    if (config.serial) config.serial->flush();
    switch (exit) {
      case Engine::Exit::Debug: {
        const Engine::DebugHit &hit = engine->debug_hit();
        if (hit.kind == Engine::DebugHit::Kind::Watchpoint) {
          return debug::Stop::watchpoint(debugger->watch_kind(hit), hit.address);
        }
        return debug::Stop::of(debug::Stop::Why::Step);
      }
      case Engine::Exit::Halted:
      case Engine::Exit::Failed:
        return debug::Stop::fault(stopped_message(exit).message);
      case Engine::Exit::Attention:
        // An exception first: the step ends at its handler's first instruction.
        while (exceptions->deliver()) {
        }
        return debug::Stop::of(debug::Stop::Why::Step);
      // A sleeping processor ends the step without waiting for the wake-up, so the debugger gets
      // its answer at once.
      case Engine::Exit::Sleeping:
        return debug::Stop::of(debug::Stop::Why::Step);
      case Engine::Exit::Deadline:
        break;  // nothing ran yet: bring the models up to now and try again
    }
  }
  return debug::Stop::of(debug::Stop::Why::Step);
}

Board::Board(BoardConfig config) {
  // The server and the halted flag are taken out before config is moved into Impl. The Debugger
  // comes after Impl because it reaches the engine through the board.
  std::unique_ptr<debug::Server> server = std::move(config.gdb);
  const bool halted = config.start_halted;
  impl_ = std::make_unique<Impl>(std::move(config));
  if (server) {
    debugger_ = std::make_unique<Debugger>(*this, std::move(server), halted);
    impl_->debugger = debugger_.get();
  }
}
Board::~Board() = default;

// Performs the debugger's reset by building a new Impl, which returns the models and the RAM to
// their starting state. What has to outlive the old one is copied or moved out of it first.
void Board::rebuild() {
  std::vector<std::uint8_t> flash(kFlash.size);
  impl_->engine->read_memory(kFlash.base, flash.data(), flash.size());
  BoardConfig c;
  c.elf_path = impl_->config.elf_path;
  c.serial = std::move(impl_->config.serial);
  c.inputs = std::move(impl_->config.inputs);
  c.speed = impl_->config.speed;
  c.trace = impl_->config.trace;
  c.track_stack = impl_->config.track_stack;
  // Has to come before the old Impl is destroyed, because it clears the points through that Impl's
  // engine.
  debugger_->forget_points();
  impl_.reset();
  impl_ = std::make_unique<Impl>(std::move(c));
  // The flash as the debugger left it (a `load` may have written a new image).
  impl_->engine->write_memory(kFlash.base, flash.data(), flash.size());
  impl_->engine->code_changed();
  // The constructor has already reset the engine from the ELF's vector table. This second reset
  // takes SP and pc from the restored flash, which may hold a different image.
  impl_->engine->reset();
  impl_->debugger = debugger_.get();
  debugger_->reset_pending = false;
  debugger_->halted = !debugger_->reset_run;
}

RunResult Board::run_for(Picos duration) { return impl_->loop(impl_->engine->now() + duration, std::nullopt); }

// A debugger reset makes loop return with reset_pending set; the board is then rebuilt and run
// again, and the caller sees just the result of the last round.
RunResult Board::run(std::optional<Picos> idle_exit) {
  for (;;) {
    RunResult r = impl_->loop(kNever, idle_exit);
    if (!debugger_ || !debugger_->reset_pending) return r;
    rebuild();
  }
}

Picos Board::now() const { return impl_->engine->now(); }
std::uint64_t Board::instructions() const { return impl_->engine->instructions(); }
std::uint64_t Board::fast_forwarded() const { return impl_->engine->fast_forwarded(); }
std::uint64_t Board::cycles() const { return impl_->engine->cycles(); }
std::uint32_t Board::sysclk_hz() const { return impl_->sysctl.sysclk_hz(); }

std::pair<std::uint32_t, std::uint32_t> Board::symbol(const std::string &name) const {
  const auto s = impl_->image.symbol(name);
  if (!s) throw UsageError("no symbol `" + name + "` in " + impl_->config.elf_path);
  return {s->address, s->size};
}

std::vector<std::uint8_t> Board::read_memory(std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> bytes(length);
  if (!impl_->engine->read_memory(address, bytes.data(), length)) {
    char text[96];
    std::snprintf(text, sizeof text, "memory 0x%08" PRIx32 "+%" PRIu32 " is not mapped", address, length);
    throw UsageError(text);
  }
  return bytes;
}

// Empty when the engine has no lowest stack pointer recorded. The deepest use is top minus
// lowest_sp: 0x20000800 and 0x20000700 make 256 bytes. size is filled in only when the image has
// both stack symbols in ascending order.
std::optional<StackUse> Board::stack_use() const {
  const std::optional<std::uint32_t> lowest = impl_->engine->lowest_sp();
  if (!lowest) return std::nullopt;
  StackUse use;
  use.top = impl_->stack_top;
  use.lowest_sp = *lowest;
  const auto start = impl_->image.symbol("__stack_start__");
  const auto end = impl_->image.symbol("__stack_end__");
  if (start && end && end->address > start->address) use.size = end->address - start->address;
  return use;
}

// Observers run inside the engine's run, in the order they were added, after the byte has gone to
// the serial line.
void Board::on_line_tx(std::function<void(std::uint8_t, Picos)> observer) {
  impl_->tx_observers.push_back(std::move(observer));
}

void Board::on_block(std::function<void(std::uint32_t, unsigned, unsigned)> observer) {
  impl_->engine->on_block(std::move(observer));
}

double Board::realtime_factor() const { return impl_->pacer.factor(); }
double Board::worst_lag_seconds() const { return impl_->pacer.worst_lag_seconds(); }

// Just one lock-free atomic store, which keeps it usable from a signal handler; the run itself
// ends when loop next reaches its top.
void Board::request_stop() { impl_->stop_requested.store(true); }

}  // namespace sim
