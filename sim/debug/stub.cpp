/*
 * Answers gdb's remote protocol for a single-threaded board. Bytes enter through receive(), which
 * has the packet reader split them into events; handle() picks a command by its first character,
 * calls the Target and sends the result through reply(). Resuming commands send nothing at once:
 * they set waiting_, and the answer goes out later from stopped() or from an interrupt, whichever
 * clears waiting_ first. last_stop_ remembers the latest stop for `?`, and last_reply_ keeps the
 * framed answer for a resend. connected() must be called for a new debugger so that none of this
 * carries over from the previous one.
 */
#include "sim/debug/stub.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace sim::debug {
namespace {

using hostio::rsp::frame;
using hostio::rsp::le_hex;
using hostio::rsp::parse_hex;
using hostio::rsp::parse_hex_bytes;
using hostio::rsp::parse_le_hex;
using hostio::rsp::to_hex;

// Signal numbers as gdb understands them, whatever the host uses. Stop replies carry them as two
// hex digits, so 11 is sent as `T0b`.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "ADDR,LEN" (both hex), the rest after `stop` in `rest`.
bool parse_addr_len(std::string_view args, char stop, std::uint64_t &address, std::uint64_t &length,
                    std::string_view *rest = nullptr) {
  // With stop ':' the text `20000000,4:beef` has its comma at 8 and end at 10, giving length 4 and
  // rest `beef`. A stop of 0 means that no delimiter follows and the length runs to the end of the
  // text.
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  std::size_t end = stop ? args.find(stop, comma + 1) : args.size();
  if (end == std::string_view::npos) return false;
  const auto a = parse_hex(args.substr(0, comma));
  const auto l = parse_hex(args.substr(comma + 1, end - comma - 1));
  // Both values are held to 32 bits, so their sum in fits() cannot wrap around in 64 bits.
  if (!a || !l || *a > 0xFFFFFFFFu || *l > 0xFFFFFFFFu) return false;
  address = *a;
  length = *l;
  if (rest) *rest = end < args.size() ? args.substr(end + 1) : std::string_view{};
  return true;
}

// The range [address, address + length) stays inside the 32-bit address space.
bool fits(std::uint64_t address, std::uint64_t length) { return address + length <= 0x100000000ull; }

// Registers without a regnum are numbered on from the one before: r0 is 0, xpsr 16, d0 17, fpscr
// 33, msp 34 and control 39. These numbers arrive in `p` and `P` and set the order of the values
// in `g` and `G`, so the order and the sizes here must agree with reg:: and with what the Target
// does for each number.
const char kFeatures[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>arm</architecture>
<feature name="org.gnu.gdb.arm.m-profile">
<reg name="r0" bitsize="32" regnum="0"/>
<reg name="r1" bitsize="32"/>
<reg name="r2" bitsize="32"/>
<reg name="r3" bitsize="32"/>
<reg name="r4" bitsize="32"/>
<reg name="r5" bitsize="32"/>
<reg name="r6" bitsize="32"/>
<reg name="r7" bitsize="32"/>
<reg name="r8" bitsize="32"/>
<reg name="r9" bitsize="32"/>
<reg name="r10" bitsize="32"/>
<reg name="r11" bitsize="32"/>
<reg name="r12" bitsize="32"/>
<reg name="sp" bitsize="32" type="data_ptr"/>
<reg name="lr" bitsize="32"/>
<reg name="pc" bitsize="32" type="code_ptr"/>
<reg name="xpsr" bitsize="32"/>
</feature>
<feature name="org.gnu.gdb.arm.vfp">
<reg name="d0" bitsize="64" type="ieee_double" group="float"/>
<reg name="d1" bitsize="64" type="ieee_double" group="float"/>
<reg name="d2" bitsize="64" type="ieee_double" group="float"/>
<reg name="d3" bitsize="64" type="ieee_double" group="float"/>
<reg name="d4" bitsize="64" type="ieee_double" group="float"/>
<reg name="d5" bitsize="64" type="ieee_double" group="float"/>
<reg name="d6" bitsize="64" type="ieee_double" group="float"/>
<reg name="d7" bitsize="64" type="ieee_double" group="float"/>
<reg name="d8" bitsize="64" type="ieee_double" group="float"/>
<reg name="d9" bitsize="64" type="ieee_double" group="float"/>
<reg name="d10" bitsize="64" type="ieee_double" group="float"/>
<reg name="d11" bitsize="64" type="ieee_double" group="float"/>
<reg name="d12" bitsize="64" type="ieee_double" group="float"/>
<reg name="d13" bitsize="64" type="ieee_double" group="float"/>
<reg name="d14" bitsize="64" type="ieee_double" group="float"/>
<reg name="d15" bitsize="64" type="ieee_double" group="float"/>
<reg name="fpscr" bitsize="32" type="int" group="float"/>
</feature>
<feature name="org.gnu.gdb.arm.m-system">
<reg name="msp" bitsize="32" type="data_ptr" group="system"/>
<reg name="psp" bitsize="32" type="data_ptr" group="system"/>
<reg name="primask" bitsize="32" type="int" group="system"/>
<reg name="basepri" bitsize="32" type="int" group="system"/>
<reg name="faultmask" bitsize="32" type="int" group="system"/>
<reg name="control" bitsize="32" type="int" group="system"/>
</feature>
</target>
)";

// Sent as it stands by monitor(); keep it in step with the words compared there.
const char kHelp[] =
    "reset        reset the board and run it (as `reset run`)\n"
    "reset halt   reset the board and stop it at the reset vector\n"
    "reset run    reset the board and let it run\n"
    "cycles       emulated time, processor cycles and instructions since reset\n"
    "help         this list\n";

}  // namespace

