// Value change dump reader: the header's timescale and variables, then the timed changes,
// reduced to one byte of pin levels per change point.
#include "sim/line/vcd.h"

#include <algorithm>
#include <map>

#include "hostio/file.h"
#include "sim/core/errors.h"
#include "sim/core/text.h"

namespace sim {
namespace {

struct Token {
  std::string_view text;
  unsigned line = 0;
};

class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next whitespace-separated word, or an empty one at the end of the text.
  Token next() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    return {text_.substr(start, pos_ - start), line_};
  }

  unsigned line() const { return line_; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned line_ = 1;
};

// One variable placed on pins: `width` bits from `pin` up, the rest of the variable unused.
struct Binding {
  unsigned pin = 0;
  unsigned width = 1;
};

// The widest variable read; a wider one is taken for a damaged file.
constexpr unsigned kMaxVarWidth = 100000;

struct Var {
  std::string id;
  std::string ref;    // reference name as declared
  int scope = -1;     // innermost scope (Parser::scopes_), -1 for none
  unsigned width = 1;
  bool real = false;
  unsigned line = 0;
};

class Parser {
 public:
  Parser(std::string_view text, const std::string &name, const std::vector<VcdPinMap> &map)
      : tokens_(text), name_(name), map_(map) {}

  VcdTrace run() {
    header();
    bind();
    body();
    return std::move(trace_);
  }

 private:
  [[noreturn]] void fail(unsigned line, const std::string &what) const {
    throw InputError(printable("vcd " + name_ + ":" + std::to_string(line) + ": " + what));
  }
  [[noreturn]] void fail(const std::string &what) const { throw InputError(printable("vcd " + name_ + ": " + what)); }

  // Words up to the `$end` closing the command that started on `line`.
  std::vector<Token> until_end(const Token &start) {
    std::vector<Token> words;
    for (;;) {
      const Token t = tokens_.next();
      if (t.text.empty()) fail(start.line, std::string(start.text) + " without $end");
      if (t.text == "$end") return words;
      words.push_back(t);
    }
  }

  void header() {
    for (;;) {
      const Token t = tokens_.next();
      if (t.text.empty()) fail(tokens_.line(), "no $enddefinitions");
      if (t.text == "$enddefinitions") {
        until_end(t);
        return;
      }
      if (t.text == "$timescale") {
        timescale(t, until_end(t));
      } else if (t.text == "$scope") {
        const auto words = until_end(t);
        if (words.size() != 2) fail(t.line, "$scope needs a type and a name");
        enter_scope(words[1].text);
      } else if (t.text == "$upscope") {
        until_end(t);
        if (scope_ < 0) fail(t.line, "$upscope outside any $scope");
        scope_ = scopes_[static_cast<std::size_t>(scope_)].parent;
      } else if (t.text == "$var") {
        var(t, until_end(t));
      } else if (!t.text.empty() && t.text[0] == '$') {
        until_end(t);  // $date, $version, $comment and the like carry nothing for the pins
      } else {
        fail(t.line, "unexpected '" + std::string(t.text) + "' in the header");
      }
    }
  }

  void timescale(const Token &start, const std::vector<Token> &words) {
    std::string text;
    for (const auto &w : words) text += w.text;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string number = text.substr(0, digits);
    const std::string unit = text.substr(digits);
    const Picos per = picos_per_unit(unit);
    if ((number != "1" && number != "10" && number != "100") || per == 0)
      fail(start.line, "timescale '" + text + "' is not 1, 10 or 100 of s, ms, us, ns or ps");
    scale_ = std::stoull(number) * per;
  }

  void var(const Token &start, const std::vector<Token> &words) {
    if (words.size() < 4) fail(start.line, "$var needs a type, a size, a code and a name");
    Var v;
    v.real = words[0].text == "real" || words[0].text == "realtime";
    unsigned width = 0;
    for (char c : words[1].text) {
      if (c < '0' || c > '9') fail(start.line, "$var size '" + std::string(words[1].text) + "' is not a number");
      if (width <= kMaxVarWidth) width = width * 10 + static_cast<unsigned>(c - '0');
    }
    if (width > kMaxVarWidth)
      fail(start.line, "$var size '" + std::string(words[1].text) + "' is above " + std::to_string(kMaxVarWidth));
    if (width == 0) fail(start.line, "$var size 0");
    v.width = width;
    v.id = words[2].text;
    v.ref = words[3].text;
    v.scope = scope_;
    v.line = start.line;
    bindings_[v.id];  // declared; placed on pins, if at all, by bind()
    vars_.push_back(std::move(v));
  }

