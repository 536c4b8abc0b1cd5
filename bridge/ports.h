// What the bridge's decisions touch, as small interfaces: the client's port, the device's port, the
// clock, where lines go, and the debug port's reading of capture_cycles. The session decides through
// them; the loop gives it the real ones and the tests give it fakes.
#ifndef BRIDGE_PORTS_H
#define BRIDGE_PORTS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The time now (monotonic).
  virtual Time now() const = 0;
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Write one finished line for the user (no newline in `text`).
  virtual void line(const std::string &text) = 0;
};

// The client's side: a port whose unread bytes are always known and droppable.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queue bytes for the client and write what the port takes now.
  virtual void send(const std::vector<std::uint8_t> &bytes) = 0;
  // Bytes the client has not read: in the port and still queued.
  virtual std::size_t unread() const = 0;
  // Bytes the client has read since the port was made (a count that only grows).
  virtual std::uint64_t consumed() const = 0;
  // Drop everything the client has not read.
  virtual void drop_unread() = 0;
  // True once after the client discarded its own unread input (as the preload shim has it do before
  // each command it writes); until it is taken nothing more is written to the client.
  virtual bool took_flush() = 0;
  // Bytes of the port's last write: the most that can have gone in after a discard of the client's
  // that came just before it, for the client's next read to take.
  virtual std::size_t last_write() const = 0;
  // True once after another program opened the port.
  virtual bool opened() = 0;
  // The programs other than this one that hold the port open, as "NAME (pid P)" (a look through the
  // system's processes: not for every byte).
  virtual std::vector<std::string> holders() const = 0;
};

// The device's side: a serial port that may come and go.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Open the port; false with `why` when it is not there or cannot be had.
  virtual bool open(std::string &why) = 0;
  // After a refused open: another program holds the port (`why` named it).
  virtual bool held() const = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Write `bytes` whole; false when the port is lost.
  virtual bool write(const std::vector<std::uint8_t> &bytes) = 0;
  virtual const std::string &path() const = 0;
};

// The debug port's blocking read of capture_cycles (bridge::DebugPort's shape): the word, or
// nothing with `why`; it may take a few seconds.
class CyclesReader {
 public:
  virtual ~CyclesReader() = default;
  virtual std::optional<std::uint32_t> read(std::string &why) = 0;
};

// capture_cycles asked without waiting for the answer.
class CyclesQuery {
 public:
  struct Result {
    std::optional<std::uint32_t> cycles;
    std::string why;  // when there are none
  };
  virtual ~CyclesQuery() = default;
  // Start a reading; false while the previous one has not ended.
  virtual bool start() = 0;
  // The reading once it has ended (once), nothing before.
  virtual std::optional<Result> take() = 0;
};

}  // namespace bridge

#endif  // BRIDGE_PORTS_H