// The target is held by reference and must outlive the stub. `send` is given complete bytes for
// the wire, already framed, or a bare `+` or `-`.
Stub::Stub(Target &target, MemoryLayout layout, std::function<void(std::string_view)> send)
    : target_(target), layout_(layout), send_(std::move(send)) {}

// Clears what belonged to the previous session: half a packet in the reader, no-acknowledgement
// mode, an owed stop reply, and an old answer that a `-` would otherwise send again. The target
// itself is not touched.
void Stub::connected() {
  reader_ = PacketReader(kPacketSize);
  ack_ = true;
  waiting_ = false;
  last_reply_.clear();
  last_stop_ = Stop{};
}

// events_ is a member reused between calls and is walked while commands run, so neither `send` nor
// the Target may call back into receive(): that would clear the list under the loop.
void Stub::receive(const std::uint8_t *bytes, std::size_t n) {
  events_.clear();
  reader_.feed(bytes, n, events_);
  for (const Event &e : events_) {
    switch (e.kind) {
      case Event::Kind::Packet:
        // The acknowledgement has to leave before the answer that handle() sends.
        if (ack_) send_("+");
        handle(e.payload);
        break;
      case Event::Kind::BadChecksum:
        send_("-");
        break;
      case Event::Kind::Overflow:
        // Resending it would not make it shorter: take it, refuse it.
        if (ack_) send_("+");
        reply("E01");
        break;
      case Event::Kind::Interrupt:
        // With no resume outstanding the interrupt is ignored, because gdb expects no stop reply
        // then. Clearing waiting_ also makes a later stopped() for the same run send nothing, so
        // one resume gets one stop reply.
        if (waiting_) {
          target_.halt();
          waiting_ = false;
          last_stop_ = Stop{};
          reply(stop_reply(last_stop_));
        }
        break;
      case Event::Kind::Nack:
        // Resends just the last packet that went through reply(); console pieces from output() are
        // not kept.
        if (ack_ && !last_reply_.empty()) send_(last_reply_);
        break;
      case Event::Kind::Ack:
        break;
    }
  }
}

void Stub::stopped(const Stop &stop) {
  if (!waiting_) return;  // running without the debugger waiting (after `monitor reset run`)
  waiting_ = false;
  last_stop_ = stop;
  // The fault text must go before the stop reply: gdb takes console output while it waits for the
  // stop, and the stop reply ends that wait.
  if (stop.why == Stop::Why::Fault && !stop.message.empty()) output(stop.message + "\n");
  reply(stop_reply(stop));
}

