// `--inputs`: the levels of port B pins 0-7 built from constants, counters, square waves,
// serial text and VCD replays, each a step function of emulated time.
#include "sim/line/inputs.h"

#include <algorithm>
#include <vector>

#include "hostio/hex.h"
#include "sim/core/text.h"
#include "sim/line/vcd.h"

namespace sim {
namespace {

// One item of the description: the levels of the pins it names, constant between changes.
class Part {
 public:
  explicit Part(std::uint8_t pins) : pins_(pins) {}
  virtual ~Part() = default;
  // Levels at `t` (only bits in pins() matter).
  virtual std::uint8_t value(Picos t) const = 0;
  // The earliest time after `t` at which value() may differ from value(t); kNever if none.
  virtual Picos next_change(Picos t) const = 0;
  std::uint8_t pins() const { return pins_; }
  void restrict_to(std::uint8_t pins) { pins_ = pins; }

 private:
  std::uint8_t pins_;
};

class Const : public Part {
 public:
  explicit Const(std::uint8_t level) : Part(0xFF), level_(level) {}
  std::uint8_t value(Picos) const override { return level_; }
  Picos next_change(Picos) const override { return kNever; }

 private:
  std::uint8_t level_;
};

// All 8 pins count up by one every period, from 0 at time 0.
class Counter : public Part {
 public:
  explicit Counter(Picos period) : Part(0xFF), period_(period) {}
  std::uint8_t value(Picos t) const override { return static_cast<std::uint8_t>(t / period_); }
  Picos next_change(Picos t) const override { return (t / period_ + 1) * period_; }

 private:
  Picos period_;
};

// Low for the first half of each period, high for the second, `phase` ahead of time 0.
class Square : public Part {
 public:
  Square(unsigned pin, Picos period, Picos phase)
      : Part(static_cast<std::uint8_t>(1u << pin)), period_(period), half_(period / 2), phase_(phase % period) {}
  std::uint8_t value(Picos t) const override {
    return (t + phase_) % period_ >= half_ ? pins() : 0;
  }
  Picos next_change(Picos t) const override {
    const Picos u = (t + phase_) % period_;
    return t + (u < half_ ? half_ - u : period_ - u);
  }

 private:
  Picos period_, half_, phase_;
};

// Asynchronous serial 8N1 on one pin: idle (high) for `gap`, then the text's frames back
// to back (start bit low, 8 data bits LSB first, stop bit high), over and over. Bit k of
// a run of frames starts at ceil(k * 1 s / baud), so rounding never accumulates.
class SerialText : public Part {
 public:
  static constexpr std::size_t kMaxText = 100'000;

  SerialText(unsigned pin, std::uint64_t baud, std::string text, Picos gap)
      : Part(static_cast<std::uint8_t>(1u << pin)), baud_(baud), text_(std::move(text)), gap_(gap) {
    bits_ = 10 * text_.size();
    cycle_ = gap_ + bit_start(bits_);
  }

  std::uint8_t value(Picos t) const override {
    const Picos u = t % cycle_;
    if (u < gap_) return pins();
    const std::uint64_t k = bit_at(u - gap_);
    const unsigned bit = static_cast<unsigned>(k % 10);
    if (bit == 0) return 0;
    if (bit == 9) return pins();
    const auto c = static_cast<unsigned char>(text_[k / 10]);
    return (c >> (bit - 1)) & 1 ? pins() : 0;
  }

  Picos next_change(Picos t) const override {
    const Picos u = t % cycle_;
    const Picos base = t - u;
    if (u < gap_) return base + gap_;
    const std::uint64_t k = bit_at(u - gap_);
    return k + 1 >= bits_ ? base + cycle_ : base + gap_ + bit_start(k + 1);
  }

 private:
  // The text is at most kMaxText bytes, so k * 1 s and v * baud stay below 2^64.
  Picos bit_start(std::uint64_t k) const { return (k * kPicosPerSecond + baud_ - 1) / baud_; }
  std::uint64_t bit_at(Picos v) const { return v * baud_ / kPicosPerSecond; }

  std::uint64_t baud_;
  std::string text_;
  Picos gap_;
  std::uint64_t bits_ = 0;
  Picos cycle_ = 0;
};

// A VCD trace: binary search over its change points, optionally repeated every `duration`.
class Replay : public Part {
 public:
  Replay(VcdTrace trace, bool loop) : Part(trace.pins), trace_(std::move(trace)), loop_(loop) {}

