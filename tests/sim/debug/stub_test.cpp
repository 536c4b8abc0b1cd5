// The stub's command side against a recording target: what the debugger sends, what the target
// is asked, what the debugger reads back.
#include "sim/debug/stub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostio/rsp.h"

namespace sim::debug {
namespace {

using hostio::rsp::frame;
using hostio::rsp::parse_hex_bytes;
using hostio::rsp::to_hex;

// Feeds framed packets and raw bytes to a Stub wired to a fake target, then compares what it sends
// back and what it asks of the target. Most tests go through ask(), which frames a payload, passes
// it on through send_raw() and decodes what the stub's callback appended to `sent`. Decoding
// empties `sent`, so a test that checks raw bytes, such as acknowledgements, must read them before
// calling ask() or replies(). The fake runs no code: after a continue or step the test itself
// calls stub.stopped() to deliver the stop.
constexpr std::uint32_t kSram = 0x20000000, kSramSize = 0x100;

// Register and memory accesses work on stored state and leave no entry in `calls`, nor does
// clock(). The other overrides append one line each, with addresses and lengths in decimal, so a
// test can compare the whole log in order. Flash writes are only logged and cannot be read back
// through read_memory().
struct FakeTarget : Target {
  // Indexed by the numbers that the p and P packets carry in hex. The elements are 64 bits wide so
  // that a double register fits in one entry beside the 32-bit ones.
  std::uint64_t regs[reg::kCount] = {};
  std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramSize);
  std::vector<std::string> calls;

  bool read_register(unsigned n, std::uint64_t &v) override {
    if (n >= reg::kCount) return false;
    v = regs[n];
    return true;
  }
  bool write_register(unsigned n, std::uint64_t v) override {
    if (n >= reg::kCount) return false;
    regs[n] = v;
    return true;
  }
  // The lower bound is tested first, so the subtraction cannot wrap. Measuring from kSram also
  // keeps a range near the top of the address space out: 0xfffffffe with 4 bytes gives an offset
  // of 0xdffffffe, far above 0x100. A range ending exactly at the end passes: offset 0 with 0x100
  // bytes.
  bool in_sram(std::uint32_t a, std::size_t n) const { return a >= kSram && a - kSram + n <= kSramSize; }
  bool read_memory(std::uint32_t a, std::uint8_t *out, std::size_t n) override {
    if (!in_sram(a, n)) return false;
    std::copy_n(sram.begin() + (a - kSram), n, out);
    return true;
  }
  bool write_memory(std::uint32_t a, const std::uint8_t *in, std::size_t n) override {
    if (!in_sram(a, n)) return false;
    std::copy_n(in, n, sram.begin() + (a - kSram));
    return true;
  }
  bool flash_erase(std::uint32_t a, std::uint32_t n) override {
    calls.push_back("erase " + std::to_string(a) + " " + std::to_string(n));
    return true;
  }
  bool flash_write(std::uint32_t a, const std::uint8_t *in, std::size_t n) override {
    calls.push_back("write " + std::to_string(a) + " " + std::string(in, in + n));
    return true;
  }
  void flash_done() override { calls.push_back("done"); }
  // The call is logged before the address is judged, so a refused breakpoint still shows up in
  // `calls`. Addresses from 0x100000 up are refused.
  bool set_breakpoint(BreakKind k, std::uint32_t a, bool on) override {
    calls.push_back(std::string(on ? "break " : "unbreak ") + (k == BreakKind::Software ? "sw " : "hw ") +
                    std::to_string(a));
    return a < 0x100000;
  }
  // Logged before the range check, as for breakpoints. The kind is written as its enumerator's
  // number, and only ranges wholly inside the fake SRAM are accepted.
  bool set_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t n, bool on) override {
    calls.push_back(std::string(on ? "watch " : "unwatch ") + std::to_string(static_cast<int>(k)) + " " +
                    std::to_string(a) + " " + std::to_string(n));
    return in_sram(a, n);
  }
  void step() override { calls.push_back("step"); }
  void resume() override { calls.push_back("resume"); }
  void halt() override { calls.push_back("halt"); }
  void reset(bool run) override { calls.push_back(run ? "reset run" : "reset halt"); }
  // The figures agree with each other: 1234 cycles at 80 MHz, 12,500 ps each, make 15,425,000 ps,
  // which the monitor command prints as 15.425 us.
  Clock clock() override { return Clock{1234, 1000, 15425000, 80000000}; }
  void detach() override { calls.push_back("detach"); }
  void kill() override { calls.push_back("kill"); }
};

