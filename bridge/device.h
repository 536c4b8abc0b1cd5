// The device side: the board's serial port (or the simulator's pty), locked for this program and
// opened exclusively in raw mode.
#ifndef BRIDGE_DEVICE_H
#define BRIDGE_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/ports.h"

namespace bridge {

class DevicePort : public DeviceLink {
 public:
  explicit DevicePort(std::string path) : path_(std::move(path)) {}
  ~DevicePort() override { close(); }
  DevicePort(const DevicePort &) = delete;
  DevicePort &operator=(const DevicePort &) = delete;

  // Open the port (a symlink is followed anew each time): locked (hostio::lock_port) for as long as
  // it is open, exclusive, raw, 115200 8N1. False with `why` set (one line) when it is not there or
  // cannot be had.
  bool open(std::string &why) override;
  bool held() const override { return held_; }
  void close() override;
  bool is_open() const override { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const override { return path_; }

  // Write `bytes` whole; false when the port is lost.
  bool write(const std::vector<std::uint8_t> &bytes) override;
  // Append what can be read now; false when the port is lost (closed, unplugged, the simulator gone).
  bool read_available(std::vector<std::uint8_t> &out);

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace bridge

#endif  // BRIDGE_DEVICE_H
