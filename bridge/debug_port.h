// The firmware's own measure of its sampling interval, read through a GDB remote port (the simulator's
// --gdb, or OpenOCD's on a board): the 32-bit `capture_cycles` that the firmware leaves after a capture.
#ifndef BRIDGE_DEBUG_PORT_H
#define BRIDGE_DEBUG_PORT_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "hostio/rsp.h"

namespace bridge {

// The values of `capture_cycles` a capture of one image can give: [min, max] cycles.
struct CycleBounds {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// What a capture of 16384 passes can take when the image's capture loop takes `cycles_per_pass`
// cycles a pass as the simulator's cycle model counts them (each instruction's fewest cycles, no wait
// state): at least 16384 of those passes, at most kCycleSlack times that. A chip's flash wait states,
// branch refills and peripheral bus would make a pass of our four instructions about twice the model's
// at the very worst, and interrupts in the window add a few thousand cycles; the factor is twice that
// worst (a judgement: no board was measured). Clamped to 32 bits.
inline constexpr std::uint32_t kCycleSlack = 4;
CycleBounds capture_cycles_bounds(std::uint64_t cycles_per_pass);

// A GDB remote protocol client for one job: stop the target, read a word, let it run on. Never blocks
// for long: the connection is made without blocking, every reply is waited for against one deadline,
// and the whole of read() is over within kReadLimit.
class DebugPort {
 public:
  // The most one read() takes, connecting included.
  static constexpr std::chrono::milliseconds kReadLimit{1000};

  // `endpoint` is HOST:PORT (HOST looked up now, once: a name the resolver must ask for can wait
  // here, never in read()); `address` the word to read; `bounds` the values it may hold.
  DebugPort(std::string endpoint, std::uint32_t address, CycleBounds bounds);
  ~DebugPort();
  DebugPort(const DebugPort &) = delete;
  DebugPort &operator=(const DebugPort &) = delete;

  // The word now, checked against the bounds (the target stopped for the read and running again
  // after it); nothing, with `why` (one line), when the port cannot be reached, does not answer by
  // the protocol's rules within kReadLimit, or gives a value no capture of this image can have.
  std::optional<std::uint32_t> read(std::string &why);

 private:
  using Clock = std::chrono::steady_clock;

  bool connect(Clock::time_point deadline, std::string &why);
  void disconnect();
  bool send_raw(const std::string &bytes, Clock::time_point deadline);
  // Send `payload` as a packet and wait for the reply (console output skipped; the packet sent
  // again when the stub asks; a reply with a bad checksum refused and waited for again).
  std::optional<std::string> exchange(const std::string &payload, Clock::time_point deadline, std::string &why);
  // The next reply (not console output) by `deadline`, acknowledged as the protocol asks; `resend`
  // is sent again whenever the stub asks for it.
  std::optional<std::string> next_reply(const std::string &resend, Clock::time_point deadline, std::string &why);

  std::string endpoint_;
  std::uint32_t address_;
  CycleBounds bounds_;
  struct Address {
    int family, type, protocol;
    sockaddr_storage bytes;
    socklen_t length;
  };
  std::vector<Address> addresses_;                // HOST:PORT as looked up
  std::string lookup_error_;                      // why there are none
  int fd_ = -1;
  hostio::rsp::ReplyReader reader_{kMaxReply};
  std::deque<std::string> pending_;               // replies read and not yet taken
  unsigned refused_ = 0;                          // replies refused for their checksum in this read

  static constexpr std::size_t kMaxReply = 4096;  // no reply of ours is that long
};

}  // namespace bridge

#endif  // BRIDGE_DEBUG_PORT_H
