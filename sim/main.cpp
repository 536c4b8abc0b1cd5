// pravolin-sim: the firmware image on the simulated board.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/debug/server.h"
#include "sim/core/elf_image.h"
#include "sim/core/soc.h"
#include "sim/core/text.h"
#include "sim/line/inputs.h"
#include "sim/line/serial.h"

namespace {

// Runs a firmware image on a simulated board from the command line and turns the way the run ends
// into an exit status. main parses the options, then checks the dump requests, the image and its
// symbols before it opens a debugger port or the serial line, so bad usage ends early without side
// effects. The resulting configuration is moved into the board, which runs while a guard object
// routes stop signals to it through one global pointer. After the run come the dumps and reports,
// then the status. Reports and errors go to stderr, which leaves stdout to the serial bytes in
// stdio mode.
constexpr const char *kExample =
    "Example:\n"
    "  printf '\\002\\004' | pravolin-sim --serial stdio --exit-after-idle 50 | od -c\n"
    "  pravolin-sim --link /tmp/pravolin-tty --inputs 'square:0:1ms,square:1:3ms' --trace irq\n"
    "Exit status: 0 normal end (idle, a stop signal, or stdout closed by its reader, which is said\n"
    "on stderr; --dump output is still printed), 1 the firmware stopped (spinning in an exception\n"
    "handler, unimplemented ROM call, unmapped access) or the simulator's engine failed, 2 bad\n"
    "usage or input.\n"
    "Files (--elf, vcd: inputs) must be regular files of at most 64 MiB.\n";

// The board a SIGINT, SIGTERM or SIGHUP asks to stop (the run then ends as usual, status 0).
std::atomic<sim::Board *> g_board{nullptr};
// The signal handler reads this pointer, and a handler may only touch atomics that are lock-free:
// one built on a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<sim::Board *>::is_always_lock_free);
// Only passes the request on; the run then ends through its normal path in main, so dumps and
// reports are still printed. The pointer is loaded once, so the null test and the call see the
// same board, and a signal with no board registered does nothing.
void on_stop_signal(int) {
  if (sim::Board *board = g_board.load()) board->request_stop();
}

// While it lives, SIGINT, SIGTERM and SIGHUP ask `board` to stop; the previous handlers come back after.
class StopOnSignals {
 public:
  // The board is published before the handlers are installed, so a signal arriving between the
  // calls already finds it. The board must outlive this object.
  explicit StopOnSignals(sim::Board &board) {
    g_board.store(&board);
    // Zeroed, so sa_flags is 0: without SA_RESTART, a blocking system call interrupted by one of
    // these signals can return early with EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    // A closed terminal ends the run the same way, so the --link symlink goes with it.
    sigaction(SIGHUP, &sa, &old_hup_);
  }
  // The reverse of the constructor: the old handlers return first and the pointer is cleared last,
  // so on_stop_signal never runs on a board that is already being destroyed.
  ~StopOnSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    g_board.store(nullptr);
  }
  // A copy would restore the saved handlers a second time and clear g_board while the first object
  // still relies on it.
  StopOnSignals(const StopOnSignals &) = delete;
  StopOnSignals &operator=(const StopOnSignals &) = delete;

 private:
  struct sigaction old_int_ {}, old_term_ {}, old_hup_ {};
};

// The longest --exit-after-idle: 1000000 s, the longest duration --inputs takes.
constexpr std::uint64_t kMaxIdleMs = 1'000'000'000;

// Every message the program prints: one line, its outside text escaped.
void message(const std::string &text) { std::fprintf(stderr, "pravolin-sim: %s\n", sim::printable(text).c_str()); }

struct Dump {
  std::string symbol;
  // Empty when the option gave no length; the symbol's own size is then used, or 4 bytes when the
  // symbol table records size 0.
  std::optional<std::uint32_t> length;
};

