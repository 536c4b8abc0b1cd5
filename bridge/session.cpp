// The bridge's decisions.
#include "bridge/session.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bridge/firmware.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 100ms;           // device bytes with no run: said once the line is this quiet
constexpr auto kTimeOutHint = 20s;       // a wait this long before a flat capture: the board's time-out
constexpr auto kLook = 5ms;              // how often to look while the client reads or the debug port answers

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Session::Session(const SessionConfig &config, ClientLink &client, DeviceLink &device, const TimeSource &clock,
                 Lines &lines, CyclesQuery *debug)
    : config_(config), client_(client), device_(device), clock_(clock), lines_(lines), debug_(debug),
      interval_(config.interval), interval_from_(config.interval_from) {}

// "10 MHz", "200 kHz", "8.333 MHz".
std::string Session::rate(std::uint64_t period_ps) const {
  const double hz = 1e12 / static_cast<double>(period_ps);
  char text[32];
  if (hz >= 1e6) std::snprintf(text, sizeof text, "%.4g MHz", hz / 1e6);
  else std::snprintf(text, sizeof text, "%.4g kHz", hz / 1e3);
  return text;
}

Metadata Session::client_metadata() const {
  Metadata m = *device_meta_;
  m.name += " via bridge";
  // What the window holds at the fastest rate a client can set at or below the device's maximum:
  // 100 MHz / (d + 1) for a 24-bit divider d. The client asks no more. Never the device's whole
  // kDeviceSamples: a file of exactly that many is taken for a direct capture (tools/retime retimes it).
  if (m.max_rate > 0) {
    const std::uint64_t d = std::min<std::uint64_t>((100'000'000ULL + m.max_rate - 1) / m.max_rate - 1, 0xFFFFFF);
    m.sample_memory = std::min(window_samples(interval_, (d + 1) * 10'000), kMostHanded);
  }
  return m;
}

bool Session::run_pending() const {
  return pending_ || (active_ && !active_->abandoned) || checked_ || handed_;
}

void Session::client_bytes(const std::uint8_t *bytes, std::size_t n) {
  if (n == 0) return;
  const bool discarded = client_.took_flush();
  // While a run is under way for one program, another one on the port (a client started while the
  // first still reads) would take its bytes and it would take the newcomer's: its commands are not
  // answered until the port is one program's again.
  if (client_.opened() && run_pending()) intruder_ = second_program();
  if (intruder_ && !run_pending()) intruder_ = false;
  if (intruder_) {
    std::string names;
    for (const auto &h : client_.holders()) names += (names.empty() ? "" : ", ") + h;
    lines_.say("a second program opened the client's port while a run is under way (" + names +
               "): its commands are not answered until one of them has closed it");
    return;
  }
  // What of an old run the client may have taken before these commands: with its discard seen (the
  // preload shim's, before each command), only what the port's last write put in after it; without,
  // everything it read since the loop last looked.
  raced_ = discarded ? client_.last_write() : client_.consumed() - consumed_mark_;
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = reader_.feed(bytes[i])) on_command(*c);
  raced_ = 0;
}

// True when the port is held by one of the programs that held it when the run was asked for and by
// another one besides.
bool Session::second_program() const {
  bool owner = false, newcomer = false;
  for (const auto &h : client_.holders()) {
    const bool was = std::find(owners_.begin(), owners_.end(), h) != owners_.end();
    owner |= was;
    newcomer |= !was;
  }
  return owner && newcomer;
}

void Session::client_port_closed() {
  raced_samples_ = 0;
  if (intruder_) intruder_ = run_pending() && second_program();
  if (!run_pending() && client_.unread() == 0) return;
  if (!client_.holders().empty()) return;
  give_up("closed its port", false);
}

void Session::on_command(const Command &c) {
  switch (c.op) {
    case kReset:
      give_up("sent a reset", false);
      return;
    case kIdentify:
      give_up("scanned again", false);
      raced_samples_ = 0;  // a scan reads no capture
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

// The client's run line once the delivery is over: all of it taken, or the client gave it up (`why`).
void Session::finish_handed(const char *why) {
  const Handed h = *handed_;
  handed_.reset();
  const std::uint64_t took = std::min<std::uint64_t>(client_.consumed() - h.consumed_at, h.bytes);
  // A client that asked for a count that is no multiple of 4 leaves up to 3 of the last samples.
  if (h.bytes - took < 4ULL * h.groups || why == nullptr) {
    lines_.say(h.line);
  } else if (h.rle) {
    lines_.sayf("%s; the client took %llu of its %llu bytes, then %s", h.line.c_str(),
                static_cast<unsigned long long>(took), static_cast<unsigned long long>(h.bytes), why);
  } else {
    lines_.sayf("%s; the client took %llu of them, then %s", h.line.c_str(),
                static_cast<unsigned long long>(took / h.groups), why);
  }
}

void Session::give_up(const char *why, bool new_run) {
  // After PulseView's silent Stop the client reads again only for its new run: bytes of the old one
  // it took (raced_) may be in the new capture. Told when the new run is asked for: a run's commands
  // may begin with resets (with a trigger), and those give the old delivery up first.
  const std::uint64_t taken = raced_;
  raced_ = 0;
  const unsigned groups = handed_ ? handed_->groups : 1;
  if (handed_ && taken >= groups) raced_samples_ = taken / groups;
  if (handed_) finish_handed(why);
  if (client_.unread() > 0) client_.drop_unread();
  if (new_run && raced_samples_ > 0) {
    lines_.sayf("that capture may hold %llu samples of the previous run: run again",
                static_cast<unsigned long long>(raced_samples_));
    raced_samples_ = 0;
  }
  if (active_ && !active_->abandoned) {
    active_->abandoned = true;
    lines_.sayf("the client %s while the device captured for it: that capture is read to its end and dropped", why);
  }
  if (checked_) {
    checked_.reset();
    lines_.sayf("the client %s before its capture was handed over: dropped", why);
  }
  if (pending_ && !new_run) {
    pending_.reset();
    lines_.sayf("the client %s: the run that was waiting for the device is dropped", why);
  }
}

void Session::request_run() {
  Run run;
  run.settings = settings_;
  run.trigger = settings_.trigger();
  const std::uint64_t period = settings_.period_ps();
  const std::uint32_t asked = settings_.count();
  if (settings_.flags & (kFlagExternalClock | kFlagExternalTest | kFlagInternalTest | kFlagDemux))
    lines_.sayf("external clock, test pattern and demux are not applied (flags 0x%x): the inputs at the client's rate",
                settings_.flags);
  if ((settings_.flags & kFlagRle) && settings_.groups() == 1)
    lines_.say("run-length encoding: channel 7 is not sent (its bit is the count flag)");
  else if (settings_.flags & kFlagRle)
    lines_.say("run-length encoding with more than one channel group is not applied: samples sent one by one");
  if (run.trigger) {
    if (run.trigger->stages > 1) {
      lines_.sayf("a trigger of %u stages cannot be made exact, only stage 0: run not sent (the client waits: stop it)",
                  run.trigger->stages);
      return;
    }
    const std::int64_t position = settings_.trigger_position();
    run.position = static_cast<std::uint32_t>(std::max<std::int64_t>(position, 0));
    kept_position_ = run.position;
    if (first_trigger_room(interval_, period, run.position) >= kDeviceSamples) {
      lines_.sayf("trigger at sample %u: %.1f us before it at %s, and the window holds %.1f us: run not sent "
                  "(the client waits: stop it, then lower the capture ratio)",
                  run.position, static_cast<double>(run.position) * static_cast<double>(period) / 1e6, rate(period).c_str(),
                  (kDeviceSamples - 1) * interval_.ns() / 1000);
      return;
    }
  } else if (kept_position_ > 0) {
    const Plan p = plain_plan(interval_, period, asked);
    if (p.count < kept_position_) {
      lines_.sayf("the client keeps a trigger position of %lld samples from an earlier run and %u would crash it: "
                  "run not sent (the client waits: stop it and reconnect to clear the position)",
                  static_cast<long long>(kept_position_), p.count);
      return;
    }
  }
  if (pending_) {
    lines_.say("a newer run replaces the one that was waiting");
  } else {
    said_held_ = false;
    owners_ = client_.holders();
  }
  pending_ = run;
  maybe_start();
}

void Session::maybe_start() {
  if (!pending_) return;
  if (device_meta_ && !handshake_ && !active_ && !checked_) {
    Run run = *pending_;
    pending_.reset();
    start_capture(run);
    return;
  }
  if (said_held_) return;
  said_held_ = true;
  if (active_)
    lines_.say("run held: the device is busy with the previous capture (it is read to its end first)");
  else if (!device_meta_ || handshake_)
    lines_.say("run held until the device is identified");
}

void Session::start_capture(Run run) {
  active_.emplace(Active{run, CaptureCheck(clock_.now(), config_.answer_limit), false});
  if (!device_.write({kRun})) device_lost();
}

void Session::device_bytes(const std::uint8_t *bytes, std::size_t n) {
  const Time now = clock_.now();
  if (handshake_) {
    handshake_->feed(bytes, n, now);
    handshake_step();
  } else if (active_) {
    active_->check.feed(bytes, n, now);
    if (active_->check.state() == CaptureCheck::State::kCut) on_cut();
  } else {
    if (stale_ == 0) stale_head_.clear();
    stale_ += n;
    stale_head_.insert(stale_head_.end(), bytes, bytes + std::min<std::size_t>(n, 32 - stale_head_.size()));
    stale_last_ = now;
  }
}

void Session::device_lost() {
  flush_stale(true);
  lines_.sayf("device on %s is gone; reopening it when it returns (the client's scans find no device meanwhile)",
              shown_path(device_.path()).c_str());
  device_.close();
  device_meta_.reset();
  handshake_.reset();
  next_open_ = clock_.now() + kReopenEvery;
  if (active_) {
    Active a = std::move(*active_);
    active_.reset();
    if (!a.abandoned) {
      if (const unsigned attempt = run_again(a.run)) {
        lines_.sayf("its capture was cut at byte %zu of 16384: nothing of it goes to the client; the run is made "
                    "again when the device is back (attempt %u of %u)",
                    a.check.bytes().size(), attempt, kRunAttempts);
      } else if (!pending_) {
        lines_.sayf("its capture was cut at byte %zu of 16384: nothing sent; the run is given up after %u attempts "
                    "(the client waits: stop it)",
                    a.check.bytes().size(), kRunAttempts);
      }
    }
  }
}

void Session::on_cut() {
  Active a = std::move(*active_);
  active_.reset();
  if (a.check.unanswered()) {
    char limit[96] = "";
    if (config_.board_time_out.count() > 0)
      std::snprintf(limit, sizeof limit, " (the board's time-out is %.1f s)", seconds(config_.board_time_out));
    lines_.sayf("%s%s: %s; identifying the device again", a.check.why().c_str(), limit,
                a.abandoned ? "the run was given up" : "the run is given up (the client waits: stop it)");
  } else if (a.abandoned) {
    lines_.sayf("%s; identifying the device again", a.check.why().c_str());
  } else if (const unsigned attempt = run_again(a.run)) {
    lines_.sayf("%s: nothing of it goes to the client; identifying the device again and making the run again "
                "(attempt %u of %u)",
                a.check.why().c_str(), attempt, kRunAttempts);
  } else if (pending_) {
    lines_.sayf("%s: nothing of it goes to the client; a newer run is waiting; identifying the device again",
                a.check.why().c_str());
  } else {
    lines_.sayf("%s: nothing of it goes to the client, and the run is given up after %u cut captures (the client "
                "waits: stop it); identifying the device again",
                a.check.why().c_str(), kRunAttempts);
  }
  identify_again();
}

unsigned Session::run_again(Run run) {
  if (++run.attempts >= kRunAttempts || pending_) return 0;
  pending_ = run;
  said_held_ = true;
  return run.attempts + 1;
}

void Session::identify_again() {
  handshake_.emplace(clock_.now());
  handshake_step();
}

void Session::on_whole() {
  Active a = std::move(*active_);
  active_.reset();
  std::vector<std::uint8_t> bytes = a.check.take_bytes();
  const bool flat = std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; });
  const auto waited = a.check.first_byte() - a.check.run_sent();
  if (flat && waited >= kTimeOutHint)
    lines_.sayf("no change on any input for %.1f s: the board's time-out, not a trigger", seconds(waited));
  if (a.abandoned) {
    maybe_start();
    return;
  }
  if (debug_ && debug_->start()) {
    checked_.emplace(Checked{a.run, std::move(bytes), clock_.now()});
    return;
  }
  if (debug_)
    lines_.sayf("the debug port is still busy with an earlier reading: this capture takes T %.4g ns (%s)",
                interval_.ns(), interval_from_.c_str());
  deliver(a.run, bytes, interval_, interval_from_);
}

// The debug port's answer for the capture waiting in checked_; none when its time ran out.
void Session::take_interval(const CyclesQuery::Result *r) {
  Checked c = std::move(*checked_);
  checked_.reset();
  if (!r) {
    lines_.sayf("no capture_cycles from the debug port within %.0f s: this capture takes T %.4g ns (%s)",
                seconds(kIntervalWait), interval_.ns(), interval_from_.c_str());
  } else if (const auto t = r->cycles ? measured_interval(*r->cycles, config_.clock_hz) : std::nullopt) {
    interval_ = *t;
    interval_from_ = "capture_cycles " + std::to_string(*r->cycles);
  } else {
    // The interval in use stays: a reading the port refused, or a capture that cannot have taken no time.
    lines_.sayf("%s: this capture takes T %.4g ns (%s)",
                r->cycles ? "capture_cycles is 0: refused" : escaped(r->why, 200).c_str(), interval_.ns(),
                interval_from_.c_str());
  }
  deliver(c.run, c.bytes, interval_, interval_from_);
}

void Session::deliver(Run run, const std::vector<std::uint8_t> &newest_first, const Interval &t,
                      const std::string &from) {
  const std::uint64_t period = run.settings.period_ps();
  const unsigned groups = std::max(1u, run.settings.groups());
  const bool rle = (run.settings.flags & kFlagRle) != 0;
  Plan plan;
  char head[320];
  if (run.trigger) {
    const std::vector<std::uint8_t> samples(newest_first.rbegin(), newest_first.rend());  // time order
    const TriggerPlan tp = trigger_plan(t, period, run.settings.count(), run.position, *run.trigger, samples);
    if (!tp.plan) {
      ++run.captures;
      if (pending_) {
        lines_.sayf("trigger not matched in capture %u; a newer run is waiting", run.captures);
      } else if (run.captures < kTriggerCaptures) {
        pending_ = run;
        said_held_ = true;
      } else {
        lines_.sayf("trigger (mask 0x%02x value 0x%02x) never matched with %u samples before it in %u captures: "
                    "nothing sent (the client waits: stop it)",
                    run.trigger->mask, run.trigger->value, run.position, run.captures);
      }
      maybe_start();
      return;
    }
    plan = *tp.plan;
    plan.count = std::min(plan.count, kMostHanded);
    std::snprintf(head, sizeof head,
                  "run: %s, %u asked, %u handed to the client, T %.4g ns (%s), trigger (mask 0x%02x value 0x%02x) at "
                  "sample %u, device sample %u",
                  rate(period).c_str(), plan.asked, plan.count, t.ns(), from.c_str(), run.trigger->mask,
                  run.trigger->value, run.position, *plan.trigger_sample);
    if (plan.window < plan.asked)
      lines_.sayf("the window holds %u samples from the trigger's start at %s: a shorter capture of %u", plan.window,
                  rate(period).c_str(), plan.count);
  } else {
    plan = plain_plan(t, period, run.settings.count());
    plan.count = std::min(plan.count, kMostHanded);
    std::snprintf(head, sizeof head, "run: %s, %u asked, %u handed to the client, T %.4g ns (%s)", rate(period).c_str(),
                  plan.asked, plan.count, t.ns(), from.c_str());
    if (plan.window < plan.asked)
      lines_.sayf("the window holds %u samples at %s (%u device samples of %.4g ns): a shorter capture of %u",
                  plan.window, rate(period).c_str(), kDeviceSamples, t.ns(), plan.count);
  }
  Delivery d(plan, t, groups, rle);
  std::vector<std::uint8_t> out;
  d.feed(newest_first.data(), newest_first.size(), out);
  handed_.emplace(Handed{head, plan.count, out.size(), client_.consumed(), groups, rle, 0});
  client_.send(out);
  maybe_start();
}

void Session::open_device() {
  std::string why;
  const bool first = first_open_;
  first_open_ = false;
  if (!device_.open(why)) {
    // Another program's port: refused at the start; one that comes back held is waited for, said once.
    if (device_.held() && first) throw std::runtime_error(why);
    if (device_.held() && !said_device_held_) lines_.say("waiting for the device: " + why);
    if (!device_.held() && !said_waiting_)
      lines_.sayf("waiting for the device on %s (%s)", shown_path(device_.path()).c_str(), escaped(why, 200).c_str());
    (device_.held() ? said_device_held_ : said_waiting_) = true;
    next_open_ = clock_.now() + kReopenEvery;
    return;
  }
  said_device_held_ = false;
  identify_again();
}

void Session::handshake_step() {
  const Time now = clock_.now();
  const auto step = handshake_->update(now);
  if (auto out = handshake_->take_output(); !out.empty() && !device_.write(out)) {
    device_lost();
    return;
  }
  if (step == Handshake::Step::kFailed) {
    if (!said_waiting_)
      lines_.sayf("no SUMP device on %s yet: %s", shown_path(device_.path()).c_str(), handshake_->why().c_str());
    said_waiting_ = true;
    handshake_.reset();
    device_.close();
    device_meta_.reset();
    next_open_ = now + kReopenEvery;
    return;
  }
  if (step != Handshake::Step::kDone) return;
  const Handshake h = *handshake_;
  handshake_.reset();
  if (h.drained() > 0) lines_.sayf("read %zu stale bytes from the device away before identifying it", h.drained());
  const bool again = device_meta_ && *device_meta_ == h.metadata();
  device_meta_ = h.metadata();
  said_waiting_ = false;
  if (again) {
    lines_.say("the device answers again");
  } else {
    const Metadata m = client_metadata();
    lines_.sayf("device on %s: \"%s\", %u samples up to %u Hz; to the client: \"%s\", %u samples at most",
                shown_path(device_.path()).c_str(), escaped(h.metadata().name, 64).c_str(), h.metadata().sample_memory,
                h.metadata().max_rate, escaped(m.name, 80).c_str(), m.sample_memory);
  }
  maybe_start();
}

void Session::flush_stale(bool force) {
  if (stale_ == 0 || (!force && clock_.now() - stale_last_ < kQuiet)) return;
  const bool greeting = std::search(stale_head_.begin(), stale_head_.end(), kGreeting, kGreeting + 8) != stale_head_.end();
  lines_.sayf("dropped %zu bytes from the device with no run pending: '%s'%s", stale_,
              escaped(stale_head_.data(), stale_head_.size(), stale_head_.size()).c_str(),
              greeting ? " (its greeting: the board was reset)" : "");
  stale_ = 0;
}

void Session::tick() {
  const Time now = clock_.now();
  lines_.tick();
  if (!device_.is_open() && now >= next_open_) open_device();
  if (handshake_) handshake_step();
  if (active_) {
    const auto state = active_->check.update(now);
    if (state == CaptureCheck::State::kWhole) on_whole();
    else if (state == CaptureCheck::State::kCut) on_cut();
  }
  if (checked_) {
    if (const auto r = debug_->take()) take_interval(&*r);
    else if (now - checked_->since >= kIntervalWait) take_interval(nullptr);
  }
  // Taken once its port has been seen empty on two looks: what was written last takes a moment to
  // show in the port's count.
  if (handed_ && client_.unread() == 0) {
    if (handed_->empty_looks++ > 0) finish_handed(nullptr);
  } else if (handed_) {
    handed_->empty_looks = 0;
  }
  flush_stale(false);
  consumed_mark_ = client_.consumed();
}

Time Session::next_deadline() const {
  const Time now = clock_.now();
  Time next = now + 1s;
  if (!device_.is_open()) next = std::min(next, next_open_);
  if (handshake_) next = std::min(next, handshake_->deadline());
  if (active_) next = std::min(next, active_->check.deadline());
  if (checked_ || handed_) next = std::min(next, now + kLook);
  if (stale_ > 0) next = std::min(next, stale_last_ + kQuiet);
  return next;
}

}  // namespace bridge
