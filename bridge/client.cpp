// The client's pseudo-terminal.
#include "bridge/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bridge {

ClientPort::ClientPort(const std::string &link) : pty_(link) {
  // Holding the slave keeps the pty's input queue (the bytes for the client) countable and
  // flushable from here, whether a client has the port open or not.
  watch_ = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (watch_ < 0) throw std::runtime_error("open " + pty_.path() + ": " + std::strerror(errno));
  // Packet mode: the client's discard of its unread input (tcflush) is told on the master.
  int on = 1;
  if (ioctl(pty_.master(), TIOCPKT, &on) != 0) {
    const std::string why = std::strerror(errno);
    close(watch_);
    throw std::runtime_error("packet mode on " + pty_.path() + ": " + why);
  }
  // Watched after our own open: every event is another program's.
  notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0 || inotify_add_watch(notify_, pty_.path().c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    const std::string why = std::strerror(errno);
    if (notify_ >= 0) close(notify_);
    close(watch_);
    throw std::runtime_error("watching " + pty_.path() + ": " + why);
  }
}

ClientPort::~ClientPort() {
  close(notify_);
  close(watch_);
}

void ClientPort::read_master(std::vector<std::uint8_t> &out, bool &flushed) {
  std::uint8_t buf[513];
  for (;;) {
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n > 0) {
      // Packet mode: a leading 0 before the client's bytes, or a status byte alone.
      if (buf[0] == TIOCPKT_DATA) {
        out.insert(out.end(), buf + 1, buf + n);
      } else if (buf[0] & TIOCPKT_FLUSHREAD) {
        flushed = true;
        // What the pty held at the last look was discarded, not read (a client that read some of it
        // first is counted short by that much).
        pushed_ -= std::min<std::uint64_t>(pushed_, seen_);
        seen_ = 0;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      return;  // EAGAIN: nothing more now
    }
  }
}

void ClientPort::read(std::vector<std::uint8_t> &out) {
  out.insert(out.end(), held_.begin(), held_.end());
  held_.clear();
  read_master(out, flushed_);
}

bool ClientPort::took_flush() {
  const bool f = flushed_;
  flushed_ = false;
  return f;
}

bool ClientPort::closed_since() {
  // Events of one kind in a row may be merged: the last one read says how the port was left.
  alignas(inotify_event) char buf[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(notify_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return closed;
    }
    for (char *p = buf; p < buf + n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(p);
      if (e->mask & IN_OPEN) closed = false, opened_ = true;
      if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) closed = true;
      p += sizeof *e + e->len;
    }
  }
}

void ClientPort::send(const std::vector<std::uint8_t> &bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  push();
}

void ClientPort::push() {
  last_write_ = 0;
  // A command, or the client's discard before one, not read yet: it is taken first (the loop reads
  // it next), so that nothing of an old run goes in after the client discarded its input. A discard
  // already read holds the writes until the client's next bytes are taken: the shim discards just
  // before it writes a command, and what went in between would be read as the new run's first bytes.
  if (flushed_) return;
  pollfd p{pty_.master(), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) return;
  const std::size_t waiting = in_pty();
  seen_ = waiting;
  // One write a call: what was written last takes a moment to show in the count of the pty's input,
  // so a second write right after it could go past kInFlight.
  if (queue_.empty() || waiting >= kInFlight) return;
  std::uint8_t buf[kInFlight];
  const std::size_t n = std::min(queue_.size(), kInFlight - waiting);
  std::copy_n(queue_.begin(), n, buf);
  ssize_t w;
  do w = ::write(pty_.master(), buf, n);
  while (w < 0 && errno == EINTR);
  if (w > 0) {  // else EAGAIN: the client's side is full until it reads
    queue_.erase(queue_.begin(), queue_.begin() + w);
    pushed_ += static_cast<std::uint64_t>(w);
    last_write_ = static_cast<std::size_t>(w);
    seen_ += last_write_;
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
  // Our own discard is told on the master too: take its notice now (any bytes of the client's read
  // with it are kept for read()); nothing is left to count out.
  seen_ = 0;
  bool ours = false;
  read_master(held_, ours);
}

std::vector<std::string> ClientPort::holders() const { return programs_holding(pty_.path()); }

std::vector<std::string> programs_holding(const std::string &path) {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  if (!proc) return found;
  const std::string self = std::to_string(getpid());
  while (dirent *p = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(p->d_name[0])) || self == p->d_name) continue;
    const std::string pid = p->d_name, dir = "/proc/" + pid + "/fd/";
    DIR *fds = opendir(dir.c_str());
    if (!fds) continue;
    bool holds = false;
    // The link's text names the file: reading it touches nothing the descriptor points at.
    while (dirent *f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[256];
      const ssize_t n = readlink((dir + f->d_name).c_str(), target, sizeof target);
      if (n > 0 && static_cast<std::size_t>(n) == path.size() && path.compare(0, path.size(), target, path.size()) == 0) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::string name;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    found.push_back((name.empty() ? "?" : name) + " (pid " + pid + ")");
  }
  closedir(proc);
  return found;
}

}  // namespace bridge
