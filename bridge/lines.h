// What the user is told, bounded and clean: one line per event, outside text shown escaped, long
// paths shortened so that the reason stays, and a flood of the same line said once with a count.
#ifndef BRIDGE_LINES_H
#define BRIDGE_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/ports.h"

namespace bridge {

// Longest line the bridge writes, its prefix left out.
inline constexpr std::size_t kMaxLine = 480;

// `n` bytes from outside (the device, the client) as text for a line: printable ASCII as it is,
// backslash and quote escaped, \r \n \t, other bytes \xNN; after `most` bytes, "..." and the count.
std::string escaped(const std::uint8_t *bytes, std::size_t n, std::size_t most = 32);
std::string escaped(const std::string &text, std::size_t most = 32);

// A path for a line: escaped, and when long its middle left out ("/very/lo...end/of/it").
std::string shown_path(const std::string &path);

// `text` made to fit kMaxLine: control characters escaped, then the middle of its longest word (a path,
// mostly) left out until it fits, so the words around it (the reason) stay.
std::string fit_line(const std::string &text);

// The lines of one bridge, through a sink. The same line again within kRepeatWindow of the last one is
// counted instead of written, and said once with its count when another line comes or the window
// passes (events of the user's pace, a run every 1.4 s or more, are said each); at most kBurst lines a
// second are written, the rest counted and said as a count.
class Lines {
 public:
  static constexpr auto kRepeatWindow = std::chrono::seconds(1);
  static constexpr std::size_t kBurst = 20;

  Lines(LineSink &sink, const TimeSource &clock) : sink_(sink), clock_(clock) {}
  // Tell the user `text` (one line, fitted).
  void say(const std::string &text);
  // printf-style say.
  void sayf(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Say the counts that are due (call it now and then).
  void tick();

 private:
  void write(const std::string &text, Time now);
  void flush_repeats();

  LineSink &sink_;
  const TimeSource &clock_;
  std::string last_;
  Time last_at_{}, first_at_{};
  std::size_t repeats_ = 0;
  Time repeats_since_{};
  Time second_{};             // the start of the second being counted
  std::size_t in_second_ = 0;
  std::size_t held_back_ = 0;  // lines not written in that second
};

}  // namespace bridge

#endif  // BRIDGE_LINES_H
