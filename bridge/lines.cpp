// Bounded, clean lines.
#include "bridge/lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPathMost = 96;       // a longer path loses its middle
constexpr std::size_t kWordLeast = 24;      // fit_line never cuts a word below this
constexpr auto kRepeatReport = 10s;         // a flood still going is counted out this often

// The backslash and the quote are escaped too, so the result can stand between single quotes and
// be read back without doubt.
void escape_byte(std::uint8_t b, std::string &out) {
  switch (b) {
    case '\\': out += "\\\\"; return;
    case '\'': out += "\\'"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (b >= 0x20 && b < 0x7F) {
    out.push_back(static_cast<char>(b));
    return;
  }
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", b);
  out += hex;
}

std::string seconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

std::string escaped(const std::uint8_t *bytes, std::size_t n, std::size_t most) {
  std::string out;
  // The limit counts input bytes, not characters written; one byte can take four.
  for (std::size_t i = 0; i < n && i < most; ++i) escape_byte(bytes[i], out);
  if (n > most) out += "... (" + std::to_string(n) + " bytes)";
  return out;
}

std::string escaped(const std::string &text, std::size_t most) {
  return escaped(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), most);
}

std::string shown_path(const std::string &path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F) escape_byte(b, out);
    else out.push_back(c);
  }
  if (out.size() <= kPathMost) return out;
  // 38 characters of head, 3 dots and 55 of tail make 96. The tail gets more because it holds the
  // file name.
  const std::size_t head = kPathMost * 2 / 5, tail = kPathMost - head - 3;
  return out.substr(0, head) + "..." + out.substr(out.size() - tail);
}

std::string fit_line(const std::string &text) {
  std::string line;
  // Control bytes are escaped so that one message stays one line. Backslashes pass unchanged, so
  // text that has been through escaped() is not escaped twice.
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7F) escape_byte(b, line);
    else line.push_back(c);
  }
  while (line.size() > kMaxLine) {
    // The longest word: what a line can lose the middle of without losing what it says.
    std::size_t best = 0, best_len = 0;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t end = std::min(line.find(' ', i), line.size());
      if (end - i > best_len) best = i, best_len = end - i;
      i = end + 1;
    }
    if (best_len <= kWordLeast) break;
    // The cut removes the excess plus room for the dots: with 30 characters too many and a word of
    // 100, keep is 67, split 26 and 41, and the word shrinks to 70.
    const std::size_t keep = std::max(kWordLeast, best_len - (line.size() - kMaxLine) - 3);
    const std::size_t head = keep * 2 / 5, tail = keep - head;
    line = line.substr(0, best + head) + "..." + line.substr(best + best_len - tail);
  }
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine - 3) + "...";
  return line;
}

void Lines::say(const std::string &text) {
  const Time now = clock_.now();
  const std::string line = fit_line(text);
  // The window runs from the latest repeat, not the first, so a steady flood stays folded; the
  // periodic report below keeps it from going silent.
  if (line == last_ && now - last_at_ < kRepeatWindow) {
    if (repeats_++ == 0) repeats_since_ = now;
    last_at_ = now;
    if (now - repeats_since_ >= kRepeatReport) flush_repeats();
    return;
  }
  // The pending count goes out before the new line, because its text refers to the line above.
  flush_repeats();
  write(line, now);
  last_ = line;
  last_at_ = first_at_ = now;
}

void Lines::sayf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  say(text);
}

// Must be called regularly: when no further message comes, only this gives out a pending repeat
// count or the number of lines held back.
void Lines::tick() {
  const Time now = clock_.now();
  if (repeats_ > 0 && (now - last_at_ >= kRepeatWindow || now - repeats_since_ >= kRepeatReport)) flush_repeats();
  // The empty text prints nothing itself; it only makes write() start a new second and report what
  // was held back.
  if (held_back_ > 0 && now - second_ >= 1s) write("", now);
}

void Lines::flush_repeats() {
  if (repeats_ == 0) return;
  const Time now = clock_.now();
  const std::string count = "(the line above " + std::to_string(repeats_) + " more time" + (repeats_ > 1 ? "s" : "") +
                            " in " + seconds(last_at_ - first_at_) + ")";
  repeats_ = 0;
  repeats_since_ = now;
  // The next count then covers only its own stretch of time. last_ is kept, so later repeats still
  // fold.
  first_at_ = last_at_;
  write(count, now);
}

void Lines::write(const std::string &text, Time now) {
  // The second starts at the first call after the previous one ran out, so it is not a sliding
  // window. Lines beyond kBurst are dropped and only counted, and the notice about them does not
  // use up the new second's allowance.
  if (now - second_ >= std::chrono::seconds(1)) {
    if (held_back_ > 0)
      sink_.line("(" + std::to_string(held_back_) + " more line" + (held_back_ > 1 ? "s" : "") + " not shown: more than " +
                 std::to_string(kBurst) + " in a second)");
    held_back_ = 0;
    in_second_ = 0;
    second_ = now;
  }
  if (text.empty()) return;
  if (in_second_ >= kBurst) {
    ++held_back_;
    return;
  }
  ++in_second_;
  sink_.line(text);
}

}  // namespace bridge
