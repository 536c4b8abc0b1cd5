// A minimal executable ARM ELF file: one loadable segment and a symbol table, written with libelf.
#ifndef TESTS_FUZZ_ELF_WRITER_H
#define TESTS_FUZZ_ELF_WRITER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// Write `bytes` as one segment loaded at `address`, with entry `entry` and the Thumb functions
// `functions` (name, address); false (and errno or libelf's error in `error`) on failure.
bool write_elf(const std::string &path, std::uint32_t address, const std::vector<std::uint8_t> &bytes,
               std::uint32_t entry, const std::vector<std::pair<std::string, std::uint32_t>> &functions,
               std::string &error);

}  // namespace fuzz

#endif  // TESTS_FUZZ_ELF_WRITER_H
