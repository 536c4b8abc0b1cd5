/*
 * Turns an ARM executable on disk into segments and two symbol tables held in memory. load opens
 * the file with open_regular_file, checks the identification bytes itself before libelf is
 * started, then takes the program headers and after them the symbol tables, comparing offsets with
 * the size fstat gave. A failed check leaves through bad as an ElfError, and ElfHandle releases
 * what was opened. symbol and function_at answer from the maps alone, so the file is not needed
 * once load has returned.
 */
#include "hostio/elf.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostio/file.h"

namespace hostio {
namespace {

constexpr std::size_t kElf32HeaderSize = 52;

[[noreturn]] void bad(const std::string &path, const std::string &what) {
  throw ElfError(path + ": " + what);
}

// Pads to at least eight digits: 0x8000 prints as 0x00008000. A full 64-bit value needs 18
// characters and the terminator, which buf holds.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx64, v);
  return buf;
}

// `(anonymous namespace)::FaultISR()` -> `FaultISR`; empty when the name is not a mangled function.
std::string plain_name(const char *mangled) {
  // __cxa_demangle also reads bare type encodings, so a C symbol named `i` would come back as
  // `int`; the prefix test keeps such names out.
  if (std::strncmp(mangled, "_Z", 2) != 0) return {};
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void *)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !text) return {};
  std::string s = text.get();
  static const std::string kAnonymous = "(anonymous namespace)::";
  // This must precede the search for the parameter list, which would otherwise stop at the '(' of
  // "(anonymous namespace)".
  for (std::size_t at; (at = s.find(kAnonymous)) != std::string::npos;) s.erase(at, kAnonymous.size());
  // Depth counts open template brackets, so the '(' in `f<int (*)(int)>(int)` is passed over until
  // the last one. A mangled variable has no parameter list: nothing is cut and its last component
  // is returned.
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {  // the parameter list starts at the first top-level '('
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == '(' && depth == 0) {
      s.erase(i);
      break;
    }
  }
  // With the parameters gone, a `::` in their types cannot match: `ns::Uart::send(ns::Buf)` is by
  // now `ns::Uart::send` and becomes `send`.
  const std::size_t colon = s.rfind("::");
  if (colon != std::string::npos) s.erase(0, colon + 2);
  return s;
}

// Releases both resources on return and on a throw from any check in load. The libelf handle works
// on the descriptor, so it ends before the descriptor is closed.
struct ElfHandle {
  int fd = -1;
  Elf *elf = nullptr;
  ~ElfHandle() {
    if (elf) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

ElfFile ElfFile::load(const std::string &path) {
  ElfHandle h;
  std::string error;
  h.fd = open_regular_file(path, kMaxInputFileBytes, error);
  if (h.fd < 0) bad(path, error);
  struct stat st {};
  if (fstat(h.fd, &st) != 0) bad(path, std::string("cannot read: ") + std::strerror(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  unsigned char ident[EI_NIDENT] = {};
  const ssize_t got = pread(h.fd, ident, sizeof ident, 0);
  if (got < 0) bad(path, std::string("cannot read: ") + std::strerror(errno));
  // The magic is judged before the length: a 10-byte file that starts with it is reported as
  // truncated, any other short file as not ELF.
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) bad(path, "not an ELF file");
  if (got < EI_NIDENT || file_size < kElf32HeaderSize) bad(path, "truncated ELF file (no complete header)");
  if (ident[EI_CLASS] != ELFCLASS32) bad(path, "not a 32-bit ELF file");
  if (ident[EI_DATA] != ELFDATA2LSB) bad(path, "not a little-endian ELF file");

  // libelf requires this call before its other functions are used.
  if (elf_version(EV_CURRENT) == EV_NONE) bad(path, "libelf is unusable");
  h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) bad(path, "not an ELF file");
  GElf_Ehdr eh;
  if (!gelf_getehdr(h.elf, &eh)) bad(path, std::string("unreadable ELF header: ") + elf_errmsg(-1));
  if (eh.e_machine != EM_ARM) bad(path, "not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) bad(path, "not an executable ELF file");
  // The fields of a 32-bit file are widened to 64 bits here, so the sum cannot wrap and slip under
  // file_size.
  if (eh.e_phoff + static_cast<std::uint64_t>(eh.e_phnum) * eh.e_phentsize > file_size) {
    bad(path, "truncated ELF file (program headers past the end)");
  }

  ElfFile image;
  image.entry_ = static_cast<std::uint32_t>(eh.e_entry);
  std::size_t phnum = 0;
  std::uint64_t loaded = 0;  // file bytes of the segments so far: bounded, however many headers repeat them
  if (elf_getphdrnum(h.elf, &phnum) != 0) bad(path, std::string("unreadable program headers: ") + elf_errmsg(-1));
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(h.elf, static_cast<int>(i), &ph)) bad(path, "unreadable program header");
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_offset + ph.p_filesz > file_size) {
      bad(path, "truncated ELF file (segment at " + hex(ph.p_paddr) + " past the end)");
    }
    if (ph.p_filesz > ph.p_memsz) bad(path, "segment at " + hex(ph.p_vaddr) + " has more file bytes than memory");
    // The total is checked before the segment's buffer is allocated. Two headers naming the same
    // 40 MiB make 80 MiB, over the 64 MiB limit, so the second is refused.
    if ((loaded += ph.p_filesz) > kMaxInputFileBytes) {
      bad(path, std::string("segments of more than ") + kMaxInputFileText + " in all");
    }
    // Only the file bytes are allocated; p_memsz is merely recorded, so a large zero-filled
    // segment costs no memory here. One without file bytes is kept with an empty vector and skips
    // the read.
    ElfSegment seg{ph.p_vaddr, ph.p_paddr, ph.p_memsz, std::vector<std::uint8_t>(ph.p_filesz)};
    if (!seg.bytes.empty() && pread(h.fd, seg.bytes.data(), seg.bytes.size(), static_cast<off_t>(ph.p_offset)) !=
                                  static_cast<ssize_t>(seg.bytes.size())) {
      bad(path, "truncated ELF file (segment at " + hex(ph.p_paddr) + " unreadable)");
    }
    image.segments_.push_back(std::move(seg));
  }

