// pravolin-capture-cycles: the firmware's own measure of its last capture, `capture_cycles`, read
// through a GDB remote port (OpenOCD's on a board, the simulator's --gdb) by the bridge's reader, with
// the bridge's bounds from the image's timing; for programs that cannot link the bridge
// (tools/capture --debug runs it by its argument vector, after its capture).
//
// Usage: pravolin-capture-cycles --debug HOST:PORT [--elf IMAGE] [--check]
// Prints one line of JSON on stdout, {"capture_cycles": N, "interval_ps": T}: T is the sampling
// interval those cycles give, N / 16384 cycles of the image's clock, in picoseconds (null for 0).
// --check: only whether the port answers (before a capture): any value is printed, none refused.
// Exit status: 0 printed; 1 no timing for the image, no answer on the port within 1 s, or a value no
// capture of this image can hold (one line on stderr); 2 bad usage.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/debug_port.h"
#include "bridge/delivery.h"
#include "bridge/image_timing.h"

namespace {

[[noreturn]] void die(int status, const std::string &line) {
  std::fprintf(stderr, "pravolin-capture-cycles: %s\n", line.c_str());
  std::exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"pravolin-capture-cycles: the firmware's capture_cycles after its last capture, and its interval"};
  std::string debug;
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  app.add_option("--debug", debug, "the GDB remote port (HOST:PORT): OpenOCD's, or the simulator's --gdb")
      ->required();
  app.add_option("--elf", elf, "firmware image: its timing gives capture_cycles' address and the values it may hold")
      ->capture_default_str();
  bool check = false;
  app.add_flag("--check", check, "whether the port answers: any value printed, none refused (before a capture)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    die(2, what.substr(0, what.find('\n')) + " (see --help)");
  }

  std::string why;
  const auto found = bridge::find_image_timing(elf, why);
  if (!found) die(1, "--debug: " + why);
  const hostio::ImageTiming &timing = found->timing;
  if (!timing.capture_cycles_address) die(1, "--debug: " + elf + " has no symbol capture_cycles");
  const bridge::CycleBounds bounds = check ? bridge::CycleBounds{0, 0xFFFFFFFFu}
                                           : bridge::capture_cycles_bounds(timing.capture.cycles_min);
  bridge::DebugPort port(debug, *timing.capture_cycles_address, bounds);
  const auto cycles = port.read(why);
  if (!cycles) die(1, why);
  const auto interval = bridge::measured_interval(*cycles, timing.clock_hz);
  if (!interval && !check)
    die(1, "--debug: capture_cycles " + std::to_string(*cycles) + " at a clock of " + std::to_string(timing.clock_hz) +
               " Hz gives no interval");
  nlohmann::json out = {{"capture_cycles", *cycles}, {"interval_ps", nullptr}};
  if (interval) out["interval_ps"] = static_cast<double>(interval->num) / static_cast<double>(interval->den);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
