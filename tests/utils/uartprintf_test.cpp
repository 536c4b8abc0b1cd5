// Formatted output: the conversions, widths and fill, the ERROR cases, and how
// many writes one call makes, seen through the transmit ring and the fake's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/fake_platform.h"
#include "utils/uartstdio.h"

namespace {

// Ring indices run from 0 to TX - 1 and wrap modulo this size.
constexpr std::uint32_t TX = UART_TX_BUFFER_SIZE;

struct Output {
  std::string text;  // what the call queued on the transmit ring
  long writes;       // how many UARTwrite calls it made
};

// Runs `fn` against a bound console whose line is stalled. The ring holds one
// byte beforehand, so every UARTwrite, even of length 0, ends with exactly one
// transmit-interrupt enable in the log; its count is the count of writes.
Output capture(const std::function<void()> &fn) {
  // The reset comes first because it would otherwise undo the console setup and the stalled line
  // that follow.
  fake::reset();
  UARTStdioConfig(0, 115200, 16000000);
  UARTEchoSet(false);
  auto &u = fake::state().uart[0];
  // With the line stalled nothing drains from the ring, so all that the call queues is still there
  // to be read back.
  u.tx_stalled = true;
  u.fill_tx(16);
  const std::uint32_t seed = 1000;  // output runs over the wrap point
  // Read index 1000 and write index 1001 make the ring hold exactly one byte, the '#', which is
  // left out of the captured text.
  g_ui32UARTTxReadIndex = seed;
  g_pcUARTTxBuffer[seed] = '#';
  g_ui32UARTTxWriteIndex = seed + 1;
  // Drops the calls logged during setup, so that only those made by fn are counted.
  fake::state().calls.clear();

  fn();

  Output out;
  // k itself is never wrapped, only its remainder is, so the loop passes the end of the buffer
  // without a special case. If fn queued nothing, k starts equal to the write index and the text
  // stays empty.
  for (std::uint32_t k = seed + 1; k % TX != g_ui32UARTTxWriteIndex; ++k) out.text += static_cast<char>(g_pcUARTTxBuffer[k % TX]);
  const auto &calls = fake::state().calls;
  // An exact match on the logged text: the port's base address and the interrupt mask must appear
  // just as the fake writes them, or the count is zero.
  out.writes = std::count(calls.begin(), calls.end(), std::string("ROM_UARTIntEnable(0x4000c000, 0x20)"));
  return out;
}

struct FormatCase {
  const char *name;
  std::function<void()> call;
  // What must be on the ring, after each line feed has gained its carriage return.
  std::string text;
  long writes;
};

class Format : public ::testing::TestWithParam<FormatCase> {};

// The count of writes follows from how the format is cut up. The run of literal text before a
// conversion is one write even when empty, and the converted value is another, while nothing is
// written for an empty tail. So "%d%d!" gives an empty run, "1", an empty run, "2" and "!", which
// is 5.
TEST_P(Format, QueuesTextInItsPieces) {
  const FormatCase &c = GetParam();
  const Output out = capture(c.call);
  // Compared as std::string, so a NUL byte sent by %c counts as a character and doesn't end the
  // text.
  EXPECT_EQ(out.text, c.text);
  EXPECT_EQ(out.writes, c.writes);
}

// The longest fill a number gets in these cases. Width 15 with one digit needs 14 and gets them;
// width 16 needs 15 and gets none.
const std::string S14(14, ' ');

// Strings are padded one write per space: "%5s" with "ab" makes an empty run, the text and three
// spaces, 5 writes, and "%20s" with "x" makes 1 + 1 + 19 = 21. Numbers go out with their fill in
// one write. After ERROR, parsing resumes behind the offending character and no argument is used
// up: in "%-5d%d" the minus fails, "5d" is plain text and the second conversion prints the 9. The
// width 4294967301 is 2^32 + 5, so it acts as 5.
INSTANTIATE_TEST_SUITE_P(
    Console, Format,
    ::testing::Values(
        // Literal text.
        FormatCase{"EmptyFormatWritesNothing", [] { UARTprintf(""); }, "", 0},
        FormatCase{"PlainText", [] { UARTprintf("1ALS"); }, "1ALS", 1},
        FormatCase{"LineFeedGetsCr", [] { UARTprintf("Hi\n"); }, "Hi\r\n", 1},
        FormatCase{"HighBytesPassUnchanged", [] { UARTprintf("\x80\xff"); }, "\x80\xff", 1},
        FormatCase{"SecondNulNeverSent", [] { UARTprintf("ab\0cd"); }, "ab", 1},
        FormatCase{"LeadingConversionWritesEmptyRun", [] { UARTprintf("%d", 5); }, "5", 2},
        FormatCase{"AdjacentConversions", [] { UARTprintf("%d%d!", 1, 2); }, "12!", 5},
        // Characters and percent signs.
        FormatCase{"CharZeroIsSent", [] { UARTprintf("%c", 0); }, std::string(1, '\0'), 2},
        FormatCase{"CharTakesLowByte", [] { UARTprintf("%c", 0x141); }, "A", 2},
        FormatCase{"CharIgnoresWidth", [] { UARTprintf("%5c", 0x41); }, "A", 2},
        FormatCase{"PercentIgnoresWidth", [] { UARTprintf("%5%"); }, "%", 2},
        FormatCase{"PercentTakesNoArgument", [] { UARTprintf("%%%d", 5); }, "%5", 4},
        // Numbers.
        FormatCase{"Zero", [] { UARTprintf("%d", 0); }, "0", 2},
        FormatCase{"MinusOne", [] { UARTprintf("%d", 0xFFFFFFFF); }, "-1", 2},
        FormatCase{"IsLikeD", [] { UARTprintf("%i", -7); }, "-7", 2},
        FormatCase{"IntMin", [] { UARTprintf("%d", INT_MIN); }, "-2147483648", 2},
        FormatCase{"UnsignedMax", [] { UARTprintf("%u", 0xFFFFFFFFu); }, "4294967295", 2},
        FormatCase{"UnsignedPowerOfTen", [] { UARTprintf("%u", 1000000000u); }, "1000000000", 2},
        FormatCase{"HexMax", [] { UARTprintf("%x", 0xFFFFFFFFu); }, "ffffffff", 2},
        FormatCase{"HexTopPlace", [] { UARTprintf("%x", 0x10000000u); }, "10000000", 2},
        FormatCase{"UpperXIsLowerCase", [] { UARTprintf("%X", 0xABCu); }, "abc", 2},
        FormatCase{"PointerIsHexWithoutPrefix", [] { UARTprintf("%p", 0x2000BEEFu); }, "2000beef", 2},
        FormatCase{"SpaceFill", [] { UARTprintf("%5d", 42); }, "   42", 2},
        FormatCase{"ZeroFill", [] { UARTprintf("%05d", 42); }, "00042", 2},
        FormatCase{"ZeroFlagTwice", [] { UARTprintf("%005d", 42); }, "00042", 2},
        FormatCase{"InnerZeroIsADigit", [] { UARTprintf("%10d", 42); }, "        42", 2},
        FormatCase{"NegativeSpaceFillSignAfterSpaces", [] { UARTprintf("%5d", -42); }, "  -42", 2},
        FormatCase{"NegativeZeroFillSignFirst", [] { UARTprintf("%05d", -42); }, "-0042", 2},
        FormatCase{"WidthBelowText", [] { UARTprintf("%2d", -42); }, "-42", 2},
        FormatCase{"HexZeroFill", [] { UARTprintf("%08x", 0xBEEFu); }, "0000beef", 2},
        FormatCase{"Width15FillsFourteen", [] { UARTprintf("%15d", 7); }, S14 + "7", 2},
        FormatCase{"Width16GetsNoFill", [] { UARTprintf("%16d", 7); }, "7", 2},
        FormatCase{"WidthWrapsModulo2To32", [] { UARTprintf("%4294967301d", 7); }, "    7", 2},
        // Strings.
        FormatCase{"String", [] { UARTprintf("name %s!", "Quill"); }, "name Quill!", 3},
        FormatCase{"StringPadsAfterEachSpaceAWrite", [] { UARTprintf("%5s", "ab"); }, "ab   ", 5},
        FormatCase{"StringZeroFlagStillSpaces", [] { UARTprintf("%05s", "ab"); }, "ab   ", 5},
        FormatCase{"StringNeverCut", [] { UARTprintf("%1s", "abc"); }, "abc", 2},
        FormatCase{"EmptyStringPadded", [] { UARTprintf("%3s", ""); }, "   ", 5},
        FormatCase{"StringPaddingHasNoLimit", [] { UARTprintf("%20s", "x"); }, "x" + std::string(19, ' '), 21},
        FormatCase{"StringLineFeedGetsCr", [] { UARTprintf("%s", "a\nb"); }, "a\r\nb", 2},
        // ERROR cases.
        FormatCase{"UnknownConversionKeepsArgument", [] { UARTprintf("%-5d%d", 9); }, "ERROR5d9", 4},
        FormatCase{"LengthModifier", [] { UARTprintf("%ld", 3); }, "ERRORd", 3},
        FormatCase{"FloatAndUpperCase", [] { UARTprintf("%f%D"); }, "ERRORERROR", 4},
        FormatCase{"PercentAtEnd", [] { UARTprintf("100%"); }, "100ERROR", 2},
        FormatCase{"WidthAtEnd", [] { UARTprintf("abc%12"); }, "abcERROR", 2},
        FormatCase{"ErrorDropsWidth", [] { UARTprintf("%7q%s", "s"); }, "ERRORs", 4}),
    [](const auto &info) { return std::string(info.param.name); });

// A number field wider than 16 can need 25 characters (a sign, 14 fill, 10
// digits); every one of them must come out, and nothing beyond the number's
// buffer may be touched (ASan watches the stack).
struct WideCase {
  const char *name;
  // Each call is a single conversion with no text around it, which the fixed write count in the
  // test depends on.
  std::function<void()> call;
  std::string text;
};

// Kept apart from Format because the concern here is the size of the number's buffer, not how the
// format is split.
class WideField : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideField, FullTextWithinTheBuffer) {
  const WideCase &c = GetParam();
  const Output out = capture(c.call);
  EXPECT_EQ(out.text, c.text);
  // One write for the empty run before the conversion and one for the whole number, fill and sign
  // included.
  EXPECT_EQ(out.writes, 2);
}

// The first four widths each leave exactly 14 places to fill: 25 less 11 characters for INT_MIN,
// 24 less 10 digits, 22 less 8 hex digits. With zeros the sign goes before the fill, with spaces
// after it. Width 26 would need 15, one past the limit, so that number comes out bare.
INSTANTIATE_TEST_SUITE_P(
    Console, WideField,
    ::testing::Values(WideCase{"IntMinSpaces", [] { UARTprintf("%25d", INT_MIN); }, S14 + "-2147483648"},
                      WideCase{"IntMinZeros", [] { UARTprintf("%025d", INT_MIN); }, "-" + std::string(14, '0') + "2147483648"},
                      WideCase{"UnsignedMax", [] { UARTprintf("%024u", 0xFFFFFFFFu); }, std::string(14, '0') + "4294967295"},
                      WideCase{"HexMax", [] { UARTprintf("%22x", 0xFFFFFFFFu); }, S14 + "ffffffff"},
                      WideCase{"BeyondTheFillLimit", [] { UARTprintf("%26d", INT_MIN); }, "-2147483648"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
