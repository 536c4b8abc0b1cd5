// The bridge's decisions without processes: the Session driven with fakes of its ports, its clock and
// its log, against a scripted board (identify, metadata, and for each run a whole capture or a fault)
// and the byte sequences of both client dialects (libsigrok 0.5.2 and the development series).
// Time is the fake clock's: a 27 s time-out takes no time.
#include "bridge/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/firmware.h"
#include "bridge/lines.h"
#include "hostio/timing.h"

// The firmware's own constants (its header names the log count apart from the C library's index()).
#define PLATFORM_FAKE
#include "pravolin.h"
#undef index

namespace {

using namespace std::chrono_literals;
using bridge::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSamples = bridge::kDeviceSamples;
const bridge::Interval kModel{87'500, 1};  // test data: 7 cycles of 12.5 ns

// ---- fakes ----

struct FakeClock : bridge::TimeSource {
  Time t = Time{} + 1000h;
  Time now() const override { return t; }
};

struct FakeSink : bridge::LineSink {
  std::vector<std::string> lines;
  void line(const std::string &text) override { lines.push_back(text); }
};

// The client's port: what the bridge wrote and the client has not taken yet, and what it took.
struct FakeClient : bridge::ClientLink {
  Bytes port, taken;
  std::uint64_t read = 0;
  std::vector<std::string> holding = {"sigrok-cli (pid 100)"};
  void send(const Bytes &b) override { port.insert(port.end(), b.begin(), b.end()); }
  std::size_t unread() const override { return port.size(); }
  std::uint64_t consumed() const override { return read; }
  void drop_unread() override { port.clear(); }
  std::vector<std::string> holders() const override { return holding; }
  bool flushed = false;  // the client discarded its unread input (the preload shim's, before a command)
  std::size_t wrote_last = 0;
  bool took_flush() override { return std::exchange(flushed, false); }
  bool newly_opened = false;
  bool opened() override { return std::exchange(newly_opened, false); }
  std::size_t last_write() const override { return wrote_last; }
  // The client discards its unread input, as the preload shim has it do before each command.
  void discard() {
    port.clear();
    flushed = true;
  }
  // The client reads up to `n` bytes.
  Bytes take(std::size_t n = SIZE_MAX) {
    n = std::min(n, port.size());
    Bytes out(port.begin(), port.begin() + static_cast<std::ptrdiff_t>(n));
    port.erase(port.begin(), port.begin() + static_cast<std::ptrdiff_t>(n));
    read += n;
    taken.insert(taken.end(), out.begin(), out.end());
    return out;
  }
};

struct FakeDevice : bridge::DeviceLink {
  bool present = true, opened = false;
  Bytes written;
  std::string where = "/dev/ttyACM0", refusal = "No such file or directory";
  bool held_by_another = false;  // another program has the port's lock: the open is refused naming it
  bool open(std::string &why) override {
    if (held_by_another) why = "/dev/ttyACM0 is in use by capture (pid 7); one program per port";
    else if (!present) why = refusal;
    return opened = present && !held_by_another;
  }
  bool held() const override { return held_by_another; }
  void close() override { opened = false; }
  bool is_open() const override { return opened; }
  bool write(const Bytes &b) override {
    if (!opened) return false;
    written.insert(written.end(), b.begin(), b.end());
    return true;
  }
  const std::string &path() const override { return where; }
};

// The debug port: each reading gives `answer` after `takes`.
struct FakeCycles : bridge::CyclesQuery {
  explicit FakeCycles(const FakeClock &c) : clock(c) {}
  const FakeClock &clock;
  Result answer{114'692, ""};
  std::chrono::milliseconds takes = 20ms;
  bool busy = false;
  Time due{};
  int started = 0;
  bool start() override {
    if (busy) return false;
    busy = true;
    due = clock.t + takes;
    ++started;
    return true;
  }
  std::optional<Result> take() override {
    if (!busy || clock.t < due) return std::nullopt;
    busy = false;
    return answer;
  }
};

// ---- the scripted board ----

// What the board does for a run command.
enum class Act {
  kWhole,          // its 16384 bytes
  kShort,          // `at` bytes, then nothing
  kGreeting,       // `at` bytes, then a reset: its greeting, and the commands it had are lost
  kGreetingAfter,  // its 16384 bytes, then a reset right after them
  kTrailing,       // its 16384 bytes and 10 more
  kNothing,        // never a byte (a firmware that hangs)
  kGone,           // `at` bytes, then the port is gone for a second
  kTimeOut,        // no change for the board's time-out, then a flat capture
};
struct Answer {
  Act act;
  std::size_t at = 0;
};

// The device's capture for run `k` as it sends it (newest first): a counter stepping every 11 device
// samples from a start of its own, so that each run's capture can be told from every other.
Bytes capture_of(int k) {
  Bytes newest_first(kSamples);
  for (std::uint32_t i = 0; i < kSamples; ++i)
    newest_first[kSamples - 1 - i] = static_cast<std::uint8_t>(k * 97 + i / 11);
  return newest_first;
}

class Board {
 public:
  Board(FakeDevice &device, std::vector<Answer> answers) : device_(device), answers_(std::move(answers)) {}
  bridge::Metadata meta{"Quillantropex v0.1", kSamples, 10'000'000, 8, 2};
  Bytes identity = {'1', 'A', 'L', 'S'};
  int runs = 0;
  int identifies = 0;
  bool gone_now = false;

  // What the board sends in the millisecond ending at `now`.
  Bytes step(Time now) {
    Bytes out;
    gone_now = false;
    if (back_at_ != Time{} && now >= back_at_) {
      device_.present = true;
      back_at_ = {};
    }
    if (!device_.opened || hung_) {
      seen_ = device_.written.size();
      return out;
    }
    if (streaming_) {
      while (sent_ < stream_.size() && start_ + sent_ * 87us <= now) {
        if (gone_at_ && sent_ == *gone_at_) {
          device_.present = false;
          device_.opened = false;
          gone_now = true;
          back_at_ = now + 1s;
          streaming_ = false;
          return out;
        }
        out.push_back(stream_[sent_++]);
      }
      if (sent_ < stream_.size()) return out;
      streaming_ = false;
      if (lose_commands_) seen_ = device_.written.size();  // a reset: what it had not read is gone
      return out;
    }
    while (seen_ < device_.written.size()) {
      const std::uint8_t c = device_.written[seen_++];
      if (c == bridge::kIdentify) {
        ++identifies;
        out.insert(out.end(), identity.begin(), identity.end());
      } else if (c == bridge::kMetadata) {
        const Bytes m = bridge::encode_metadata(meta);
        out.insert(out.end(), m.begin(), m.end());
      } else if (c == bridge::kRun) {
        begin_run(now);
        return out;
      }
    }
    return out;
  }

 private:
  void begin_run(Time now) {
    const Answer a = answers_[std::min<std::size_t>(runs, answers_.size() - 1)];
    const Bytes whole = capture_of(runs);
    ++runs;
    streaming_ = true;
    sent_ = 0;
    gone_at_.reset();
    lose_commands_ = false;
    start_ = now + 1ms;
    const Bytes greeting(bridge::kGreeting, bridge::kGreeting + bridge::kGreetingSize);
    switch (a.act) {
      case Act::kWhole: stream_ = whole; break;
      case Act::kShort: stream_.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(a.at)); break;
      case Act::kGreeting:
        stream_.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(a.at));
        stream_.insert(stream_.end(), greeting.begin(), greeting.end());
        lose_commands_ = true;
        break;
      case Act::kGreetingAfter:
        stream_ = whole;
        stream_.insert(stream_.end(), greeting.begin(), greeting.end());
        lose_commands_ = true;
        break;
      case Act::kTrailing:
        stream_ = whole;
        stream_.insert(stream_.end(), 10, 0xAA);
        break;
      case Act::kNothing:
        stream_.clear();
        streaming_ = false;
        hung_ = true;
        break;
      case Act::kGone:
        stream_ = whole;
        gone_at_ = a.at;
        break;
      case Act::kTimeOut:
        stream_.assign(kSamples, 0x5A);
        start_ = now + bridge::board_time_out(8);
        break;
    }
  }

  FakeDevice &device_;
  std::vector<Answer> answers_;
  std::size_t seen_ = 0;
  bool streaming_ = false, lose_commands_ = false, hung_ = false;
  Bytes stream_;
  std::size_t sent_ = 0;
  std::optional<std::size_t> gone_at_;
  Time start_{}, back_at_{};
};

// ---- the client dialects, as the bytes they send ----

Bytes resets() { return {0, 0, 0, 0, 0}; }
Bytes scan() { return {0, 0, 0, 0, 0, bridge::kIdentify}; }
Bytes long_command(std::uint8_t op, std::uint32_t arg) {
  return {op, static_cast<std::uint8_t>(arg), static_cast<std::uint8_t>(arg >> 8), static_cast<std::uint8_t>(arg >> 16),
          static_cast<std::uint8_t>(arg >> 24)};
}
// An acquisition as both dialects configure it: stage 0, divider, counts, flags, run.
Bytes acquisition(std::uint32_t rate_hz, std::uint32_t samples) {
  const std::uint32_t quads = (samples + 3) / 4 - 1;
  Bytes b;
  for (const Bytes &c : {long_command(0xC0, 0), long_command(0xC1, 0), long_command(0xC2, 8),
                         long_command(0x80, 100'000'000 / rate_hz - 1), long_command(0x81, quads | quads << 16),
                         long_command(0x82, 0x3A)})
    b.insert(b.end(), c.begin(), c.end());
  b.push_back(bridge::kRun);
  return b;
}

// ---- the rig ----

struct Rig {
  explicit Rig(std::vector<Answer> answers, bool debug = false) : board(device, std::move(answers)) {
    config.device = device.where;
    config.interval = kModel;
    config.interval_from = "the model's";
    config.board_time_out = bridge::board_time_out(8);
    config.answer_limit = bridge::answer_limit(8);
    session.emplace(config, client, device, clock, lines, debug ? &cycles : nullptr);
  }

