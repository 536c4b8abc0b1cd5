// A 32-bit little-endian ARM executable as its file says: the loadable segments and the symbols,
// read with libelf and checked against the file's own size. What may be loaded where is the
// reader's user's business (the simulator checks the segments against the chip's memory map).
#ifndef HOSTIO_ELF_H
#define HOSTIO_ELF_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hostio {

// The file is missing, unreadable or no such executable: what() is one line, starting with the path.
struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint64_t vaddr;               // where the segment runs
  std::uint64_t paddr;               // where its file bytes load
  std::uint64_t memsz;               // bytes in memory (file bytes, then zeros)
  std::vector<std::uint8_t> bytes;   // the file bytes (p_filesz of them)
};

struct ElfSymbol {
  std::uint32_t address;             // Thumb bit cleared for functions
  std::uint32_t size;
  bool function;
};

class ElfFile {
 public:
  // Read and check the file (a regular file of at most kMaxInputFileBytes); throws ElfError naming
  // the problem.
  static ElfFile load(const std::string &path);

  // Every PT_LOAD program header, in the file's order.
  const std::vector<ElfSegment> &segments() const { return segments_; }
  // The segments moved out to their user (segments() is empty after).
  std::vector<ElfSegment> take_segments() { return std::move(segments_); }
  std::uint32_t entry() const { return entry_; }
  // By its linkage name, or by a C++ function's plain name (`FaultISR` for a function of an
  // unnamed namespace); nothing when the image has no such symbol.
  std::optional<ElfSymbol> symbol(const std::string &name) const;
  // The function `address` is in (or, for a function of no size, starts at), by its plain name
  // when it has one; empty when no function symbol says.
  std::string function_at(std::uint32_t address) const;

 private:
  std::vector<ElfSegment> segments_;
  std::uint32_t entry_ = 0;
  std::map<std::string, ElfSymbol> symbols_;
  std::map<std::string, ElfSymbol> plain_names_;
};

}  // namespace hostio

#endif  // HOSTIO_ELF_H
