// The port's advisory lock and its holder, as /proc/locks lists it.
#include "hostio/port_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostio {
namespace {

std::string in_use(const std::string &path, const std::string &holder) {
  return path + " is in use by " + (holder.empty() ? std::string("another program") : holder) +
         "; one program per port";
}

}  // namespace

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return (name.empty() ? "a process" : name) + " (pid " + std::to_string(pid) + ")";
}

// Matches by device and inode, since /proc/locks gives no path. The first matching FLOCK line
// decides.
std::string lock_holder(dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1e:3 0 EOF"; a waiter's line has "->" after the number.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    fields >> number >> kind;
    // On a waiter's line the second field is "->", so it is dropped here and a waiting process is
    // never named as the holder.
    if (kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where) || pid <= 0) continue;
    unsigned maj = 0, min = 0;
    unsigned long long node = 0;
    char colon1 = 0, colon2 = 0;
    std::istringstream id(where);
    // Device numbers are hexadecimal but the inode is decimal: "00:1e:3" is major 0, minor 30,
    // inode 3. Without the switch to std::dec, inode 10 would be read as 16.
    if (!(id >> std::hex >> maj >> colon1 >> min >> colon2 >> std::dec >> node) || colon1 != ':' || colon2 != ':')
      continue;
    if (maj == major(dev) && min == minor(dev) && node == ino) return process_name(static_cast<pid_t>(pid));
  }
  return {};
}

std::optional<LockRefusal> lock_port(int fd, const std::string &path) {
  int rc;
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  // EWOULDBLOCK alone means that somebody else has the lock; other errors come back with held
  // false.
  if (errno != EWOULDBLOCK) return LockRefusal{false, "cannot lock " + path + ": " + std::strerror(errno)};
  struct stat st{};
  // The holder may let go between the failed flock and this lookup; the name is then empty and
  // in_use says "another program".
  const std::string holder = fstat(fd, &st) == 0 ? lock_holder(st.st_dev, st.st_ino) : std::string();
  return LockRefusal{true, in_use(path, holder)};
}

std::optional<std::string> held_refusal(const std::string &path) {
  struct stat st{};
  // stat follows symlinks, so a link to the port leads to the device's own inode, the one its lock
  // is listed under.
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string holder = lock_holder(st.st_dev, st.st_ino);
  if (holder.empty()) return std::nullopt;
  return in_use(path, holder);
}

}  // namespace hostio
