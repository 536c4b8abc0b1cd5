// pravolin-bridge: true live captures through unmodified SUMP clients. It answers the client on a
// pseudo-terminal of its own, runs the device (the board or the simulator) when the client runs, and
// hands the client what an analyser at the client's rate would have recorded.
//
// Usage: pravolin-bridge [--device PORT] [--link PATH] [--interval T] [--debug HOST:PORT] [--elf IMAGE]
//                        [--answer-limit SECONDS]
// Exit status: 0 after SIGINT/SIGTERM, 1 when the client port cannot be made, the interval cannot
// be had or another program holds the device, 2 for bad usage.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/debug_port.h"
#include "bridge/delivery.h"
#include "bridge/firmware.h"
#include "bridge/image_timing.h"
#include "bridge/lines.h"
#include "bridge/loop.h"
#include "hostio/port_lock.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

[[noreturn]] void die(int status, const std::string &line) {
  std::fprintf(stderr, "pravolin-bridge: %s\n", bridge::fit_line(line).c_str());
  std::exit(status);
}

// How to reach `path` (inside the source tree) from the caller's directory.
std::string from_here(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path rel = std::filesystem::relative(path, std::filesystem::current_path(), ec);
  if (ec || rel.empty() || rel.string().starts_with("../..")) return path;
  return rel.string();
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"pravolin-bridge: true live captures from the pravolin board through SUMP clients"};
  std::string device = from_here(PRAVOLIN_SOURCE_DIR "/build/pravolin.pty");
  std::string link = from_here(PRAVOLIN_SOURCE_DIR "/build/pravolin-bridge.pty");
  std::string interval_text;
  std::string debug;
  std::string elf = PRAVOLIN_DEFAULT_ELF;
  double answer_limit = 0;
  app.add_option("--device", device, "the device's serial port: a board's (/dev/ttyACM0) or the simulator's pty")
      ->capture_default_str();
  app.add_option("--link", link, "symlink naming the client's port")->capture_default_str();
  app.add_option("--interval", interval_text, "the device's sampling interval (100ns, 0.1us, ...); "
                                              "default: the model's, from the firmware image");
  app.add_option("--debug", debug, "a GDB remote port (the simulator's --gdb, OpenOCD's): each capture's interval "
                                   "is then the firmware's own capture_cycles / 16384 cycles");
  app.add_option("--elf", elf, "firmware image: its timing (IMAGE.timing beside it, which the build writes, or "
                               "loop-cycles run on it) gives the default interval and capture_cycles' address")
      ->capture_default_str();
  app.add_option("--answer-limit", answer_limit,
                 "seconds a run waits for the device's first byte before it is given up; default: the board's "
                 "time-out as the image's wait loop gives it (268,435,455 polls, 26.8 s on the model) + 5 s")
      ->check(CLI::Range(0.001, 3600.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    die(2, what.substr(0, what.find('\n')) + " (see --help)");
  }
  if (link.empty()) die(2, "--link: give a path");
  // One program per port: a device another program holds is refused before anything is made or said.
  if (const auto held = hostio::held_refusal(device)) die(1, *held);

  bridge::SessionConfig config;
  config.device = device;
  config.link = link;
  if (!interval_text.empty()) {
    const auto t = bridge::parse_interval(interval_text);
    if (!t) die(2, "--interval " + interval_text + ": not a time such as 100ns");
    config.interval = *t;
    config.interval_from = "--interval";
  }
  // The image's timing gives the model's interval, the board's time-out and, for --debug,
  // capture_cycles' address and bounds.
  std::string timing_why;
  const std::optional<bridge::FoundTiming> found = bridge::find_image_timing(elf, timing_why);
  if (!found && interval_text.empty()) die(1, "no sampling interval: " + timing_why + "; give --interval");
  if (!found && !debug.empty()) die(1, "--debug: " + timing_why);
  if (interval_text.empty()) {
    config.interval = bridge::Interval{found->timing.interval_ps, 1};
    config.interval_from = "the model's";
    const std::string source = found->file.empty() ? "timed by loop-cycles: " + found->computed
                                                   : "its timing in " + from_here(found->file);
    // Without --debug every capture takes it: said once, with the way to the one a board measures.
    const char *use = debug.empty() ? "a board's own, as its firmware measures each capture: --debug HOST:PORT, "
                                      "make pulseview DEVICE=PORT BOARD=1"
                                    : "for a capture whose capture_cycles cannot be read";
    std::fprintf(stderr, "pravolin-bridge: sampling interval %.4g ns: the model's, from %s's capture loop (%s; %s)\n",
                 config.interval.ns(), from_here(elf).c_str(), source.c_str(), use);
  }

  if (!debug.empty()) {
    const hostio::ImageTiming &timing = found->timing;
    if (!timing.capture_cycles_address) die(1, "--debug: " + from_here(elf) + " has no symbol capture_cycles");
    config.debug = debug;
    config.capture_cycles_address = *timing.capture_cycles_address;
    config.capture_cycles_bounds = bridge::capture_cycles_bounds(timing.capture.cycles_min);
    config.clock_hz = timing.clock_hz;
    std::fprintf(stderr, "pravolin-bridge: each capture's interval from capture_cycles (0x%08x) through %s, "
                         "taken when %u to %u cycles\n", config.capture_cycles_address, debug.c_str(),
                 config.capture_cycles_bounds.min, config.capture_cycles_bounds.max);
  }

  // How long a run waits for the device's first byte: the board's time-out (its wait loop as the
  // model times the image) and a margin.
  if (found) {
    config.board_time_out = bridge::board_time_out(found->timing.wait.cycles_min);
    config.answer_limit = bridge::answer_limit(found->timing.wait.cycles_min);
  } else if (answer_limit <= 0) {
    config.answer_limit = std::chrono::seconds(60);
    std::fprintf(stderr, "pravolin-bridge: %s\n",
                 bridge::fit_line("the board's time-out is not known (" + timing_why +
                                  "): a run waits 60 s for the device's first byte (--answer-limit to choose)")
                     .c_str());
  }
  if (answer_limit > 0) config.answer_limit = std::chrono::milliseconds(static_cast<long long>(answer_limit * 1000));

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  try {
    bridge::Loop session(config);
    const std::string wrap = from_here(PRAVOLIN_WITH_PTY_CLIENT);
    std::fprintf(stderr, "pravolin-bridge: client port %s (link %s), device %s\n", session.client_path().c_str(),
                 bridge::shown_path(link).c_str(), bridge::shown_path(device).c_str());
    std::fprintf(stderr, "pravolin-bridge: sigrok-cli: %s sigrok-cli -d ols:conn=%s --config samplerate=1m "
                         "--samples 1000 -o capture.sr\n", wrap.c_str(), link.c_str());
    std::fprintf(stderr, "pravolin-bridge: PulseView: %s pulseview -d ols:conn=%s\n", wrap.c_str(), link.c_str());
    session.run(g_stop);
  } catch (const std::runtime_error &e) {
    die(1, e.what());
  }
  return 0;
}
