// The three ends of the board's serial line: a pseudo-terminal (hostio's), stdin/stdout, and memory.
#include "sim/line/serial.h"

#include "hostio/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The stdio stream still to be flushed when the process exits without destroying its streams
// (std::exit from a handler, a fatal error path).
class StdioStream;
StdioStream *live_stdio = nullptr;
void at_exit();
void register_at_exit() {
  static bool done = false;
  if (!done) {
    std::atexit(at_exit);
    done = true;
  }
}

class PtyStream : public ByteStream {
 public:
  explicit PtyStream(const std::string &link_path) : pty_(link_path), master_(pty_.master()), slave_path_(pty_.path()) {
    // Edge-triggered: a client's bytes wake the board, and a hang-up wakes it once, not
    // for as long as the port stays closed.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = master_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, master_, &ev) != 0) fail("epoll_ctl");

    std::fprintf(stderr, "pravolin-sim: serial port %s\n", slave_path_.c_str());
  }

  ~PtyStream() override { close(epoll_); }

  void poll_input(std::vector<std::uint8_t> &out, std::size_t max) override {
    // Take the wake-up first: bytes that come after it wake the board again.
    drain_wakeups();
    const std::size_t limit = out.size() + std::min(max, kAll - out.size());
    if (read_all(out, limit) && note_hangup()) {
      drain_wakeups();  // the emptying opened and closed the port itself
      read_all(out, limit);
    }
  }

  bool input_closed() const override { return false; }

  void send(std::uint8_t byte) override {
    if (!client_present()) return;  // a bridge with no reader: the byte is lost
    for (;;) {
      const ssize_t n = write(master_, &byte, 1);
      if (n >= 0 || errno != EINTR) return;  // EAGAIN: the client stopped reading; dropped
    }
  }

  int wait_fd() const override { return epoll_; }

 private:
  bool client_present() {
    pollfd p{master_, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0) return listening_;
    if (p.revents & POLLHUP) {
      note_hangup();
      return false;
    }
    listening_ = true;
    return true;
  }

  // Append what the client sent, until `out` holds `limit` bytes; true when no client holds
  // the port (EIO).
  bool read_all(std::vector<std::uint8_t> &out, std::size_t limit) {
    std::uint8_t buf[512];
    while (out.size() < limit) {
      const ssize_t n = read(master_, buf, std::min(sizeof buf, limit - out.size()));
      if (n > 0) {
        listening_ = true;
        out.insert(out.end(), buf, buf + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EIO;  // otherwise EAGAIN: nothing more now
      }
    }
    return false;
  }

  void drain_wakeups() {
    epoll_event ev[4];
    while (epoll_wait(epoll_, ev, 4, 0) > 0) {
    }
  }

  // The last client closed the port. What it left unread would greet the next one, so
  // the slave's input side is emptied, once per hang-up; true when it was.
  bool note_hangup() {
    if (!listening_) return false;
    listening_ = false;
    const int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave >= 0) {
      tcflush(slave, TCIFLUSH);
      close(slave);
    }
    return true;
  }

  hostio::Pty pty_;
  const int master_;
  const std::string slave_path_;
  int epoll_ = -1;
  bool listening_ = false;  // a client held the port at the last look
};

class StdioStream : public ByteStream {
 public:
  StdioStream() {
    in_flags_ = fcntl(STDIN_FILENO, F_GETFL);
    if (in_flags_ < 0 || fcntl(STDIN_FILENO, F_SETFL, in_flags_ | O_NONBLOCK) != 0)
      fail("stdin non-blocking");
    register_at_exit();
    live_stdio = this;
  }

  ~StdioStream() override {
    flush();
    if (live_stdio == this) live_stdio = nullptr;
    fcntl(STDIN_FILENO, F_SETFL, in_flags_);  // the shell shares this descriptor
  }

  void poll_input(std::vector<std::uint8_t> &out, std::size_t max) override {
    std::uint8_t buf[4096];
    for (std::size_t taken = 0; !eof_ && taken < max; ) {
      const ssize_t n = read(STDIN_FILENO, buf, std::min(sizeof buf, max - taken));
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        taken += static_cast<std::size_t>(n);
      } else if (n == 0) {
        eof_ = true;
      } else if (errno != EINTR) {
        if (errno != EAGAIN) eof_ = true;  // a broken stdin ends like an empty one
        return;
      }
    }
  }

  bool input_closed() const override { return eof_; }

  void send(std::uint8_t byte) override {
    if (out_closed_) return;
    out_.push_back(byte);
    if (out_.size() >= 4096) flush();
  }

  bool output_closed() const override { return out_closed_; }

  void flush() override {
    std::size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n = write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        poll(&p, 1, -1);
      } else if (n < 0 && errno != EINTR) {
        // stdout gone (EPIPE: its reader left, with SIGPIPE ignored): nothing more can be delivered.
        out_closed_ = true;
        break;
      }
    }
    out_.clear();
  }

  int wait_fd() const override { return eof_ ? -1 : STDIN_FILENO; }

 private:
  int in_flags_ = 0;
  bool eof_ = false;
  bool out_closed_ = false;
  std::vector<std::uint8_t> out_;
};

void at_exit() {
  if (live_stdio) live_stdio->flush();
}

}  // namespace

std::unique_ptr<ByteStream> open_pty(const std::string &link_path) {
  return std::make_unique<PtyStream>(link_path);
}

std::unique_ptr<ByteStream> open_stdio() { return std::make_unique<StdioStream>(); }

void MemoryStream::poll_input(std::vector<std::uint8_t> &out, std::size_t max) {
  const std::size_t n = std::min(max, input_.size());
  out.insert(out.end(), input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
}

void MemoryStream::push_input(const std::vector<std::uint8_t> &bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

}  // namespace sim
