// The client side's port: a pseudo-terminal for sigrok-cli or PulseView, named by the --link
// symlink, with what the client has not read yet always known and droppable.
#ifndef BRIDGE_CLIENT_H
#define BRIDGE_CLIENT_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hostio/pty.h"

namespace bridge {

class ClientPort {
 public:
  // Throws std::runtime_error (a one-line message) when the pty or its link cannot be made.
  explicit ClientPort(const std::string &link);
  ~ClientPort();
  ClientPort(const ClientPort &) = delete;
  ClientPort &operator=(const ClientPort &) = delete;

  const std::string &path() const { return pty_.path(); }
  // For poll(): readable when the client sent bytes.
  int fd() const { return pty_.master(); }
  // Append what the client sent.
  void read(std::vector<std::uint8_t> &out);
  // Queue bytes for the client and write what the pty takes now.
  void send(const std::vector<std::uint8_t> &bytes);
  // Write queued bytes while fewer than kInFlight wait unread in the pty (call it often while
  // queued()): a client that stops reading without a word (PulseView's Stop) then leaves at most
  // that many in the pty for its next run to take before the bridge drops them.
  void push();
  static constexpr std::size_t kInFlight = 64;
  // Bytes the client has not read: in the pty and still queued here.
  std::size_t unread() const;
  // Bytes the client has read since the port was made (a count that only grows).
  std::uint64_t consumed() const;
  bool queued() const { return !queue_.empty(); }
  // Drop everything the client has not read, here and in the pty.
  void drop_unread();

 private:
  hostio::Pty pty_;
  int watch_ = -1;  // the slave, held open: its input queue is what the client has yet to read
  std::deque<std::uint8_t> queue_;
  std::uint64_t pushed_ = 0;  // bytes written into the pty
  std::size_t in_pty() const;
};

}  // namespace bridge

#endif  // BRIDGE_CLIENT_H
