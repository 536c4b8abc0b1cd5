// `--inputs` sources: levels at chosen times, and the messages for malformed sources and VCD files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/line/inputs.h"
#include "sim/line/vcd.h"
#include "tests/support/temp_dir.h"

namespace {

using sim::Picos;

constexpr Picos kNs = 1'000;
constexpr Picos kUs = 1'000'000;

// clk, en, then a 4-bit vector; 10 ns ticks; changes at 50 ns and 100 ns; ends at 200 ns.
constexpr const char *kBusVcd = R"($date today $end
$timescale 10 ns $end
$scope module top $end
$var wire 1 ! clk $end
$var wire 1 " en $end
$var wire 4 # data [3:0] $end
$upscope $end
$enddefinitions $end
$dumpvars
0!
x"
b0 #
$end
#5
1!
1"
#10
0!
b1010 #
#20
)";

// One reg on a 1 us scale: high from 0 to 3 us, low to 4 us (the end).
constexpr const char *kBlinkVcd = R"($timescale 1us $end
$var reg 1 a sig $end
$enddefinitions $end
#0
1a
#3
0a
#4
)";

// A 16-bit bus declared first, too wide for the pins, then a 1-bit clock: high from 10 ns.
constexpr const char *kWideFirstVcd = R"($timescale 1ns $end
$var wire 16 # wide $end
$var wire 1 c clk $end
$enddefinitions $end
#0
b0 #
0c
#10
b1111111111111111 #
1c
)";

constexpr const char *kEmptyVcd = "$var wire 1 ! w $end $enddefinitions $end #0 0!\n";

class InputsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test_support::TempDir>("sim-inputs");
    dir_ = folder_->string();
    write("bus.vcd", kBusVcd);
    write("blink.vcd", kBlinkVcd);
    write("empty.vcd", kEmptyVcd);
    write("widefirst.vcd", kWideFirstVcd);
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static void write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // `{dir}` in a source stands for the fixture directory.
  static std::string expand(std::string source) {
    for (auto at = source.find("{dir}"); at != std::string::npos; at = source.find("{dir}"))
      source.replace(at, 5, dir_);
    return source;
  }

  static std::unique_ptr<test_support::TempDir> folder_;
  static std::string dir_;
};
std::unique_ptr<test_support::TempDir> InputsTest::folder_;
std::string InputsTest::dir_;

struct LevelCase {
  const char *source;
  Picos t;
  std::uint8_t expected;
};

