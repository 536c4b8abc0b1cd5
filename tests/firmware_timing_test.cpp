// The image's timing as the host build leaves it beside the image (build/firmware/pravolin.timing):
// made from the image there now, and the very timing loop-cycles computes from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "hostio/timing.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"

namespace {

TEST(FirmwareTiming, TheBuildsFileIsWhatLoopCyclesComputes) {
  if (access(PRAVOLIN_FIRMWARE_ELF, R_OK) != 0) {
    if (test_support::in_ci()) FAIL() << PRAVOLIN_FIRMWARE_ELF << " is missing: build the firmware first (make firmware)";
    GTEST_SKIP() << PRAVOLIN_FIRMWARE_ELF << " is missing: run `make firmware` to test the image";
  }
  std::string why;
  const auto kept = hostio::read_timing_beside(PRAVOLIN_FIRMWARE_ELF, why);
  ASSERT_TRUE(kept) << why << " (the host build writes it: make host)";
  test_support::ProcessOptions options;
  options.limit = std::chrono::seconds(60);
  const std::vector<std::string> argv = {PRAVOLIN_LOOP_CYCLES, "--json", "--elf", PRAVOLIN_FIRMWARE_ELF};
  const test_support::ProcessResult r = test_support::run_bounded(argv, options);
  ASSERT_EQ(r.status, 0) << test_support::describe(argv, r);
  const auto computed = hostio::parse_timing(r.out, why);
  ASSERT_TRUE(computed) << why << ": " << r.out;
  EXPECT_EQ(*kept, *computed) << "kept:\n" << hostio::timing_json(*kept) << "computed:\n" << r.out;
  EXPECT_EQ(kept->capture.cycles_min, 7u) << "the capture loop's 7 cycles (capture_loop_cycles)";
}

}  // namespace
