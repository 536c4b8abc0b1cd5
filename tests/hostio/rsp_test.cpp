// The remote protocol's framing: what the readers make of byte streams, however they are cut.
#include "hostio/rsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace hostio::rsp {
namespace {

using Kind = Event::Kind;

// One reader takes the whole input, so a packet cut between two feeds must be carried over inside
// it. A `piece` of 0 stands for one feed of everything; with empty `bytes` the step stays 0, but
// the loop never runs.
std::vector<Event> read_all(const std::string &bytes, std::size_t max_body = 64, std::size_t piece = 0) {
  PacketReader reader(max_body);
  std::vector<Event> out;
  const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(p + at, std::min(piece, bytes.size() - at), out);
  return out;
}

// Sums are modulo 256 over the body after escaping: `a#b` goes out as 61 7d 03 62, which add up to
// 0x143, so the digits are 43. Its literal is split after `\x03` because the `b` would otherwise
// be read as a further hex digit of the escape.
TEST(Packet, FrameEscapesTheFramingCharactersAndSumsTheEscapedBody) {
  struct Case {
    std::string payload, framed;
  } cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"qSupported", "$qSupported#37"},
      // `#` 0x23 -> `}` 0x03, `$` -> `}\x04`, `}` -> `}]`, `*` -> `}\x0a`
      {"a#b", "$a}\x03" "b#" "43"},
      {"$}*", std::string("$}\x04}]}\x0a#") + "e2"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(frame(c.payload), c.framed) << c.payload;
    // What the stub frames, the reader takes back unchanged.
    const auto events = read_all(frame(c.payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Packet);
    EXPECT_EQ(events[0].payload, c.payload);
  }
}

TEST(Packet, BinaryPayloadsSurviveEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The payload is 14 characters of header and 256 of data, well over the default limit of 64,
  // hence the 1024.
  const auto events = read_all(frame("X20000000,100:" + all), 1024);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "X20000000,100:" + all);
}

TEST(Packet, StreamsGiveTheSameEventsHoweverTheyAreCut) {
  const std::string stream = "+$g#67" "\x03" "-$m0,4#fd$qC#b4+";
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::Ack, ""}, {Kind::Packet, "g"}, {Kind::Interrupt, ""}, {Kind::Nack, ""},
      {Kind::Packet, "m0,4"}, {Kind::Packet, "qC"}, {Kind::Ack, ""}};
  // 0 feeds the stream whole. The others move the cuts through the frames: at 5 the first feed
  // ends in `#6` and the second checksum digit comes with the next one.
  for (std::size_t piece : {0, 1, 2, 3, 5, 7}) {
    const auto events = read_all(stream, 64, piece);
    ASSERT_EQ(events.size(), expected.size()) << "piece " << piece;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, expected[i].first) << "piece " << piece << " event " << i;
      EXPECT_EQ(events[i].payload, expected[i].second);
    }
  }
}

// `g` is 0x67, so 68 is wrong by one. The reader's limit here is the default 64, which the bodies
// of 64 and 65 characters straddle.
TEST(Packet, MalformedFramesAreReportedNotServed) {
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<Kind> kinds;
  } cases[] = {
      {"wrong checksum", "$g#68", {Kind::BadChecksum}},
      {"checksum not hex", "$g#zz", {Kind::BadChecksum}},
      {"upper-case checksum digits are hex too", "$qC#B4", {Kind::Packet}},
      {"over the size limit", "$" + std::string(65, 'a') + "#00", {Kind::Overflow}},
      {"exactly the limit", frame(std::string(64, 'a')), {Kind::Packet}},
      {"a new start abandons the old packet", "$garbage$g#67", {Kind::Packet}},
      {"noise between packets is passed over", "xyz#00$g#67", {Kind::Packet}},
      {"an interrupt byte inside a packet is data", "$\x03#03", {Kind::Packet}},
      {"an unfinished packet gives nothing yet", "$g#6", {}},
  };
  for (const Case &c : cases) {
    const auto events = read_all(c.bytes);
    // The count matters as much as the kinds: an abandoned packet, noise or the tail of an
    // overlong one must add no event of its own.
    ASSERT_EQ(events.size(), c.kinds.size()) << c.what;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].kind, c.kinds[i]) << c.what;
  }
}

// 200 characters against a limit of 16 still give a single Overflow, and the `#00` after them
// gives no BadChecksum; the next `$` starts afresh.
TEST(Packet, ReaderRecoversAfterAnOverflow) {
  const auto events = read_all("$" + std::string(200, 'x') + "#00$g#67", 16);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Overflow);
  EXPECT_EQ(events[1].payload, "g");
}

