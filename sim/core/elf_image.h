// The firmware image: loadable segments and symbols of a 32-bit ARM ELF executable.
#ifndef SIM_CORE_ELF_IMAGE_H
#define SIM_CORE_ELF_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Segment {
  std::uint32_t address;             // where the bytes load (the segment's load address)
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::uint32_t address;             // Thumb bit cleared for functions
  std::uint32_t size;
  bool function;
};

class ElfImage {
 public:
  // Read and check the file; throws UsageError with a one-line message naming the problem.
  static ElfImage load(const std::string &path);

  const std::vector<Segment> &segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  // By its linkage name, or by a C++ function's plain name (`FaultISR` for a function of an
  // unnamed namespace); nothing when the image has no such symbol.
  std::optional<Symbol> symbol(const std::string &name) const;
  // The function `address` is in (or, for a function of no size, starts at), by its plain name
  // when it has one; empty when no function symbol says.
  std::string function_at(std::uint32_t address) const;

 private:
  std::vector<Segment> segments_;
  std::uint32_t entry_ = 0;
  std::map<std::string, Symbol> symbols_;
  std::map<std::string, Symbol> plain_names_;
};

}  // namespace sim

#endif  // SIM_CORE_ELF_IMAGE_H