// Keeps the framed packet for a resend. An empty payload is the protocol's way of saying that a
// request is not supported.
void Stub::reply(std::string_view payload) {
  last_reply_ = frame(payload);
  send_(last_reply_);
}

// Text travels as hex, two digits a byte: a piece of 0x4000 / 4 = 4096 bytes becomes 8192 digits
// plus the `O`, well inside 16384. Empty text sends nothing.
void Stub::output(std::string_view text) {
  // Console output goes in pieces that stay inside the packet size.
  for (std::size_t at = 0; at < text.size(); at += kPacketSize / 4) {
    send_(frame("O" + to_hex(text.substr(at, kPacketSize / 4))));
  }
}

// Builds replies such as `T05thread:1;swbreak:;` for a software breakpoint or
// `T05thread:1;watch:20000010;` for a write to that address. The thread is the fixed 1 that
// query() lists. The longest form, a read or access watchpoint, has 28 characters, so the buffer
// has room.
std::string Stub::stop_reply(const Stop &stop) const {
  char text[64];
  switch (stop.why) {
    case Stop::Why::Exited:
      return "W00";
    case Stop::Why::Interrupted:
      std::snprintf(text, sizeof text, "T%02xthread:1;", kSigInt);
      return text;
    case Stop::Why::Fault:
      std::snprintf(text, sizeof text, "T%02xthread:1;", kSigSegv);
      return text;
    case Stop::Why::Breakpoint:
      std::snprintf(text, sizeof text, "T%02xthread:1;%s:;", kSigTrap,
                    stop.break_kind == BreakKind::Software ? "swbreak" : "hwbreak");
      return text;
    case Stop::Why::Watchpoint: {
      const char *name = stop.watch_kind == WatchKind::Write ? "watch"
                         : stop.watch_kind == WatchKind::Read ? "rwatch"
                                                              : "awatch";
      std::snprintf(text, sizeof text, "T%02xthread:1;%s:%" PRIx32 ";", kSigTrap, name, stop.address);
      return text;
    }
    // A finished step has no reason field of its own and leaves the switch for the plain trap
    // reply below.
    case Stop::Why::Step:
      break;
  }
  std::snprintf(text, sizeof text, "T%02xthread:1;", kSigTrap);
  return text;
}

void Stub::resume(bool step) {
  // Set before the target is called, since stopped() discards a stop that arrives while waiting_
  // is false.
  waiting_ = true;
  if (step) {
    target_.step();
  } else {
    target_.resume();
  }
}

// The first character selects the command and args is the rest. A path answers through reply() or
// leaves the answer for a later stop; `k` and `R` have no answer in the protocol.
void Stub::handle(const std::string &packet) {
  if (packet.empty()) {
    reply("");
    return;
  }
  const std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    case '?':
      reply(stop_reply(last_stop_));
      return;
    case '!':
      reply("OK");
      return;
    case 'g':
      reply(read_registers());
      return;
    case 'G':
      reply(write_registers(args));
      return;
    case 'p':
      reply(read_register(args));
      return;
    case 'P':
      reply(write_register(args));
      return;
    case 'm':
      reply(read_memory(args));
      return;
    case 'M':
      reply(write_memory(args, false));
      return;
    case 'X':
      reply(write_memory(args, true));
      return;
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // `c ADDR` resumes at ADDR; `C SIG;ADDR` too (the signal means nothing to the board).
      std::string_view at = args;
      // `C05;8000100` leaves `8000100` as the address; `C05` alone leaves nothing, so the target
      // goes on from its current pc.
      if (packet[0] == 'C' || packet[0] == 'S') {
        const std::size_t semi = at.find(';');
        at = semi == std::string_view::npos ? std::string_view{} : at.substr(semi + 1);
      }
      if (!at.empty()) {
        const auto pc = parse_hex(at);
        // A bad address is refused before the pc is written or the target resumed, so the board
        // stays as it was.
        if (!pc || *pc > 0xFFFFFFFFu) {
          reply("E01");
          return;
        }
        target_.write_register(reg::kPc, *pc);
      }
      resume(packet[0] == 's' || packet[0] == 'S');
      return;
    }
    case 'H':
      // One thread: any thread selection is that thread.
      reply("OK");
      return;
    case 'T':
      // The board's thread is 1; 0 and -1 are the protocol's "any" and "all".
      reply(args == "1" || args == "-1" || args == "0" ? "OK" : "E01");
      return;
    case 'Z':
    case 'z':
      reply(break_watch(args, packet[0] == 'Z'));
      return;
    case 'D':
      // The answer is sent before the target is let go. With waiting_ cleared, stops after the
      // detach are not reported.
      reply("OK");
      waiting_ = false;
      target_.detach();
      return;
    case 'k':
      // No reply: the simulator ends.
      target_.kill();
      return;
    case 'R':
      // Restart (extended mode): no reply.
      target_.reset(false);
      // The old stop describes the board before the reset, so a following `?` must not report it.
      last_stop_ = Stop{};
      return;
    case 'q':
    case 'Q':
    case 'v': {
      // Nothing: the packet was answered already, or its stop reply comes later.
      const std::optional<std::string> r = packet[0] == 'v' ? v_packet(packet) : query(packet);
      if (r) reply(*r);
      return;
    }
    default:
      reply("");  // not supported
      return;
  }
}