  std::uint8_t value(Picos t) const override {
    const Picos u = loop_ ? t % trace_.duration : t;
    const auto it = std::upper_bound(trace_.times.begin(), trace_.times.end(), u);
    return trace_.levels[static_cast<std::size_t>(it - trace_.times.begin()) - 1];
  }

  Picos next_change(Picos t) const override {
    const Picos u = loop_ ? t % trace_.duration : t;
    const auto it = std::upper_bound(trace_.times.begin(), trace_.times.end(), u);
    if (it != trace_.times.end() && (!loop_ || *it < trace_.duration)) return t - u + *it;
    return loop_ ? t - u + trace_.duration : kNever;
  }

 private:
  VcdTrace trace_;
  bool loop_;
};

// The pins' levels: each pin from the last item naming it. Each item's levels are kept
// with the span of time they hold for, so the reads of a capture loop, which come in time
// order and far more often than the pins change, cost a comparison, and a change costs
// the one item that changed. Not thread-safe.
class Combined : public InputSource {
 public:
  explicit Combined(std::vector<std::unique_ptr<Part>> parts) {
    std::uint8_t taken = 0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const std::uint8_t own = static_cast<std::uint8_t>((*it)->pins() & ~taken);
      taken |= own;
      (*it)->restrict_to(own);
      if (own) slots_.insert(slots_.begin(), Slot{std::move(*it)});
    }
  }

  std::uint8_t levels(Picos t) const override {
    if (t >= from_ && t < until_) return level_;
    std::uint8_t level = 0;
    Picos until = kNever;
    for (auto &s : slots_) {
      if (t < s.from || t >= s.until) {
        s.level = static_cast<std::uint8_t>(s.part->value(t) & s.part->pins());
        s.from = t;
        s.until = s.part->next_change(t);
      }
      level = static_cast<std::uint8_t>(level | s.level);
      until = std::min(until, s.until);
    }
    from_ = t;
    until_ = until;
    level_ = level;
    return level;
  }

  Picos next_change(Picos t, std::uint8_t pins) const override {
    levels(t);
    if (pins == 0xFF) return until_;
    Picos until = kNever;
    for (const auto &s : slots_) {
      if (s.part->pins() & pins) until = std::min(until, s.until);
    }
    return until;
  }

