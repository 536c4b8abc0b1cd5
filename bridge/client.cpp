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
    const std::size_t waiting = in_pty();
    if (waiting >= kInFlight) return;
    const std::size_t n = std::min(queue_.size(), kInFlight - waiting);
    std::copy_n(queue_.begin(), n, buf);
    const ssize_t w = ::write(pty_.master(), buf, n);
    if (w > 0) {
      queue_.erase(queue_.begin(), queue_.begin() + w);
      pushed_ += static_cast<std::uint64_t>(w);
    } else if (!(w < 0 && errno == EINTR)) {
      return;  // EAGAIN: the client's side is full until it reads
    }
  }
}

std::size_t ClientPort::in_pty() const {
  int n = 0;
  if (ioctl(watch_, FIONREAD, &n) != 0 || n < 0) n = 0;
  return static_cast<std::size_t>(n);
}

std::size_t ClientPort::unread() const { return queue_.size() + in_pty(); }

std::uint64_t ClientPort::consumed() const { return pushed_ - std::min<std::uint64_t>(pushed_, in_pty()); }

void ClientPort::drop_unread() {
  queue_.clear();
  // What is flushed was never read: count it out of what went into the pty.
  pushed_ -= std::min<std::uint64_t>(pushed_, in_pty());
  tcflush(watch_, TCIFLUSH);
}

}  // namespace bridge
