// The debugger's TCP port: listens on 127.0.0.1 only and serves one debugger at a time.
#ifndef SIM_DEBUG_SERVER_H
#define SIM_DEBUG_SERVER_H

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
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

  // Wait up to `timeout_ms` (-1: no limit) for a connection or bytes from the debugger (or a
  // refused one); returns early on a signal.
  void wait(int timeout_ms) const;
  // Take a waiting connection: true when it became the debugger. A connection while one is
  // served is refused, with one log line: its first packet is answered with an error reply that
  // says why (gdb shows it as a warning), then it is closed.
  bool accept();
  // Bytes the debugger sent, without waiting; false when it has gone (the connection is closed).
  bool read(std::vector<std::uint8_t> &out);
  // Send everything (waits while the socket is full); a debugger that has gone is dropped.
  void send(std::string_view bytes);
  // Close the debugger's connection.
  void drop();

 private:
  // A refused connection until its first packet came (or it gave up, or waited too long).
  struct Refused {
    int fd;
    std::string in;
    std::chrono::steady_clock::time_point since;
  };

  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Refused> refused_;

  // Answer and close the refused connections whose first packet is in, or that are done.
  void tell_refused();
};

}  // namespace sim::debug

#endif  // SIM_DEBUG_SERVER_H
