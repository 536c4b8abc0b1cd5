#include "sim/debug/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim::debug {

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
    const int e = errno;
    close(listen_);
    listen_ = -1;
    throw ServerError("gdb port 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Server::~Server() {
  drop();
  if (listen_ >= 0) close(listen_);
}

void Server::wait(int timeout_ms) const {
  pollfd p[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
  poll(p, client_ >= 0 ? 2 : 1, timeout_ms);
}

bool Server::accept() {
  bool taken = false;
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return taken;
    if (client_ >= 0) {
      std::fprintf(stderr, "pravolin-sim: gdb: refused a second debugger connection (one is attached)\n");
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    taken = true;
  }
}

bool Server::read(std::vector<std::uint8_t> &out) {
  if (client_ < 0) return false;
  std::uint8_t buf[4096];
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
