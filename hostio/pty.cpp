// Raw pseudo-terminals and the rules for the symlink that names one.
#include "hostio/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "hostio/port_lock.h"

namespace hostio {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The lock on a --link's folder, held while a link in it is checked and made: two programs given
// one --link at once then take turns, so the second sees the first one's link (a pty still open)
// and is refused, where both would otherwise find the path free and the later rename win. Others
// hold it for as long as a check and a rename take; one that keeps it longer than kFolderWait is
// named. A folder whose file system cannot lock (flock: EBADF, ENOLCK, EINVAL) is used unlocked.
class FolderLock {
 public:
  static constexpr auto kFolderWait = std::chrono::seconds(2);

  explicit FolderLock(const std::string &link) {
    std::string folder = std::filesystem::path(link).parent_path().string();
    if (folder.empty()) folder = ".";
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail("--link " + link);
    const auto end = std::chrono::steady_clock::now() + kFolderWait;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;
      if (std::chrono::steady_clock::now() >= end) {
        struct stat st{};
        const std::string holder = fstat(fd_, &st) == 0 ? lock_holder(st.st_dev, st.st_ino) : std::string();
        close(fd_);
        throw std::runtime_error("--link " + link + ": its folder " + folder + " stays locked by " +
                                 (holder.empty() ? std::string("another program") : holder) +
                                 "; try again or give another --link");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FolderLock() { close(fd_); }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

 private:
  int fd_ = -1;
};

// Links still to be removed when the process exits without destroying its Pty (std::exit from a
// handler, a fatal error path).
std::vector<std::pair<std::string, std::string>> &pending_links() {
  static std::vector<std::pair<std::string, std::string>> links;
  return links;
}
void remove_pending_links() {
  for (const auto &[link, target] : pending_links()) remove_link(link, target);
  pending_links().clear();
}
void register_at_exit() {
  static bool done = false;
  if (!done) {
    std::atexit(remove_pending_links);
    done = true;
  }
}

}  // namespace

void make_raw(int fd, const std::string &what) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail("tcgetattr " + what);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // A blocking read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr " + what);
}

// Checks the modes that would echo, hold back, translate or strip bytes, or turn some into
// signals; the speed is not looked at.
bool is_raw(const termios &t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
         (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_cflag & CSIZE) == CS8;
}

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
        if (line.rfind("tty-index:", 0) == 0 && line.substr(line.find_first_not_of(" \t", 10)) == index)
          found = process_name(static_cast<pid_t>(std::stol(pid)));
      }
      if (!found.empty()) break;
    }
    closedir(fds);
    if (!found.empty()) break;
  }
  closedir(proc);
  return found;
}

void make_link(const std::string &link, const std::string &target) {
  const FolderLock folder(link);
  struct stat st{};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      throw std::runtime_error("--link " + link + ": exists and is not a symlink; not replacing it");
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    const std::string old = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    if (old.rfind("/dev/pts/", 0) != 0)
      throw std::runtime_error("--link " + link + ": a symlink to " + old +
                               ", not to a program's pty (/dev/pts/N); not replacing it");
    // A pty that is still there and is not the one being linked belongs to a program still running.
    // Our own (the kernel gave a dead run's number to this process) is that dead run's link.
    struct stat pts{};
    if (old != target && stat(old.c_str(), &pts) == 0) {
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

void remove_link(const std::string &link, const std::string &target) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  // The link is removed only while it still names our pty; another program may have pointed it
  // elsewhere since.
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

Pty::Pty(const std::string &link) : link_(link) {
  // O_NOCTTY keeps the pty from becoming our controlling terminal; O_NONBLOCK makes reads and
  // writes on the master return rather than wait.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("posix_openpt");
  // The destructor does not run when a constructor throws, so the catch below has to close the
  // master.
  try {
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) fail("grantpt/unlockpt");
    const char *name = ptsname(master_);
    if (!name) fail("ptsname");
    slave_path_ = name;

    // The settings live with the pair while the master stays open, so the slave is opened only to
    // set them and closed again.
    const int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) fail("open " + slave_path_);
    make_raw(slave, slave_path_);
    close(slave);
    termios check{};
    // tcsetattr reports success even if only some of the changes took, so the settings are read
    // back, here through the master with the slave closed.
    if (tcgetattr(master_, &check) != 0 || !is_raw(check))
      throw std::runtime_error("pty " + slave_path_ + ": raw mode did not hold with the port closed");

    if (!link_.empty()) {
      // The link comes only after the raw check, so a client following it does not meet a port
      // still in line mode.
      make_link(link_, slave_path_);
      register_at_exit();
      pending_links().emplace_back(link_, slave_path_);
    }
  } catch (...) {
    close(master_);
    throw;
  }
}

Pty::~Pty() {
  if (!link_.empty()) {
    // The link goes while the master is still open: until the close, the kernel cannot give this
    // pty's number to another program.
    remove_link(link_, slave_path_);
    // Without this the exit handler would try the link again, when the same number might belong to
    // another pty.
    std::erase(pending_links(), std::pair(link_, slave_path_));
  }
  close(master_);
}

}  // namespace hostio
