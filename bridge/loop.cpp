// The poll loop.
#include "bridge/loop.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bridge {
namespace {

std::unique_ptr<CyclesWorker> worker_for(const SessionConfig &config) {
  if (config.debug.empty()) return nullptr;
  return std::make_unique<CyclesWorker>(std::make_unique<DebugPortReader>(config.debug, config.capture_cycles_address,
                                                                 config.capture_cycles_bounds));
}

}  // namespace

void Loop::StderrSink::line(const std::string &text) { std::fprintf(stderr, "pravolin-bridge: %s\n", text.c_str()); }

Loop::Loop(const SessionConfig &config)
    : lines_(sink_, clock_), client_(config.link), device_(config.device), worker_(worker_for(config)),
      session_(config, client_, device_, clock_, lines_, worker_.get()) {}

void Loop::run(const std::atomic<bool> &stop) {
  std::vector<std::uint8_t> bytes;
  session_.tick();
  while (!stop) {
    const auto now = clock_.now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(session_.next_deadline() - now);
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(250));
    // Queued bytes go as the client reads (at most ClientPort::kInFlight per look): look often.
    if (client_.queued()) wait = std::min(wait, std::chrono::milliseconds(1));
    pollfd fds[3] = {{client_.fd(), POLLIN, 0}, {client_.watch_fd(), POLLIN, 0}, {device_.fd(), POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(wait.count())) < 0) continue;  // a signal: look at `stop`
    if (device_.is_open() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      bytes.clear();
      const bool alive = device_.read_available(bytes);
      if (!bytes.empty()) session_.device_bytes(bytes.data(), bytes.size());
      if (!alive) session_.device_lost();
    }
    session_.tick();
    // The client's commands are taken before anything more is written to it. The port's events are
    // read after its bytes: a program's open that came before its bytes is among them. Until none are
    // left: a discard of ours can take the client's next bytes along for a later read.
    bytes.clear();
    client_.read(bytes);
    const bool closed = client_.closed_since();
    while (!bytes.empty()) {
      session_.client_bytes(bytes.data(), bytes.size());
      bytes.clear();
      client_.read(bytes);
    }
    if (closed) session_.client_port_closed();
    client_.push();
  }
}

}  // namespace bridge
