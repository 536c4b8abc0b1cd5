// The bridge between one client port and one device: answers the client itself, runs the device
// when the client runs, and delivers what an analyser at the client's rate would have recorded.
#ifndef BRIDGE_SESSION_H
#define BRIDGE_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/client.h"
#include "bridge/debug_port.h"
#include "bridge/delivery.h"
#include "bridge/device.h"
#include "bridge/sump.h"

namespace bridge {

struct SessionConfig {
  std::string device;         // the device's port
  std::string link;           // the client port's symlink
  Interval interval;          // the device's sampling interval
  std::string interval_from;  // where it came from, for the log
  // With a debug port (HOST:PORT), each capture's interval is the firmware's own capture_cycles,
  // read there at the address given, and taken only within the bounds.
  std::string debug;
  std::uint32_t capture_cycles_address = 0;
  CycleBounds capture_cycles_bounds;
};

class Session {
 public:
  // Makes the client port; throws std::runtime_error (one line) when it cannot.
  explicit Session(const SessionConfig &config);
  const std::string &client_path() const { return client_.path(); }
  // Serve until `stop` turns true. Throws std::runtime_error (one line) when another program holds
  // the device at the start.
  void run(const std::atomic<bool> &stop);

 private:
  using Clock = std::chrono::steady_clock;

  // One run the client asked for.
  struct Run {
    Settings settings;
    std::optional<Trigger> trigger;
    std::uint32_t position = 0;  // the client's trigger marker (a trigger run)
    unsigned captures = 0;       // device captures made for it
  };

  void connect_device();
  void lose_device(const char *how);
  void on_client_bytes(const std::vector<std::uint8_t> &bytes);
  void on_command(const Command &c);
  void on_device_bytes(const std::vector<std::uint8_t> &bytes);
  void request_run();
  void start_run(Run run);
  void begin_delivery();
  void finish_capture();
  void deliver_triggered();
  void give_up(const char *why, bool new_run);
  bool delivery_open() const;
  void sent_to_client(const std::vector<std::uint8_t> &bytes);
  void check_stall(Clock::time_point now);
  void flush_stale_log(Clock::time_point now, bool force);
  Metadata client_metadata() const;

  SessionConfig config_;
  ClientPort client_;
  DevicePort device_;
  std::optional<Metadata> device_meta_;  // the device found behind the port, while it is there
  Clock::time_point next_open_{};
  bool first_open_ = true;
  bool said_waiting_ = false;
  bool said_held_ = false;  // the device is back but another program holds it: said once

  CommandReader reader_;
  Settings settings_;
  std::int64_t kept_position_ = 0;  // the trigger position the client keeps until its next scan

  std::optional<Run> held_;    // waiting for the device
  std::optional<Run> active_;  // the device's capture under way
  std::vector<std::uint8_t> capture_;  // its bytes as they came, newest first
  Clock::time_point run_sent_{}, first_byte_{};
  std::optional<DebugPort> debug_;
  Interval interval_;           // the capture's: measured, or the configured one
  std::string interval_from_;
  std::optional<Plan> plan_;
  std::optional<Delivery> delivery_;
  bool dropped_ = false;         // the client gave the delivery up: the rest is not sent
  bool abandoned_ = false;       // the client gave the device's capture under way up
  std::uint64_t consumed_mark_ = 0;  // what the client had read when the loop last looked
  std::size_t last_unread_ = 0;
  Clock::time_point unread_since_{};

  std::size_t stale_ = 0;  // device bytes with no run pending, not yet reported
  Clock::time_point stale_last_{};
};

}  // namespace bridge

#endif  // BRIDGE_SESSION_H