  // Let `d` pass in steps of 1 ms; a reading client takes what its port holds each step.
  void run_for(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 1ms) {
      clock.t += 1ms;
      const Bytes b = board.step(clock.t);
      if (!b.empty()) session->device_bytes(b.data(), b.size());
      if (board.gone_now) session->device_lost();
      session->tick();
      if (reading) client.take();
    }
  }
  void send(const Bytes &b) { session->client_bytes(b.data(), b.size()); }
  // The client's program ended: its port closed, nothing holds it.
  void client_exits() {
    client.holding.clear();
    session->client_port_closed();
  }
  // A 0.5.2 scan: the replies the client reads 20 ms after its commands.
  Bytes scan_reply() {
    const bool was = reading;
    reading = false;
    client.take();
    send(scan());
    run_for(20ms);
    Bytes id = client.take(4);
    send({bridge::kMetadata});
    run_for(20ms);
    client.take();
    reading = was;
    return id;
  }
  std::size_t said(const std::string &text) const {
    return static_cast<std::size_t>(std::count_if(sink.lines.begin(), sink.lines.end(),
                                                  [&](const std::string &l) { return l.find(text) != std::string::npos; }));
  }
  std::string log() const {
    std::string s;
    for (const auto &l : sink.lines) s += "  " + l + "\n";
    return s;
  }
  int runs_written() const { return static_cast<int>(std::count(device.written.begin(), device.written.end(), bridge::kRun)); }

