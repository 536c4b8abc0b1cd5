// The three ends of the board's serial line: a pseudo-terminal, stdin/stdout, and memory.
#include "sim/line/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim {
namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Links still to be removed and the stdio stream still to be flushed when the process
// exits without destroying its streams (std::exit from a handler, a fatal error path).
std::vector<std::pair<std::string, std::string>> &pending_links() {
  static std::vector<std::pair<std::string, std::string>> links;
  return links;
}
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

// Raw line settings, as cfmakeraw makes them, at the board's 115200 baud.
void make_raw(int fd, const std::string &what) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail("tcgetattr " + what);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr " + what);
}

bool is_raw(const termios &t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
         (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_cflag & CSIZE) == CS8;
}

// The process holding the master of the pty `slave` (/dev/pts/N), as "NAME (pid P)"; empty when
// none is found (the holder may belong to another user).
std::string pty_holder(const std::string &slave) {
  const std::string index = slave.substr(std::strlen("/dev/pts/"));
  DIR *proc = opendir("/proc");
  if (!proc) return {};
  std::string found;
  while (dirent *p = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
    const std::string pid = p->d_name;
    DIR *fds = opendir(("/proc/" + pid + "/fd").c_str());
    if (!fds) continue;
    while (dirent *f = readdir(fds)) {
      char target[64];
      const std::string fd = "/proc/" + pid + "/fd/" + f->d_name;
      const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).find("ptmx") == std::string::npos) continue;
      std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("tty-index:", 0) == 0 && line.substr(line.find_first_not_of(" \t", 10)) == index) {
          std::ifstream comm("/proc/" + pid + "/comm");
          std::string name;
          std::getline(comm, name);
          found = (name.empty() ? "a process" : name) + " (pid " + pid + ")";
        }
      }
      if (!found.empty()) break;
    }
    closedir(fds);
    if (!found.empty()) break;
  }
  closedir(proc);
  return found;
}

// Point `link` at `target`. Only a symlink left by an earlier run is replaced: one that points at a
// pty which is gone. A link to a pty still open (another simulator's port) is refused and named, and
// any other file or symlink is the user's and kept. The new link is made beside it under a name
// nothing else holds and renamed over, so a client never sees none and no other file is touched.
void make_link(const std::string &link, const std::string &target) {
  struct stat st{};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      throw std::runtime_error("--link " + link + ": exists and is not a symlink; not replacing it");
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    const std::string old = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    if (old.rfind("/dev/pts/", 0) != 0)
      throw std::runtime_error("--link " + link + ": a symlink to " + old + ", not to a simulator's pty; not replacing it");
    struct stat pts{};
    if (stat(old.c_str(), &pts) == 0) {
      const std::string holder = pty_holder(old);
      throw std::runtime_error("--link " + link + ": points at " + old + ", the port of " +
                               (holder.empty() ? std::string("a pty still open") : holder) +
                               ", still running; stop it or give another --link");
    }
  }
  std::string temp;
  for (unsigned k = 0;; ++k) {
    temp = link + ".new" + std::to_string(getpid()) + (k ? "." + std::to_string(k) : "");
    if (symlink(target.c_str(), temp.c_str()) == 0) break;
    if (errno != EEXIST || k == 100) fail("--link " + link);
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    fail("--link " + link);
  }
}

// Remove `link` if it still points at `target` (a later run may have taken it over).
void remove_link(const std::string &link, const std::string &target) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

class PtyStream : public ByteStream {
 public:
  explicit PtyStream(const std::string &link_path) : link_(link_path) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0) fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) fail("grantpt/unlockpt");
    const char *name = ptsname(master_);
    if (!name) fail("ptsname");
    slave_path_ = name;

    // The settings live with the pair while the master stays open, so the slave is opened
    // only to set them and closed again: a pty whose slave nobody holds reports a hang-up,
    // which is how a listening client is told from none.
    const int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) fail("open " + slave_path_);
    make_raw(slave, slave_path_);
    close(slave);
    termios check{};
    if (tcgetattr(master_, &check) != 0 || !is_raw(check))
      throw std::runtime_error("pty " + slave_path_ + ": raw mode did not hold with the port closed");

    // Edge-triggered: a client's bytes wake the board, and a hang-up wakes it once, not
    // for as long as the port stays closed.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = master_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, master_, &ev) != 0) fail("epoll_ctl");

    if (!link_.empty()) {
      make_link(link_, slave_path_);
      register_at_exit();
      pending_links().emplace_back(link_, slave_path_);
    }
    std::fprintf(stderr, "pravolin-sim: serial port %s\n", slave_path_.c_str());
  }

  ~PtyStream() override {
    if (!link_.empty()) {
      remove_link(link_, slave_path_);
      std::erase(pending_links(), std::pair(link_, slave_path_));
    }
    close(epoll_);
    close(master_);
  }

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

  int master_ = -1;
  int epoll_ = -1;
  std::string slave_path_;
  std::string link_;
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
  for (const auto &[link, target] : pending_links()) remove_link(link, target);
  pending_links().clear();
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