  if (eh.e_shoff + static_cast<std::uint64_t>(eh.e_shnum) * eh.e_shentsize > file_size) {
    bad(path, "truncated ELF file (section headers past the end)");
  }
  for (Elf_Scn *scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr sh;
    // Other sections are passed over, so a stripped executable still loads, with no symbols.
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_offset + sh.sh_size > file_size) bad(path, "truncated ELF file (symbol table past the end)");
    Elf_Data *data = elf_getdata(scn, nullptr);
    // A zero entry size is refused here because the next step divides by it.
    if (!data || sh.sh_entsize == 0) bad(path, "unreadable symbol table");
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      // STT_NOTYPE stays in because assembly labels and linker script symbols commonly have that
      // type.
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char *name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
      const bool function = type == STT_FUNC;
      // Bit 0 of an ARM function symbol marks Thumb code and is no part of the address: 0x08000101
      // is stored as 0x08000100. Data addresses stay as they are, odd ones included.
      const ElfSymbol s{static_cast<std::uint32_t>(function ? sym.st_value & ~1ULL : sym.st_value),
                        static_cast<std::uint32_t>(sym.st_size), function};
      image.symbols_.emplace(name, s);
      const std::string plain = plain_name(name);
      // emplace keeps the first entry under a name. Overloads `f(int)` and `f(char)` share the
      // plain name `f`, which then means whichever comes first in the symbol table.
      if (!plain.empty()) image.plain_names_.emplace(plain, s);
    }
  }
  return image;
}

std::optional<ElfSymbol> ElfFile::symbol(const std::string &name) const {
  // Linkage names go first, so a C function `reset` wins over a C++ `ns::reset` with the same
  // plain name.
  if (auto it = symbols_.find(name); it != symbols_.end()) return it->second;
  if (auto it = plain_names_.find(name); it != plain_names_.end()) return it->second;
  return std::nullopt;
}

std::string ElfFile::function_at(std::uint32_t address) const {
  for (const auto &[name, s] : symbols_) {
    // The unsigned subtraction tests both ends at once. For a function at 0x100 of size 0x10,
    // 0x10f gives 0xf and matches, 0x110 gives 0x10 and fails, and 0xff wraps to 0xffffffff and
    // fails. Where several functions cover the address, the first by linkage name is returned, as
    // the map is sorted.
    if (!s.function || (s.size ? address - s.address >= s.size : address != s.address)) continue;
    const std::string plain = plain_name(name.c_str());
    return plain.empty() ? name : plain;
  }
  return {};
}

}  // namespace hostio