  FakeClock clock;
  FakeSink sink;
  FakeClient client;
  FakeDevice device;
  FakeCycles cycles{clock};
  bridge::Lines lines{sink, clock};
  bridge::SessionConfig config;
  Board board;
  std::optional<bridge::Session> session;
  bool reading = true;
};

// What a client at `rate_hz` asking `samples` gets from the whole capture of run `k`, as the bridge
// sends it (newest first).
Bytes delivery_of(int k, std::uint32_t rate_hz, std::uint32_t samples, const bridge::Interval &t = kModel) {
  const bridge::Plan plan = bridge::plain_plan(t, 1'000'000'000'000ULL / rate_hz, (samples + 3) / 4 * 4);
  bridge::Delivery d(plan, t, 1);
  Bytes out;
  const Bytes c = capture_of(k);
  d.feed(c.data(), c.size(), out);
  return out;
}

bool holds_greeting(const Bytes &b) {
  return std::search(b.begin(), b.end(), bridge::kGreeting, bridge::kGreeting + 5) != b.end();
}

// The bridge is ready once the board answered identify and metadata.
void ready(Rig &r) {
  r.run_for(500ms);
  ASSERT_EQ(r.said("to the client:"), 1u) << r.log();
}

// ---- one program per port ----

// A device another program holds: refused at the first open (the bridge ends with the line); held
// again later (after the device was lost), waited for, said once, and taken when it is free.
TEST(SessionDevicePort, HeldAtTheStartIsRefusedHeldLaterIsWaitedForAndSaidOnce) {
  {
    Rig r({Answer{}});
    r.device.held_by_another = true;
    EXPECT_THROW(r.run_for(1ms), std::runtime_error);
  }
  Rig r({Answer{}});
  ASSERT_NO_FATAL_FAILURE(ready(r));
  r.device.held_by_another = true;
  r.session->device_lost();
  r.run_for(2s);
  EXPECT_EQ(r.said("waiting for the device: /dev/ttyACM0 is in use by capture (pid 7)"), 1u) << r.log();
  r.device.held_by_another = false;
  r.run_for(1s);
  EXPECT_TRUE(r.device.is_open()) << r.log();
  EXPECT_EQ(r.said("to the client:"), 2u) << r.log();
}