// Joins the values in register order, lowest byte first: an r0 of 0x20000010 is sent as
// `10000020`. One unreadable register fails the whole reply, because the fields have no labels and
// a missing one would shift the rest.
std::string Stub::read_registers() {
  std::string out;
  for (unsigned n = 0; n < reg::kCount; ++n) {
    std::uint64_t v = 0;
    if (!target_.read_register(n, v)) return "E01";
    out += le_hex(v, reg::size(n));
  }
  return out;
}

// Accepts a shorter list as long as it ends on a register boundary; registers past its end keep
// their values. Values are written as they are parsed, so an E01 halfway through leaves the
// earlier registers changed.
std::string Stub::write_registers(std::string_view hex) {
  std::size_t at = 0;
  for (unsigned n = 0; n < reg::kCount && at < hex.size(); ++n) {
    const unsigned digits = 2 * reg::size(n);
    if (at + digits > hex.size()) return "E01";
    const std::string_view field = hex.substr(at, digits);
    at += digits;
    if (field.find('x') != std::string_view::npos) continue;  // unavailable: leave alone
    const auto v = parse_le_hex(field);
    if (!v) return "E01";
    if (!target_.write_register(n, *v)) return "E01";
  }
  return at == hex.size() ? "OK" : "E01";
}

std::string Stub::read_register(std::string_view args) {
  const auto n = parse_hex(args);
  std::uint64_t v = 0;
  // The range is checked on the 64-bit value, before the cast: 0x100000000 would otherwise be cut
  // to 0 and read r0.
  if (!n || *n >= reg::kCount || !target_.read_register(static_cast<unsigned>(*n), v)) return "E01";
  return le_hex(v, reg::size(static_cast<unsigned>(*n)));
}

std::string Stub::write_register(std::string_view args) {
  const std::size_t eq = args.find('=');
  if (eq == std::string_view::npos) return "E01";
  const auto n = parse_hex(args.substr(0, eq));
  if (!n || *n >= reg::kCount) return "E01";
  const std::string_view field = args.substr(eq + 1);
  // The value must have exactly the register's width: for a 32-bit r0, `0=10000020` stores
  // 0x20000010, while `0=10` is refused.
  if (field.size() != 2 * reg::size(static_cast<unsigned>(*n))) return "E01";
  const auto v = parse_le_hex(field);
  if (!v || !target_.write_register(static_cast<unsigned>(*n), *v)) return "E01";
  return "OK";
}

std::string Stub::read_memory(std::string_view args) {
  std::uint64_t address = 0, length = 0;
  if (!parse_addr_len(args, 0, address, length)) return "E01";
  // The reply holds two digits a byte and must fit in a packet.
  if (length > kPacketSize / 2 - 8) length = kPacketSize / 2 - 8;
  if (!fits(address, length)) return "E14";
  std::vector<std::uint8_t> bytes(length);
  if (length > 0 && !target_.read_memory(static_cast<std::uint32_t>(address), bytes.data(), bytes.size())) return "E14";
  return to_hex(bytes.data(), bytes.size());
}

