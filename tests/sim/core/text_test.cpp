// Outside text made fit for a message: one line, no terminal controls, readable text kept.
#include <gtest/gtest.h>

#include <string>

#include "sim/core/text.h"

namespace {

TEST(Printable, EscapesControlsAndKeepsText) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, 100 %", "plain text, 100 %"},
      {"two\nlines\r\tend", "two\\nlines\\r\\tend"},
      {"cut\0here"s, "cut\\x00here"},
      {"\x1b]0;title\x07\x1b[31mred", "\\x1B]0;title\\x07\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"csi \xc2\x9b" "31m", "csi \\xC2\\x9B31m"},        // C1 control, as a character
      {"raw \x9b" "31m", "raw \\x9B31m"},                 // C1 control, as a byte
      {"bad \xc3", "bad \\xC3"},                          // cut-off character
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
      {"\\x41 stays", "\\x41 stays"},                     // already escaped: unchanged
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::printable(c.in), c.out) << sim::printable(c.in);
    EXPECT_EQ(sim::printable(sim::printable(c.in)), sim::printable(c.in)) << c.out;
  }
}

}  // namespace
