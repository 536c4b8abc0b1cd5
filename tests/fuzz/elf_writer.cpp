/*
 * Builds a little-endian ARM executable in memory through libelf and writes it to the given path.
 * The bytes become a .text section covered by one loadable segment, and the functions become
 * global symbols in that section. A first layout pass fixes the file offsets, the program header
 * is filled from them, and a second pass writes the file. A failure skips the remaining steps but
 * still reaches the shared cleanup.
 */
#include "tests/fuzz/elf_writer.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fuzz {
namespace {

// Appends `name` to a string table; its offset there.
std::uint32_t add(std::string &table, const std::string &name) {
  // Tables start with one NUL, so offset 0 stays the empty name: ".text" lands at 1, ".symtab" at
  // 7.
  const auto at = static_cast<std::uint32_t>(table.size());
  table += name;
  table.push_back('\0');
  return at;
}

// libelf keeps the `data` pointer rather than a copy, so the buffer must stay alive and unmoved
// until the final elf_update.
Elf_Scn *section(Elf *e, std::uint32_t name, std::uint32_t type, void *data,
                 std::size_t size, Elf_Type data_type) {
  Elf_Scn *scn = elf_newscn(e);
  if (!scn) return nullptr;
  Elf_Data *d = elf_newdata(scn);
  Elf32_Shdr *sh = elf32_getshdr(scn);
  if (!d || !sh) return nullptr;
  d->d_buf = data;
  d->d_size = size;
  d->d_type = data_type;
  d->d_align = 4;
  d->d_version = EV_CURRENT;
  sh->sh_name = name;
  sh->sh_type = type;
  return scn;
}

}  // namespace

bool write_elf(const std::string &path, std::uint32_t address, const std::vector<std::uint8_t> &bytes,
               std::uint32_t entry, const std::vector<std::pair<std::string, std::uint32_t>> &functions,
               std::string &error) {
  // libelf requires this version handshake before its other calls.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf is unusable";
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  Elf *e = elf_begin(fd, ELF_C_WRITE, nullptr);
  bool ok = e != nullptr;
  std::string shstrtab(1, '\0'), strtab(1, '\0');
  const std::uint32_t text_name = add(shstrtab, ".text"), symtab_name = add(shstrtab, ".symtab"),
                      strtab_name = add(shstrtab, ".strtab"), shstrtab_name = add(shstrtab, ".shstrtab");
  // Entry 0 of a symbol table is the reserved null symbol.
  std::vector<Elf32_Sym> symbols(1);
  std::vector<std::uint8_t> text = bytes;
  Elf32_Ehdr *eh = ok ? elf32_newehdr(e) : nullptr;
  // Created before the layout pass so that room for it is reserved in the file.
  Elf32_Phdr *ph = eh ? elf32_newphdr(e, 1) : nullptr;
  ok = ph != nullptr;
  Elf_Scn *text_scn = nullptr, *symtab_scn = nullptr, *strtab_scn = nullptr, *shstrtab_scn = nullptr;
  if (ok) {
    eh->e_ident[EI_DATA] = ELFDATA2LSB;
    eh->e_machine = EM_ARM;
    eh->e_type = ET_EXEC;
    eh->e_version = EV_CURRENT;
    // Bit 0 marks Thumb code: entry 0x100 is stored as 0x101.
    eh->e_entry = entry | 1;
    text_scn = section(e, text_name, SHT_PROGBITS, text.data(), text.size(), ELF_T_BYTE);
    ok = text_scn != nullptr;
  }
  if (ok) {
    elf32_getshdr(text_scn)->sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    elf32_getshdr(text_scn)->sh_addr = address;
    for (const auto &[name, at] : functions) {
      Elf32_Sym s{};
      s.st_name = add(strtab, name);
      s.st_value = at | 1;
      s.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
      s.st_shndx = static_cast<Elf32_Half>(elf_ndxscn(text_scn));
      symbols.push_back(s);
    }
    // Taken only after the loop, since adding a name can reallocate `strtab`; the same holds for
    // `symbols`.
    strtab_scn = section(e, strtab_name, SHT_STRTAB, strtab.data(), strtab.size(), ELF_T_BYTE);
    symtab_scn = section(e, symtab_name, SHT_SYMTAB, symbols.data(), symbols.size() * sizeof(Elf32_Sym),
                         ELF_T_SYM);
    shstrtab_scn = section(e, shstrtab_name, SHT_STRTAB, shstrtab.data(), shstrtab.size(), ELF_T_BYTE);
    ok = strtab_scn && symtab_scn && shstrtab_scn;
  }
  if (ok) {
    Elf32_Shdr *sym = elf32_getshdr(symtab_scn);
    sym->sh_link = static_cast<Elf32_Word>(elf_ndxscn(strtab_scn));
    sym->sh_info = 1;  // the first global symbol
    sym->sh_entsize = sizeof(Elf32_Sym);
    eh->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(shstrtab_scn));
    // Computes the layout without writing, which gives .text its sh_offset.
    ok = elf_update(e, ELF_C_NULL) >= 0;
  }
  if (ok) {
    // The segment is the text section, where the layout just put it.
    ph->p_type = PT_LOAD;
    ph->p_offset = elf32_getshdr(text_scn)->sh_offset;
    ph->p_vaddr = ph->p_paddr = address;
    ph->p_filesz = ph->p_memsz = static_cast<Elf32_Word>(text.size());
    ph->p_flags = PF_R | PF_X;
    ph->p_align = 4;
    // Tells libelf that the header changed after the layout.
    elf_flagphdr(e, ELF_C_SET, ELF_F_DIRTY);
    ok = elf_update(e, ELF_C_WRITE) >= 0;
  }
  if (!ok) error = elf_errmsg(-1) ? elf_errmsg(-1) : "libelf failed";
  // Released before the descriptor it works on is closed.
  if (e) elf_end(e);
  close(fd);
  return ok;
}

}  // namespace fuzz