// `target` and `sent` are declared before `stub`, so they exist before it is built and outlive it;
// the stub works on the one and its callback appends to the other.
struct StubTest : ::testing::Test {
  FakeTarget target;
  std::string sent;
  Stub stub{target, MemoryLayout{0, 0x40000, 0x400, kSram, kSramSize, 0x01000000, 0x10000},
            [this](std::string_view s) { sent += s; }};

  // Adds no framing, so a test can also send a bad checksum, a lone `-` or the interrupt byte.
  void send_raw(const std::string &bytes) {
    stub.receive(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  }
  // The payloads of the packets the stub sent since the last call (acknowledgements dropped).
  std::vector<std::string> replies() {
    // Reads the stub's output with the packet reader from the debugger's side of the wire; the
    // limit of 1 MiB leaves ample room for long replies.
    PacketReader reader(1 << 20);
    std::vector<Event> events;
    reader.feed(reinterpret_cast<const std::uint8_t *>(sent.data()), sent.size(), events);
    sent.clear();
    std::vector<std::string> out;
    for (const Event &e : events) {
      if (e.kind == Event::Kind::Packet) out.push_back(e.payload);
    }
    return out;
  }
  // Send one packet; its one reply (the console-output packets before it are kept in `console`).
  std::string ask(const std::string &payload) {
    send_raw(frame(payload));
    auto r = replies();
    console.clear();
    // An "OK" reply also starts with 'O' and is longer than one character. Requiring another
    // packet behind it keeps a final "OK" from being taken for console output.
    while (!r.empty() && r.front().size() > 1 && r.front()[0] == 'O' && r.size() > 1) {
      const auto text = parse_hex_bytes(r.front().substr(1));
      if (text) console += std::string(text->begin(), text->end());
      r.erase(r.begin());
    }
    return r.empty() ? "<none>" : r.back();
  }
  std::string console;
};

TEST_F(StubTest, AcknowledgesGoodPacketsAndAsksForBadOnesAgain) {
  send_raw(frame("?"));
  EXPECT_EQ(sent.substr(0, 1), "+");
  sent.clear();
  send_raw("$?#00");
  // The checksum of "?" is 3f, so 00 is wrong: the stub sends only the refusal and no reply to the
  // query.
  EXPECT_EQ(sent, "-");
  sent.clear();
  // `-` after a reply: the same reply again.
  const std::string first = (send_raw(frame("qC")), sent.substr(1));
  sent.clear();
  send_raw("-");
  // The repeat is the framed packet alone, without a new "+"; that is why `first` skips the first
  // character sent.
  EXPECT_EQ(sent, first);
  sent.clear();
  // Without acknowledgements after QStartNoAckMode.
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  send_raw(frame("qC"));
  // The comparison covers all bytes sent, so a leftover "+" in front would fail it.
  EXPECT_EQ(sent, frame("QC1"));
}

TEST_F(StubTest, AdvertisesWhatItServes) {
  const std::string s = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  for (const char *f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "swbreak+", "hwbreak+",
                        "vContSupported+"}) {
    EXPECT_NE(s.find(f), std::string::npos) << f;
  }
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("Hg0"), "OK");
}