// Serves `M` (hex digits) and `X` (raw bytes). Raw data is copied as it stands, with no unescaping
// here. A malformed request gets E01, a range that does not fit or that the target refuses gets
// E14.
std::string Stub::write_memory(std::string_view args, bool binary) {
  std::uint64_t address = 0, length = 0;
  std::string_view data;
  if (!parse_addr_len(args, ':', address, length, &data)) return "E01";
  std::vector<std::uint8_t> bytes;
  if (binary) {
    bytes.assign(data.begin(), data.end());
  } else {
    auto parsed = parse_hex_bytes(data);
    if (!parsed) return "E01";
    bytes = std::move(*parsed);
  }
  // The declared length must match the data before anything is written, so a cut-off packet
  // changes no memory.
  if (bytes.size() != length) return "E01";
  if (!fits(address, length)) return "E14";
  // gdb tests for `X` support with a write of length 0; that gets OK without reaching the target.
  if (length > 0 && !target_.write_memory(static_cast<std::uint32_t>(address), bytes.data(), bytes.size())) return "E14";
  return "OK";
}

// Sets (`Z`) or clears (`z`) one point: `2,20000010,4` is type 2 at 0x20000010 with kind 4. For
// breakpoints the kind is checked but not passed on; for watchpoints it is the number of bytes
// watched.
std::string Stub::break_watch(std::string_view args, bool on) {
  // TYPE,ADDR,KIND
  if (args.size() < 2 || args[1] != ',') return "E01";
  std::uint64_t address = 0, kind = 0;
  std::string_view rest = args.substr(2);
  const std::size_t semi = rest.find(';');  // conditions and commands are not evaluated here
  // An empty answer refuses the whole request; dropping the condition and setting the point anyway
  // would stop the board where the user did not ask for it.
  if (semi != std::string_view::npos) return "";  // target-side conditions: not supported
  if (!parse_addr_len(rest, 0, address, kind)) return "E01";
  switch (args[0]) {
    case '0':
    case '1':
      if (kind != 2 && kind != 3 && kind != 4) return "E01";
      return target_.set_breakpoint(args[0] == '0' ? BreakKind::Software : BreakKind::Hardware,
                                    static_cast<std::uint32_t>(address), on)
                 ? "OK"
                 : "E01";
    case '2':
    case '3':
    case '4':
      if (kind == 0 || !fits(address, kind)) return "E01";
      // The type digit is cast directly, so WatchKind's values must be the protocol's own 2, 3 and
      // 4.
      return target_.set_watchpoint(static_cast<WatchKind>(args[0] - '0'), static_cast<std::uint32_t>(address),
                                    static_cast<std::uint32_t>(kind), on)
                 ? "OK"
                 : "E01";
    default:
      return "";
  }
}

std::optional<std::string> Stub::query(const std::string &packet) {
  const std::string_view p = packet;
  if (starts_with(p, "qSupported")) {
    char text[200];
    // The packet size is given in hex, as the protocol wants: `PacketSize=4000`. gdb uses the
    // optional requests on the strength of this list, so an entry here needs its handler.
    std::snprintf(text, sizeof text,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;vContSupported+;"
                  "QStartNoAckMode+",
                  kPacketSize);
    return text;
  }
  if (p == "QStartNoAckMode") {
    reply("OK");
    // receive() has already acknowledged this packet; from the next one on it sends no `+` and
    // ignores a `-`.
    ack_ = false;
    return std::nullopt;  // already answered (with the acknowledgement still on)
  }
  // "1" says that gdb attached to something already running, so quitting gdb detaches from the
  // board instead of killing it.
  if (p == "qAttached" || starts_with(p, "qAttached:")) return "1";
  if (p == "qC") return "QC1";
  // gdb reads the thread list in steps: this gives thread 1, and the `l` for the follow-up request
  // ends the list.
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts_with(p, "qThreadExtraInfo")) return to_hex("board");
  if (p == "qSymbol::") return "OK";
  if (starts_with(p, "qRcmd,")) return monitor(p.substr(6));
  if (starts_with(p, "qXfer:")) {
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    const std::string_view rest = p.substr(6);
    // For `qXfer:features:read:target.xml:0,ffb` the object is `features`, the annex `target.xml`
    // and the range `0,ffb`. Operations other than read are answered as not supported.
    const std::size_t c1 = rest.find(':');
    if (c1 == std::string_view::npos) return "E01";
    const std::string_view object = rest.substr(0, c1);
    const std::string_view after = rest.substr(c1 + 1);
    if (!starts_with(after, "read:")) return "";
    const std::string_view annex_range = after.substr(5);
    const std::size_t c2 = annex_range.find(':');
    if (c2 == std::string_view::npos) return "E01";
    return xfer(object, annex_range.substr(0, c2), annex_range.substr(c2 + 1));
  }
  return "";
}

