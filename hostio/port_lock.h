// One program per port: the advisory lock (flock) the host programs take on a device they use, and
// the process that holds one named for the refusal. Unlike TIOCEXCL, which does not bind root, the
// lock refuses every program that asks for it; programs that do not ask (a client started by hand)
// are not bound by it.
#ifndef HOSTIO_PORT_LOCK_H
#define HOSTIO_PORT_LOCK_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace hostio {

// Why a port's lock was not taken.
struct LockRefusal {
  bool held = false;  // another program holds it (otherwise the lock could not be asked for at all)
  std::string line;   // one line: "PATH is in use by NAME (pid P); one program per port", or the error
};

// Take the exclusive lock on the port open as `fd`, without waiting (`path` names it in the line).
// The lock lasts as long as that open file: it goes with its last descriptor, or with the process.
// Nothing when it is taken; a second open of the same port, in this process or another, is refused.
std::optional<LockRefusal> lock_port(int fd, const std::string &path);

// The refusal for the port at `path` when a program holds its lock, without opening it (for an open
// that failed with EBUSY: the holder's TIOCEXCL); nothing when no lock on it is listed.
std::optional<std::string> held_refusal(const std::string &path);

// The process `pid` as a holder is named: "NAME (pid P)", NAME from /proc/P/comm ("a process" when
// it cannot be read).
std::string process_name(pid_t pid);

// The process holding a flock on the file (`dev`, `ino`), as "NAME (pid P)" from /proc/locks and
// /proc/P/comm; empty when none is listed (or the holder is in another pid namespace).
std::string lock_holder(dev_t dev, ino_t ino);

}  // namespace hostio

#endif  // HOSTIO_PORT_LOCK_H
