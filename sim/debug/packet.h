// The GDB remote serial protocol's framing: `$payload#checksum` packets, `}` escapes,
// the acknowledgement characters and the out-of-band interrupt byte (0x03).
#ifndef SIM_DEBUG_PACKET_H
#define SIM_DEBUG_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug {

// Modulo-256 sum of the bytes between `$` and `#`.
std::uint8_t checksum(std::string_view body);
// A whole packet for `payload`: `$`, the payload with `#`, `$`, `}` and `*` escaped, `#`, two hex digits.
std::string frame(std::string_view payload);

// What the reader found in the byte stream from the debugger.
struct Event {
  enum class Kind {
    Packet,       // a packet with a good checksum: `payload` holds it unescaped (answer `+`)
    BadChecksum,  // a packet whose checksum does not match (answer `-`: the debugger resends)
    Overflow,     // a packet longer than the limit, dropped whole (answer `-`)
    Interrupt,    // 0x03 outside a packet: stop the target
    Ack,          // `+`
    Nack,         // `-`: resend the last reply
  };
  Kind kind;
  std::string payload;
};

// Splits the byte stream into events. Bytes may arrive in any pieces: a packet split over
// several reads or several packets in one read give the same events.
class PacketReader {
 public:
  // Packets whose escaped body is longer than `max_body` bytes are dropped.
  explicit PacketReader(std::size_t max_body) : max_body_(max_body) {}

  // Consume `n` bytes; completed events are appended to `out`.
  void feed(const std::uint8_t *bytes, std::size_t n, std::vector<Event> &out);

 private:
  enum class State { Idle, Body, Check1, Check2 } state_ = State::Idle;
  std::size_t max_body_;
  std::string body_;        // escaped, as received (the checksum covers it)
  bool overflow_ = false;
  std::uint8_t sum_ = 0;
  int check_hi_ = 0;
  int check_lo_ = 0;
};

// Hex helpers for packet fields.
int hex_digit(char c);  // -1 when not a hex digit
// The whole of `text` as a hex number (at most 16 digits); nullopt when empty, too long or not hex.
std::optional<std::uint64_t> parse_hex(std::string_view text);
// Pairs of hex digits as bytes; nullopt when the length is odd or a digit is bad.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);
std::string to_hex(const std::uint8_t *bytes, std::size_t n);
std::string to_hex(std::string_view text);
// A 32-bit value as target (little-endian) byte order hex, `bytes` long (up to 8).
std::string le_hex(std::uint64_t value, unsigned bytes);
// The inverse: a little-endian hex field of up to 8 bytes.
std::optional<std::uint64_t> parse_le_hex(std::string_view text);

}  // namespace sim::debug

#endif  // SIM_DEBUG_PACKET_H