// ---- device faults ----

TEST(SessionDeviceFaults, EachEndsInAWholeCaptureOfItsOwnOrIsToldAndGivenUp) {
  const struct {
    const char *name;
    std::vector<Answer> answers;
    std::chrono::milliseconds wait;  // for the run to end
    const char *told;                // a line that says the fault ("" for none)
    std::optional<int> whole;        // the run whose capture the client gets, or none
    int runs;                        // run commands the device saw
  } cases[] = {
      {"whole", {{Act::kWhole}}, 3s, "", 0, 1},
      {"stops short, then whole", {{Act::kShort, 6475}, {Act::kWhole}}, 6s, "stream stopped at byte 6475 of 16384", 1, 2},
      {"greeting mid-stream, then whole", {{Act::kGreeting, 9000}, {Act::kWhole}}, 6s, "greeting at byte 9000", 1, 2},
      {"greeting ends exactly at the 16384th byte", {{Act::kGreeting, 16362}, {Act::kWhole}}, 6s,
       "greeting at byte 16362", 1, 2},
      {"greeting right after the stream", {{Act::kGreetingAfter}, {Act::kWhole}}, 6s,
       "greeting right after its 16384 bytes", 1, 2},
      {"more than 16384 bytes", {{Act::kTrailing}, {Act::kWhole}}, 6s, "more than 16384 bytes", 1, 2},
      {"gone mid-stream, back, then whole", {{Act::kGone, 5000}, {Act::kWhole}}, 6s, "cut at byte 5000 of 16384", 1, 2},
      {"cut three times", {{Act::kShort, 100}}, 8s, "given up after 3 cut captures", std::nullopt, 3},
      {"never answers", {{Act::kNothing}}, 33s, "sent nothing for 31.8 s after the run command", std::nullopt, 1},
      {"the board's time-out", {{Act::kTimeOut}}, 30s, "no change on any input for 26.8 s", 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.answers);
    ASSERT_NO_FATAL_FAILURE(ready(r));
    const auto identifies = std::count(r.device.written.begin(), r.device.written.end(), bridge::kIdentify);
    r.send(acquisition(10'000'000, 14336));
    r.run_for(c.wait);
    if (*c.told) {
      EXPECT_EQ(r.said(c.told), 1u) << r.log();
    }
    EXPECT_EQ(r.runs_written(), c.runs) << r.log();
    if (c.runs > 1 || !c.whole) {
      EXPECT_GT(std::count(r.device.written.begin(), r.device.written.end(), bridge::kIdentify), identifies)
          << "identified again after the fault\n" << r.log();
    }
    EXPECT_FALSE(holds_greeting(r.client.taken));
    if (c.whole) {
      Bytes expected = delivery_of(*c.whole, 10'000'000, 14336);
      if (c.answers[0].act == Act::kTimeOut) expected.assign(14336, 0x5A);
      EXPECT_TRUE(r.client.taken == expected) << r.client.taken.size() << " bytes, not the capture of run " << *c.whole
                                              << "\n" << r.log();
      EXPECT_EQ(r.said("run: 10 MHz, 14336 asked, 14336 handed to the client"), 1u) << r.log();
    } else {
      EXPECT_TRUE(r.client.taken.empty()) << r.client.taken.size() << " bytes handed\n" << r.log();
      EXPECT_EQ(r.said("the client waits: stop it"), 1u) << r.log();
    }
    // Whatever happened, the next run is whole and its own.
    r.board.gone_now = false;
    r.client.taken.clear();
    const int next = r.board.runs;
    r.send(acquisition(10'000'000, 14336));
    r.run_for(c.answers.back().act == Act::kNothing ? 1s : 3s);
    if (c.answers.back().act == Act::kWhole) {
      EXPECT_TRUE(r.client.taken == delivery_of(next, 10'000'000, 14336)) << "the next run\n" << r.log();
    }
  }
}

