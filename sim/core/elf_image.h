// The firmware image as the simulated chip takes it: the loadable segments of a 32-bit ARM ELF
// executable (hostio/elf reads the file), each checked to lie in the chip's flash or SRAM, and
// the image's symbols.
#ifndef SIM_CORE_ELF_IMAGE_H
#define SIM_CORE_ELF_IMAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostio/elf.h"

namespace sim {

struct Segment {
  std::uint32_t address;             // where the bytes load (the segment's load address)
  std::vector<std::uint8_t> bytes;
};

using Symbol = hostio::ElfSymbol;

class ElfImage {
 public:
  // Read and check the file; throws UsageError with a one-line message naming the problem.
  static ElfImage load(const std::string &path);

  // The segments with bytes to load.
  const std::vector<Segment> &segments() const { return segments_; }
  std::uint32_t entry() const { return file_.entry(); }
  // By its linkage name, or by a C++ function's plain name (`FaultISR` for a function of an
  // unnamed namespace); nothing when the image has no such symbol.
  std::optional<Symbol> symbol(const std::string &name) const { return file_.symbol(name); }
  // The function `address` is in (or, for a function of no size, starts at), by its plain name
  // when it has one; empty when no function symbol says.
  std::string function_at(std::uint32_t address) const { return file_.function_at(address); }

 private:
  hostio::ElfFile file_;
  std::vector<Segment> segments_;
};

}  // namespace sim

#endif  // SIM_CORE_ELF_IMAGE_H