// Returns one slice of a document, led by `m` when more follows or `l` for the last one. The
// document is built anew for each request, so its text must not change between slices.
std::string Stub::xfer(std::string_view object, std::string_view annex, std::string_view range) {
  std::string document;
  if (object == "features") {
    if (annex != "target.xml") return "E00";
    document = target_xml();
  } else if (object == "memory-map") {
    document = memory_map_xml();
  } else {
    return "";
  }
  std::uint64_t offset = 0, length = 0;
  if (!parse_addr_len(range, 0, offset, length)) return "E01";
  // Escapes may double a byte: half the packet size keeps any piece inside it.
  if (length > kPacketSize / 2 - 8) length = kPacketSize / 2 - 8;
  if (offset >= document.size()) return "l";
  const std::string piece = document.substr(offset, length);
  return (offset + piece.size() >= document.size() ? "l" : "m") + piece;
}

std::string Stub::target_xml() const { return kFeatures; }

// gdb by default refuses to access addresses outside this map, so memory it should reach has to be
// listed. The flash type makes `load` use the vFlash packets, with blocksize as the erase unit.
std::string Stub::memory_map_xml() const {
  char text[600];
  std::snprintf(text, sizeof text,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "<memory type=\"flash\" start=\"0x%" PRIx32 "\" length=\"0x%" PRIx32 "\">\n"
                "<property name=\"blocksize\">0x%" PRIx32 "</property>\n"
                "</memory>\n"
                "<memory type=\"rom\" start=\"0x%" PRIx32 "\" length=\"0x%" PRIx32 "\"/>\n"
                "<memory type=\"ram\" start=\"0x%" PRIx32 "\" length=\"0x%" PRIx32 "\"/>\n",
                layout_.flash_base, layout_.flash_size, layout_.flash_block, layout_.rom_base, layout_.rom_size,
                layout_.sram_base, layout_.sram_size);
  // Copied out first, because the loop below reuses the buffer.
  std::string map = text;
  // The peripherals as read-only memory: gdb writes none, and reads what the target serves.
  for (const auto &[first, end] : layout_.peripherals) {
    // The ranges are half open, so 0x40000000 to 0x40001000 gives a length of 0x1000.
    std::snprintf(text, sizeof text, "<memory type=\"rom\" start=\"0x%" PRIx32 "\" length=\"0x%" PRIx32 "\"/>\n",
                  first, end - first);
    map += text;
  }
  return map + "</memory-map>\n";
}

