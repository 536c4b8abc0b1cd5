// pravolin-bridge: true live captures through unmodified SUMP clients. It answers the client on a
// pseudo-terminal of its own, runs the device (the board or the simulator) when the client runs, and
// hands the client what an analyser at the client's rate would have recorded.
//
// Usage: pravolin-bridge [--device PORT] [--link PATH] [--interval T] [--debug HOST:PORT] [--elf IMAGE]
//                        [--answer-limit SECONDS]
// Exit status: 0 after SIGINT/SIGTERM, 1 when the client port cannot be made or the interval
// cannot be had, 2 for bad usage.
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
#include "bridge/lines.h"
#include "bridge/loop.h"
#include "bridge/wait_loop.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

[[noreturn]] void die(int status, const std::string &line) {
  std::fprintf(stderr, "pravolin-bridge: %s\n", bridge::fit_line(line).c_str());
  std::exit(status);
}

// The model's sampling interval for `elf`, as the simulator's cycle model times the image's capture
// loop (tools/loop-cycles beside this program, the one source of that figure).
std::optional<bridge::Interval> model_interval(const std::string &elf, std::string &why) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path tool = self.parent_path().parent_path() / "tools" / "loop-cycles";
  if (!std::filesystem::exists(tool)) {
    why = tool.string() + " not found (build it with 'make host')";
    return std::nullopt;
  }
  const std::string command = "'" + tool.string() + "' --summary --elf '" + elf + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    why = "cannot run " + tool.string();
    return std::nullopt;
  }
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) text += buf;
  const int status = pclose(pipe);
  const std::size_t at = text.find("interval ");
  if (status != 0 || at == std::string::npos) {
    why = "loop-cycles on " + elf + ": " + text.substr(0, text.find('\n'));
    return std::nullopt;
  }
  const std::string value = text.substr(at + 9, text.find('\n', at) - at - 9);
  auto t = bridge::parse_interval(value);
  if (!t) why = "loop-cycles gave '" + value + "'";
  return t;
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
  app.add_option("--elf", elf, "firmware image: its capture loop gives the default interval, its symbols "
                               "capture_cycles' address")->capture_default_str();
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

  bridge::SessionConfig config;
  config.device = device;
  config.link = link;
  if (!interval_text.empty()) {
    const auto t = bridge::parse_interval(interval_text);
    if (!t) die(2, "--interval " + interval_text + ": not a time such as 100ns");
    config.interval = *t;
    config.interval_from = "--interval";
  } else {
    std::string why;
    const auto t = model_interval(elf, why);
    if (!t) die(1, "no sampling interval: " + why + "; give --interval");
    config.interval = *t;
    config.interval_from = "the model's";
    std::fprintf(stderr, "pravolin-bridge: sampling interval %.4g ns: the model's, from %s's capture loop "
                         "(give --interval for a board)\n", t->ns(), from_here(elf).c_str());
  }

  if (!debug.empty()) {
    std::string why;
    const auto address = bridge::symbol_address(elf, "capture_cycles", why);
    if (!address) die(1, "--debug: " + why);
    config.debug = debug;
    config.capture_cycles_address = *address;
    std::fprintf(stderr, "pravolin-bridge: each capture's interval from capture_cycles (0x%08x) through %s\n",
                 *address, debug.c_str());
  }

  {
    // The board's time-out: its wait loop as the model times the image.
    const std::filesystem::path tool =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "loop-cycles";
    std::string why;
    if (const auto cycles = bridge::model_wait_cycles(tool.string(), elf, why)) {
      config.board_time_out = bridge::board_time_out(*cycles);
      config.answer_limit = bridge::answer_limit(*cycles);
    } else if (answer_limit <= 0) {
      config.answer_limit = std::chrono::seconds(60);
      std::fprintf(stderr, "pravolin-bridge: %s\n",
                   bridge::fit_line("the board's time-out is not known (" + why +
                                    "): a run waits 60 s for the device's first byte (--answer-limit to choose)")
                       .c_str());
    }
    if (answer_limit > 0) config.answer_limit = std::chrono::milliseconds(static_cast<long long>(answer_limit * 1000));
  }

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  try {
    bridge::Loop session(config);
    const std::string wrap = from_here(PRAVOLIN_SOURCE_DIR "/tools/with-pty-client");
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