TEST_F(StubTest, DocumentsReadInPiecesAddUpToTheWhole) {
  for (const char *object : {"features:read:target.xml", "memory-map:read:"}) {
    std::string whole;
    // Asks for 0x40 bytes at a time. The first character of a reply is a marker, 'm' when more
    // follows and 'l' for the last piece, so the offset advances by one less than the reply's
    // length.
    for (std::size_t offset = 0;;) {
      char range[32];
      std::snprintf(range, sizeof range, ":%zx,40", offset);
      const std::string r = ask(std::string("qXfer:") + object + range);
      ASSERT_FALSE(r.empty());
      ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
      whole += r.substr(1);
      offset += r.size() - 1;
      if (r[0] == 'l') break;
      // Ends the loop if the stub never sends the 'l' marker.
      ASSERT_LT(offset, 100000u);
    }
    EXPECT_EQ(whole.substr(0, 5), "<?xml") << object;
    if (std::string(object).find("features") != std::string::npos) {
      for (const char *f : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system",
                            "\"primask\"", "\"basepri\"", "\"faultmask\"", "\"control\"", "\"msp\"", "\"psp\"",
                            "\"d15\"", "\"fpscr\""}) {
        EXPECT_NE(whole.find(f), std::string::npos) << f;
      }
    } else {
      EXPECT_NE(whole.find("type=\"flash\" start=\"0x0\" length=\"0x40000\""), std::string::npos) << whole;
      EXPECT_NE(whole.find("<property name=\"blocksize\">0x400</property>"), std::string::npos);
      EXPECT_NE(whole.find("type=\"ram\" start=\"0x20000000\" length=\"0x100\""), std::string::npos);
    }
  }
  // An offset past the end gives an empty last piece, not an error.
  EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,10"), "l");
}

TEST_F(StubTest, RegistersInTargetByteOrder) {
  target.regs[reg::kPc] = 0x000002a4;
  target.regs[reg::kD0 + 1] = 0x3ff0000000000000ull;  // d1 = 1.0
  const std::string g = ask("g");
  // 24 registers of 4 bytes and 16 doubles of 8 make 224 bytes, at two hex digits each 448.
  ASSERT_EQ(g.size(), 2u * (24 * 4 + 16 * 8));
  EXPECT_EQ(g.substr(15 * 8, 8), "a4020000");
  // Seventeen 32-bit registers of 8 digits come before d0, whose own 16 digits put d1 at digit
  // 152. The bytes of 1.0 appear lowest first.
  EXPECT_EQ(g.substr(17 * 8 + 16, 16), "000000000000f03f");
  // Register numbers in packets are hex: 24 is register 36, and the 12 read further down is 18,
  // which is d1.
  EXPECT_EQ(ask("p24"), "00000000");  // primask
  EXPECT_EQ(ask("P24=01000000"), "OK");
  EXPECT_EQ(target.regs[reg::kPrimask], 1u);
  EXPECT_EQ(ask("p12"), "000000000000f03f");
  // G writes them all back; `x` digits (unavailable) leave a register alone.
  std::string all = g;
  all.replace(0, 8, "11223344");
  all.replace(8, 8, "xxxxxxxx");
  // Changed after `g` was taken, when r1 was still 0, so a write that ignored the x digits would
  // show.
  target.regs[1] = 7;
  EXPECT_EQ(ask("G" + all), "OK");
  EXPECT_EQ(target.regs[0], 0x44332211u);
  EXPECT_EQ(target.regs[1], 7u);
}

TEST_F(StubTest, MemoryInHexAndInBinary) {
  EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
  EXPECT_EQ(ask("m20000010,4"), "deadbeef");
  // Binary data with the framing characters in it, escaped on the wire.
  EXPECT_EQ(ask(std::string("X20000020,4:#$}*")), "OK");
  EXPECT_EQ(ask("m20000020,4"), "23247d2a");
  EXPECT_EQ(ask("X20000020,0:"), "OK");  // the probe gdb sends first
  // A read longer than a reply can hold is cut to what fits (the fake has 256 bytes).
  EXPECT_EQ(ask("m20000000,100").size(), 512u);
}