  void enter_scope(std::string_view name) {
    const auto [it, added] = scope_ids_.try_emplace({scope_, name}, static_cast<int>(scopes_.size()));
    if (added) scopes_.push_back({name, scope_});
    scope_ = it->second;
  }

  // True when `name` is the dotted path of `v` (outermost scope first, then its reference name),
  // compared from the end in time linear in `name`.
  bool has_path(const Var &v, std::string_view name) const {
    if (!name.ends_with(v.ref)) return false;
    name.remove_suffix(v.ref.size());
    for (int s = v.scope; s >= 0; s = scopes_[static_cast<std::size_t>(s)].parent) {
      const std::string_view scope = scopes_[static_cast<std::size_t>(s)].name;
      if (!name.ends_with('.')) return false;
      name.remove_suffix(1);
      if (!name.ends_with(scope)) return false;
      name.remove_suffix(scope.size());
    }
    return name.empty();
  }

  // The dotted path of `v` for a message: its last kShownPath characters when longer.
  std::string shown_path(const Var &v) const {
    static constexpr std::size_t kShownPath = 120;
    std::string path = v.ref;
    for (int s = v.scope; s >= 0 && path.size() <= kShownPath; s = scopes_[static_cast<std::size_t>(s)].parent)
      path = std::string(scopes_[static_cast<std::size_t>(s)].name) + "." + path;
    if (path.size() > kShownPath) path = "..." + path.substr(path.size() - kShownPath);
    return path;
  }

  void place(const Var &v, unsigned pin) {
    bindings_[v.id].push_back({pin, v.width});
    trace_.pins = static_cast<std::uint8_t>(trace_.pins | (((1u << v.width) - 1) << pin));
  }

  // Signals to pins: by name when a map is given, else in declaration order while pins last;
  // a signal wider than the pins left is passed over for the narrower ones after it.
  void bind() {
    if (map_.empty()) {
      unsigned pin = 0;
      for (const auto &v : vars_) {
        if (v.real) continue;
        if (pin + v.width > 8) continue;
        place(v, pin);
        pin += v.width;
      }
      if (pin == 0) fail("no 1-bit or vector signal fits on the 8 pins");
      return;
    }
    for (const auto &m : map_) {
      const Var *found = nullptr;
      for (const auto &v : vars_) {
        if (v.ref != m.name && !has_path(v, m.name)) continue;
        if (found && (found->scope != v.scope || found->ref != v.ref))
          fail("signal '" + m.name + "' is ambiguous (" + shown_path(*found) + ", " + shown_path(v) +
               "); map it by its path");
        found = &v;
      }
      if (!found) fail("no signal named '" + m.name + "'");
      if (found->real) fail(found->line, "signal '" + m.name + "' is real-valued, not a wire");
      if (m.pin + found->width > 8)
        fail("signal '" + m.name + "' has " + std::to_string(found->width) + " bits, too many from pin " +
             std::to_string(m.pin));
      const std::uint8_t mask = static_cast<std::uint8_t>(((1u << found->width) - 1) << m.pin);
      if (trace_.pins & mask) fail("pin " + std::to_string(m.pin) + " is mapped twice");
      place(*found, m.pin);
    }
  }

  void apply(const Token &at, std::string_view bits, std::string_view id) {
    if (id.empty()) fail(at.line, "value change '" + std::string(at.text) + "' without an identifier code");
    const auto b = bindings_.find(std::string(id));
    if (b == bindings_.end()) fail(at.line, "unknown identifier code '" + std::string(id) + "'");
    for (const auto &binding : b->second) {
      for (unsigned i = 0; i < binding.width; ++i) {
        // Bit i counts from the right; a short value is extended with zeros; x and z read low.
        const char c = i < bits.size() ? bits[bits.size() - 1 - i] : '0';
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (binding.pin + i));
        state_ = static_cast<std::uint8_t>(c == '1' ? (state_ | bit) : (state_ & ~bit));
      }
    }
  }

  static bool is_level(char c) {
    return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z';
  }