// Runs a `monitor` command, which arrives as hex text. Its output goes first as console packets,
// and the returned OK ends the command. An unknown command also returns OK, since the message
// already tells the user.
std::string Stub::monitor(std::string_view hex) {
  const auto bytes = parse_hex_bytes(hex);
  if (!bytes) return "E01";
  std::string command(bytes->begin(), bytes->end());
  // Words separated by single spaces, however they were typed.
  std::string words;
  // Leading blanks are dropped and runs of them become one space, so `  reset   halt` compares
  // equal to `reset halt`.
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!words.empty() && words.back() != ' ') words.push_back(' ');
    } else {
      words.push_back(c);
    }
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  if (words == "reset" || words == "reset run") {
    // The board runs on while waiting_ stays false: gdb has its OK and is not expecting a stop
    // reply, so stopped() ignores what happens next.
    target_.reset(true);
    last_stop_ = Stop{};
    output("board reset, running\n");
    return "OK";
  }
  // `reset init` is accepted as another spelling of `reset halt`.
  if (words == "reset halt" || words == "reset init") {
    target_.reset(false);
    last_stop_ = Stop{};
    output("board reset, halted at the reset vector\n");
    return "OK";
  }
  if (words == "cycles") {
    const Clock c = target_.clock();
    char text[200];
    // A million picoseconds make a microsecond: 2500000 ps prints as 2.500 us.
    const double us = static_cast<double>(c.picoseconds) / 1e6;
    std::snprintf(text, sizeof text,
                  "cycles %" PRIu64 ", instructions %" PRIu64 ", emulated time %.3f us since reset (clock %" PRIu32
                  " Hz)\n",
                  c.cycles, c.instructions, us, c.hz);
    output(text);
    return "OK";
  }
  if (words == "help" || words.empty()) {
    output(kHelp);
    return "OK";
  }
  output("unknown monitor command '" + words + "'; 'monitor help' lists the commands\n");
  return "OK";
}

// Handles the packets with long names. An empty result value means that the answer was sent
// already or comes with the next stop; an empty string means not supported.
std::optional<std::string> Stub::v_packet(const std::string &packet) {
  const std::string_view p = packet;
  // gdb uses vCont when c, C, s and S are all offered, so C and S are listed although their signal
  // is ignored.
  if (p == "vCont?") return "vCont;c;C;s;S;t";
  if (starts_with(p, "vCont;")) {
    // One thread: the first action that names it (or no thread) is the one taken.
    std::string_view actions = p.substr(6);
    // `vCont;s:1;c` gives the action `s:1`, then `s` once the thread is cut off; the later `c` is
    // not looked at. Without a semicolon or colon, substr() keeps the whole text.
    const std::size_t semi = actions.find(';');
    std::string_view action = actions.substr(0, semi);
    const std::size_t colon = action.find(':');
    action = action.substr(0, colon);
    if (action.empty()) return "E01";
    switch (action[0]) {
      case 'c':
      case 'C':
        resume(false);
        return std::nullopt;
      case 's':
      case 'S':
        resume(true);
        return std::nullopt;
      case 't':
        target_.halt();
        // The halt is answered right here, so a stop reported afterwards must not send a second
        // reply.
        waiting_ = false;
        last_stop_ = Stop{};
        return "T00thread:1;";
      default:
        return "E01";
    }
  }
  if (starts_with(p, "vFlashErase:")) {
    std::uint64_t address = 0, length = 0;
    if (!parse_addr_len(p.substr(12), 0, address, length) || !fits(address, length)) return "E01";
    return target_.flash_erase(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length)) ? "OK"
                                                                                                          : "E01";
  }
  if (starts_with(p, "vFlashWrite:")) {
    const std::string_view rest = p.substr(12);
    // Splits at the first colon only, because the data is raw and may hold colons itself. There is
    // no length field: the size is whatever follows.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "E01";
    const auto address = parse_hex(rest.substr(0, colon));
    const std::string_view data = rest.substr(colon + 1);
    if (!address || !fits(*address, data.size())) return "E01";
    return target_.flash_write(static_cast<std::uint32_t>(*address),
                               reinterpret_cast<const std::uint8_t *>(data.data()), data.size())
               ? "OK"
               : "E01";
  }
  // gdb sends the erases, then the writes, then this. The order is not checked here; each request
  // goes to the target as it comes.
  if (p == "vFlashDone") {
    target_.flash_done();
    return "OK";
  }
  if (starts_with(p, "vKill")) {
    // Answered before kill(), which ends the simulator; unlike `k`, this packet has a reply.
    reply("OK");
    target_.kill();
    return std::nullopt;
  }
  // gdb sends this to learn how an unknown packet is answered, so it must get the same empty reply
  // as the line below.
  if (p == "vMustReplyEmpty") return "";
  return "";
}

}  // namespace sim::debug