// The capture is handed over only once it is whole and checked: nothing reaches the client while the
// device streams, and a run line is said only after the client has what it tells.
TEST(SessionDeviceFaults, NothingIsHandedBeforeTheCaptureIsWholeAndTheRunLineComesAfter) {
  Rig r({{Act::kWhole}});
  ASSERT_NO_FATAL_FAILURE(ready(r));
  r.reading = false;
  r.send(acquisition(10'000'000, 14336));
  r.run_for(1400ms);  // 16384 bytes take 1.43 s
  EXPECT_EQ(r.client.unread(), 0u);
  r.run_for(200ms);
  EXPECT_EQ(r.client.unread(), 14336u);
  EXPECT_EQ(r.said("run:"), 0u) << "a run line before the client had its capture\n" << r.log();
  r.client.take(14336);
  r.run_for(10ms);
  EXPECT_EQ(r.said("run: 10 MHz, 14336 asked, 14336 handed to the client"), 1u) << r.log();
}

// ---- the client's side, both dialects ----

TEST(SessionClients, DialectsAndClientFaults) {
  const struct {
    const char *name;
    // After the client's run command: what it does (`r` the rig), and what is expected.
    void (*act)(Rig &r);
    bool whole;        // the client has the whole capture of run 0 in the end
    const char *told;  // a line that must be said ("" for none)
    const char *quiet; // a line that must not be said ("" for none)
  } cases[] = {
      {"0.5.2: reads its capture and closes the port",
       [](Rig &r) {
         r.run_for(2s);
         r.client_exits();
         r.run_for(10ms);
       },
       true, "run: 10 MHz, 14336 asked, 14336 handed", "closed its port"},
      {"development series: reads its capture, then five resets",
       [](Rig &r) {
         r.run_for(2s);
         r.send(resets());
         r.run_for(10ms);
       },
       true, "run: 10 MHz, 14336 asked, 14336 handed", "sent a reset"},
      {"development series: Stop while the device captures (five resets)",
       [](Rig &r) {
         r.run_for(500ms);
         r.send(resets());
         r.run_for(2s);
       },
       false, "the client sent a reset while the device captured for it", ""},
      {"a client that pauses 60 s before it reads",
       [](Rig &r) {
         r.reading = false;
         r.run_for(60s);
         r.reading = true;
         r.run_for(10ms);
       },
       true, "run: 10 MHz, 14336 asked, 14336 handed", "the client took"},
      {"a client that pauses 10 s after 2000 bytes",
       [](Rig &r) {
         r.reading = false;
         r.run_for(2s);
         r.client.take(2000);
         r.run_for(10s);
         r.reading = true;
         r.run_for(10ms);
       },
       true, "run: 10 MHz, 14336 asked, 14336 handed", "the client took"},
      {"a client killed while the device captures",
       [](Rig &r) {
         r.run_for(300ms);
         r.client_exits();
         r.run_for(2s);
       },
       false, "the client closed its port while the device captured for it", "run:"},
      {"a client killed while it reads",
       [](Rig &r) {
         r.reading = false;
         r.run_for(2s);
         r.client.take(3000);
         r.client_exits();
         r.run_for(10ms);
       },
       false, "the client took 3000 of them, then closed its port", ""},
      {"a scan while the device captures",
       [](Rig &r) {
         r.run_for(300ms);
         EXPECT_EQ(r.scan_reply(), (Bytes{'1', 'A', 'L', 'S'}));
         r.run_for(2s);
       },
       false, "the client sent a reset while the device captured for it", "run:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{Act::kWhole}});
    ASSERT_NO_FATAL_FAILURE(ready(r));
    ASSERT_EQ(r.scan_reply(), (Bytes{'1', 'A', 'L', 'S'}));
    r.client.taken.clear();
    r.send(acquisition(10'000'000, 14336));
    c.act(r);
    if (c.whole) {
      EXPECT_TRUE(r.client.taken == delivery_of(0, 10'000'000, 14336)) << r.client.taken.size() << "\n" << r.log();
    } else {
      EXPECT_NE(r.client.taken.size(), 14336u) << r.log();
    }
    if (*c.told) {
      EXPECT_EQ(r.said(c.told), 1u) << r.log();
    }
    if (*c.quiet) {
      EXPECT_EQ(r.said(c.quiet), 0u) << r.log();
    }
    // A scan at any moment after finds the device, and the next run is whole and its own.
    r.client.holding = {"sigrok-cli (pid 101)"};
    r.client.port.clear();
    r.reading = true;
    EXPECT_EQ(r.scan_reply(), (Bytes{'1', 'A', 'L', 'S'})) << r.log();
    r.client.taken.clear();
    const int next = r.board.runs;
    r.send(acquisition(10'000'000, 14336));
    r.run_for(3s);
    EXPECT_TRUE(r.client.taken == delivery_of(next, 10'000'000, 14336)) << "the next run\n" << r.log();
  }
}

// PulseView 0.4.2's Stop sends nothing: the capture waits in its port, unread, for any length of time.
// Its next Run's commands give the old one up; the new capture is whole and the new run's own.
TEST(SessionClients, SilentStopThenRunGetsOnlyTheNewCapture) {
  Rig r({{Act::kWhole}});
  ASSERT_NO_FATAL_FAILURE(ready(r));
  r.reading = false;
  r.send(acquisition(10'000'000, 14336));
  r.run_for(30s);
  EXPECT_EQ(r.client.unread(), 14336u) << "the stopped run's capture is kept for the client";
  EXPECT_EQ(r.said("the client took") + r.said("dropped"), 0u) << r.log();
  // Run again: under the preload shim the client discards its unread input before it writes.
  r.client.discard();
  r.reading = true;
  r.send(acquisition(10'000'000, 14336));
  r.run_for(3s);
  EXPECT_TRUE(r.client.taken == delivery_of(1, 10'000'000, 14336)) << r.log();
  EXPECT_EQ(r.said("the client took 0 of them, then configured another run"), 1u) << r.log();
  EXPECT_EQ(r.said("may hold"), 0u) << r.log();
}

// When the client may have taken bytes of the old run before its new run's commands came, the bridge
// tells it (an upper bound): with the client's discard seen, what the port's last write can have put
// in after it; without (a client not under the shim), what it read since the loop last looked.
TEST(SessionClients, BytesOfTheOldRunTakenByTheNewOneAreTold) {
  const struct {
    const char *name;
    bool discarded;
    std::size_t last_write, read;
    bool resets_first;  // the run's commands led by five resets (a trigger's set-up)
    const char *told;
  } cases[] = {
      {"discard seen, nothing written after the last look", true, 0, 0, false, nullptr},
      {"discard seen, a write after it", true, 700, 0, false, "that capture may hold 700 samples of the previous run"},
      {"discard seen, a write after it, resets first", true, 700, 0, true,
       "that capture may hold 700 samples of the previous run"},
      {"no discard, bytes read since the last look", false, 0, 64, false,
       "that capture may hold 64 samples of the previous run"},
      {"no discard, bytes read since the last look, resets first", false, 0, 64, true,
       "that capture may hold 64 samples of the previous run"},
      {"no discard, nothing read", false, 0, 0, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{Act::kWhole}});
    ASSERT_NO_FATAL_FAILURE(ready(r));
    r.reading = false;
    r.send(acquisition(10'000'000, 14336));
    r.run_for(2s);
    r.client.take(c.read);  // read between the loop's last look and the new commands
    if (c.discarded) r.client.discard();
    r.client.wrote_last = c.last_write;
    Bytes again = acquisition(10'000'000, 14336);
    if (c.resets_first) again.insert(again.begin(), 5, bridge::kReset);
    r.send(again);
    EXPECT_EQ(r.said("may hold"), c.told ? 1u : 0u) << r.log();
    if (c.told) {
      EXPECT_EQ(r.said(c.told), 1u) << r.log();
    }
  }
}