// A stub's reply may be run-length coded (`X*c`: c - 29 more of X as sent, expanded before escapes
// are undone, as gdb does and as gdbserver codes its escaped text); a debugger's command never is, so
// there `*` is data.
TEST(Packet, RunLengthIsUndoneInRepliesOnly) {
  // Worked counts: a space is 32, so `0* ` is one 0 and 3 more; `~` is 126, so `a*~` is 1 + 97 =
  // 98 characters, which fits a limit of 98 and not 97. The limit thus applies to the expanded
  // text, not to the 3 bytes sent.
  struct Case {
    const char *what;
    std::string body;
    std::size_t max_body;
    std::optional<std::string> reply;  // nothing: refused as too long once undone
  } cases[] = {
      {"three more", "0* ", 64, "0000"},
      {"a run inside a value", "1f*!00", 64, "1fffff00"},
      {"a run after an escape repeats the byte as sent", "}]*\"", 64, "}" + std::string(5, ']')},
      {"an escaped run: gdbserver's `}]` pairs", "}]}]}]", 64, std::string(3, '}')},
      {"two runs", "a* b*!", 64, "aaaabbbbb"},
      {"a count with nothing before it", "*!ab", 64, "ab"},
      {"a run up to the limit", "a*~", 98, std::string(98, 'a')},
      {"a run past the limit", "a*~", 97, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The checksum covers the body as sent, with its runs still coded.
    const std::string packet = "$" + c.body + "#" + to_hex(std::string(1, static_cast<char>(checksum(c.body))));
    // Both readers get the same bytes and limit; only the run-length mode differs, and leaving it
    // out means no expansion.
    PacketReader replies(c.max_body, RunLength::kExpand), commands(c.max_body);
    std::vector<Event> from_stub, from_debugger;
    const auto *p = reinterpret_cast<const std::uint8_t *>(packet.data());
    replies.feed(p, packet.size(), from_stub);
    commands.feed(p, packet.size(), from_debugger);
    ASSERT_EQ(from_stub.size(), 1u);
    EXPECT_EQ(from_stub[0].kind, c.reply ? Kind::Packet : Kind::Overflow);
    if (c.reply) {
      EXPECT_EQ(from_stub[0].payload, *c.reply);
    }
    ASSERT_EQ(from_debugger.size(), 1u);
    EXPECT_EQ(from_debugger[0].kind, Kind::Packet);
    // Compared both ways: a `*` sent must still be there, and a body without one must not gain
    // one.
    EXPECT_EQ(from_debugger[0].payload.find('*') != std::string::npos, c.body.find('*') != std::string::npos)
        << "the command's `*` is data";
  }
}

// The debugger's side: `+` for each good reply, `-` for each bad one (the stub resends it), a `-`
// from the stub asks for our packet again; with acknowledgements off nothing is answered.
TEST(ReplyReader, AnswersEachReplyAsTheProtocolAsks) {
  // In order: an acknowledgement, a good reply, a reply whose sum should be ac but says 00, a
  // request to resend, the same reply with the right sum, and one more. `0*!1` expands to 000001,
  // since `!` is 33 and adds 4 zeros.
  const std::string stream = "+$T05#b9" "$0*!1#00" "-$0*!1#ac" "$O6869#2c";
  for (const bool acknowledging : {true, false}) {
    SCOPED_TRACE(acknowledging);
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{3}}) {
      ReplyReader reader(64);
      reader.set_acknowledging(acknowledging);
      // One result gathers over all feeds, so `resend`, raised in mid-stream, must still be set
      // after the later replies.
      ReplyReader::Result r;
      const auto *p = reinterpret_cast<const std::uint8_t *>(stream.data());
      for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(p + at, std::min(piece, stream.size() - at), r);
      EXPECT_EQ(r.replies, (std::vector<std::string>{"T05", "000001", "O6869"})) << "piece " << piece;
      // One character for each of the four replies, none for the stub's own `+` and `-`. With
      // acknowledgements off, the bad reply is still counted and dropped.
      EXPECT_EQ(r.answer, acknowledging ? "+-++" : "");
      EXPECT_EQ(r.bad, 1u);
      EXPECT_TRUE(r.resend);
    }
  }
}

TEST(Packet, HexFields) {
  EXPECT_EQ(parse_hex("20000000"), 0x20000000u);
  EXPECT_EQ(parse_hex("FfFf"), 0xFFFFu);
  // The last one has 17 digits, one more than 64 bits hold; sign and leading space are refused as
  // well.
  for (const char *bad : {"", "12g4", "-1", " 1", "11112222333344445"}) EXPECT_FALSE(parse_hex(bad)) << bad;
  EXPECT_EQ(le_hex(0x12345678, 4), "78563412");
  EXPECT_EQ(parse_le_hex("78563412"), 0x12345678u);
  // The lowest byte comes first, so the final 80 lands in the top byte.
  EXPECT_EQ(parse_le_hex("0100000000000080"), 0x8000000000000001ull);
  // 18 zeros are refused for their length though the value would fit; 123 leaves half a byte.
  for (const char *bad : {"", "123", "zz", "000000000000000000"}) EXPECT_FALSE(parse_le_hex(bad)) << bad;
  EXPECT_EQ(to_hex("1ALS"), "31414c53");
  EXPECT_FALSE(parse_hex_bytes("0"));
}

}  // namespace
}  // namespace hostio::rsp
