// The image loader: a good image's segments and symbols, and a one-line message
// naming the problem for each kind of broken file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/core/errors.h"
#include "sim/core/elf_image.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace {

// Gives each broken-file case its own fresh copy of a working image, so damage done by one case
// cannot reach the next. The case edits the bytes in memory, the test writes them to a temporary
// file, and the loader's error text is checked.
std::vector<std::uint8_t> good_bytes() {
  std::ifstream in(SIM_CYCLE_COST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies in the host's byte order, which matches the little-endian file only on a little-endian
// host. Nothing checks that the field lies inside the vector.
void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// ELF32 header fields and the first program header (the vector table's segment, at 0).
constexpr std::size_t kClass = 4, kData = 5, kType = 16, kMachine = 18;
// An ELF32 header is 52 bytes, so this takes the first program header to follow it directly,
// putting the two address fields at 60 and 64.
constexpr std::size_t kPhdr = 52, kVaddr = kPhdr + 8, kPaddr = kPhdr + 12;

struct Broken {
  const char *name;
  std::function<void(std::vector<std::uint8_t> &)> damage;  // empty vector: an empty file
  const char *named;                                         // the message names this problem
};

class BrokenImage : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenImage, OneLineNamingTheProblem) {
  std::vector<std::uint8_t> bytes = good_bytes();
  // Also catches an image that could not be read, which comes back empty. SegmentsCut needs the
  // length too: resizing to 0x1020 shortens the file only if it was longer.
  ASSERT_GT(bytes.size(), 0x1100u);
  GetParam().damage(bytes);
  const test_support::TempDir dir("pravolin-elf-image");
  const std::string path = (dir / (std::string("broken-") + GetParam().name + ".elf")).string();
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the load.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  try {
    ElfImage::load(path);
    FAIL() << "loaded";
  } catch (const UsageError &e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    // Searching backwards from position 0 can match only there, so the message must start with the
    // path.
    EXPECT_EQ(what.rfind(path, 0), 0u) << "names the file: " << what;
    EXPECT_NE(what.find(GetParam().named), std::string::npos) << what;
  }
}

// HeaderCut keeps 30 bytes, enough for the ELF magic but not the 52-byte header, hence "truncated"
// and not "not an ELF file".
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenImage,
    ::testing::Values(
        Broken{"Empty", [](auto &b) { b.clear(); }, "not an ELF file"},
        Broken{"Text", [](auto &b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
        Broken{"HeaderCut", [](auto &b) { b.resize(30); }, "truncated"},
        Broken{"SegmentsCut", [](auto &b) { b.resize(0x1020); }, "truncated"},
        Broken{"SixtyFourBit", [](auto &b) { b[kClass] = 2; }, "not a 32-bit ELF file"},
        Broken{"BigEndian", [](auto &b) { b[kData] = 2; }, "not a little-endian ELF file"},
        Broken{"NotArm", [](auto &b) { put16(b, kMachine, 62); }, "not an ARM ELF file"},
        Broken{"Relocatable", [](auto &b) { put16(b, kType, 1); }, "not an executable"},
        Broken{"SegmentOutsideMemory",
               [](auto &b) {
                 put32(b, kVaddr, 0x10000000);
                 put32(b, kPaddr, 0x10000000);
               },
               "outside flash and SRAM"},
        Broken{"SegmentPastFlashEnd",
               [](auto &b) {
                 // The segment starts inside flash, so only a check of its end can refuse it:
                 // 0x3FFFC + 8 = 0x40004.
                 put32(b, kVaddr, 0x0003FFFC);  // 8 bytes of vectors: 4 past the end
                 put32(b, kPaddr, 0x0003FFFC);
               },
               "outside flash and SRAM"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BrokenImage, MissingFile) {
  try {
    ElfImage::load("/nonexistent/image.elf");
    FAIL() << "loaded";
  } catch (const UsageError &e) {
    EXPECT_STREQ(e.what(), "/nonexistent/image.elf: cannot open: No such file or directory");
  }
}

TEST(GoodImage, SegmentsAndSymbols) {
  const ElfImage image = ElfImage::load(SIM_CYCLE_COST_IMAGE);
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments().front().address, 0u);
  std::uint32_t sp = 0;
  std::memcpy(&sp, image.segments().front().bytes.data(), 4);
  EXPECT_EQ(sp, 0x20008000u) << "the vector table's first word";

  const auto done = image.symbol("done");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->function);
  EXPECT_EQ(done->address % 2, 0u) << "Thumb bit cleared";
  const auto by_plain = image.symbol("FaultISR");
  // The mangled form of FaultISR() in an unnamed namespace; both spellings must find the same
  // address.
  const auto by_mangled = image.symbol("_ZN12_GLOBAL__N_18FaultISREv");
  ASSERT_TRUE(by_plain);
  ASSERT_TRUE(by_mangled);
  EXPECT_EQ(by_plain->address, by_mangled->address);
  EXPECT_FALSE(image.symbol("NoSuchSymbol"));
}

}  // namespace
}  // namespace sim
