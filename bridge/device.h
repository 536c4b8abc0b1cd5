// The device side: the board's serial port (or the simulator's pty), locked for this program and
// opened exclusively in raw mode, and the handshake that finds a SUMP device behind it.
#ifndef BRIDGE_DEVICE_H
#define BRIDGE_DEVICE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sump.h"

namespace bridge {

class DevicePort {
 public:
  explicit DevicePort(std::string path) : path_(std::move(path)) {}
  ~DevicePort() { close(); }
  DevicePort(const DevicePort &) = delete;
  DevicePort &operator=(const DevicePort &) = delete;

  // Open the port (a symlink is followed anew each time): locked (hostio::lock_port) for as long as
  // it is open, exclusive, raw, 115200 8N1. False with `why` set (one line) when it is not there or
  // cannot be had.
  bool open(std::string &why);
  // After a refused open: another program holds the port's lock (`why` named it).
  bool held() const { return held_; }
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // Read stale bytes away until the line has been quiet for `quiet` (at most `limit`); the count
  // read, or nothing when the port was lost meanwhile.
  std::optional<std::size_t> drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Identify and read the metadata, each within `limit`. Nothing, with `why`, when no SUMP device answers.
  std::optional<Metadata> handshake(std::chrono::milliseconds limit, std::string &why);
  // Write `bytes` whole; false when the port is lost.
  bool write(const std::vector<std::uint8_t> &bytes);
  // Append what can be read now; false when the port is lost (closed, unplugged, the simulator gone).
  bool read_available(std::vector<std::uint8_t> &out);

 private:
  // Read into `out` until `want` bytes (or `done` says so) or `limit` passes; false when lost.
  template <typename Done>
  bool read_until(std::vector<std::uint8_t> &out, std::chrono::milliseconds limit, const Done &done);

  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace bridge

#endif  // BRIDGE_DEVICE_H
