// The bridge's loop: the client's commands, the device's stream, and what the user is told.
#include "bridge/session.h"

#include <poll.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kReopenEvery = 250ms;    // looking for a device that is not there
constexpr auto kQuiet = 100ms;          // a line this long without a byte has said all it had
constexpr auto kDrainLimit = 5s;        // a capture still streaming out when we come: 1.4 s
constexpr auto kHandshakeLimit = 300ms; // identify, then metadata, each
constexpr auto kStall = 150ms;          // unread bytes this long: the client stopped reading (a silent Stop)
constexpr auto kTimeOutHint = 20s;      // a wait this long before the first byte: the board's time-out
constexpr unsigned kTriggerCaptures = 3;  // captures tried for a trigger before telling the user

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "pravolin-bridge: %s\n", line);
}

// "10 MHz", "200 kHz", "8.333 MHz".
std::string rate_text(std::uint64_t period_ps) {
  const double hz = 1e12 / static_cast<double>(period_ps);
  char text[32];
  if (hz >= 1e6) std::snprintf(text, sizeof text, "%.4g MHz", hz / 1e6);
  else std::snprintf(text, sizeof text, "%.4g kHz", hz / 1e3);
  return text;
}

}  // namespace

Session::Session(const SessionConfig &config) : config_(config), client_(config.link), device_(config.device) {
  if (!config_.debug.empty()) debug_.emplace(config_.debug, config_.capture_cycles_address, config_.capture_cycles_bounds);
}

Metadata Session::client_metadata() const {
  Metadata m = *device_meta_;
  m.name += " via bridge";
  // What the window holds at the highest rate offered; the client asks no more. Never the device's whole
  // kDeviceSamples: a file of exactly that many is taken for a direct capture (tools/retime retimes it).
  if (m.max_rate > 0)
    m.sample_memory = std::min(window_samples(config_.interval, 1'000'000'000'000ULL / m.max_rate), kDeviceSamples - 1);
  return m;
}

void Session::connect_device() {
  std::string why;
  const bool first = first_open_;
  first_open_ = false;
  if (!device_.open(why)) {
    // Another program's port: refused at the start; one that comes back held is waited for, said once.
    if (device_.held() && first) throw std::runtime_error(why);
    if (device_.held() && !said_held_) say("waiting for the device: %s", why.c_str());
    if (!device_.held() && !said_waiting_)
      say("waiting for the device on %s (%s)", device_.path().c_str(), why.c_str());
    (device_.held() ? said_held_ : said_waiting_) = true;
    return;
  }
  said_held_ = false;
  const auto drained = device_.drain(kQuiet, kDrainLimit);
  std::optional<Metadata> meta;
  if (drained) {
    if (*drained > 0) say("read %zu stale bytes from the device away before identifying it", *drained);
    meta = device_.handshake(kHandshakeLimit, why);
  } else {
    why = "the port was lost";
  }
  if (!meta) {
    if (!said_waiting_) say("no SUMP device on %s yet: %s", device_.path().c_str(), why.c_str());
    said_waiting_ = true;
    device_.close();
    return;
  }
  said_waiting_ = false;
  device_meta_ = meta;
  const Metadata m = client_metadata();
  say("device on %s: %s, %u samples up to %u Hz; to the client: \"%s\", %u samples at most", device_.path().c_str(),
      meta->name.c_str(), meta->sample_memory, meta->max_rate, m.name.c_str(), m.sample_memory);
  if (held_) {
    Run run = *held_;
    held_.reset();
    start_run(run);
  }
}

void Session::lose_device(const char *how) {
  say("device on %s %s; reopening it when it returns (the client's scans find no device meanwhile)",
      device_.path().c_str(), how);
  device_.close();
  device_meta_.reset();
  if (active_) {
    if (delivery_ && delivery_->sent() > 0 && !dropped_) {
      say("the run was cut short: the client got %u of %u samples", delivery_->sent(), plan_->count);
    } else if (!held_) {
      held_ = active_;  // nothing reached the client yet: run it when the device is back
      held_->captures = 0;
    }
    active_.reset();
    delivery_.reset();
    plan_.reset();
  }
}

void Session::run(const std::atomic<bool> &stop) {
  std::vector<std::uint8_t> bytes;
  while (!stop) {
    const auto now = Clock::now();
    if (!device_.is_open() && now >= next_open_) {
      connect_device();
      next_open_ = Clock::now() + kReopenEvery;
    }
    consumed_mark_ = client_.consumed();
    pollfd fds[2] = {{client_.fd(), POLLIN, 0}, {device_.fd(), POLLIN, 0}};
    // Queued bytes go as the client reads (at most ClientPort::kInFlight per look): look often.
    const int n = poll(fds, device_.is_open() ? 2 : 1, client_.queued() ? 2 : 20);
    if (n < 0) continue;  // a signal: look at `stop`
    client_.push();
    if (fds[0].revents & POLLIN) {
      bytes.clear();
      client_.read(bytes);
      on_client_bytes(bytes);
    }
    if (device_.is_open() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      bytes.clear();
      const bool alive = device_.read_available(bytes);
      if (!bytes.empty()) on_device_bytes(bytes);
      if (!alive) lose_device("is gone");
    }
    check_stall(Clock::now());
    flush_stale_log(Clock::now(), false);
  }
}

