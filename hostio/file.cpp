/*
 * Opens and reads files under a size limit, reporting failure as text instead of an exception.
 * open_regular_file judges the descriptor it has just opened, and read_regular_file builds on it,
 * applying the limit again to the bytes that arrive. Success leaves error untouched, so callers
 * must go by the return value.
 */
#include "hostio/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace hostio {
namespace {

const char *kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string limit_text(std::size_t limit) {
  return limit == kMaxInputFileBytes ? std::string(kMaxInputFileText) : std::to_string(limit) + " bytes";
}

}  // namespace

int open_regular_file(const std::string &path, std::size_t limit, std::string &error) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes nothing for a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Asking the descriptor, not the path, means that type and size belong to the file that will be
  // read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds, so it has to be turned away here.
    error = std::string("cannot read: ") + std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    error = std::string("not a regular file (") + kind_of(st.st_mode) + ")";
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    error = "larger than " + limit_text(limit) + ", the most that is read";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

bool read_regular_file(const std::string &path, std::size_t limit, std::string &bytes, std::string &error) {
  const int fd = open_regular_file(path, limit, error);
  // bytes keeps its old contents when the open fails; it is cleared only from here on.
  if (fd < 0) return false;
  bytes.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // A file that grows while it is read (or a /proc file of no stated size) meets the limit here.
      if (bytes.size() + static_cast<std::size_t>(n) > limit) {
        error = "larger than " + limit_text(limit) + ", the most that is read";
        ok = false;
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A read interrupted by a signal (EINTR) matches no branch and is simply tried again.
      break;
    } else if (errno != EINTR) {
      error = std::string("cannot read: ") + std::strerror(errno);
      ok = false;
      break;
    }
  }
  close(fd);
  // A failed read leaves no partial contents behind.
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace hostio
