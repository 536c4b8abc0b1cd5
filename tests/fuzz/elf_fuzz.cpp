// The image loader: either an image whose segments all lie in flash or SRAM, or a UsageError
// with a one-line message. The bytes reach it as a file (a memfd), as the user's would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/core/elf_image.h"
#include "sim/core/errors.h"
#include "sim/core/soc.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int fd = memfd_create("fuzz-elf", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  sim::ElfImage image;
  try {
    image = sim::ElfImage::load(path);
  } catch (const sim::UsageError &e) {
    FUZZ_CHECK(fuzz::one_clean_line(e.what()), e.what());
    return 0;
  }
  using sim::soc::kFlash, sim::soc::kSram;
  FUZZ_CHECK(!image.segments().empty(), "an image has a segment");
  for (const sim::Segment &s : image.segments()) {
    FUZZ_CHECK(!s.bytes.empty(), "no empty segment");
    FUZZ_CHECK(kFlash.contains(s.address, s.bytes.size()) || kSram.contains(s.address, s.bytes.size()),
               "segment at " + std::to_string(s.address) + " of " + std::to_string(s.bytes.size()) +
                   " bytes inside flash or SRAM");
  }
  for (const char *name : {"FaultISR", "ResetISR", "main", "sample", ""}) (void)image.symbol(name);
  return 0;
}