// A second program that opens the port while the first one's run is under way (a client still
// reading when another is started) is not answered; the first gets its whole capture.
TEST(SessionClients, SecondProgramDuringARunIsNotAnswered) {
  Rig r({{Act::kWhole}});
  ASSERT_NO_FATAL_FAILURE(ready(r));
  r.send(acquisition(10'000'000, 14336));
  r.run_for(300ms);
  r.client.holding.push_back("sigrok-cli (pid 200)");
  r.client.newly_opened = true;
  r.client.taken.clear();
  r.send(scan());
  r.run_for(2s);
  EXPECT_EQ(r.said("a second program opened the client's port while a run is under way (sigrok-cli (pid 100), "
                   "sigrok-cli (pid 200))"),
            1u)
      << r.log();
  EXPECT_TRUE(r.client.taken == delivery_of(0, 10'000'000, 14336)) << r.log();
  r.client.holding = {"sigrok-cli (pid 200)"};
  EXPECT_EQ(r.scan_reply(), (Bytes{'1', 'A', 'L', 'S'})) << r.log();
}

// ---- lines ----

TEST(SessionLines, AFloodOfRunCommandsIsSaidOnceWithACount) {
  Rig r({{Act::kWhole}});
  ASSERT_NO_FATAL_FAILURE(ready(r));
  const std::size_t before = r.sink.lines.size();
  for (int ms = 0; ms < 3000; ++ms) {
    r.send(Bytes(100, bridge::kRun));
    r.run_for(1ms);
  }
  r.run_for(5s);
  EXPECT_LT(r.sink.lines.size() - before, 20u) << r.log();
  EXPECT_GE(r.said("more times in"), 1u) << r.log();
}

