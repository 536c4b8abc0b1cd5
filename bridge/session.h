// The bridge's decisions between one client and one device: it answers the client itself, runs the
// device when the client runs, checks each capture whole before the client gets anything of it, and
// hands the client what an analyser at the client's rate would have recorded. Driven by events and
// the clock through the interfaces of bridge/ports.h, so that the tests drive it with fakes.
#ifndef BRIDGE_SESSION_H
#define BRIDGE_SESSION_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/capture.h"
#include "bridge/debug_port.h"
#include "bridge/delivery.h"
#include "bridge/firmware.h"
#include "bridge/handshake.h"
#include "bridge/lines.h"
#include "bridge/ports.h"
#include "bridge/sump.h"

namespace bridge {

struct SessionConfig {
  std::string device;         // the device's port
  std::string link;           // the client port's symlink
  Interval interval;          // the device's sampling interval
  std::string interval_from;  // where it came from, for the log
  // With a debug port (HOST:PORT), each capture's interval is the firmware's own capture_cycles,
  // read there at the address given.
  std::string debug;
  std::uint32_t capture_cycles_address = 0;
  CycleBounds capture_cycles_bounds;
  std::uint64_t clock_hz = kClockHz;  // the clock capture_cycles counts (the image's timing says)
  // How long a run waits for the device's first byte (the board's time-out and a margin), and the
  // board's time-out itself for the lines (zero when not known).
  std::chrono::milliseconds answer_limit{0};
  std::chrono::milliseconds board_time_out{0};
};

class Session {
 public:
  static constexpr std::chrono::milliseconds kReopenEvery{250};  // looking for a device that is not there
  static constexpr std::chrono::milliseconds kIntervalWait{3000}; // the debug port's reading, at most
  static constexpr unsigned kRunAttempts = 3;       // captures made for a run whose capture was cut
  static constexpr unsigned kTriggerCaptures = 3;   // captures tried for a trigger before telling the user

  // `debug` may be null (no debug port). Nothing happens before the first tick().
  Session(const SessionConfig &config, ClientLink &client, DeviceLink &device, const TimeSource &clock, Lines &lines,
          CyclesQuery *debug);

  // What the client sent.
  void client_bytes(const std::uint8_t *bytes, std::size_t n);
  // A program closed the client's port: when none holds it any more, its run is given up.
  void client_port_closed();
  // What the device sent.
  void device_bytes(const std::uint8_t *bytes, std::size_t n);
  // The device's port is gone (closed by the other end, unplugged).
  void device_lost();
  // Let time pass: deadlines, the device's (re)opening, the debug port's answer, the client's reading.
  // Throws std::runtime_error (one line) when another program holds the device at its first open.
  void tick();
  // When tick() is next due, if no event comes before.
  Time next_deadline() const;

 private:
  // One run the client asked for.
  struct Run {
    Settings settings;
    std::optional<Trigger> trigger;
    std::uint32_t position = 0;  // the client's trigger marker (a trigger run)
    unsigned captures = 0;       // device captures made for its trigger
    unsigned attempts = 0;       // captures of it that were cut
  };
  struct Active {  // the device's capture under way
    Run run;
    CaptureCheck check;
    bool abandoned = false;  // the client gave it up: read to its end, then dropped
  };
  struct Checked {  // a whole capture waiting for its interval from the debug port
    Run run;
    std::vector<std::uint8_t> bytes;  // newest first
    Time since;
  };
  struct Handed {  // a delivery in the client's port
    std::string line;  // the run line, said once the client has it
    std::uint32_t samples = 0;
    std::uint64_t bytes = 0;
    std::uint64_t consumed_at = 0;  // the client's count when it began
    unsigned groups = 1;
    bool rle = false;
    unsigned empty_looks = 0;  // ticks that found the client's port empty
  };

  void on_command(const Command &c);
  void give_up(const char *why, bool new_run);
  void finish_handed(const char *why);
  void request_run();
  void maybe_start();
  void start_capture(Run run);
  void on_whole();
  void on_cut();
  // Queues `run` once more after a cut capture, unless it has had its attempts or a newer run waits:
  // the number of the attempt it now waits for (from 1), or 0.
  unsigned run_again(Run run);
  void deliver(Run run, const std::vector<std::uint8_t> &newest_first, const Interval &t, const std::string &from);
  void take_interval(const CyclesQuery::Result *result);
  void open_device();
  void handshake_step();
  void identify_again();
  void flush_stale(bool force);
  bool run_pending() const;
  bool second_program() const;
  Metadata client_metadata() const;
  std::string rate(std::uint64_t period_ps) const;

  SessionConfig config_;
  ClientLink &client_;
  DeviceLink &device_;
  const TimeSource &clock_;
  Lines &lines_;
  CyclesQuery *debug_;

  std::optional<Metadata> device_meta_;  // the device found behind the port, while it is there
  std::optional<Handshake> handshake_;
  Time next_open_{};
  bool said_waiting_ = false;
  bool first_open_ = true;          // a device another program holds is refused at the first open
  bool said_device_held_ = false;   // ... and, later, waited for and said once

  CommandReader reader_;
  Settings settings_;
  std::int64_t kept_position_ = 0;  // the trigger position the client keeps until its next scan
  std::uint64_t consumed_mark_ = 0;  // what the client had read at the last tick
  std::uint64_t raced_ = 0;          // bytes of an old run the client's new commands may find it took
  std::uint64_t raced_samples_ = 0;  // of a delivery given up, samples the client's next run may hold

  std::vector<std::string> owners_;  // the programs holding the client's port when it asked for its run
  bool intruder_ = false;            // another program holds it beside them: its bytes are not taken
  std::optional<Run> pending_;  // wants the device
  std::optional<Active> active_;
  std::optional<Checked> checked_;
  std::optional<Handed> handed_;
  bool said_held_ = false;

  Interval interval_;           // in use: the last measured one accepted, or the configured one
  std::string interval_from_;

  std::size_t stale_ = 0;  // device bytes with no run pending, not yet reported
  std::vector<std::uint8_t> stale_head_;
  Time stale_last_{};
};

}  // namespace bridge

#endif  // BRIDGE_SESSION_H
