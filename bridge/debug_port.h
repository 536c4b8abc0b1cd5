// The firmware's own measure of its sampling interval, read through a GDB remote port (the simulator's
// --gdb, or OpenOCD's on a board): the 32-bit `capture_cycles` that the firmware leaves after a capture.
#ifndef BRIDGE_DEBUG_PORT_H
#define BRIDGE_DEBUG_PORT_H

#include <cstdint>
#include <optional>
#include <string>

namespace bridge {

// A GDB remote protocol client for one job: stop the target, read a word, let it run on.
class DebugPort {
 public:
  // `endpoint` is HOST:PORT; `address` the word to read. Nothing is connected until read().
  DebugPort(std::string endpoint, std::uint32_t address) : endpoint_(std::move(endpoint)), address_(address) {}
  ~DebugPort();
  DebugPort(const DebugPort &) = delete;
  DebugPort &operator=(const DebugPort &) = delete;

  // The word now (the target stopped for the read and running again after it); nothing, with `why`,
  // when the port cannot be reached or does not answer within about a second.
  std::optional<std::uint32_t> read(std::string &why);

 private:
  bool connect(std::string &why);
  void disconnect();
  bool send_packet(const std::string &body);
  // The next packet's body; skips acknowledgements and output packets ('O...').
  std::optional<std::string> receive_packet();
  bool send_raw(const std::string &bytes);

  std::string endpoint_;
  std::uint32_t address_;
  int fd_ = -1;
  std::string in_;  // bytes received and not yet taken
};

// The address of the symbol `name` in the ELF image `elf`; nothing, with `why`, when it is not there.
std::optional<std::uint32_t> symbol_address(const std::string &elf, const std::string &name, std::string &why);

}  // namespace bridge

#endif  // BRIDGE_DEBUG_PORT_H