// A dump length: decimal or 0x hex digits and nothing else, from 1 to 65536; 0 when it is not one.
std::uint32_t dump_length(const std::string &text) {
  // The prefix counts only with something after it, so a bare 0x is read as decimal and refused at
  // the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    const bool dec = c >= '0' && c <= '9';
    const bool hex_digit = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!dec && !hex_digit) return 0;
    // Setting bit 0x20 folds upper case to lower, so F becomes f and gives 15. For 0x1F the value
    // goes 1, then 1 * 16 + 15 = 31.
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(dec ? c - '0' : (c | 0x20) - 'a' + 10);
    // Tested after each digit, so the value before a step is at most 65536 and the multiplication
    // cannot overflow, however long the text.
    if (value > 0x10000) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// SYMBOL[:LEN]
Dump parse_dump(const std::string &text) {
  Dump d;
  // The last colon splits the text, so a name that itself contains colons can be given by adding a
  // length: a::b:16 is symbol a::b, 16 bytes. Without a colon, substr takes the whole text as the
  // symbol.
  const std::size_t colon = text.rfind(':');
  d.symbol = text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::uint32_t length = dump_length(text.substr(colon + 1));
    // Zero stands for both malformed text and a literal 0, and either is refused.
    if (length == 0) throw sim::UsageError("--dump " + text + ": LEN must be a number from 1 to 65536");
    d.length = length;
  }
  if (d.symbol.empty()) throw sim::UsageError("--dump " + text + ": no symbol named");
  return d;
}

// True when all of [address, address + length) lies in one memory region the firmware sees.
bool mapped(std::uint64_t address, std::uint64_t length) {
  using namespace sim::soc;
  // Each region is asked for the whole range, so one that starts in one region and ends in another
  // is refused.
  return kFlash.contains(address, length) || kSram.contains(address, length) || kRom.contains(address, length);
}

void print_dump(const sim::Board &board, const Dump &d) {
  const auto [address, size] = board.symbol(d.symbol);
  // The same rule as main's check before the run; the two must stay alike, or a range could be
  // printed that was never checked.
  const std::uint32_t length = d.length.value_or(size == 0 ? 4 : size);
  const std::vector<std::uint8_t> bytes = board.read_memory(address, length);
  std::fprintf(stderr, "%s @ 0x%08" PRIx32 " (%" PRIu32 " bytes):", sim::printable(d.symbol).c_str(), address, length);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A new row starts at each multiple of 16 bytes, labelled with its address: 20 bytes from
    // 0x20000000 give rows 20000000 and 20000010, the second holding 4 bytes.
    if (i % 16 == 0) std::fprintf(stderr, "\n  %08" PRIx32 ":", static_cast<std::uint32_t>(address + i));
    std::fprintf(stderr, " %02x", bytes[i]);
  }
  std::fprintf(stderr, "\n");
}