TEST(SessionLines, DeviceBytesEscapedLongPathsShortenedWithTheReasonKept) {
  {
    Rig r({{Act::kWhole}});
    r.board.identity = {0x1B, '[', '2', 'J', '\n', 'x'};
    r.run_for(500ms);
    ASSERT_EQ(r.said("reply '\\x1b[2J' to the identify command"), 1u) << r.log();
    for (const auto &l : r.sink.lines)
      for (char ch : l) ASSERT_GE(static_cast<unsigned char>(ch), 0x20) << l;
  }
  {
    Rig r({{Act::kWhole}});
    r.device.present = false;
    r.device.where = "/dev/" + std::string(40'000, 'p');
    r.run_for(10ms);
    ASSERT_EQ(r.sink.lines.size(), 1u) << r.log();
    EXPECT_LE(r.sink.lines[0].size(), bridge::kMaxLine);
    EXPECT_NE(r.sink.lines[0].find("(No such file or directory)"), std::string::npos) << r.sink.lines[0];
  }
}

// The sample memory announced is what the window gives at the fastest rate a client can set at or
// below the device's maximum (100 MHz / (d + 1)), whatever maximum the device announces, and never a
// whole device capture's 16384 (that count marks a file taken straight from the firmware).
TEST(SessionLines, AnnouncedSampleMemoryIsWhatTheWindowGives) {
  const struct {
    std::uint32_t max_rate;
    std::uint64_t fastest_ps;
  } cases[] = {{10'000'000, 100'000}, {0xFFFFFFFF, 10'000}, {7'000'000, 150'000}, {1, 167'772'160'000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_rate);
    Rig r({{Act::kWhole}});
    r.board.meta.max_rate = c.max_rate;
    ASSERT_NO_FATAL_FAILURE(ready(r));
    r.client.take();
    r.send({bridge::kMetadata});
    bridge::MetadataReader reader;
    for (std::uint8_t b : r.client.take()) reader.feed(b);
    ASSERT_TRUE(reader.done());
    const std::uint32_t window = bridge::window_samples(kModel, c.fastest_ps);
    EXPECT_EQ(reader.metadata().sample_memory, std::min(window, bridge::kDeviceSamples - 1));
  }
}

// ---- the interval from the debug port ----

TEST(SessionInterval, ReadAfterTheStreamWithoutHoldingTheClient) {
  const struct {
    const char *name;
    std::optional<std::uint32_t> cycles;
    std::chrono::milliseconds takes;
    const char *told;
    bridge::Interval used;
  } cases[] = {
      {"measured", 114'692, 20ms, "(capture_cycles 114692)", bridge::Interval{114'692 * 12'500, 16'384}},
      {"0 cycles", 0, 20ms, "capture_cycles is 0: refused", kModel},
      {"a reading the port refuses", std::nullopt, 20ms, "bad checksum: this capture takes T 87.5 ns (the model's)", kModel},
      {"no answer", 114'692, 1h, "no capture_cycles from the debug port within 3 s", kModel},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{Act::kWhole}}, true);
    r.cycles.answer = {c.cycles, "bad checksum"};
    r.cycles.takes = c.takes;
    ASSERT_NO_FATAL_FAILURE(ready(r));
    r.client.taken.clear();
    r.send(acquisition(10'000'000, 14336));
    r.run_for(1400ms);  // the stream's last byte comes at 1.43 s
    EXPECT_EQ(r.cycles.started, 0) << "read while the device streams";
    r.run_for(100ms);
    EXPECT_EQ(r.cycles.started, 1) << "read after the stream";
    // The client is answered while the reading is out (metadata: a scan would give the run up).
    if (c.takes > 1s) {
      r.send({bridge::kMetadata});
      r.run_for(1ms);
      EXPECT_EQ(r.client.taken.size(), bridge::encode_metadata({"Quillantropex v0.1 via bridge", 14336, 10'000'000, 8, 2}).size());
      r.client.taken.clear();
    }
    r.run_for(4s);
    EXPECT_EQ(r.said(c.told), 1u) << r.log();
    EXPECT_TRUE(r.client.taken == delivery_of(0, 10'000'000, 14336, c.used)) << r.log();
  }
}

// ---- the board's time-out ----

TEST(SessionTimeOut, DefaultIsTheBoardsTimeOutFromTheImagesWaitLoopAndAMargin) {
  // The image's timing as the build keeps it beside the image (what the bridge reads).
  std::string why;
  const auto timing = hostio::read_timing_beside(PRAVOLIN_FIRMWARE_ELF, why);
  ASSERT_TRUE(timing) << why;
  ASSERT_EQ(timing->wait.cycles_min, timing->wait.cycles_max);
  EXPECT_EQ(bridge::kTimeOutPolls, CHANGE_POLLS);
  const auto limit = bridge::answer_limit(timing->wait.cycles_min);
  // 268,435,455 polls of the image's wait loop at 80 MHz, and 5 s.
  EXPECT_EQ(limit, std::chrono::milliseconds(CHANGE_POLLS * timing->wait.cycles_min * 12'500 / 1'000'000'000) + 5s);
  EXPECT_NEAR(std::chrono::duration<double>(limit).count(), 26.84 + 5, 0.05) << "the model's wait of 8 cycles a poll";
}

// ---- lines on their own ----

TEST(Lines, RepeatsCountedBurstsBounded) {
  FakeClock clock;
  FakeSink sink;
  bridge::Lines lines(sink, clock);
  for (int i = 0; i < 1000; ++i) {
    lines.say("run held");
    clock.t += 1ms;
  }
  clock.t += 3s;
  lines.tick();
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"run held", "(the line above 999 more times in 1.0 s)"}));
  sink.lines.clear();
  clock.t += 1s;
  for (int i = 0; i < 100; ++i) lines.say("line " + std::to_string(i));
  clock.t += 1s;
  lines.tick();
  ASSERT_EQ(sink.lines.size(), bridge::Lines::kBurst + 1);
  EXPECT_EQ(sink.lines.back(), "(80 more lines not shown: more than 20 in a second)");
}

TEST(Lines, FitAndEscape) {
  EXPECT_EQ(bridge::escaped(std::string("Hello\r\r\n\x1b[0m'\\")), "Hello\\r\\r\\n\\x1b[0m\\'\\\\");
  EXPECT_EQ(bridge::escaped(std::string(40, 'a'), 4), "aaaa... (40 bytes)");
  const std::string path = "/tmp/" + std::string(40'000, 'x') + "/bridge.pty";
  const std::string line = bridge::fit_line("open " + path + ": Permission denied");
  EXPECT_LE(line.size(), bridge::kMaxLine);
  EXPECT_EQ(line.substr(line.size() - 19), ": Permission denied");
  EXPECT_EQ(line.substr(0, 10), "open /tmp/");
  EXPECT_EQ(bridge::fit_line("a\nb"), "a\\nb");
}

}  // namespace
