/*
 * Speaks the debugger's side of the GDB remote protocol over one loopback TCP connection. Outgoing
 * payloads are framed, remembered for a resend and written whole; incoming bytes go through the
 * reply reader, which yields complete replies, the acknowledgements to send back and resend
 * requests. Replies queue until asked for, while console text gathers separately on the way. The
 * calls block and share this state without locking, so one thread should drive a connection.
 */
#include "tests/support/remote_debugger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

using Clock = std::chrono::steady_clock;

RemoteDebugger::RemoteDebugger(std::uint16_t port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RemoteDebugger::~RemoteDebugger() {
  if (fd_ >= 0) close(fd_);
}

bool RemoteDebugger::raw(std::string_view bytes) {
  // send may take only part of the bytes, so the loop goes on from `at`. Empty input sends nothing
  // and just reports whether the socket is open, which reply() relies on when there is no
  // acknowledgement to give.
  for (std::size_t at = 0; fd_ >= 0 && at < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool RemoteDebugger::send(std::string_view payload) {
  last_sent_ = hostio::rsp::frame(payload);
  return raw(last_sent_);
}

std::optional<std::string> RemoteDebugger::reply(std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit;;) {
    while (!replies_.empty()) {
      std::string r = std::move(replies_.front());
      replies_.pop_front();
      // `OK` also starts with O and must not be taken for console output. `O4869` is console text
      // and adds `Hi`; an empty reply is returned as it is.
      if (r.empty() || r[0] != 'O' || r == "OK") return r;
      if (const auto text = hostio::rsp::parse_hex_bytes(std::string_view(r).substr(1))) {
        console_.append(text->begin(), text->end());
      }
    }
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a zero timeout. Replies
    // already queued are handed out before the limit is looked at.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (fd_ < 0 || left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    hostio::rsp::ReplyReader::Result got;
    reader_.feed(buf, static_cast<std::size_t>(n), got);
    if (!raw(got.answer) || (got.resend && !raw(last_sent_))) return std::nullopt;
    for (std::string &r : got.replies) replies_.push_back(std::move(r));
  }
}

std::optional<std::string> RemoteDebugger::ask(std::string_view payload, std::chrono::milliseconds limit) {
  if (!send(payload)) return std::nullopt;
  return reply(limit);
}

bool RemoteDebugger::no_ack() {
  if (ask("QStartNoAckMode") != "OK") return false;
  // Only after the OK has been read, since that reply is itself still acknowledged.
  reader_.set_acknowledging(false);
  return true;
}

std::string RemoteDebugger::monitor_packet(const std::string &command) {
  return "qRcmd," + hostio::rsp::to_hex(command);
}

std::string RemoteDebugger::monitor(const std::string &command, std::chrono::milliseconds limit) {
  // Drops console text left from earlier exchanges, so the result holds just what arrives during
  // this command.
  take_console();
  const std::optional<std::string> r = ask(monitor_packet(command), limit);
  if (r != "OK") return "<" + r.value_or("no reply") + ">";
  return take_console();
}

std::string RemoteDebugger::take_console() {
  std::string text;
  text.swap(console_);
  return text;
}

}  // namespace test_support
