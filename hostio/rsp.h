// The GDB remote serial protocol's framing, once for every host program that speaks it (the
// simulator's stub and port, the bridge's debug port, the tests' debugger): `$payload#checksum`
// packets, `}` escapes, `*` run-length in replies, the acknowledgement characters, the out-of-band
// interrupt byte (0x03) and the hex fields of packets.
#ifndef HOSTIO_RSP_H
#define HOSTIO_RSP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostio/hex.h"

namespace hostio::rsp {

// The byte a debugger sends outside packets to stop a running target.
inline constexpr char kInterrupt = '\x03';

// Modulo-256 sum of the bytes between `$` and `#`.
std::uint8_t checksum(std::string_view body);
// A whole packet for `payload`: `$`, the payload with `#`, `$`, `}` and `*` escaped, `#`, two hex digits.
std::string frame(std::string_view payload);

// What the reader found in the byte stream from the other end.
struct Event {
  enum class Kind {
    Packet,       // a packet with a good checksum: `payload` holds it unescaped (answer `+`)
    BadChecksum,  // a packet whose checksum does not match (answer `-`: the sender resends)
    Overflow,     // a packet longer than the limit, dropped whole (answer `-`)
    Interrupt,    // 0x03 outside a packet: stop the target
    Ack,          // `+`
    Nack,         // `-`: resend the last packet
  };
  Kind kind;
  std::string payload;
};

// What `*` means in a packet's body: data (a debugger's commands, which never use run-length), or a
// run-length count (a stub's replies: `X*c` is X and c - 29 more of it, X as sent: the run is
// expanded before any `}` escape is undone, as gdb reads it).
enum class RunLength { kData, kExpand };

// Splits a byte stream into events. Bytes may arrive in any pieces: a packet split over several
// reads or several packets in one read give the same events.
class PacketReader {
 public:
  // Packets whose escaped body, or whose payload once undone, is longer than `max_body` bytes are
  // dropped.
  explicit PacketReader(std::size_t max_body, RunLength run_length = RunLength::kData)
      : max_body_(max_body), run_length_(run_length) {}

  // Consume `n` bytes; completed events are appended to `out`.
  void feed(const std::uint8_t *bytes, std::size_t n, std::vector<Event> &out);

 private:
  enum class State { Idle, Body, Check1, Check2 } state_ = State::Idle;
  std::size_t max_body_;
  RunLength run_length_;
  std::string body_;        // escaped, as received (the checksum covers it)
  bool overflow_ = false;
  std::uint8_t sum_ = 0;
  int check_hi_ = 0;
  int check_lo_ = 0;

  // The body's payload with run-length counts (when they are counts) and escapes undone; nothing
  // when the runs would make it longer than the limit.
  std::optional<std::string> payload_of(const std::string &body) const;
};

// A debugger's reading of a stub's bytes: the replies, run-length undone, and what they call for.
class ReplyReader {
 public:
  struct Result {
    std::vector<std::string> replies;  // payloads of good packets, in order (console output `O...` too)
    std::string answer;                // to send back now: `+` per good packet, `-` per bad one
                                       // (the stub sends it again), while acknowledgements are on
    unsigned bad = 0;                  // packets refused for their checksum (or their length)
    bool resend = false;               // the stub asked for our last packet again (`-`)
  };

  // Replies whose payload is longer than `max_reply` bytes are refused as bad.
  explicit ReplyReader(std::size_t max_reply) : reader_(max_reply, RunLength::kExpand) {}

  // Take the stub's next bytes; what they complete is appended to `out`.
  void feed(const std::uint8_t *bytes, std::size_t n, Result &out);
  // Acknowledgements off after the stub's OK to QStartNoAckMode (and on again for a new connection).
  void set_acknowledging(bool on) { acknowledging_ = on; }

 private:
  PacketReader reader_;
  std::vector<Event> events_;
  bool acknowledging_ = true;
};

// Hex helpers for packet fields (digits read by hostio::hex_digit).
// The whole of `text` as a hex number (at most 16 digits); nullopt when empty, too long or not hex.
std::optional<std::uint64_t> parse_hex(std::string_view text);
// Pairs of hex digits as bytes; nullopt when the length is odd or a digit is bad.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);
std::string to_hex(const std::uint8_t *bytes, std::size_t n);
std::string to_hex(std::string_view text);
// A value as target (little-endian) byte order hex, `bytes` long (up to 8).
std::string le_hex(std::uint64_t value, unsigned bytes);
// The inverse: a little-endian hex field of up to 8 bytes.
std::optional<std::uint64_t> parse_le_hex(std::string_view text);

}  // namespace hostio::rsp

#endif  // HOSTIO_RSP_H
