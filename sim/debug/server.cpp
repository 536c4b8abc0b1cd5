/*
 * Carries raw bytes between one debugger and the simulator over non-blocking sockets. A caller's
 * loop sleeps in wait(), then calls accept() for new connections and read() for input, and answers
 * with send(). They share client_, which is -1 while nobody is attached; read() and send() call
 * drop() themselves when the connection fails. Extra connections are parked in refused_, which is
 * served from accept(), so accept() has to be called regularly even while a debugger is attached.
 */
#include "sim/debug/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostio/rsp.h"

namespace sim::debug {
namespace {

// Refused connections waiting for their first packet at once, and how long each may take.
constexpr std::size_t kMaxRefused = 4;
constexpr auto kRefusedWait = std::chrono::seconds(5);
// What a refused debugger is told (an `E.` reply: gdb prints "Remote failure reply: ...").
constexpr char kRefusal[] =
    "E.pravolin-sim: another debugger is attached to this board; one at a time (detach or quit it first)";

}  // namespace

Server::Server(std::uint16_t port) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) throw ServerError(std::string("gdb port: socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another address
  if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 2) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed by hand here;
    // errno is saved first because close() may overwrite it.
    const int e = errno;
    close(listen_);
    listen_ = -1;
    throw ServerError("gdb port 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  // With port 0 the system has chosen the number by now, so it is read back rather than copied
  // from the argument.
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Server::~Server() {
  drop();
  for (const Refused &r : refused_) close(r.fd);
  if (listen_ >= 0) close(listen_);
}

void Server::wait(int timeout_ms) const {
  std::vector<pollfd> p = {{listen_, POLLIN, 0}};
  if (client_ >= 0) p.push_back({client_, POLLIN, 0});
  for (const Refused &r : refused_) p.push_back({r.fd, POLLIN, 0});
  poll(p.data(), p.size(), timeout_ms);
}

bool Server::accept() {
  bool taken = false;
  // Empties the backlog: if two connections wait and nobody is attached, the first becomes the
  // debugger and the second is refused within the same call.
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (client_ >= 0) {
      std::fprintf(stderr, "pravolin-sim: gdb: refused a second debugger connection (one is attached)\n");
      if (refused_.size() < kMaxRefused) {
        refused_.push_back({fd, {}, std::chrono::steady_clock::now()});
      } else {
        close(fd);  // enough are waiting to be told already
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    taken = true;
  }
  tell_refused();
  return taken;
}

void Server::tell_refused() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(refused_, [&](Refused &r) {
    char buf[512];
    ssize_t n;
    while ((n = recv(r.fd, buf, sizeof buf, 0)) > 0) {
      // Bytes past the cap are still taken off the socket but not kept; the buffer holds at most
      // 4095 + 512 = 4607 bytes.
      if (r.in.size() < 4096) r.in.append(buf, static_cast<std::size_t>(n));
    }
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    // A whole packet: `$`, the payload, `#` and two checksum digits.
    const std::size_t start = r.in.find('$');
    const std::size_t hash = start == std::string::npos ? start : r.in.find('#', start);
    // For `$g#67`, start is 0 and hash is 2, so 5 bytes are needed; the checksum itself is not
    // verified.
    const bool packet = hash != std::string::npos && r.in.size() >= hash + 3;
    if (packet) {
      const std::string answer = "+" + hostio::rsp::frame(kRefusal);
      (void)::send(r.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (!packet && !gone && now - r.since < kRefusedWait) return false;
    close(r.fd);
    return true;
  });
}

bool Server::read(std::vector<std::uint8_t> &out) {
  if (client_ < 0) return false;
  std::uint8_t buf[4096];
  // The limit keeps a busy sender from holding the caller here; what is left stays in the socket
  // and makes the next wait() return at once.
  for (std::size_t taken = 0; taken < kReadLimit;) {
    const ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    drop();  // end of stream or an error
    return false;
  }
  return true;
}

void Server::send(std::string_view bytes) {
  std::size_t at = 0;
  int stalls = 0;  // a debugger that reads nothing for seconds is dropped rather than waited for
  while (client_ >= 0 && at < bytes.size()) {
    const ssize_t n = ::send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{client_, POLLOUT, 0};
      // Progress does not reset stalls, so five one-second timeouts in total within one call end
      // it; drop() clears client_, which stops the loop.
      if (poll(&p, 1, 1000) == 0 && ++stalls >= 5) {
        std::fprintf(stderr, "pravolin-sim: gdb: the debugger reads nothing; dropping its connection\n");
        drop();
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      drop();
    }
  }
}

void Server::drop() {
  if (client_ >= 0) close(client_);
  client_ = -1;
}

}  // namespace sim::debug
