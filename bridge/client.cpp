// The client's pseudo-terminal.
#include "bridge/client.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bridge {

ClientPort::ClientPort(const std::string &link) : pty_(link) {
  // Holding the slave keeps the pty's input queue (the bytes for the client) countable and
  // flushable from here, whether a client has the port open or not.
  watch_ = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (watch_ < 0) throw std::runtime_error("open " + pty_.path() + ": " + std::strerror(errno));
}

ClientPort::~ClientPort() { close(watch_); }

void ClientPort::read(std::vector<std::uint8_t> &out) {
  std::uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
    } else if (!(n < 0 && errno == EINTR)) {
      return;  // EAGAIN: nothing more now
    }
  }
}

void ClientPort::send(const std::vector<std::uint8_t> &bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  push();
}

void ClientPort::push() {
  std::uint8_t buf[kInFlight];
  while (!queue_.empty()) {
    int in_pty = 0;
    if (ioctl(watch_, FIONREAD, &in_pty) != 0 || in_pty < 0) in_pty = 0;
    if (static_cast<std::size_t>(in_pty) >= kInFlight) return;
    const std::size_t n = std::min(queue_.size(), kInFlight - static_cast<std::size_t>(in_pty));
    std::copy_n(queue_.begin(), n, buf);
    const ssize_t w = ::write(pty_.master(), buf, n);
    if (w > 0) {
      queue_.erase(queue_.begin(), queue_.begin() + w);
    } else if (!(w < 0 && errno == EINTR)) {
      return;  // EAGAIN: the client's side is full until it reads
    }
  }
}

std::size_t ClientPort::unread() const {
  int in_pty = 0;
  if (ioctl(watch_, FIONREAD, &in_pty) != 0) in_pty = 0;
  return queue_.size() + static_cast<std::size_t>(in_pty);
}

void ClientPort::drop_unread() {
  queue_.clear();
  tcflush(watch_, TCIFLUSH);
}

}  // namespace bridge
