// The debugger's TCP port: listens on 127.0.0.1 only and serves one debugger at a time.
#ifndef SIM_DEBUG_SERVER_H
#define SIM_DEBUG_SERVER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace sim::debug {

// The port cannot be used (taken, not allowed): what() is a one-line message.
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  // Listen on 127.0.0.1:`port` (0: a free port the system picks). Throws ServerError.
  explicit Server(std::uint16_t port);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  std::uint16_t port() const { return port_; }
  bool connected() const { return client_ >= 0; }

  // Wait up to `timeout_ms` (-1: no limit) for a connection or bytes from the debugger;
  // returns early on a signal.
  void wait(int timeout_ms) const;
  // Take a waiting connection: true when it became the debugger; a connection while one is
  // served is closed, with one log line.
  bool accept();
  // Bytes the debugger sent, without waiting, at most kReadLimit of them (the rest stay in the
  // socket for the next call, so a burst costs no more memory than that); false when it has
  // gone (the connection is closed).
  static constexpr std::size_t kReadLimit = 64 * 1024;
  bool read(std::vector<std::uint8_t> &out);
  // Send everything (waits while the socket is full); a debugger that has gone is dropped.
  void send(std::string_view bytes);
  // Close the debugger's connection.
  void drop();

 private:
  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sim::debug

#endif  // SIM_DEBUG_SERVER_H
