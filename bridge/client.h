// The client side's port: a pseudo-terminal for sigrok-cli or PulseView, named by the --link
// symlink, with what the client has not read yet always known and droppable, the client's discards of
// its own input seen (the master in packet mode), and the programs that open and close it seen as they
// do.
#ifndef BRIDGE_CLIENT_H
#define BRIDGE_CLIENT_H

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ports.h"
#include "hostio/pty.h"

namespace bridge {

class ClientPort : public ClientLink {
 public:
  // Throws std::runtime_error (a one-line message) when the pty or its link cannot be made.
  explicit ClientPort(const std::string &link);
  ~ClientPort() override;
  ClientPort(const ClientPort &) = delete;
  ClientPort &operator=(const ClientPort &) = delete;

  const std::string &path() const { return pty_.path(); }
  // For poll(): readable when the client sent bytes.
  int fd() const { return pty_.master(); }
  // For poll(): readable when a program opened or closed the port.
  int watch_fd() const { return notify_; }
  // Append what the client sent.
  void read(std::vector<std::uint8_t> &out);
  // Read the open and close events that came; true when the last of them was a close (opened() then
  // tells whether there was an open among them).
  bool closed_since();
  void send(const std::vector<std::uint8_t> &bytes) override;
  // Write queued bytes up to kInFlight waiting unread in the pty (call it often while queued()).
  void push();
  // Bytes kept in the pty for the client at most: enough that a client reading as fast as it can
  // has its capture within a few passes of the loop, few enough that a command of a new run that
  // comes meanwhile finds little of the old one written after the client discarded its input.
  static constexpr std::size_t kInFlight = 1024;
  std::size_t unread() const override;
  std::uint64_t consumed() const override;
  bool queued() const { return !queue_.empty(); }
  void drop_unread() override;
  bool took_flush() override;
  bool opened() override { return std::exchange(opened_, false); }
  std::size_t last_write() const override { return last_write_; }
  std::vector<std::string> holders() const override;

 private:
  hostio::Pty pty_;
  int watch_ = -1;   // the slave, held open: its input queue is what the client has yet to read
  int notify_ = -1;  // inotify on the slave: opens and closes by any program
  std::deque<std::uint8_t> queue_;
  std::uint64_t pushed_ = 0;  // bytes written into the pty
  std::size_t last_write_ = 0;
  std::size_t seen_ = 0;            // bytes in the pty at the last look
  std::vector<std::uint8_t> held_;  // the client's bytes read while taking our own discard's notice
  bool flushed_ = false;            // the client discarded its input, not yet told
  bool opened_ = false;             // a program opened the port, not yet told
  std::size_t in_pty() const;
  // Read the master (packet mode): the client's bytes to `out`, a discard of its input to `flushed`.
  void read_master(std::vector<std::uint8_t> &out, bool &flushed);
};

// The programs other than this one with `path` (a /dev/pts/N) open, as "NAME (pid P)"; the
// processes of other users may not be seen.
std::vector<std::string> programs_holding(const std::string &path);

}  // namespace bridge

#endif  // BRIDGE_CLIENT_H