TEST_F(StubTest, MalformedAndUnservablePacketsGetErrorsOrEmptyReplies) {
  // In this table E14 answers well-formed memory accesses that the target refuses, while E01
  // covers malformed packets and also refused watchpoints. An empty reply tells the debugger that
  // the request is not supported.
  struct Case {
    std::string packet, reply;
  } cases[] = {
      {"m", "E01"},
      {"mzz,4", "E01"},
      {"m20000000", "E01"},
      {"m20000000,zz", "E01"},
      {"m1ffffffff,4", "E01"},  // address beyond 32 bits
      {"mfffffffe,4", "E14"},   // wraps past the end of the address space
      {"m30000000,4", "E14"},   // not mapped
      {"M20000000,4:zz", "E01"},
      {"M20000000,4:0011", "E01"},  // length and data disagree
      {"M20000000,4", "E01"},
      {"X20000000,5:ab", "E01"},
      {"X40000000,1:a", "E14"},
      {"p", "E01"},
      {"p99", "E01"},
      {"pzz", "E01"},
      {"P0=12", "E01"},
      {"P0", "E01"},
      {"P99=00000000", "E01"},
      {"G00", "E01"},
      {"Z0,2a4,9", "E01"},
      {"Z0", "E01"},
      {"Z9,0,2", ""},
      {"Z0,2a4,2;X1,0", ""},  // target-side conditions: not offered
      {"Z2,30000000,4", "E01"},
      {"Z2,ffffffff,4", "E01"},
      {"czz", "E01"},
      {"T7", "E01"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"qXfer:features:read:target.xml:zz", "E01"},
      {"qXfer:features:read", ""},
      {"qXfer:auxv:read::0,10", ""},
      {"qRcmd,7", "E01"},
      {"vFlashErase:zz,10", "E01"},
      {"vFlashWrite:zz:ab", "E01"},
      {"vFlashWrite:0", "E01"},
      {"vCont;", "E01"},
      {"vCont;x", "E01"},
      {"vRun;", ""},
      {"Jfoo", ""},
      {"qUnknownQuery", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
  }
  // None of them reached the target as an action.
  for (const std::string &call : target.calls) {
    // Break and watch entries are allowed because the fake logs them before refusing. A resume,
    // reset or flash entry would mean that a bad packet had been acted on.
    EXPECT_TRUE(call.rfind("break", 0) == 0 || call.rfind("watch", 0) == 0) << call;
  }
  // An over-long packet is taken and refused, not asked for again (it would come back as long).
  send_raw("$" + std::string(Stub::kPacketSize + 1, 'm') + "#00");
  EXPECT_EQ(sent, "+" + frame("E01"));
}

TEST_F(StubTest, BreakAndWatchPointsReachTheTarget) {
  EXPECT_EQ(ask("Z0,2a4,2"), "OK");
  EXPECT_EQ(ask("z1,2a6,2"), "OK");
  EXPECT_EQ(ask("Z2,2000000c,4"), "OK");
  EXPECT_EQ(ask("z4,20000010,1"), "OK");
  // The packet addresses are hex and the log is decimal: 2a4 is 676 and 2000000c is 536870924.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"break sw 676", "unbreak hw 678", "watch 2 536870924 4",
                                                    "unwatch 4 536870928 1"}));
}

TEST_F(StubTest, RunningStopsAreReportedOnceWithTheirCause) {
  struct Case {
    Stop stop;
    std::string reply;
  } cases[] = {
      {Stop::breakpoint(BreakKind::Software), "T05thread:1;swbreak:;"},
      {Stop::breakpoint(BreakKind::Hardware), "T05thread:1;hwbreak:;"},
      {Stop::watchpoint(WatchKind::Write, 0x2000000c), "T05thread:1;watch:2000000c;"},
      {Stop::watchpoint(WatchKind::Read, 0x20000010), "T05thread:1;rwatch:20000010;"},
      {Stop::watchpoint(WatchKind::Access, 0x20000011), "T05thread:1;awatch:20000011;"},
      {Stop::of(Stop::Why::Exited), "W00"},
  };
  for (const Case &c : cases) {
    // A continue gets no immediate reply; the stop reply, sent once stopped() is called, is its
    // answer.
    EXPECT_EQ(ask("c"), "<none>");
    EXPECT_TRUE(stub.waiting());
    stub.stopped(c.stop);
    EXPECT_EQ(replies(), std::vector<std::string>{c.reply});
    EXPECT_FALSE(stub.waiting());
    stub.stopped(c.stop);  // nobody waits: nothing sent
    EXPECT_TRUE(replies().empty());
  }
  // A fault tells the debugger's user why, then stops with SIGSEGV.
  ask("vCont;c:1");
  stub.stopped(Stop::fault("firmware stopped in FaultISR"));
  const auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "O" + to_hex("firmware stopped in FaultISR\n"));
  EXPECT_EQ(r[1], "T0bthread:1;");
}