void Session::on_client_bytes(const std::vector<std::uint8_t> &bytes) {
  for (std::uint8_t b : bytes)
    if (auto c = reader_.feed(b)) on_command(*c);
}

void Session::on_command(const Command &c) {
  switch (c.op) {
    case kReset:
      give_up("sent a reset", false);
      return;
    case kIdentify:
      give_up("scanned again", false);
      kept_position_ = 0;  // a new scan: the client starts without a trigger position
      if (device_meta_) client_.send({kIdentity, kIdentity + 4});
      return;
    case kMetadata:
      if (device_meta_) client_.send(encode_metadata(client_metadata()));
      return;
    case kRun:
      give_up("started another run", true);
      request_run();
      return;
    default:
      break;
  }
  if (settings_.apply(c)) give_up("configured another run", true);
}

bool Session::delivery_open() const {
  return (delivery_ && !dropped_ && !delivery_->done()) || client_.unread() > 0;
}

void Session::give_up(const char *why, bool new_run) {
  if (active_) abandoned_ = true;  // its stream is still read to its end, and kept from the client
  if (!delivery_open()) return;
  const std::size_t unread = client_.unread();
  const bool unfinished = delivery_ && !dropped_ && !delivery_->done();
  // What the client read since the loop last looked (at most one poll's wait ago): after a silent Stop
  // the client reads again only for its new run, so these are bytes of the old run in the new capture.
  const std::uint64_t taken = client_.consumed() - consumed_mark_;
  client_.drop_unread();
  last_unread_ = 0;
  if (delivery_) dropped_ = true;
  // A client that asked for a count that is no multiple of 4 leaves up to 3 of the last samples.
  const unsigned groups = std::max(1u, settings_.groups());
  if (!unfinished && unread < 4 * groups) return;
  say("the client %s with %zu bytes of its run unread%s: dropped", why, unread,
      unfinished ? " and more to come" : "");
  if (new_run && taken > 0)
    say("that capture may hold %llu samples of the previous run: run again",
        static_cast<unsigned long long>(taken / groups));
}

void Session::request_run() {
  Run run;
  run.settings = settings_;
  run.trigger = settings_.trigger();
  const std::uint64_t period = settings_.period_ps();
  const std::uint32_t asked = settings_.count();
  if (settings_.flags & (kFlagExternalClock | kFlagExternalTest | kFlagInternalTest | kFlagDemux))
    say("external clock, test pattern and demux are not applied (flags 0x%x): the inputs at the client's rate",
        settings_.flags);
  if ((settings_.flags & kFlagRle) && settings_.groups() == 1)
    say("run-length encoding: channel 7 is not sent (its bit is the count flag)");
  else if (settings_.flags & kFlagRle)
    say("run-length encoding with more than one channel group is not applied: samples sent one by one");
  if (run.trigger) {
    if (run.trigger->stages > 1) {
      say("a trigger of %u stages cannot be made exact, only stage 0: run not sent (the client waits: stop it)",
          run.trigger->stages);
      return;
    }
    const std::int64_t position = settings_.trigger_position();
    run.position = static_cast<std::uint32_t>(std::max<std::int64_t>(position, 0));
    kept_position_ = run.position;
    if (first_trigger_room(config_.interval, period, run.position) >= kDeviceSamples) {
      say("trigger at sample %u: %.1f us before it at %s, and the window holds %.1f us: run not sent "
          "(the client waits: stop it, then lower the capture ratio)",
          run.position, static_cast<double>(run.position) * static_cast<double>(period) / 1e6,
          rate_text(period).c_str(), (kDeviceSamples - 1) * config_.interval.ns() / 1000);
      return;
    }
  } else if (kept_position_ > 0) {
    const Plan p = plain_plan(config_.interval, period, asked);
    if (p.count < kept_position_) {
      say("the client keeps a trigger position of %lld samples from an earlier run and %u would crash it: "
          "run not sent (the client waits: stop it and reconnect to clear the position)",
          static_cast<long long>(kept_position_), p.count);
      return;
    }
  }
  if (active_ || !device_meta_) {
    if (held_) say("a newer run replaces the one that was waiting");
    held_ = run;
    say(active_ ? "run held: the device is busy with the previous capture" : "run held until the device is back");
    return;
  }
  start_run(run);
}

void Session::start_run(Run run) {
  ++run.captures;
  capture_.clear();
  dropped_ = false;
  abandoned_ = false;
  delivery_.reset();
  plan_.reset();
  active_ = run;
  run_sent_ = Clock::now();
  first_byte_ = {};
  if (!device_.write({kRun})) lose_device("is gone");
}

