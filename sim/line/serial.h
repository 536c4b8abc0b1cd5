// The board's serial line (UART0's pins) as a byte stream to the outside.
#ifndef SIM_LINE_SERIAL_H
#define SIM_LINE_SERIAL_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Append the bytes the client has sent that can be had now, without blocking, at most `max`
  // of them: the rest wait in the client's direction of the line (a pipe, the pty), where the
  // client's writes block once it is full, as they would on a serial bridge.
  virtual void poll_input(std::vector<std::uint8_t> &out, std::size_t max = kAll) = 0;
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  // True once the client's input has ended for good (stdin at end of file). A pty never ends.
  virtual bool input_closed() const = 0;
  // A byte the firmware transmitted; dropped when no client listens.
  virtual void send(std::uint8_t byte) = 0;
  // Push out whatever `send` buffered.
  virtual void flush() {}
  // True once the client's reading end has closed for good (stdout a pipe whose reader left).
  virtual bool output_closed() const { return false; }
  // A descriptor that becomes readable when input arrives, for sleeping on; -1 when none.
  virtual int wait_fd() const { return -1; }
};

// A pseudo-terminal in raw mode (hostio::Pty); its path goes to stderr, and `link_path`, when not
// empty, becomes a symlink to it. Throws std::runtime_error on failure.
std::unique_ptr<ByteStream> open_pty(const std::string &link_path);
// stdin feeds the receive pin; transmitted bytes go raw to stdout.
std::unique_ptr<ByteStream> open_stdio();

// In-memory end for tests: the test queues input and reads what was sent.
class MemoryStream : public ByteStream {
 public:
  void poll_input(std::vector<std::uint8_t> &out, std::size_t max = kAll) override;
  bool input_closed() const override { return closed_ && input_.empty(); }
  void send(std::uint8_t byte) override { sent_.push_back(byte); }

  void push_input(const std::vector<std::uint8_t> &bytes);
  void close_input() { closed_ = true; }
  // Bytes pushed and not yet taken by poll_input.
  std::size_t unread() const { return input_.size(); }
  std::vector<std::uint8_t> &sent() { return sent_; }

 private:
  std::deque<std::uint8_t> input_;
  std::vector<std::uint8_t> sent_;
  bool closed_ = false;
};

}  // namespace sim

#endif  // SIM_LINE_SERIAL_H
