// A debugger's end of the GDB remote protocol for the tests that speak it by hand (the simulator's
// stub under misbehaving and ordinary debuggers, the bridge's board resets): framed and read with
// hostio/rsp, the host programs' one framing. Real gdb stays the independent check of the framing.
#ifndef TESTS_SUPPORT_REMOTE_DEBUGGER_H
#define TESTS_SUPPORT_REMOTE_DEBUGGER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "hostio/rsp.h"

namespace test_support {

class RemoteDebugger {
 public:
  // Connects to 127.0.0.1:`port`; `receive_buffer` is the socket's receive buffer in bytes (0: the system's).
  explicit RemoteDebugger(std::uint16_t port, int receive_buffer = 0);
  ~RemoteDebugger();
  RemoteDebugger(const RemoteDebugger &) = delete;
  RemoteDebugger &operator=(const RemoteDebugger &) = delete;

  bool ok() const { return fd_ >= 0; }
  // `bytes` as they are, waiting while the socket is full (for a test whose point is the bytes on the
  // wire); false once the stub has gone.
  bool raw(std::string_view bytes);
  // `payload` as a packet; false once the stub has gone.
  bool send(std::string_view payload);
  // The next reply's payload, acknowledged while acknowledgements are on (a bad checksum answered
  // with `-`, the packet sent again when the stub asks); console output (`O` packets) is kept for
  // console(), not returned. Nothing when no reply came within `limit` or the connection closed.
  std::optional<std::string> reply(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // send(), then reply().
  std::optional<std::string> ask(std::string_view payload, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Acknowledgements off (QStartNoAckMode); true when the stub said OK.
  bool no_ack();
  // The console output of the monitor command `command` (qRcmd) when it ends in OK; otherwise the
  // reply it ended in, as "<reply>" ("<no reply>" when none came within `limit`).
  std::string monitor(const std::string &command, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The qRcmd packet of `command`.
  static std::string monitor_packet(const std::string &command);
  // Console output received so far (decoded), and then none.
  std::string take_console();

 private:
  int fd_ = -1;
  hostio::rsp::ReplyReader reader_{1 << 20};
  std::string last_sent_;  // the last packet, for a resend
  std::deque<std::string> replies_;  // read and not yet returned
  std::string console_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_REMOTE_DEBUGGER_H
