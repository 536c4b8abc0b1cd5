// The device's serial port.
#include "bridge/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "hostio/port_lock.h"
#include "hostio/pty.h"

namespace bridge {

bool DevicePort::open(std::string &why) {
  close();
  held_ = false;
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // EBUSY: the holder's TIOCEXCL, which binds all but root; the lock names the holder.
    if (const auto line = error == EBUSY ? hostio::held_refusal(path_) : std::nullopt) {
      held_ = true;
      why = *line;
    } else {
      why = std::strerror(error);
    }
    return false;
  }
  if (!isatty(fd)) {
    ::close(fd);
    why = "not a serial port";
    return false;
  }
  // Before anything touches the line: a port another program holds is left to it as it was.
  if (const auto refused = hostio::lock_port(fd, path_)) {
    ::close(fd);
    held_ = refused->held;
    why = refused->line;
    return false;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    why = std::string("cannot have it alone: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  try {
    hostio::make_raw(fd, path_);
  } catch (const std::runtime_error &e) {
    ::close(fd);
    why = e.what();
    return false;
  }
  fd_ = fd;
  return true;
}

void DevicePort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// True means only that the line is still there, possibly with nothing added. On false, bytes read
// before the loss are already in `out`.
bool DevicePort::read_available(std::vector<std::uint8_t> &out) {
  if (fd_ < 0) return false;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // 0 (hang-up) or EIO: the other end is gone
  }
}

bool DevicePort::write(const std::vector<std::uint8_t> &bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      // Each wait for room lasts at most 100 ms, and a timeout counts as a lost port. Part of the
      // bytes may have gone out by then.
      if (poll(&p, 1, 100) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return fd_ >= 0;
}

}  // namespace bridge
