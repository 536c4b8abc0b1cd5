// The image's timing file: where it is kept, its text read back whole, the texts it refuses, and a
// file left from another image noticed as stale.
#include "hostio/timing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace hostio {
namespace {

namespace fs = std::filesystem;

// Checks the hostio timing functions against values written out by hand. One sample record is
// turned into text and parsed back, then that text is damaged one piece at a time to see each
// refusal and its reason. The file tests run on an image in a temporary directory, where a timing
// is accepted only while the digest and size it records match the image as it stands.
ImageTiming sample() {
  ImageTiming t;
  t.image = {std::string(64, 'a'), 55164};
  t.clock_hz = 80'000'000;
  t.wait = {834, 3786, 5, 5, 8, 8};
  t.capture = {858, 16382, 4, 4, 7, 7};
  // At 80 MHz a cycle lasts 12,500 ps, so 87,500 ps is 7 cycles, the 7 that ends the capture
  // values.
  t.interval_ps = 87'500;
  // 536872960 in decimal, the form in which the refusal cases below look for it in the text.
  t.capture_cycles_address = 0x20000800;
  return t;
}

// Only an ".elf" that ends a longer file name is replaced; one in a folder's name, or one that is
// the whole name, stays and ".timing" is appended.
TEST(Timing, KeptBesideTheImageUnderItsName) {
  const struct {
    const char *elf, *timing;
  } cases[] = {
      {"build/firmware/pravolin.elf", "build/firmware/pravolin.timing"},
      {"pravolin.elf", "pravolin.timing"},
      {"/tmp/it's a $(touch x).elf", "/tmp/it's a $(touch x).timing"},
      {"image", "image.timing"},
      {"dir.elf/image", "dir.elf/image.timing"},
      {"dir/.elf", "dir/.elf.timing"},
  };
  for (const auto &c : cases) EXPECT_EQ(timing_path(c.elf), c.timing) << c.elf;
}

TEST(Timing, TextReadsBackAsWritten) {
  for (const bool address : {true, false}) {
    ImageTiming t = sample();
    if (!address) t.capture_cycles_address.reset();
    std::string why;
    // The parse result is compared whole, so a refusal fails here as well and prints its reason.
    EXPECT_EQ(parse_timing(timing_json(t), why), t) << why;
  }
}

TEST(Timing, TextsThatAreNoTimingAreRefused) {
  std::string good = timing_json(sample());
  // Replaces the first match only. A pattern that the writer's spacing no longer matches is named
  // by the expectation before replace() throws on npos.
  const auto with = [&](const std::string &from, const std::string &to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const struct {
    const char *what;
    std::string text;
    const char *why;
  } cases[] = {
      {"not JSON", "interval 87.5ns\n", "not JSON"},
      {"a list", "[1, 2]", "not JSON"},
      {"cut short", good.substr(0, good.size() / 2), "not JSON"},
      {"another format", with("\"pravolin_timing\": 1", "\"pravolin_timing\": 2"), "format 1"},
      {"a field missing", with("\"interval_ps\": 87500,", ""), "missing"},
      {"a number as text", with("\"clock_hz\": 80000000", "\"clock_hz\": \"80000000\""), "clock_hz"},
      {"a negative count", with("\"passes\": 16382", "\"passes\": -1"), "passes"},
      {"an address past 32 bits", with("536872960", "4294967296"), "capture_cycles_address"},
      {"a short digest", with(std::string(64, 'a'), "abc"), "sha256"},
      {"a digest in capitals", with(std::string(64, 'a'), std::string(64, 'A')), "sha256"},
      {"no clock", with("\"clock_hz\": 80000000", "\"clock_hz\": 0"), "of 0"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(parse_timing(c.text, why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
}

class TimingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/pravolin-timing-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    elf_ = (dir_ / "it's an image.elf").string();
    // The temporary stream closes at the end of the statement, so the 8 bytes are on disk before
    // anything reads them.
    std::ofstream(elf_) << "an image";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A timing made from the image now at elf_.
  ImageTiming current() const {
    // The identity is taken at the moment of the call: a record made before the image changes
    // keeps the old digest and size.
    ImageTiming t = sample();
    std::string why;
    const auto id = image_identity(elf_, why);
    EXPECT_TRUE(id) << why;
    if (id) t.image = *id;
    return t;
  }

  fs::path dir_;
  std::string elf_;
};

// The digests as sha256sum gives them.
TEST_F(TimingFile, IdentityIsTheFilesSha256AndSize) {
  std::string why;
  const auto id = image_identity(elf_, why);
  ASSERT_TRUE(id) << why;
  EXPECT_EQ(id->sha256, "a5df3fde7b200c3fa2791144c7e05c5c2bced4c6ad863d3a4cf76c972c1712f9");
  EXPECT_EQ(id->bytes, 8u);
  std::ofstream(elf_, std::ios::trunc).flush();
  EXPECT_EQ(image_identity(elf_, why)->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (const std::string &bad : {(dir_ / "absent.elf").string(), dir_.string()}) {
    EXPECT_FALSE(image_identity(bad, why)) << bad;
    // rfind from position 0 tests for a prefix: the reason must begin with the path that failed.
    EXPECT_EQ(why.rfind(bad + ": ", 0), 0u) << why;
  }
}

// Read only when it belongs to the image there now: a changed image, one of another size, no file,
// or a file that is no timing are each told apart.
TEST_F(TimingFile, ReadOnlyWhenMadeFromTheImageThereNow) {
  const std::string path = timing_path(elf_);
  std::string why;
  EXPECT_FALSE(read_timing_beside(elf_, why));
  EXPECT_EQ(why, "no " + path);
  ASSERT_TRUE(write_timing(path, current(), why)) << why;
  EXPECT_EQ(read_timing_beside(elf_, why), current()) << why;

  const struct {
    const char *what;
    const char *image;  // the image's new contents
  } changes[] = {{"same size, other bytes", "an imagf"}, {"appended to", "an image, rebuilt"}};
  for (const auto &c : changes) {
    // Taken before the image is rewritten, so each pass starts from a matching pair. "an imagf"
    // keeps the length of 8, so only the digest can tell it apart.
    const ImageTiming made = current();
    ASSERT_TRUE(write_timing(path, made, why)) << why;
    std::ofstream(elf_, std::ios::trunc) << c.image;
    EXPECT_FALSE(read_timing_beside(elf_, why)) << c.what;
    EXPECT_EQ(why, path + " is stale: made from another image than " + elf_) << c.what;
  }

  std::ofstream(path, std::ios::trunc) << "{}";
  EXPECT_FALSE(read_timing_beside(elf_, why));
  EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
  fs::remove(path);
  // mkfifo fails on an existing name, hence the removal first. Opening a pipe for reading normally
  // waits for a writer, so a reader that did not check the file type could hang here.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(read_timing_beside(elf_, why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

// The build writes the file on every build: the same text leaves it alone, another replaces it
// whole (a new file renamed over), and nothing is left beside it.
TEST_F(TimingFile, WrittenWholeAndOnlyWhenItChanges) {
  const std::string path = timing_path(elf_);
  std::string why;
  ASSERT_TRUE(write_timing(path, current(), why)) << why;
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  ASSERT_TRUE(write_timing(path, current(), why)) << why;
  struct stat again {};
  ASSERT_EQ(stat(path.c_str(), &again), 0);
  // A rename would change the inode, a rewrite in place the modification time; both must stay.
  EXPECT_EQ(again.st_ino, first.st_ino) << "the same text was written again";
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  ImageTiming other = current();
  other.capture.cycles_min = other.capture.cycles_max = 9;
  ASSERT_TRUE(write_timing(path, other, why)) << why;
  struct stat replaced {};
  ASSERT_EQ(stat(path.c_str(), &replaced), 0);
  // The old file still holds its inode while the new one is created, so the numbers must differ.
  EXPECT_NE(replaced.st_ino, first.st_ino);
  EXPECT_EQ(read_timing_beside(elf_, why), other) << why;
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_)) names.insert(entry.path().string());
  EXPECT_EQ(names, (std::set<std::string>{elf_, path})) << "a temporary file left";
  // A missing parent folder is a failure with a reason naming the path; it is not created.
  EXPECT_FALSE(write_timing((dir_ / "absent" / "x.timing").string(), other, why));
  EXPECT_NE(why.find("absent"), std::string::npos) << why;
}

}  // namespace
}  // namespace hostio
