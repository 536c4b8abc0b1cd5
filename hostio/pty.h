// Pseudo-terminals for the host programs (the simulator's serial port, the bridge's client port):
// a raw pty whose master this process holds, and the --link rules for the symlink that names it.
#ifndef HOSTIO_PTY_H
#define HOSTIO_PTY_H

#include <termios.h>

#include <string>

namespace hostio {

// Raw line settings, as cfmakeraw makes them, at 115200 baud, on the terminal `fd` (`what` names it in
// the message). Throws std::runtime_error on failure.
void make_raw(int fd, const std::string &what);
// True when `t` is raw: no echo, no line editing, no CR/LF mapping, 8 data bits.
bool is_raw(const termios &t);

// The process holding the master of the pty `slave` (/dev/pts/N), as "NAME (pid P)"; empty when
// none is found (the holder may belong to another user).
std::string pty_holder(const std::string &slave);

// Point `link` at `target` (a pty of this process). Replaced is only a symlink that an earlier run
// left: one to a pty that is gone, or to `target` itself (the dead run's pty number came back to us).
// A link to another pty still open is refused naming its holder; any other file or symlink is the
// user's and kept. The link is made under a fresh name beside it and renamed over, so a client never
// sees none. The check and the rename are made under a lock on the link's folder: of programs
// given one link at once, exactly one takes it and the others are refused naming it. (The pty
// itself needs no lock: its master is this process's alone, and its slave is the port that the
// program on the other end locks.) Throws std::runtime_error with a one-line message.
void make_link(const std::string &link, const std::string &target);
// Remove `link` if it still points at `target` (a later run may have taken it over).
void remove_link(const std::string &link, const std::string &target);

// A pseudo-terminal in raw mode at 115200 baud; with a `link`, that symlink names its slave until the
// Pty is destroyed or the process exits (std::exit included). The slave is not held open: a pty
// whose slave nobody holds reports a hang-up, which is how a listening client is told from none.
// Throws std::runtime_error on failure.
class Pty {
 public:
  explicit Pty(const std::string &link);
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  // The master's descriptor (non-blocking, owned by the Pty).
  int master() const { return master_; }
  // The slave's path, /dev/pts/N.
  const std::string &path() const { return slave_path_; }

 private:
  int master_ = -1;
  std::string slave_path_;
  std::string link_;
};

}  // namespace hostio

#endif  // HOSTIO_PTY_H
