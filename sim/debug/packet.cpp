/*
 * Turns payloads into checksummed packets and splits incoming bytes back into events, with the hex
 * conversions the packet fields need. Outgoing text is escaped first and summed afterwards; the
 * reader sums the escaped bytes as they arrive and removes the escapes only once the checksum has
 * matched. The reader's progress lives in its members, so feed() may end in the middle of a packet
 * and the next call goes on from there.
 */
#include "sim/debug/packet.h"

namespace sim::debug {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

std::uint8_t checksum(std::string_view body) {
  std::uint8_t sum = 0;
  // The sum wraps at 256: `OK` is 0x4F + 0x4B = 0x9A, so its packet is `$OK#9a`.
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (const char c : payload) {
    if (needs_escape(c)) {
      body.push_back('}');
      // Flipping bit 5 gives a byte that needs no escape itself: `}` (0x7D) goes out as `}]`.
      body.push_back(static_cast<char>(c ^ 0x20));
    } else {
      body.push_back(c);
    }
  }
  const std::uint8_t sum = checksum(body);
  std::string out = "$" + body + "#";
  out.push_back(kHex[sum >> 4]);
  out.push_back(kHex[sum & 15]);
  return out;
}

void PacketReader::feed(const std::uint8_t *bytes, std::size_t n, std::vector<Event> &out) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(bytes[i]);
    switch (state_) {
      case State::Idle:
        // Between packets only the acknowledgements, the interrupt and a packet start mean
        // anything; other bytes (line noise, a stray `#xx`) are passed over.
        if (c == '$') {
          state_ = State::Body;
          body_.clear();
          overflow_ = false;
          sum_ = 0;
        } else if (c == '\x03') {
          out.push_back({Event::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Event::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Event::Kind::Nack, {}});
        }
        break;
      case State::Body:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // A new start inside a packet: the debugger gave up on the old one.
          body_.clear();
          overflow_ = false;
          sum_ = 0;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          // Past the limit the sum and the state still go on, so the reader finds the packet's
          // real end and does not take its tail for new packets.
          if (body_.size() < max_body_) {
            body_.push_back(c);
          } else {
            overflow_ = true;
          }
        }
        break;
      case State::Check1:
        // A bad digit is kept as -1 and judged with the second one, so both checksum characters
        // are consumed before the reader is Idle again.
        check_hi_ = hex_digit(c);
        state_ = State::Check2;
        break;
      case State::Check2: {
        check_lo_ = hex_digit(c);
        state_ = State::Idle;
        if (overflow_) {
          out.push_back({Event::Kind::Overflow, {}});
          break;
        }
        if (check_hi_ < 0 || check_lo_ < 0 || ((check_hi_ << 4) | check_lo_) != sum_) {
          out.push_back({Event::Kind::BadChecksum, {}});
          break;
        }
        Event e{Event::Kind::Packet, {}};
        e.payload.reserve(body_.size());
        for (std::size_t k = 0; k < body_.size(); ++k) {
          // The byte after `}` is data whatever it is, so an escaped `}` does not start another
          // escape. A `}` at the very end has nothing to flip and stays as it is.
          if (body_[k] == '}' && k + 1 < body_.size()) {
            e.payload.push_back(static_cast<char>(body_[++k] ^ 0x20));
          } else {
            e.payload.push_back(body_[k]);
          }
        }
        out.push_back(std::move(e));
        break;
      }
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // Sixteen digits fill the 64 bits, so the shift below never pushes one out.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  // Empty text passes and gives an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string to_hex(const std::uint8_t *bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// The lowest byte goes first: 0x12345678 in 4 bytes gives `78563412`. Sizes over 8 are cut to 8,
// which also keeps the shift below 64.
std::string le_hex(std::uint64_t value, unsigned bytes) {
  std::uint8_t b[8];
  for (unsigned i = 0; i < bytes && i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return to_hex(b, bytes < 8 ? bytes : 8);
}

std::optional<std::uint64_t> parse_le_hex(std::string_view text) {
  const auto bytes = parse_hex_bytes(text);
  if (!bytes || bytes->empty() || bytes->size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  // Runs from the last byte, the highest, down to the first: `78563412` gives 0x12345678.
  for (std::size_t i = bytes->size(); i-- > 0;) v = (v << 8) | (*bytes)[i];
  return v;
}

}  // namespace sim::debug