TEST_F(InputsTest, LevelsAtTimes) {
  const LevelCase cases[] = {
      {"const:0xA5", 0, 0xA5},
      {"const:0b11", 3 * sim::kPicosPerSecond, 0x03},
      {"counter:100ns", 100 * kNs - 1, 0x00},
      {"counter:100ns", 100 * kNs, 0x01},
      {"counter:100ns", 256 * 100 * kNs + 100 * kNs, 0x01},  // wrapped past 255
      {"square:3:10us", 5 * kUs - 1, 0x00},
      {"square:3:10us", 5 * kUs, 0x08},
      {"square:3:10us", 10 * kUs, 0x00},
      {"square:0:10us:2.5us", 2500 * kNs - 1, 0x00},
      {"square:0:10us:2.5us", 2500 * kNs, 0x01},
      {"square:0:10us:2.5us", 7500 * kNs, 0x00},
      {"square:7:3ps", 1, 0x80},  // odd period: low for 1 ps, high for 2
      // Later items take the pins they name.
      {"const:0xFF,square:0:2us", 0, 0xFE},
      {"const:0xFF;square:0:2us", 1 * kUs, 0xFF},
      {"square:0:2us, const:0x10", 1 * kUs, 0x10},
      // 'A' = 0x41 at 1 Mbaud after a 5 us gap: start bit 5-6 us, data LSB first, stop 14-15 us.
      {"uart:2:1M:A:5us", 5 * kUs - 1, 0x04},
      {"uart:2:1M:A:5us", 5500 * kNs, 0x00},   // start bit
      {"uart:2:1M:A:5us", 6500 * kNs, 0x04},   // bit 0 = 1
      {"uart:2:1M:A:5us", 7500 * kNs, 0x00},   // bit 1 = 0
      {"uart:2:1M:A:5us", 11500 * kNs, 0x00},  // bit 5 = 0
      {"uart:2:1M:A:5us", 12500 * kNs, 0x04},  // bit 6 = 1
      {"uart:2:1M:A:5us", 13500 * kNs, 0x00},  // bit 7 = 0
      {"uart:2:1M:A:5us", 14500 * kNs, 0x04},  // stop bit
      {"uart:2:1M:A:5us", 20500 * kNs, 0x00},  // next round's start bit
      // 115200 baud: bit k starts at ceil(k * 8680555.5 ps), no drift over the frame.
      {"uart:1:115200:U:0ps", 8'680'555, 0x00},   // still the start bit
      {"uart:1:115200:U:0ps", 8'680'556, 0x02},   // bit 0 of 0x55
      {"uart:1:115200:U:0ps", 78'124'999, 0x00},  // bit 7
      {"uart:1:115200:U:0ps", 78'125'000, 0x02},  // stop bit
      {"uart:1:115200:U:0ps", 86'805'555, 0x02},  // the frame ends at ceil(10 bit times)
      {"uart:1:115200:U:0ps", 86'805'556, 0x00},  // the text again, no gap
      {"uart:0:1M:ab:0ps", 11500 * kNs, 0x00},  // second frame: 'b' = 0x62, bit 0 = 0
      {"uart:0:1M:ab:0ps", 12500 * kNs, 0x01},  // bit 1 = 1
      // Escapes: ':' is 0x3A (bit 0 = 0, bit 1 = 1), whether written \: or \x3A.
      {"uart:0:1M:\\::0ps", 1500 * kNs, 0x00},
      {"uart:0:1M:\\::0ps", 2500 * kNs, 0x01},
      {"uart:0:1M:\\x3a:0ps", 2500 * kNs, 0x01},
      {"uart:0:1M:\\,:0ps,const:0x80", 2500 * kNs, 0x80},  // ',' = 0x2C: bit 1 = 0, and pin 0 overridden
      // VCD in declaration order: clk pin 0, en pin 1, data pins 2-5; 10 ns per tick.
      {"vcd:{dir}/bus.vcd", 50 * kNs - 1, 0x00},
      {"vcd:{dir}/bus.vcd", 50 * kNs, 0x03},
      {"vcd:{dir}/bus.vcd", 100 * kNs, 0x2A},
      {"vcd:{dir}/bus.vcd", 250 * kNs, 0x2A},  // holds after the end without loop
      {"vcd:{dir}/bus.vcd:loop", 250 * kNs, 0x03},
      {"vcd:{dir}/bus.vcd:loop", 400 * kNs, 0x00},
      {"vcd:{dir}/bus.vcd:loop", 399 * kNs, 0x2A},
      // Mapped: data on pins 3-6, clk by its path at pin 7, en unused.
      {"vcd:{dir}/bus.vcd:map=data@3,top.clk@7", 50 * kNs, 0x80},
      {"vcd:{dir}/bus.vcd:map=data@3,top.clk@7", 100 * kNs, 0x50},
      {"vcd:{dir}/bus.vcd:map=en@0;square:1:2us", 1500 * kNs, 0x03},
      {"vcd:{dir}/widefirst.vcd", 9 * kNs, 0x00},  // the 16-bit bus is passed over, clk takes pin 0
      {"vcd:{dir}/widefirst.vcd", 10 * kNs, 0x01},
      {"vcd:{dir}/blink.vcd:loop", 2 * kUs, 0x01},
      {"vcd:{dir}/blink.vcd:loop", 3500 * kNs, 0x00},
      {"vcd:{dir}/blink.vcd:loop", 4500 * kNs, 0x01},
      // One limit on durations whatever the unit: 100 s written in picoseconds is 100 s.
      {"square:0:100000000000000ps", 50 * sim::kPicosPerSecond, 0x01},
      {"square:0:1000000s", 500'000 * sim::kPicosPerSecond - 1, 0x00},
  };
  for (const auto &c : cases) {
    const auto source = sim::parse_inputs(expand(c.source));
    EXPECT_EQ(source->levels(c.t), c.expected) << c.source << " at " << c.t << " ps";
  }
}

// The levels are kept until the next change; reading in time order (which keeps them) must
// agree with reading backwards (which recomputes every time) at every point of a sweep. On a
// 1 ns grid every change of the first two sources falls on a point, so a change seen late
// by even 1 ps shows. The next change announced (the poll fast-forward skips up to it) is
// after the point, no point of the sweep before it shows another level, and it is a change.
TEST_F(InputsTest, KeptLevelsMatchRecomputedOnes) {
  const struct {
    std::string source;
    Picos step;
  } sweeps[] = {
      {expand("counter:1us,uart:0:1M:Hi:3us,square:1:700ns:100ns,square:7:2us,vcd:{dir}/bus.vcd:loop:map=data@2"), kNs},
      {expand("vcd:{dir}/blink.vcd:loop"), kNs},
      {"uart:5:115200:\\xA5\\x5A:1ps,square:6:3ps", 7'919},
  };
  for (const auto &sweep : sweeps) {
    const auto forward = sim::parse_inputs(sweep.source);
    const auto backward = sim::parse_inputs(sweep.source);
    constexpr Picos kEnd = 100 * kUs;
    std::vector<std::uint8_t> seen;
    for (Picos t = 0; t < kEnd; t += sweep.step) seen.push_back(forward->levels(t));
    std::size_t mismatches = 0;
    for (std::size_t i = seen.size(); i-- > 0;)
      if (backward->levels(i * sweep.step) != seen[i] && ++mismatches < 4)
        ADD_FAILURE() << sweep.source << " at " << i * sweep.step << " ps";
    EXPECT_EQ(mismatches, 0u) << sweep.source;
    // differs[i]: the first point after i with another level (seen.size() when none).
    std::vector<std::size_t> differs(seen.size(), seen.size());
    for (std::size_t i = seen.size() - 1; i-- > 0;) differs[i] = seen[i + 1] != seen[i] ? i + 1 : differs[i + 1];
    const auto announced = sim::parse_inputs(sweep.source);
    std::size_t wrong = 0, changes = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Picos t = i * sweep.step;
      const Picos next = announced->next_change(t);
      const bool ok = next > t && (differs[i] == seen.size() || differs[i] * sweep.step >= next);
      if (ok && next != sim::kNever && backward->levels(next) != seen[i]) ++changes;
      if (!ok && ++wrong < 4) ADD_FAILURE() << sweep.source << ": next change " << next << " announced at " << t;
    }
    EXPECT_EQ(wrong, 0u) << sweep.source;
    EXPECT_GT(changes, 0u) << sweep.source << ": no announced change was one";
  }
}

struct BadCase {
  const char *source;
  const char *message;  // expected inside what()
};

TEST_F(InputsTest, MalformedSourcesAreNamed) {
  write("badscale.vcd", "$timescale 3 ns $end\n$enddefinitions $end\n");
  write("backwards.vcd", "$var wire 1 ! w $end\n$enddefinitions $end\n#10\n1!\n#5\n");
  write("unknown.vcd", "$var wire 1 ! w $end\n$enddefinitions $end\n#0\n1?\n");
  write("noend.vcd", "$timescale 1ns $end\n$var wire 1 ! w\n");
  write("nodefs.vcd", "$var wire 1 ! w $end\n#0\n");
  write("badvec.vcd", "$var wire 4 ! w $end\n$enddefinitions $end\n\n#0 b10q1 !\n");
  write("nosignals.vcd", "$var real 64 ! r $end\n$enddefinitions $end\n");
  write("junk.vcd", "$var wire 1 ! w $end $enddefinitions $end\n#0\nhello\n");
  write("widevar.vcd", "$var wire 100001 ! w $end\n$enddefinitions $end\n");
  write("badsize.vcd", "$var wire 1x ! w $end\n$enddefinitions $end\n");
  const BadCase cases[] = {
      {"", "empty source"},
      {"bogus:1", "unknown source 'bogus'"},
      {"const:256", "const value '256' is above 255"},
      {"const:0xZZ", "const value '0xZZ' is not a number"},
      {"const:1,,const:2", "empty item"},
      {"const:1, counter:fast", "--inputs 'counter:fast': counter period 'fast' is not a duration"},
      {"const", "'const' wants const:VALUE"},
      {"counter:0us", "counter period '0us' is too short"},
      {"counter:10", "counter period '10' is not a duration"},
      {"counter:1.5ps", "not a whole number of picoseconds"},
      {"counter:10 parsecs", "not a duration"},
      {"square:8:1us", "pin '8' is above 7"},
      {"square:1", "'square' wants square:PIN:PERIOD[:PHASE]"},
      {"square:1:1ps", "square period '1ps' is too short"},
      {"uart:0:0:A", "baud rate '0' is not 1 to 1000000000"},
      {"uart:0:fast:A", "baud rate 'fast' is not a number"},
      {"uart:0:1M:", "uart text is empty"},
      {"uart:0:1M:a\\q", "unknown escape '\\q'"},
      {"uart:0:1M:a\\x4", "needs two hex digits"},
      {"uart:0:1M:a:b", "uart gap 'b' is not a duration"},
      {"uart:0:1M:a:1\n2us", "uart gap '1\\n2us'"},  // still one line
      {"vcd:", "'vcd' wants vcd:FILE"},
      {"vcd:{dir}/missing.vcd", "vcd {dir}/missing.vcd: cannot open: No such file or directory"},
      {"vcd:{dir}/bus.vcd:shuffle", "vcd option 'shuffle'"},
      {"vcd:{dir}/bus.vcd:map=clk", "vcd map entry 'clk' is not NAME@PIN"},
      {"vcd:{dir}/bus.vcd:map=nosuch@0", "no signal named 'nosuch'"},
      {"vcd:{dir}/bus.vcd:map=data@6", "signal 'data' has 4 bits, too many from pin 6"},
      {"vcd:{dir}/bus.vcd:map=clk@0,en@0", "pin 0 is mapped twice"},
      {"vcd:{dir}/empty.vcd:loop", "cannot loop a file of no duration"},
      {"vcd:{dir}/badscale.vcd", "badscale.vcd:1: timescale '3ns' is not 1, 10 or 100"},
      {"vcd:{dir}/backwards.vcd", "backwards.vcd:5: time goes backwards at '#5'"},
      {"vcd:{dir}/unknown.vcd", "unknown.vcd:4: unknown identifier code '?'"},
      {"vcd:{dir}/noend.vcd", "noend.vcd:2: $var without $end"},
      {"vcd:{dir}/nodefs.vcd", "nodefs.vcd:2: unexpected '#0' in the header"},
      {"vcd:{dir}/badvec.vcd", "badvec.vcd:4: vector value 'b10q1'"},
      {"vcd:{dir}/nosignals.vcd", "no 1-bit or vector signal fits"},
      {"vcd:{dir}/nosignals.vcd:map=r@0", "nosignals.vcd:1: signal 'r' is real-valued"},
      {"vcd:{dir}/junk.vcd", "junk.vcd:3: cannot read 'hello'"},
      {"vcd:{dir}/widevar.vcd", "widevar.vcd:1: $var size '100001' is above 100000"},
      {"vcd:{dir}/badsize.vcd", "badsize.vcd:1: $var size '1x' is not a number"},
      // Durations past the one limit, in any unit, and numbers past 64 bits.
      {"counter:1000001s", "counter period '1000001s' is too long (at most 1000000 s)"},
      {"counter:1000000000000000001ps", "is too long (at most 1000000 s)"},
      {"counter:1000000001ms", "is too long (at most 1000000 s)"},
      {"square:0:2us:99999999999999999999999ns", "square phase '99999999999999999999999ns' is too long"},
  };
  for (const auto &c : cases) {
    const std::string expected = expand(c.message);
    try {
      sim::parse_inputs(expand(c.source));
      ADD_FAILURE() << c.source << ": accepted";
    } catch (const sim::InputError &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(expected), std::string::npos) << c.source << ": " << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << c.source << ": not one line: " << what;
    }
  }
}

