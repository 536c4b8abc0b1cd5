/*
 * Turns an ELF file into checked load segments: each one's run and load ranges must lie in flash
 * or SRAM, and a bad file ends in a UsageError.
 */
#include "sim/core/elf_image.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "sim/core/errors.h"
#include "sim/core/soc.h"

namespace sim {
namespace {

std::string hex(std::uint64_t v) {
  // Fits 0x, up to 16 digits and the terminator, 19 characters.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx64, v);
  return buf;
}

bool in_memory(std::uint64_t address, std::uint64_t size) {
  return soc::kFlash.contains(address, size) || soc::kSram.contains(address, size);
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  ElfImage image;
  try {
    image.file_ = hostio::ElfFile::load(path);
  } catch (const hostio::ElfError &e) {
    throw UsageError(e.what());
  }
  for (hostio::ElfSegment &s : image.file_.take_segments()) {
    // Sized by memsz, so zero-filled space beyond the file's bytes must fit too.
    const bool vaddr_bad = s.memsz > 0 && !in_memory(s.vaddr, s.memsz);
    if (vaddr_bad || (!s.bytes.empty() && !in_memory(s.paddr, s.bytes.size()))) {
      const std::uint64_t at = vaddr_bad ? s.vaddr : s.paddr;
      const std::uint64_t size = vaddr_bad ? s.memsz : s.bytes.size();
      throw UsageError(path + ": segment " + hex(at) + "-" + hex(at + size - 1) + " lies outside flash and SRAM");
    }
    // A segment without file bytes, such as pure .bss, is checked but not kept; an image of only
    // those is refused below.
    if (!s.bytes.empty()) image.segments_.push_back({static_cast<std::uint32_t>(s.paddr), std::move(s.bytes)});
  }
  if (image.segments_.empty()) throw UsageError(path + ": no loadable segment");
  return image;
}

}  // namespace sim
