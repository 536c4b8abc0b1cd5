// SUMP framing, settings and metadata.
#include "bridge/sump.h"

namespace bridge {

// Bytes gather in bytes_ until a command is whole. have_ goes back to 0 before each return of a
// command, so the index never passes 4.
std::optional<Command> CommandReader::feed(std::uint8_t byte) {
  bytes_[have_++] = byte;
  // The first byte is tested, not the new one, as parameters may be below 0x80: 80 09 00 00 00 is
  // one command with argument 9.
  if (bytes_[0] < 0x80) {
    have_ = 0;
    return Command{byte, 0};
  }
  if (have_ < 5) return std::nullopt;
  have_ = 0;
  return Command{bytes_[0], std::uint32_t{bytes_[1]} | std::uint32_t{bytes_[2]} << 8 |
                                std::uint32_t{bytes_[3]} << 16 | std::uint32_t{bytes_[4]} << 24};
}

bool Settings::apply(const Command &c) {
  switch (c.op) {
    case kDivider: divider = c.arg & 0xFFFFFF; return true;
    case kCounts:
      read_field = c.arg & 0xFFFF;
      delay_field = c.arg >> 16;
      return true;
    case kFlags: flags = c.arg; return true;
    default: break;
  }
  // The low two bits pick mask, value or config and the next two the stage: 0xC5 is the value of
  // stage 1. Refusing 3 keeps the index within field.
  if (c.op >= 0xC0 && c.op <= 0xCE && (c.op & 3) != 3) {
    const unsigned stage = (c.op - 0xC0) >> 2;
    std::uint32_t *field[] = {mask, value, config};
    field[c.op & 3][stage] = c.arg;
    return true;
  }
  return false;
}

std::optional<Trigger> Settings::trigger() const {
  // Stages in use are those with a mask: sigrok's driver sets the start bit on the last one (later
  // versions) or on the one after it (0.5.2), whose mask is empty and always matches.
  unsigned stages = 0;
  // This finds the highest stage with a mask, not how many have one: a mask in stage 2 alone gives
  // 3.
  for (unsigned s = 0; s < 4; ++s)
    if ((mask[s] & 0xFF) != 0) stages = s + 1;
  if (stages == 0) return std::nullopt;
  // Value bits outside the mask are cleared, or Trigger::matches could never hold: mask 0x01 with
  // value 0x03 keeps 0x01.
  return Trigger{static_cast<std::uint8_t>(mask[0]), static_cast<std::uint8_t>(value[0] & mask[0]), stages};
}

std::int64_t Settings::trigger_position() const {
  const std::int64_t read = (read_field & 0xFFFF) + 1, delay = (delay_field & 0xFFFF) + 1;
  const auto t = trigger();
  // Negative when the delay reaches the read count: equal counts and one stage give -1, so the
  // arithmetic is signed.
  return 4 * (read - delay) - (t ? t->stages : 1);
}

unsigned Settings::groups() const {
  unsigned n = 0;
  // A set bit turns a group off: flags 0x38 leave one group, and 0x3C leave 0, which callers must
  // allow for.
  for (unsigned g = 0; g < 4; ++g) n += (flags >> (2 + g) & 1) == 0;
  return n;
}

std::vector<std::uint8_t> encode_metadata(const Metadata &m) {
  std::vector<std::uint8_t> out;
  // 17 is 2 bytes around the name, two numbers of 5 and a tail of 5.
  out.reserve(m.name.size() + 17);
  out.push_back(0x01);
  for (char c : m.name) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0x00);
  const auto number = [&](std::uint8_t key, std::uint32_t v) {
    out.push_back(key);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  number(0x21, m.sample_memory);
  number(0x23, m.max_rate);
  const std::uint8_t tail[] = {0x40, m.probes, 0x41, m.version, 0x00};
  for (std::uint8_t b : tail) out.push_back(b);
  return out;
}

bool MetadataReader::feed(std::uint8_t byte) {
  if (done_) return true;
  if (!in_item_) {
    if (byte == 0x00) return done_ = true;
    key_ = byte;
    in_item_ = true;
    text_.clear();
    number_ = 0;
    // The key's type alone gives the length, so unknown keys can be skipped; types 3-7 give none,
    // and reading ends there.
    switch (key_ >> 5) {
      case 0: need_ = 0; break;
      case 1: need_ = 4; break;
      case 2: need_ = 1; break;
      default: valid_ = false; return done_ = true;
    }
    return false;
  }
  if (key_ >> 5 == 0) {
    if (byte != 0x00) {
      text_.push_back(static_cast<char>(byte));
      if (text_.size() > 256) {
        valid_ = false;
        return done_ = true;
      }
      return false;
    }
    if (key_ == 0x01) m_.name = text_;
    in_item_ = false;
    return false;
  }
  number_ = number_ << 8 | byte;
  if (--need_ > 0) return false;
  in_item_ = false;
  switch (key_) {
    case 0x21: m_.sample_memory = number_; break;
    case 0x23: m_.max_rate = number_; break;
    case 0x40: m_.probes = static_cast<std::uint8_t>(number_); break;
    case 0x41: m_.version = static_cast<std::uint8_t>(number_); break;
    case 0x20: m_.probes = static_cast<std::uint8_t>(number_); break;  // probes, 32-bit form
    default: break;
  }
  return false;
}

}  // namespace bridge