  // Close the step that began at the current time: record the levels reached by it.
  void commit() {
    if (!trace_.times.empty() && trace_.times.back() == time_) {
      trace_.levels.back() = state_;
      if (trace_.levels.size() > 1 && trace_.levels[trace_.levels.size() - 2] == state_) {
        trace_.times.pop_back();
        trace_.levels.pop_back();
      }
    } else if (trace_.levels.empty() || trace_.levels.back() != state_) {
      trace_.times.push_back(time_);
      trace_.levels.push_back(state_);
    }
  }

  void body() {
    trace_.times.push_back(0);
    trace_.levels.push_back(0);
    for (;;) {
      const Token t = tokens_.next();
      if (t.text.empty()) break;
      const char c = t.text[0];
      if (c == '#') {
        commit();
        Picos n = 0;
        if (t.text.size() == 1) fail(t.line, "timestamp '#' without a number");
        for (char d : t.text.substr(1)) {
          if (d < '0' || d > '9') fail(t.line, "timestamp '" + std::string(t.text) + "' is not a number");
          if (n > (kNever - 9) / 10) fail(t.line, "timestamp '" + std::string(t.text) + "' is too large");
          n = n * 10 + static_cast<Picos>(d - '0');
        }
        if (n > kNever / scale_) fail(t.line, "timestamp '" + std::string(t.text) + "' is too large");
        const Picos at = n * scale_;
        if (at < time_) fail(t.line, "time goes backwards at '" + std::string(t.text) + "'");
        time_ = at;
        trace_.duration = at;
      } else if (c == '$') {
        if (t.text == "$comment") until_end(t);
        // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end only frame value changes.
        else if (t.text != "$dumpvars" && t.text != "$dumpall" && t.text != "$dumpon" &&
                 t.text != "$dumpoff" && t.text != "$end")
          fail(t.line, "unexpected '" + std::string(t.text) + "' after the header");
      } else if (c == 'b' || c == 'B') {
        const std::string_view bits = t.text.substr(1);
        if (bits.empty() || !std::all_of(bits.begin(), bits.end(), is_level))
          fail(t.line, "vector value '" + std::string(t.text) + "' is not made of 0, 1, x, z");
        apply(t, bits, tokens_.next().text);
      } else if (c == 'r' || c == 'R') {
        const Token id = tokens_.next();
        const auto b = bindings_.find(std::string(id.text));
        if (b == bindings_.end()) fail(t.line, "unknown identifier code '" + std::string(id.text) + "'");
        if (!b->second.empty()) fail(t.line, "real value for a signal on a pin");
      } else if (is_level(c)) {
        apply(t, t.text.substr(0, 1), t.text.substr(1));
      } else {
        fail(t.line, "cannot read '" + std::string(t.text) + "' as a value change or timestamp");
      }
    }
    commit();
  }

  Tokens tokens_;
  const std::string &name_;
  const std::vector<VcdPinMap> &map_;
  Picos scale_ = 1000;  // 1 ns when the file states none
  // The scopes as a tree, each (parent, name) once: a variable names its innermost scope, so
  // memory stays linear in the file however deep the nesting, and equal paths are equal ids.
  struct Scope {
    std::string_view name;
    int parent;
  };
  std::vector<Scope> scopes_;
  std::map<std::pair<int, std::string_view>, int> scope_ids_;
  int scope_ = -1;  // the scope open now
  std::vector<Var> vars_;
  std::map<std::string, std::vector<Binding>> bindings_;
  VcdTrace trace_;
  Picos time_ = 0;
  std::uint8_t state_ = 0;
};

}  // namespace

VcdTrace parse_vcd(std::string_view text, const std::string &name, const std::vector<VcdPinMap> &map) {
  for (const auto &m : map)
    if (m.pin > 7) throw InputError(printable("vcd " + name + ": pin " + std::to_string(m.pin) + " is not 0-7"));
  return Parser(text, name, map).run();
}

VcdTrace load_vcd(const std::string &path, const std::vector<VcdPinMap> &map) {
  std::string text, error;
  if (!hostio::read_regular_file(path, hostio::kMaxInputFileBytes, text, error)) throw InputError(printable("vcd " + path + ": " + error));
  return parse_vcd(text, path, map);
}

}  // namespace sim
