// The built simulator program: the serial line on stdio, and its answers to bad usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/board_rig.h"
#include "tests/support/process.h"

namespace e2e {
namespace {

using test_support::ProcessResult;

// Run the simulator with `args`, `input` on its stdin (then end of file); killed after a minute.
ProcessResult run_sim(const std::vector<std::string> &args, const std::string &input) {
  std::vector<std::string> argv{PRAVOLIN_SIM_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions options;
  options.input = input;
  return test_support::run_bounded(argv, options);
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(Cli, StdioAnswersIdentifyAndMetadataThenExitsWhenIdle) {
  ASSERT_TRUE(std::filesystem::exists(PRAVOLIN_FIRMWARE_ELF)) << "build the image with `make firmware`";
  const ProcessResult o = run_sim({"--serial", "stdio", "--exit-after-idle", "50"}, "\x02\x04");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, text(concat({kGreeting, kIdent, kMetadata})));
}

struct BadUsage {
  const char *name;
  std::vector<std::string> args;
  std::string named;  // the message names this
};

// A copy of the image in the test's temporary directory, changed by `edit`.
template <typename Edit>
std::string altered_image(const std::string &name, Edit edit) {
  const std::string path = testing::TempDir() + name;
  std::ifstream in(PRAVOLIN_FIRMWARE_ELF, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() > 20) edit(image);
  std::ofstream(path, std::ios::binary) << image;
  return path;
}

void PrintTo(const BadUsage &c, std::ostream *os) { *os << c.name; }

class CliBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(CliBadUsage, ExitsTwoWithOneLine) {
  const BadUsage &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--serial", "stdio", "--exit-after-idle", "20"});
  const ProcessResult o = run_sim(args, "");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.back(), '\n') << o.err;
  EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
}

std::vector<BadUsage> bad_usage_cases() {
  // Cut short inside its program headers.
  const std::string truncated = altered_image("pravolin-truncated.elf", [](std::string &i) { i.resize(80); });
  // A 32-bit little-endian ELF for another machine: e_machine (offset 18) = 3, Intel 80386.
  const std::string x86 = altered_image("pravolin-x86.elf", [](std::string &i) { i[18] = 3; i[19] = 0; });
  return {
      {"MissingElf", {"--elf", "/nonexistent/pravolin.elf"}, "/nonexistent/pravolin.elf"},
      {"NonArmElf", {"--elf", "/bin/sh"}, "/bin/sh"},
      {"ElfForAnotherMachine", {"--elf", x86}, x86},
      {"TruncatedElf", {"--elf", truncated}, truncated},
      {"UnknownDumpSymbol", {"--dump", "no_such_symbol"}, "no_such_symbol"},
      {"MalformedInputs", {"--inputs", "counter:fast"}, "counter:fast"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cli, CliBadUsage, ::testing::ValuesIn(bad_usage_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