// One line: "stack: lowest SP 0x200006c8, 312 of 2048 bytes used".
void print_stack(const sim::Board &board) {
  const std::optional<sim::StackUse> use = board.stack_use();
  if (!use) {
    // No value means there is no lowest SP to report, which differs from a stack of which 0 bytes
    // were used.
    std::fprintf(stderr, "stack: SP never reached the stack's top\n");
  } else if (use->size == 0) {
    // With no region size known there is no total to compare with, so only the depth is given.
    std::fprintf(stderr, "stack: lowest SP 0x%08" PRIx32 ", %" PRIu32 " bytes below the reset SP\n", use->lowest_sp,
                 use->used());
  } else {
    std::fprintf(stderr, "stack: lowest SP 0x%08" PRIx32 ", %" PRIu32 " of %" PRIu32 " bytes used\n", use->lowest_sp,
                 use->used(), use->size);
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"pravolin-sim: runs the pravolin firmware image on a simulated TM4C123GH6PM board\n"
               "(UART0 on a serial line, port B pins 0-7 from --inputs)."};
  app.footer(std::string(kExample) + "\n" + sim::inputs_help());
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  std::string serial = "pty";
  std::string link;
  std::string speed;
  std::string inputs;
  // Optional because 0 is a valid limit: leaving the option out means no idle limit at all.
  std::optional<std::uint64_t> idle_ms;
  std::vector<std::string> dumps;
  std::vector<std::string> traces;
  bool stack_report = false;
  bool lag_report = false;
  std::string gdb_port;
  bool halt = false;
  bool no_fast_forward = false;
  app.add_option("--elf", elf, "firmware image, a regular file of at most 64 MiB (default: the built image)")
      ->capture_default_str();
  app.add_option("--serial", serial, "UART0's line: pty (a pseudo-terminal) or stdio")
      ->check(CLI::IsMember({"pty", "stdio"}))
      ->capture_default_str();
  auto *link_opt = app.add_option("--link", link, "make PATH a symlink to the pty");
  app.add_option("--speed", speed, "realtime (never ahead of the wall clock) or fast; default realtime for pty, fast for stdio")
      ->check(CLI::IsMember({"realtime", "fast"}));
  auto *inputs_opt = app.add_option("--inputs", inputs, "levels of port B pins 0-7 (`--inputs help` for the forms); default all low");
  app.add_option("--exit-after-idle", idle_ms,
                 "once stdin has ended and all of it reached the firmware, stop when nothing was sent for MS ms of emulated time "
                 "(0 to 1000000000)")
      ->type_name("MS")
      ->check(CLI::Range(std::uint64_t{0}, kMaxIdleMs));
  app.add_option("--dump", dumps, "at exit, print SYMBOL[:LEN] bytes in hex on stderr (repeatable)")
      ->type_name("SYMBOL[:LEN]");
  app.add_flag("--no-fast-forward", no_fast_forward,
               "run every pass of every busy-wait and poll loop instead of skipping the passes known to repeat");
  app.add_option("--trace", traces, "log ROM calls, interrupts and exceptions, or every peripheral access (repeatable)")
      ->check(CLI::IsMember({"rom", "irq", "mmio"}))
      ->type_name("rom|irq|mmio");
  app.add_flag("--stack-report", stack_report,
               "at exit, print on stderr the lowest SP seen and how much of the stack region that is");
  app.add_flag("--lag-report", lag_report,
               "at exit, print on stderr how far the run fell behind the wall clock at worst (realtime speed)");

  auto *gdb_opt = app.add_option("--gdb", gdb_port,
                                 "serve a debugger (gdb's `target extended-remote :PORT`) on 127.0.0.1:PORT, one at a "
                                 "time; 0 picks a free port (the log line names it)")
                      ->type_name("PORT");
  app.add_flag("--halt", halt, "with --gdb: start halted at the reset vector until the debugger resumes the board");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    message(std::string(e.what()) + " (see --help)");
    return 2;
  }
  if (inputs == "help") {
    std::printf("%s", sim::inputs_help().c_str());
    return 0;
  }

  try {
    // The count tells an option given with an empty value from one left out, which the string
    // alone cannot.
    if (link_opt->count() && link.empty()) throw sim::UsageError("--link: empty path");
    if (link_opt->count() && serial != "pty") throw sim::UsageError("--link needs --serial pty");
    std::vector<Dump> dump_list;
    for (const std::string &d : dumps) dump_list.push_back(parse_dump(d));
    if (halt && !gdb_opt->count()) throw sim::UsageError("--halt needs --gdb");
    std::optional<std::uint16_t> port;
    if (gdb_opt->count()) {
      // Five digits at most keep stoul from overflowing; what is left, such as 70000, fails the
      // 65535 test, so the cast to 16 bits below loses nothing.
      const bool digits = !gdb_port.empty() && gdb_port.size() <= 5 &&
                          gdb_port.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoul(gdb_port) > 65535) throw sim::UsageError("--gdb " + gdb_port + ": PORT must be 0 to 65535");
      port = static_cast<std::uint16_t>(std::stoul(gdb_port));
    }

    sim::BoardConfig config;
    config.elf_path = elf;
    // Without --speed the line decides: stdio runs fast, a pty in real time. An explicit value
    // overrides both.
    config.speed = speed.empty() ? (serial == "stdio" ? sim::Speed::Fast : sim::Speed::Realtime)
                                 : (speed == "fast" ? sim::Speed::Fast : sim::Speed::Realtime);
    for (const std::string &t : traces) {
      if (t == "rom") config.trace.rom = true;
      if (t == "irq") config.trace.irq = true;
      if (t == "mmio") config.trace.mmio = true;
    }
    config.track_stack = stack_report;
    config.fast_forward = !no_fast_forward;
    if (inputs_opt->count()) config.inputs = sim::parse_inputs(inputs);
    // The image and the dump symbols are checked before the line opens: bad usage leaves no pty behind.
    const sim::ElfImage image = sim::ElfImage::load(elf);
    for (const Dump &d : dump_list) {
      const auto s = image.symbol(d.symbol);
      if (!s) throw sim::UsageError("--dump: no symbol `" + d.symbol + "` in " + elf);
      // An image symbol of size 0 is checked as 4 bytes, matching what print_dump will read.
      const std::uint32_t length = d.length.value_or(s->size == 0 ? 4 : s->size);
      if (!mapped(s->address, length)) {
        char range[64];
        std::snprintf(range, sizeof range, "0x%08" PRIx32 "+%" PRIu32, s->address, length);
        throw sim::UsageError("--dump " + d.symbol + ": memory " + range + " is not all mapped");
      }
    }
    if (port) {
      // Before the line opens: a port in use leaves no pty behind.
      try {
        config.gdb = std::make_unique<sim::debug::Server>(*port);
      } catch (const sim::debug::ServerError &e) {
        message(e.what());
        return 2;
      }
      config.start_halted = halt;
    }
    // A reader of stdout that leaves ends the run (StopReason::OutputClosed) instead of killing it.
    signal(SIGPIPE, SIG_IGN);
    try {
      config.serial = serial == "stdio" ? sim::open_stdio() : sim::open_pty(link);
    } catch (const std::runtime_error &e) {
      message(e.what());
      return 2;
    }
    // The board takes over the configuration with its serial line and debugger server, so config
    // must not be used afterwards.
    sim::Board board(std::move(config));
    // Declared after the board and so destroyed before it: the handlers are back and g_board is
    // null by the time the board goes away, on exceptions too.
    const StopOnSignals stop_on_signals(board);
    // Milliseconds become picoseconds: 50 ms is 50,000,000,000 ps. The largest accepted limit
    // gives 10^18, which still fits in 64 bits.
    const sim::RunResult result =
        board.run(idle_ms ? std::optional<sim::Picos>(*idle_ms * (sim::kPicosPerSecond / 1000)) : std::nullopt);
    // Checked before the run, so these print; a failure would be reported without hiding the run's status.
    for (const Dump &d : dump_list) {
      // One try for each dump, so a failing one is reported and the following ones, the reports
      // and the exit status are unaffected.
      try {
        print_dump(board, d);
      } catch (const std::exception &e) {
        message(e.what());
      }
    }
    if (stack_report) print_stack(board);
    if (lag_report) {
      std::fprintf(stderr, "lag: at worst %.1f ms behind the wall clock (real-time factor %.3f)\n",
                   board.worst_lag_seconds() * 1000, board.realtime_factor());
    }
    // Decided last, so a run that ended in a firmware stop still prints its dumps and reports
    // before returning 1.
    switch (result.reason) {
      case sim::StopReason::FirmwareStopped:
        message(result.message);
        return 1;
      case sim::StopReason::OutputClosed:
        message(result.message + "; the run ended");
        return 0;
      case sim::StopReason::Interrupted:
      case sim::StopReason::Idle:
      case sim::StopReason::TimeLimit:
        return 0;
    }
    return 0;
  } catch (const sim::EngineError &e) {
    // The simulator's own machinery failed; the user's command line was fine.
    message(e.what());
    return 1;
  } catch (const std::bad_alloc &) {
    message("out of memory");
    return 2;
  } catch (const std::exception &e) {
    // Usage and input errors, and anything else: one line, never an abort.
    message(e.what());
    return 2;
  } catch (...) {
    message("unexpected error");
    return 2;
  }
}
