/*
 * Wraps and unwraps `$body#xx` packets and converts the hex fields they carry. Outgoing payloads
 * go through frame, which escapes, sums and encloses them. Incoming bytes go to
 * PacketReader::feed, a state machine that keeps its place between calls and emits events; a body
 * whose checksum agrees passes through payload_of, which undoes runs and escapes.
 * ReplyReader::feed drives such a reader and sorts its events into replies, acknowledgement
 * characters and a resend flag. The parse functions return nullopt for malformed text, not a
 * partial value.
 */
#include "hostio/rsp.h"

namespace hostio::rsp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// '*' is included because a receiver that expands runs would take a bare one for a run marker.
bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

// The sum wraps modulo 256. For "OK" it is 0x4f + 0x4b = 0x9a, so frame gives `$OK#9a`.
std::uint8_t checksum(std::string_view body) {
  std::uint8_t sum = 0;
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (const char c : payload) {
    if (needs_escape(c)) {
      body.push_back('}');
      // '#' (0x23) goes out as '}' and 0x03; payload_of applies the same XOR to get it back.
      body.push_back(static_cast<char>(c ^ 0x20));
    } else {
      body.push_back(c);
    }
  }
  // The sum covers the escaped body, as PacketReader adds up the bytes in the form they arrive.
  const std::uint8_t sum = checksum(body);
  std::string out = "$" + body + "#";
  out.push_back(kHex[sum >> 4]);
  out.push_back(kHex[sum & 15]);
  return out;
}

// Input may be split anywhere, even between the two check digits, because all progress is in
// members. Events are appended to out, which is not cleared.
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
        } else if (c == kInterrupt) {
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
          // A new start inside a packet: the sender gave up on the old one.
          body_.clear();
          overflow_ = false;
          sum_ = 0;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          if (body_.size() < max_body_) {
            body_.push_back(c);
          } else {
            // Storing stops at max_body_ but the state stays Body, so the rest of the packet is
            // consumed up to its check digits and not mistaken for new input.
            overflow_ = true;
          }
        }
        break;
      case State::Check1:
        // A character that is no hex digit is stored as -1 and judged once both have arrived, so
        // the reader still returns to Idle.
        check_hi_ = hex_digit(c);
        state_ = State::Check2;
        break;
      case State::Check2: {
        check_lo_ = hex_digit(c);
        state_ = State::Idle;
        // Size is judged before the checksum: an oversized packet reports Overflow whatever its
        // digits say.
        if (overflow_) {
          out.push_back({Event::Kind::Overflow, {}});
          break;
        }
        if (check_hi_ < 0 || check_lo_ < 0 || ((check_hi_ << 4) | check_lo_) != sum_) {
          out.push_back({Event::Kind::BadChecksum, {}});
          break;
        }
        std::optional<std::string> payload = payload_of(body_);
        if (!payload) {
          out.push_back({Event::Kind::Overflow, {}});
          break;
        }
        out.push_back({Event::Kind::Packet, std::move(*payload)});
        break;
      }
    }
  }
}

std::optional<std::string> PacketReader::payload_of(const std::string &body) const {
  // Run-length first, on the bytes as sent (a stub codes runs of its escaped text, as gdbserver
  // does, and gdb expands them before it undoes an escape); then the escapes.
  std::string expanded;
  const std::string *escaped = &body;
  if (run_length_ == RunLength::kExpand && body.find('*') != std::string::npos) {
    expanded.reserve(body.size());
    for (std::size_t k = 0; k < body.size(); ++k) {
      // A '*' in last place has no count after it and is kept as an ordinary character.
      if (body[k] != '*' || k + 1 == body.size()) {
        expanded.push_back(body[k]);
        continue;
      }
      // The count is the next byte less 29; a count with nothing before it repeats nothing.
      const int more = static_cast<unsigned char>(body[++k]) - 29;
      // In `0* ` the count byte is a space, 32 - 29 = 3, so three more zeros follow the first and
      // the result is `0000`.
      if (expanded.empty() || more <= 0) continue;
      // Checked before appending, so a short body full of runs cannot grow past max_body_.
      if (expanded.size() + static_cast<std::size_t>(more) > max_body_) return std::nullopt;
      expanded.append(static_cast<std::size_t>(more), expanded.back());
    }
    escaped = &expanded;
  }
  std::string payload;
  payload.reserve(escaped->size());
  for (std::size_t k = 0; k < escaped->size(); ++k) {
    const char c = (*escaped)[k];
    // A '}' with nothing after it is kept as it stands.
    payload.push_back(c == '}' && k + 1 < escaped->size() ? static_cast<char>((*escaped)[++k] ^ 0x20) : c);
  }
  return payload;
}

// events_ is scratch space emptied on each call, while out is only added to: a caller that reuses
// one Result accumulates replies and the bad count.
void ReplyReader::feed(const std::uint8_t *bytes, std::size_t n, Result &out) {
  events_.clear();
  reader_.feed(bytes, n, events_);
  for (Event &e : events_) {
    switch (e.kind) {
      case Event::Kind::Packet:
        if (acknowledging_) out.answer.push_back('+');
        out.replies.push_back(std::move(e.payload));
        break;
      case Event::Kind::BadChecksum:
      case Event::Kind::Overflow:
        ++out.bad;
        if (acknowledging_) out.answer.push_back('-');
        break;
      case Event::Kind::Nack:
        out.resend = true;
        break;
      case Event::Kind::Ack:
      case Event::Kind::Interrupt:
        break;
    }
  }
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // Sixteen digits fill the 64 bits. Longer text is refused even when the extra digits are leading
  // zeros.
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
  // An odd length is refused, but empty text passes and gives an empty vector.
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

// Lowest byte first: 0x1234 in 2 bytes gives "3412". Widths above 8 are cut to 8, the size of the
// buffer.
std::string le_hex(std::uint64_t value, unsigned bytes) {
  std::uint8_t b[8];
  for (unsigned i = 0; i < bytes && i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return to_hex(b, bytes < 8 ? bytes : 8);
}

std::optional<std::uint64_t> parse_le_hex(std::string_view text) {
  const auto bytes = parse_hex_bytes(text);
  if (!bytes || bytes->empty() || bytes->size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  // Starts from the last byte, the most significant: "3412" gives 0x12, then 0x1234.
  for (std::size_t i = bytes->size(); i-- > 0;) v = (v << 8) | (*bytes)[i];
  return v;
}

}  // namespace hostio::rsp