 private:
  struct Slot {
    std::unique_ptr<Part> part;
    Picos from = 1, until = 0;  // empty span: computed at the first read
    std::uint8_t level = 0;
  };
  mutable std::vector<Slot> slots_;
  mutable Picos from_ = 1;
  mutable Picos until_ = 0;
  mutable std::uint8_t level_ = 0;
};

// A problem with one item; parse_inputs() names the item in the message.
struct ItemError : InputError {
  using InputError::InputError;
};

[[noreturn]] void bad(const std::string &what) { throw ItemError(what); }

// Split at any of `seps` not preceded by a backslash; escapes stay for unescape().
std::vector<std::string> split(const std::string &text, std::string_view seps) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back() += text.substr(i, 2);
      ++i;
    } else if (seps.find(text[i]) != std::string_view::npos) {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

std::string unescape(const std::string &raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) bad("'" + raw + "' ends in a lone backslash");
    switch (raw[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': case ',': case ';': case ':': case ' ': out += raw[i]; break;
      case 'x': {
        const int hi = i + 1 < raw.size() ? hostio::hex_digit(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hostio::hex_digit(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) bad("'\\x' in '" + raw + "' needs two hex digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: bad("unknown escape '\\" + std::string(1, raw[i]) + "' in '" + raw + "'");
    }
  }
  return out;
}

std::string trim(const std::string &s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// A whole number: decimal, 0x hex or 0b binary.
std::uint64_t number(const std::string &text, const std::string &what, std::uint64_t max) {
  std::string s = trim(text);
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s = s.substr(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s = s.substr(2);
  if (s.empty()) bad(what + " '" + text + "' is not a number");
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hostio::hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) bad(what + " '" + text + "' is not a number");
    v = v * base + static_cast<unsigned>(d);
    if (v > max) bad(what + " '" + text + "' is above " + std::to_string(max));
  }
  return v;
}

unsigned pin(const std::string &text) { return static_cast<unsigned>(number(text, "pin", 7)); }

// The longest duration any item takes, whatever its unit.
constexpr Picos kMaxDuration = 1'000'000ULL * kPicosPerSecond;

// A duration with its unit: 10us, 2.5ms, 100ns, 1s, 125ps. Exact to the picosecond, at most
// kMaxDuration.
Picos duration(const std::string &text, const std::string &what) {
  const std::string s = trim(text);
  const auto too_long = [&] { bad(what + " '" + text + "' is too long (at most 1000000 s)"); };
  std::size_t i = 0;
  std::uint64_t whole = 0, frac = 0, frac_scale = 1;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) {
    whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
    if (whole > kMaxDuration) too_long();  // in any unit; checked before it can overflow
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) {
      if (frac_scale >= 1'000'000'000'000ULL) bad(what + " '" + text + "' has too many decimals");
      frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
      frac_scale *= 10;
    }
  }
  const std::string unit = s.substr(i);
  const Picos per = picos_per_unit(unit);
  if (!digits || per == 0) bad(what + " '" + text + "' is not a duration such as 10us, 2.5ms, 100ns, 1s, 125ps");
  const unsigned __int128 ps = static_cast<unsigned __int128>(whole) * per +
                               static_cast<unsigned __int128>(frac) * per / frac_scale;
  if (static_cast<unsigned __int128>(frac) * per % frac_scale != 0)
    bad(what + " '" + text + "' is not a whole number of picoseconds");
  if (ps > kMaxDuration) too_long();
  return static_cast<Picos>(ps);
}

Picos positive_duration(const std::string &text, const std::string &what, Picos least) {
  const Picos d = duration(text, what);
  if (d < least) bad(what + " '" + text + "' is too short (at least " + std::to_string(least) + " ps)");
  return d;
}

// Baud rate: a whole number, optionally with k or M.
std::uint64_t baud(const std::string &text) {
  std::string s = trim(text);
  std::uint64_t scale = 1;
  if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) scale = 1000, s.pop_back();
  else if (!s.empty() && s.back() == 'M') scale = 1'000'000, s.pop_back();
  const std::uint64_t v = number(s, "baud rate", 1'000'000'000) * scale;
  if (v == 0 || v > 1'000'000'000) bad("baud rate '" + text + "' is not 1 to 1000000000");
  return v;
}

void arity(const std::vector<std::string> &f, std::size_t least, std::size_t most, const char *usage) {
  if (f.size() < least || f.size() > most) bad("'" + f[0] + "' wants " + usage);
}

struct PendingVcd {
  std::string file;
  bool loop = false;
  bool mapped = false;
  std::vector<VcdPinMap> map;
};

VcdPinMap map_entry(const std::string &raw) {
  const auto at = raw.rfind('@');
  if (at == std::string::npos || at == 0) bad("vcd map entry '" + raw + "' is not NAME@PIN");
  return {unescape(trim(raw.substr(0, at))), pin(raw.substr(at + 1))};
}

}  // namespace

std::unique_ptr<InputSource> parse_inputs(const std::string &source) {
  if (trim(source).empty()) throw InputError("--inputs: empty source");
  std::vector<std::unique_ptr<Part>> parts;
  PendingVcd vcd;
  bool in_vcd = false;
  const auto finish_vcd = [&] {
    if (!in_vcd) return;
    in_vcd = false;
    VcdTrace trace = load_vcd(vcd.file, vcd.map);
    if (vcd.loop && trace.duration == 0) throw InputError(printable("vcd " + vcd.file + ": cannot loop a file of no duration"));
    parts.push_back(std::make_unique<Replay>(std::move(trace), vcd.loop));
  };

  for (const std::string &item : split(source, ",;")) {
    try {
      // A bare NAME@PIN continues the map of the vcd item before it.
      if (in_vcd && vcd.mapped && split(item, ":").size() == 1 && item.find('@') != std::string::npos) {
        vcd.map.push_back(map_entry(item));
        continue;
      }
      finish_vcd();
      std::vector<std::string> f = split(item, ":");
      const std::string kind = trim(f[0]);
      f[0] = kind;
      if (kind.empty()) bad("empty item (two separators in a row?)");
      if (kind == "const") {
        arity(f, 2, 2, "const:VALUE");
        parts.push_back(std::make_unique<Const>(static_cast<std::uint8_t>(number(f[1], "const value", 255))));
      } else if (kind == "counter") {
        arity(f, 2, 2, "counter:PERIOD");
        parts.push_back(std::make_unique<Counter>(positive_duration(f[1], "counter period", 1)));
      } else if (kind == "square") {
        arity(f, 3, 4, "square:PIN:PERIOD[:PHASE]");
        const unsigned p = pin(f[1]);
        const Picos period = positive_duration(f[2], "square period", 2);
        const Picos phase = f.size() > 3 ? duration(f[3], "square phase") : 0;
        parts.push_back(std::make_unique<Square>(p, period, phase));
      } else if (kind == "uart") {
        arity(f, 4, 5, "uart:PIN:BAUD:TEXT[:GAP]");
        const unsigned p = pin(f[1]);
        const std::uint64_t b = baud(f[2]);
        std::string text = unescape(f[3]);
        if (text.empty()) bad("uart text is empty");
        if (text.size() > SerialText::kMaxText) bad("uart text is longer than " + std::to_string(SerialText::kMaxText) + " bytes");
        // Two frames of idle line unless told otherwise: a decoder sees the start bits plainly.
        const Picos gap = f.size() > 4 ? duration(f[4], "uart gap") : 20 * kPicosPerSecond / b;
        parts.push_back(std::make_unique<SerialText>(p, b, std::move(text), gap));
      } else if (kind == "vcd") {
        if (f.size() < 2 || trim(f[1]).empty()) bad("'vcd' wants vcd:FILE[:loop][:map=NAME@PIN,...]");
        vcd = PendingVcd{};
        vcd.file = unescape(f[1]);
        for (std::size_t i = 2; i < f.size(); ++i) {
          const std::string option = trim(f[i]);
          if (option == "loop") {
            vcd.loop = true;
          } else if (option.starts_with("map=")) {
            vcd.mapped = true;
            vcd.map.push_back(map_entry(option.substr(4)));
          } else {
            bad("vcd option '" + option + "' is not 'loop' or 'map=NAME@PIN,...'");
          }
        }
        in_vcd = true;
      } else {
        bad("unknown source '" + kind + "' (const, counter, square, uart, vcd)");
      }
    } catch (const ItemError &e) {
      throw InputError("--inputs '" + printable(trim(item)) + "': " + printable(e.what()));
    }
  }
  finish_vcd();
  return std::make_unique<Combined>(std::move(parts));
}

std::string inputs_help() {
  return R"(--inputs SOURCE: levels of port B pins 0-7 (SUMP channels 0-7) over emulated time.
SOURCE is a list of items separated by ',' or ';'; a later item overrides the pins it names.
Without --inputs every pin reads low.
  const:VALUE                  all 8 pins from VALUE (decimal, 0x.., 0b..), e.g. const:0xA5
  counter:PERIOD               all 8 pins count up by one every PERIOD from 0, e.g. counter:1us
  square:PIN:PERIOD[:PHASE]    50 % square wave, low first, rising at PERIOD/2; PHASE shifts
                               it earlier, e.g. square:3:10us:2.5us
  uart:PIN:BAUD:TEXT[:GAP]     serial 8N1 (idle high, start bit, 8 data bits LSB first, stop
                               bit) of TEXT, then GAP idle (default two frame times), repeated.
                               BAUD may end in k or M. In TEXT write \, \; \: \\ for those
                               characters, \n \r \t, \xHH for any byte.
  vcd:FILE[:loop][:map=NAME@PIN,NAME@PIN...]
                               replay of a VCD file: $timescale honoured (1, 10, 100 of s, ms,
                               us, ns, ps; 1 ns if absent), 1-bit wires and vectors (a vector
                               fills pins from PIN up, bit 0 first), x and z read low. Without
                               map, signals take pins in declaration order. loop repeats the
                               file every last-timestamp. NAME is the reference name or the
                               dotted scope path (top.clk). FILE must be a regular file of
                               at most 64 MiB.
Durations: a number with a unit: 125ps, 100ns, 10us, 2.5ms, 1s; at most 1000000 s. PIN: 0-7.
Examples:
  --inputs counter:100ns
  --inputs 'uart:0:1M:Hello\, world\r\n:50us,square:1:1us,square:2:4us:1us'
  --inputs 'const:0xFF;vcd:bus.vcd:loop:map=clk@0,data@4'
)";
}

}  // namespace sim
