// The on-chip ROM's driver functions as the simulator performs them: each call's
// register-level effect on the models, with its arguments in r0-r3 and its result in r0.
#include "sim/models/rom.h"

#include "sim/core/soc.h"
#include "sim/models/exception_numbers.h"
#include "sim/models/uart_regs.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace sim {
namespace {

namespace ur = uart_regs;

// ROM layout of the model: the API area's table pointers, the tables, then the stubs.
constexpr std::uint32_t kTablesBase = soc::kRom.base + 0x1000;
// Five tables of 0x100 bytes end at offset 0x1500, well below the stubs. More than 16 tables would
// run into them.
constexpr std::uint32_t kStubsBase = soc::kRom.base + 0x2000;
constexpr unsigned kEntriesPerTable = 64;
constexpr std::uint32_t kTableBytes = kEntriesPerTable * 4;
// One two-byte BX LR per entry; this stride lets execute() recover table and entry from the PC
// alone.
constexpr std::uint32_t kStubBytes = kEntriesPerTable * 2;
constexpr std::uint16_t kBxLr = 0x4770;  // Thumb BX LR

// The order is shared by kTables, the table addresses in image() and the division in execute(), so
// a new table goes before kTableCount and at the same position in kTables.
enum Table : unsigned { kUart, kGpio, kSc, kIc, kFp, kTableCount };

struct TableInfo {
  const char *name;
  std::uint32_t pointer;  // where the ROM's API area keeps the table's address
};
constexpr TableInfo kTables[kTableCount] = {
    {"UART", soc::kRomUartTable}, {"GPIO", soc::kRomGpioTable}, {"SC", soc::kRomSysCtlTable},
    {"IC", soc::kRomIntTable},    {"FP", soc::kRomFpuTable},
};

// ARMv7-M B3.2.20 CPACR: CP10 and CP11 full access; B3.2.2x FPCCR: ASPEN 31, LSPEN 30.
constexpr std::uint32_t kCpacrFpFull = 0xFu << 20;
constexpr std::uint32_t kFpccrAspenLspen = 0xC0000000u;

// Holds r0-r3 as they were before the call. All four are captured whatever the function uses;
// Call::args limits just the trace.
struct Args {
  std::uint32_t r[4];
};

// What a call leaves in r0, if anything.
struct Result {
  // False leaves r0 untouched, which separates a call without a result from one that returns 0.
  bool has = false;
  std::uint32_t value = 0;
};
Result none() { return {}; }
Result ret(std::uint32_t v) { return {true, v}; }

struct Ctx {
  Cpu &cpu;
  RomPeripherals &p;
};

// Returns false so that a bool helper can report and give up in one statement. It does not unwind,
// so the caller still has to leave by itself.
bool fail(Ctx &c, const std::string &what) {
  c.cpu.fail(what.c_str());
  return false;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

// A null slot counts as not modelled, just like an unknown base address. The failure is already
// reported when nullptr comes back, so callers merely skip their work.
Uart *uart_at(Ctx &c, std::uint32_t base, const char *call) {
  for (unsigned i = 0; i < 3; ++i) {
    if (base == soc::kUarts[i].base && c.p.uart[i]) return c.p.uart[i];
  }
  fail(c, std::string("ROM ") + call + ": no UART modelled at " + hex(base));
  return nullptr;
}

// Both apertures reach the same Gpio object, so state set through one is seen through the other.
Gpio *gpio_at(Ctx &c, std::uint32_t base, const char *call) {
  // APB and AHB apertures of ports A and B.
  if (base == soc::kGpio[0].apb || base == soc::kGpio[0].ahb) return &c.p.gpio_a;
  if (base == soc::kGpio[1].apb || base == soc::kGpio[1].ahb) return &c.p.gpio_b;
  fail(c, std::string("ROM ") + call + ": no GPIO port modelled at " + hex(base));
  return nullptr;
}

// --- FP table ---
Result fpu_enable(Ctx &c, const Args &) {
  // ORing keeps the other coprocessor fields. Exceptions::fpu_enabled() reads its answer from the
  // same Scb.
  c.p.scb.set_cpacr(c.p.scb.cpacr() | kCpacrFpFull);
  return none();
}
Result fpu_lazy_stacking_enable(Ctx &c, const Args &) {
  c.p.scb.set_fpccr(c.p.scb.fpccr() | kFpccrAspenLspen);
  return none();
}

// --- SC table ---
Result sysctl_clock_set(Ctx &c, const Args &a) {
  c.p.sysctl.clock_set(a.r[0]);
  return none();
}
Result sysctl_peripheral_enable(Ctx &c, const Args &a) {
  // Both stay unset unless decoding succeeds, so they may be used only after a true result.
  SysCtl::Group group;
  unsigned instance;
  // An identifier the model cannot decode enables nothing, as a stray bit would on the chip.
  if (SysCtl::decode_peripheral(a.r[0], group, instance)) c.p.sysctl.enable_peripheral(group, instance);
  return none();
}
Result sysctl_peripheral_present(Ctx &c, const Args &a) {
  SysCtl::Group group;
  unsigned instance;
  // The short circuit keeps present() from seeing an undecoded group and instance; an unknown
  // identifier reads as absent rather than as an error.
  const bool present = SysCtl::decode_peripheral(a.r[0], group, instance) && c.p.sysctl.present(group, instance);
  return ret(present ? 1 : 0);
}

// --- GPIO table ---
Result gpio_pin_configure(Ctx &c, const Args &a) {
  // Word layout (inferred from its uses, unconfirmed): bits 31:16 the port's index on the
  // APB aperture (0 = A), bits 15:8 the pin's shift in PCTL, bits 3:0 the function.
  const std::uint32_t port = a.r[0] >> 16;
  // For example, 0x00010401 gives port 1 (B), shift 4 and function 1, so pin 1 of port B gets
  // function 1 in PCTL bits 7:4.
  const unsigned shift = (a.r[0] >> 8) & 0xFF;
  // Valid shifts are 0, 4, up to 28. A larger one would name a pin past 7, which set_pctl_field()
  // ignores silently, and an uneven one would straddle two fields, so both are reported here.
  if (shift > 28 || shift % 4 != 0) {
    fail(c, "ROM GPIOPinConfigure: bad pin field in " + hex(a.r[0]));
    return none();
  }
  Gpio *g = port == 0 ? &c.p.gpio_a : port == 1 ? &c.p.gpio_b : nullptr;
  if (!g) {
    fail(c, "ROM GPIOPinConfigure: no GPIO port modelled for " + hex(a.r[0]));
    return none();
  }
  g->set_pctl_field(shift / 4, a.r[0] & 0xF);
  return none();
}
Result gpio_pin_type_uart(Ctx &c, const Args &a) {
  // Bits are only added to AFSEL and DEN, so other pins keep their set-up. Which peripheral
  // function the pins get is left to GPIOPinConfigure.
  if (Gpio *g = gpio_at(c, a.r[0], "GPIOPinTypeUART")) g->set_afsel_den(static_cast<std::uint8_t>(a.r[1]));
  return none();
}

// --- UART table ---
Result uart_config_set_exp_clk(Ctx &c, const Args &a) {
  Uart *u = uart_at(c, a.r[0], "UARTConfigSetExpClk");
  if (!u) return none();
  // 64 bits wide because both values come straight from guest registers, and multiplying them by
  // 16 could wrap in 32 bits.
  const std::uint64_t clock = a.r[1];
  const std::uint64_t baud = a.r[2];
  // Tested before the first register write, so a rejected call leaves the UART as it was and the
  // division below never sees 0.
  if (baud == 0) {
    fail(c, "ROM UARTConfigSetExpClk: baud rate 0");
    return none();
  }
  // Disable: FIFOs off, then the UART with its transmitter and receiver.
  u->set_reg(ur::kLcrh, u->reg(ur::kLcrh) & ~ur::kLcrhFen);
  std::uint32_t ctl = u->reg(ur::kCtl) & ~(ur::kCtlUarten | ur::kCtlTxe | ur::kCtlRxe);
  // 14.3.2: BRD = clock / (16 x baud), or / (8 x baud) with HSE when 16x would not reach
  // the rate; the fraction is rounded to 1/64.
  const bool hse = baud * 16 > clock;
  ctl = hse ? (ctl | ur::kCtlHse) : (ctl & ~ur::kCtlHse);
  u->set_reg(ur::kCtl, ctl);
  // Works in 1/128 steps, then adds 1 and halves to round to 1/64. At 80 MHz and 115200 baud, 8 x
  // clock / baud is 5555, which becomes 2778: IBRD 43 and FBRD 26. With HSE the factor doubles
  // because the divisor is 8 instead of 16.
  const std::uint64_t div64 = ((hse ? 16 : 8) * clock / baud + 1) / 2;
  u->set_reg(ur::kIbrd, static_cast<std::uint32_t>(div64 >> 6));
  u->set_reg(ur::kFbrd, static_cast<std::uint32_t>(div64 & 0x3F));
  // Has to follow the IBRD and FBRD writes, or they would not take effect. FEN is stripped from
  // the caller's word because the FIFOs are turned on in the next step.
  u->set_reg(ur::kLcrh, a.r[3] & ~ur::kLcrhFen & 0xFF);  // latches the divisor
  // Enable with FIFOs.
  u->set_reg(ur::kLcrh, u->reg(ur::kLcrh) | ur::kLcrhFen);
  // Read back and ORed so that the HSE choice made above survives.
  u->set_reg(ur::kCtl, u->reg(ur::kCtl) | ur::kCtlUarten | ur::kCtlTxe | ur::kCtlRxe);
  return none();
}
Result uart_fifo_level_set(Ctx &c, const Args &a) {
  // The two levels sit in separate fields of IFLS, so they are ORed together and replace the
  // register as a whole.
  if (Uart *u = uart_at(c, a.r[0], "UARTFIFOLevelSet")) u->set_reg(ur::kIfls, a.r[1] | a.r[2]);
  return none();
}
Result uart_enable(Ctx &c, const Args &a) {
  if (Uart *u = uart_at(c, a.r[0], "UARTEnable")) {
    // Ends in the same enabled state as UARTConfigSetExpClk but leaves the divisor and line format
    // alone.
    u->set_reg(ur::kLcrh, u->reg(ur::kLcrh) | ur::kLcrhFen);
    u->set_reg(ur::kCtl, u->reg(ur::kCtl) | ur::kCtlUarten | ur::kCtlTxe | ur::kCtlRxe);
  }
  return none();
}
// The byte calls work on FR and DR as the ROM's code does.
bool rx_has_byte(Uart &u) { return (u.reg(ur::kFr) & ur::kFrRxfe) == 0; }
// Like the receive test, this inverts a flag: TXFF set means the FIFO is full.
bool tx_has_room(Uart &u) { return (u.reg(ur::kFr) & ur::kFrTxff) == 0; }
Result uart_chars_avail(Ctx &c, const Args &a) {
  Uart *u = uart_at(c, a.r[0], "UARTCharsAvail");
  // With no UART at that address the result is 0, and the failure has already been raised by
  // uart_at().
  return ret(u && rx_has_byte(*u) ? 1 : 0);
}
Result uart_space_avail(Ctx &c, const Args &a) {
  Uart *u = uart_at(c, a.r[0], "UARTSpaceAvail");
  return ret(u && tx_has_room(*u) ? 1 : 0);
}
Result uart_char_get_nonblocking(Ctx &c, const Args &a) {
  // FR is checked before DR is touched, so an empty receiver never causes a data read.
  Uart *u = uart_at(c, a.r[0], "UARTCharGetNonBlocking");
  // The data with its error bits, or -1 when nothing waits.
  return ret(u && rx_has_byte(*u) ? u->reg(ur::kDr) : 0xFFFFFFFFu);
}
Result uart_char_put_nonblocking(Ctx &c, const Args &a) {
  Uart *u = uart_at(c, a.r[0], "UARTCharPutNonBlocking");
  // 0 tells the firmware that the byte was not accepted and must be offered again; DR is not
  // written in that case.
  if (!u || !tx_has_room(*u)) return ret(0);
  u->set_reg(ur::kDr, a.r[1] & 0xFF);
  return ret(1);
}
Result uart_int_enable(Ctx &c, const Args &a) {
  // Adds to the mask already in IM, so sources enabled earlier stay enabled; UARTIntDisable
  // removes bits in the same way.
  if (Uart *u = uart_at(c, a.r[0], "UARTIntEnable")) u->set_reg(ur::kIm, u->reg(ur::kIm) | a.r[1]);
  return none();
}
Result uart_int_disable(Ctx &c, const Args &a) {
  if (Uart *u = uart_at(c, a.r[0], "UARTIntDisable")) u->set_reg(ur::kIm, u->reg(ur::kIm) & ~a.r[1]);
  return none();
}
Result uart_int_status(Ctx &c, const Args &a) {
  Uart *u = uart_at(c, a.r[0], "UARTIntStatus");
  if (!u) return ret(0);
  // The flag is a C bool, so only the low byte of r1 counts: 0x100 selects the raw status, 1 the
  // masked one.
  return ret(u->reg((a.r[1] & 0xFF) ? ur::kMis : ur::kRis));
}
Result uart_int_clear(Ctx &c, const Args &a) {
  // ICR clears the sources whose bits are written as 1, so the argument goes in directly without a
  // read first.
  if (Uart *u = uart_at(c, a.r[0], "UARTIntClear")) u->set_reg(ur::kIcr, a.r[1]);
  return none();
}

// --- IC table ---
bool irq_of_vector(Ctx &c, std::uint32_t vector, const char *call, unsigned &irq) {
  // Firmware passes vector numbers, which count the system exceptions too: vector 21 is interrupt
  // 5. The lower bound is tested first so that the subtraction cannot wrap. On failure irq stays
  // unset, so callers use it only after true.
  if (vector < exception_numbers::kFirstInterrupt || vector - exception_numbers::kFirstInterrupt >= soc::kInterrupts)
    return fail(c, std::string("ROM ") + call + ": vector " + std::to_string(vector) +
                       " is not a modelled interrupt");
  irq = vector - exception_numbers::kFirstInterrupt;
  return true;
}
Result int_enable(Ctx &c, const Args &a) {
  unsigned irq;
  if (irq_of_vector(c, a.r[0], "IntEnable", irq)) c.p.nvic.enable(irq);
  return none();
}
Result int_disable(Ctx &c, const Args &a) {
  unsigned irq;
  if (irq_of_vector(c, a.r[0], "IntDisable", irq)) c.p.nvic.disable(irq);
  return none();
}
Result int_master_enable(Ctx &c, const Args &) {
  // The old mask is read before it changes and returned, which lets nested critical sections
  // restore what they found. A set PRIMASK caps the execution priority at 0 in Exceptions.
  const bool was_masked = c.cpu.primask();
  c.cpu.set_primask(false);
  return ret(was_masked ? 1 : 0);
}
Result int_master_disable(Ctx &c, const Args &) {
  const bool was_masked = c.cpu.primask();
  c.cpu.set_primask(true);
  return ret(was_masked ? 1 : 0);
}

// Ties a position in the ROM's tables to the function that performs it. Entry must stay below
// kEntriesPerTable, since image() builds no stub beyond that.
struct Call {
  Table table;
  unsigned entry;
  const char *name;
  unsigned args;    // argument registers to trace
  unsigned cycles;  // cost charged per call (estimates of the ROM code's own length)
  Result (*run)(Ctx &, const Args &);
};

constexpr Call kCalls[] = {
    {kFp, 0, "FPUEnable", 0, 10, fpu_enable},
    {kFp, 4, "FPULazyStackingEnable", 0, 10, fpu_lazy_stacking_enable},
    // Clock set-up includes its wait for PLL lock (estimate: about 0.1 ms at 80 MHz).
    {kSc, 23, "SysCtlClockSet", 1, 8000, sysctl_clock_set},
    {kSc, 6, "SysCtlPeripheralEnable", 1, 24, sysctl_peripheral_enable},
    {kSc, 4, "SysCtlPeripheralPresent", 1, 14, sysctl_peripheral_present},
    {kGpio, 26, "GPIOPinConfigure", 1, 24, gpio_pin_configure},
    {kGpio, 21, "GPIOPinTypeUART", 2, 40, gpio_pin_type_uart},
    {kUart, 5, "UARTConfigSetExpClk", 4, 120, uart_config_set_exp_clk},
    {kUart, 3, "UARTFIFOLevelSet", 3, 10, uart_fifo_level_set},
    {kUart, 7, "UARTEnable", 1, 12, uart_enable},
    {kUart, 11, "UARTCharsAvail", 1, 8, uart_chars_avail},
    {kUart, 12, "UARTSpaceAvail", 1, 8, uart_space_avail},
    {kUart, 13, "UARTCharGetNonBlocking", 1, 12, uart_char_get_nonblocking},
    {kUart, 15, "UARTCharPutNonBlocking", 2, 12, uart_char_put_nonblocking},
    {kUart, 17, "UARTIntEnable", 2, 10, uart_int_enable},
    {kUart, 18, "UARTIntDisable", 2, 10, uart_int_disable},
    {kUart, 19, "UARTIntStatus", 2, 10, uart_int_status},
    {kUart, 20, "UARTIntClear", 2, 8, uart_int_clear},
    {kIc, 0, "IntEnable", 1, 20, int_enable},
    {kIc, 3, "IntDisable", 1, 20, int_disable},
    {kIc, 1, "IntMasterEnable", 0, 8, int_master_enable},
    {kIc, 2, "IntMasterDisable", 0, 8, int_master_disable},
};

// A linear search, so the order of kCalls does not matter, but of two rows with the same table and
// entry only the first is reached.
const Call *find_call(unsigned table, unsigned entry) {
  for (const Call &call : kCalls)
    if (call.table == table && call.entry == entry) return &call;
  return nullptr;
}

// Stores little-endian, as the processor reads it. The address is absolute and all four bytes must
// lie inside the ROM, because the index is not checked.
void put32(std::vector<std::uint8_t> &image, std::uint32_t address, std::uint32_t value) {
  const std::uint32_t at = address - soc::kRom.base;
  for (unsigned i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Rom::Rom(Cpu &cpu, RomPeripherals peripherals, bool trace) : cpu_(cpu), p_(peripherals), trace_(trace) {}

// Builds the chain firmware follows: API pointer, table, stub. GPIO entry 21 has its stub at
// offset 0x20AA, and the table slot holds that address with bit 0 set. Every slot gets a stub,
// implemented or not, so an unknown call still arrives at execute() and can be named.
std::vector<std::uint8_t> Rom::image() const {
  std::vector<std::uint8_t> image(soc::kRom.size, 0);
  for (unsigned t = 0; t < kTableCount; ++t) {
    const std::uint32_t table = kTablesBase + t * kTableBytes;
    put32(image, kTables[t].pointer, table);
    for (unsigned e = 0; e < kEntriesPerTable; ++e) {
      const std::uint32_t stub = kStubsBase + t * kStubBytes + e * 2;
      put32(image, table + e * 4, stub | 1);  // Thumb
      image[stub - soc::kRom.base] = static_cast<std::uint8_t>(kBxLr);
      image[stub - soc::kRom.base + 1] = static_cast<std::uint8_t>(kBxLr >> 8);
    }
  }
  return image;
}

// Performs the function whose stub is at pc. PC and LR are left alone, since the stub's own BX LR
// makes the return.
void Rom::execute(std::uint32_t pc) {
  pc &= ~1u;
  // This also bounds the table index computed below, so kTables[table] is always a valid element.
  if (pc < kStubsBase || pc >= kStubsBase + kTableCount * kStubBytes) {
    char what[80];
    std::snprintf(what, sizeof what, "execution in the ROM outside its functions at 0x%08" PRIx32, pc);
    cpu_.fail(what);
    return;
  }
  // Inverts the layout of image(): stub offset 0xAA gives 0xAA / 0x80 = 1, the GPIO table, and the
  // remainder 0x2A / 2 = 21, the entry.
  const unsigned table = (pc - kStubsBase) / kStubBytes;
  const unsigned entry = ((pc - kStubsBase) % kStubBytes) / 2;
  const Call *call = find_call(table, entry);
  if (!call) {
    const std::string what = std::string("unimplemented ROM call: ") + kTables[table].name + " entry " +
                             std::to_string(entry);
    if (trace_) std::fprintf(stderr, "rom: %s\n", what.c_str());
    cpu_.fail(what.c_str());
    return;
  }
  Args a{};
  for (unsigned i = 0; i < 4; ++i) a.r[i] = cpu_.reg(core_reg(i));
  Ctx ctx{cpu_, p_};
  const Result result = call->run(ctx, a);
  if (result.has) cpu_.set_reg(Reg::R0, result.value);
  // Charged even when the function reported a failure, since run() gives no error back here.
  cpu_.add_cycles(call->cycles);
  if (trace_) {
    std::string line = std::string("rom: ") + kTables[table].name + "[" + std::to_string(entry) + "] " +
                       call->name + "(";
    for (unsigned i = 0; i < call->args; ++i) line += (i ? ", " : "") + hex(a.r[i]);
    line += ")";
    if (result.has) line += " -> " + hex(result.value);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace sim