TEST_F(StubTest, InterruptStopsARunningTargetOnly) {
  // The interrupt is a bare byte outside any packet. With nothing running it gets neither an
  // acknowledgement nor a reply.
  send_raw("\x03");
  EXPECT_TRUE(target.calls.empty());
  EXPECT_TRUE(sent.empty());
  ask("c");
  send_raw("\x03");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"resume", "halt"}));
  // The stub reports the interrupt as soon as it has called halt(), without waiting for stopped().
  EXPECT_EQ(replies(), std::vector<std::string>{"T02thread:1;"});
  EXPECT_EQ(ask("?"), "T02thread:1;");
}

TEST_F(StubTest, StepsAreAnsweredByTheirStopAsRunsAre) {
  struct Case {
    std::string request;
    Stop stop;
    std::vector<std::string> replies;
  } cases[] = {
      {"s", Stop::of(Stop::Why::Step), {"T05thread:1;"}},
      {"vCont;s:1;c", Stop::of(Stop::Why::Step), {"T05thread:1;"}},
      {"S05", Stop::watchpoint(WatchKind::Write, 0x20000004), {"T05thread:1;watch:20000004;"}},
      {"s", Stop::fault("firmware stopped in FaultISR"), {"O" + to_hex("firmware stopped in FaultISR\n"), "T0bthread:1;"}},
  };
  for (const Case &c : cases) {
    target.calls.clear();
    EXPECT_EQ(ask(c.request), "<none>") << c.request;  // the step runs after the packet was taken
    EXPECT_TRUE(stub.waiting()) << c.request;
    // Exactly one entry: the "c" in "vCont;s:1;c" must not also resume the target, and the signal
    // number in "S05" leaves no trace.
    EXPECT_EQ(target.calls, std::vector<std::string>{"step"}) << c.request;
    stub.stopped(c.stop);
    EXPECT_EQ(replies(), c.replies) << c.request;
    EXPECT_FALSE(stub.waiting()) << c.request;
    // `?` repeats the last stop reply only; a fault's console text is not sent again.
    EXPECT_EQ(ask("?"), c.replies.back()) << c.request;
  }
  // Interrupted before the step ran: the target is halted and the debugger told so.
  target.calls.clear();
  ask("s");
  send_raw("\x03");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"step", "halt"}));
  EXPECT_EQ(replies(), std::vector<std::string>{"T02thread:1;"});
  EXPECT_EQ(ask("c2a4"), "<none>");  // resume at an address
  // The address given with the continue is hex and is written to the pc register.
  EXPECT_EQ(target.regs[reg::kPc], 0x2a4u);
}

TEST_F(StubTest, MonitorCommands) {
  // `call` is the one entry expected in the target's log, or empty if the command must leave none;
  // `console_has` need only occur somewhere in the console text that ask() collected.
  struct Case {
    std::string command, call, console_has;
  } cases[] = {
      {"reset halt", "reset halt", "halted"},
      {"reset  run", "reset run", "running"},
      {"reset", "reset run", "running"},
      {"cycles", "", "cycles 1234, instructions 1000, emulated time 15.425 us"},
      {"help", "", "reset halt"},
      {"frobnicate 3", "", "unknown monitor command 'frobnicate 3'"},
  };
  for (const Case &c : cases) {
    target.calls.clear();
    EXPECT_EQ(ask("qRcmd," + to_hex(c.command)), "OK") << c.command;
    EXPECT_NE(console.find(c.console_has), std::string::npos) << c.command << ": " << console;
    EXPECT_EQ(target.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST_F(StubTest, FlashProgrammingAndLeaving) {
  EXPECT_EQ(ask("vFlashErase:0,800"), "OK");
  EXPECT_EQ(ask(std::string("vFlashWrite:100:ab#}")), "OK");
  EXPECT_EQ(ask("vFlashDone"), "OK");
  EXPECT_EQ(ask("D"), "OK");
  ask("k");
  // Hex 800 is 2048, two blocks of 0x400, and hex 100 is 256. The '#' and '}' in the data arrive
  // as they were before framing.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"erase 0 2048", "write 256 ab#}", "done", "detach", "kill"}));
}

}  // namespace
}  // namespace sim::debug