// Deep nesting costs memory in proportion to the file: 20,000 nested scopes with a signal in
// each (about 1 MB) load, a signal maps by its whole dotted path at any depth, and a name they
// all share is reported as ambiguous on one short line.
TEST(VcdScopes, DeepNestingLoadsAndMapsByPath) {
  constexpr int kDepth = 20000;
  std::string vcd = "$timescale 1ns $end\n";
  for (int i = 0; i < kDepth; ++i) vcd += "$scope module s $end $var wire 1 v" + std::to_string(i) + " v $end\n";
  for (int i = 0; i < kDepth; ++i) vcd += "$upscope $end\n";
  vcd += "$enddefinitions $end\n#0\n1v19999\n1v1\n#10\n0v19999\n";
  std::string deepest;
  for (int i = 0; i < kDepth; ++i) deepest += "s.";
  deepest += "v";
  const sim::VcdTrace t = sim::parse_vcd(vcd, "deep.vcd", {{deepest, 3}, {"s.s.v", 5}});
  EXPECT_EQ(t.pins, 0x28);
  EXPECT_EQ(t.times, (std::vector<Picos>{0, 10 * kNs}));
  EXPECT_EQ(t.levels, (std::vector<std::uint8_t>{0x28, 0x20}));
  for (const char *wrong : {"s.v.v", "s.s", "x.s.v", ".s.v"}) {
    EXPECT_THROW(sim::parse_vcd(vcd, "deep.vcd", {{wrong, 0}}), sim::InputError) << wrong;
  }
  try {
    sim::parse_vcd(vcd, "deep.vcd", {{"v", 0}});
    ADD_FAILURE() << "an ambiguous name accepted";
  } catch (const sim::InputError &e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("signal 'v' is ambiguous (s.v, s.s.v)"), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos);
  }
}

TEST(InputsHelp, DocumentsEveryKind) {
  const std::string help = sim::inputs_help();
  for (const char *word : {"const:", "counter:", "square:", "uart:", "vcd:", "loop", "map=", "$timescale", "\\:"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
