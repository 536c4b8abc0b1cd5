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
namespace {
using Clock = std::chrono::steady_clock;
}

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
      if (poll(&p, 1, 100) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return fd_ >= 0;
}

template <typename Done>
bool DevicePort::read_until(std::vector<std::uint8_t> &out, std::chrono::milliseconds limit, const Done &done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0 && !read_available(out)) return false;
  }
  return true;
}

std::optional<std::size_t> DevicePort::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::size_t total = 0;
  while (Clock::now() < end) {
    std::vector<std::uint8_t> got;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(quiet.count()));
    if (ready == 0) return total;
    if (!read_available(got)) return std::nullopt;
    total += got.size();
  }
  return total;
}

std::optional<Metadata> DevicePort::handshake(std::chrono::milliseconds limit, std::string &why) {
  std::vector<std::uint8_t> got;
  if (!write({kReset, kReset, kReset, kReset, kReset, kIdentify}) ||
      !read_until(got, limit, [&] { return got.size() >= 4; })) {
    why = "the port was lost";
    return std::nullopt;
  }
  if (got != std::vector<std::uint8_t>(kIdentity, kIdentity + 4)) {
    why = got.empty() ? "no reply to the identify command"
                      : "reply '" + std::string(got.begin(), got.end()) + "' to the identify command, not '1ALS'";
    return std::nullopt;
  }
  MetadataReader reader;
  got.clear();
  std::size_t fed = 0;
  if (!write({kMetadata}) || !read_until(got, limit, [&] {
        while (fed < got.size() && !reader.feed(got[fed])) ++fed;
        return reader.done();
      })) {
    why = "the port was lost";
    return std::nullopt;
  }
  if (!reader.done() || !reader.valid()) {
    why = "no complete metadata reply";
    return std::nullopt;
  }
  return reader.metadata();
}

}  // namespace bridge