// The capture is in the device's memory once its first byte comes: its interval is known now.
void Session::begin_delivery() {
  first_byte_ = Clock::now();
  interval_ = config_.interval;
  interval_from_ = config_.interval_from;
  if (debug_) {
    std::string why;
    if (const auto cycles = debug_->read(why); cycles && *cycles > 0) {
      interval_ = Interval{std::uint64_t{*cycles} * 12'500, kDeviceSamples};  // cycles of 12.5 ns at 80 MHz
      interval_from_ = "capture_cycles " + std::to_string(*cycles);
    } else {
      say("%s: this capture takes T %.4g ns (%s)", cycles ? "capture_cycles is 0" : why.c_str(),
          config_.interval.ns(), config_.interval_from.c_str());
    }
  }
  const Run &run = *active_;
  if (run.trigger) return;  // planned once the whole capture is in
  const std::uint64_t period = run.settings.period_ps();
  const std::uint32_t asked = run.settings.count();
  plan_ = plain_plan(interval_, period, asked);
  delivery_.emplace(*plan_, interval_, std::max(1u, run.settings.groups()), (run.settings.flags & kFlagRle) != 0);
  if (abandoned_) dropped_ = true;
  say("run: %s, %u asked, %u sent, T %.4g ns (%s)", rate_text(period).c_str(), asked, plan_->count, interval_.ns(),
      interval_from_.c_str());
  if (plan_->count < asked)
    say("the window holds %u samples at %s (%u device samples of %.4g ns): a shorter capture of %u", plan_->window,
        rate_text(period).c_str(), kDeviceSamples, interval_.ns(), plan_->count);
}

void Session::on_device_bytes(const std::vector<std::uint8_t> &bytes) {
  std::size_t used = 0;
  if (active_) {
    if (capture_.empty()) begin_delivery();
    used = std::min<std::size_t>(bytes.size(), kDeviceSamples - capture_.size());
    capture_.insert(capture_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    if (delivery_ && !dropped_) {
      std::vector<std::uint8_t> out;
      delivery_->feed(bytes.data(), used, out);
      if (!out.empty()) sent_to_client(out);
    }
    if (capture_.size() == kDeviceSamples) finish_capture();
  }
  if (used < bytes.size()) {
    stale_ += bytes.size() - used;
    stale_last_ = Clock::now();
  }
}

void Session::finish_capture() {
  Run run = *active_;
  active_.reset();
  const bool flat = std::all_of(capture_.begin(), capture_.end(), [&](std::uint8_t b) { return b == capture_[0]; });
  const auto waited = first_byte_ - run_sent_;
  if (flat && waited >= kTimeOutHint)
    say("no change on any input for %.1f s: the board's time-out, not a trigger",
        std::chrono::duration<double>(waited).count());
  if (run.trigger && abandoned_) {
    say("the triggered run the client gave up is not delivered");
  } else if (run.trigger) {
    std::vector<std::uint8_t> samples(capture_.rbegin(), capture_.rend());  // time order
    const std::uint64_t period = run.settings.period_ps();
    const TriggerPlan tp = trigger_plan(interval_, period, run.settings.count(), run.position, *run.trigger, samples);
    if (tp.plan) {
      plan_ = tp.plan;
      delivery_.emplace(*plan_, interval_, std::max(1u, run.settings.groups()), (run.settings.flags & kFlagRle) != 0);
      say("run: %s, %u asked, %u sent, T %.4g ns (%s), trigger (mask 0x%02x value 0x%02x) at sample %u, "
          "device sample %u",
          rate_text(period).c_str(), plan_->asked, plan_->count, interval_.ns(), interval_from_.c_str(),
          run.trigger->mask, run.trigger->value, run.position, *plan_->trigger_sample);
      if (plan_->count < plan_->asked)
        say("the window holds %u samples from the trigger's start at %s: a shorter capture of %u", plan_->window,
            rate_text(period).c_str(), plan_->count);
      std::vector<std::uint8_t> out;
      delivery_->feed(capture_.data(), capture_.size(), out);
      sent_to_client(out);
    } else if (held_) {
      say("trigger not matched in capture %u; a newer run is waiting", run.captures);
    } else if (run.captures < kTriggerCaptures) {
      start_run(run);
      return;
    } else {
      say("trigger (mask 0x%02x value 0x%02x) never matched with %u samples before it in %u captures: nothing "
          "sent (the client waits: stop it)",
          run.trigger->mask, run.trigger->value, run.position, run.captures);
    }
  }
  if (held_) {
    Run next = *held_;
    held_.reset();
    start_run(next);
  }
}

void Session::sent_to_client(const std::vector<std::uint8_t> &bytes) {
  client_.send(bytes);
  last_unread_ = client_.unread();
}

void Session::check_stall(Clock::time_point now) {
  const std::size_t unread = client_.unread();
  // The clock runs from the client's last read: more bytes written do not restart it.
  if (unread == 0 || unread < last_unread_) unread_since_ = now;
  last_unread_ = unread;
  if (unread > 0 && now - unread_since_ >= kStall) give_up("stopped reading", false);
}

void Session::flush_stale_log(Clock::time_point now, bool force) {
  if (stale_ == 0 || (!force && now - stale_last_ < kQuiet)) return;
  say("dropped %zu bytes from the device with no run pending (a reset's greeting?)", stale_);
  stale_ = 0;
}

}  // namespace bridge
