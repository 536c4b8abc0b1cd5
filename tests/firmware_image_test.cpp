// The built firmware image: its vector table at address 0, the handlers the
// table points to, the stack symbols and the sizes of the static arrays.
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads a firmware ELF file through libelf and checks its layout statically, without running any
// of its code. Image copies the symbols and the stored section bytes into memory once; the tests
// then look up an address by demangled name and read the words or instructions found there.
// branch_target decodes a Thumb branch from those bytes, so a test can tell where a handler jumps.
// The fixture opens a new Image for each test, and a test body runs only if that succeeded.
struct Symbol {
  std::uint32_t value;
  std::uint32_t size;
};

// Symbols (demangled names) and allocated section contents of an ELF image.
class Image {
 public:
  explicit Image(const char *path) {
    // libelf requires this version handshake before elf_begin. Each early return from here on
    // leaves ok_ false, which the fixture reports.
    if (elf_version(EV_CURRENT) == EV_NONE) return;
    fd_ = open(path, O_RDONLY);
    if (fd_ < 0) return;
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr) return;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf_, scn)) != nullptr) {
      GElf_Shdr shdr;
      if (gelf_getshdr(scn, &shdr) == nullptr) continue;
      Elf_Data *data = elf_getdata(scn, nullptr);
      if (shdr.sh_type == SHT_SYMTAB && data != nullptr) {
        const auto count = shdr.sh_size / shdr.sh_entsize;
        for (std::size_t k = 0; k < count; ++k) {
          GElf_Sym sym;
          if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) continue;
          const char *name = elf_strptr(elf_, shdr.sh_link, sym.st_name);
          if (name == nullptr || *name == '\0' || *name == '$') continue;  // '$': mapping symbols
          // A repeated name overwrites the earlier entry, so a lookup gives the last one in the
          // table.
          symbols_[demangle(name)] = {static_cast<std::uint32_t>(sym.st_value),
                                       static_cast<std::uint32_t>(sym.st_size)};
        }
      } else if ((shdr.sh_flags & SHF_ALLOC) && shdr.sh_type == SHT_PROGBITS && data != nullptr) {
        // Only PROGBITS sections have their bytes kept. Zero-initialised data takes no space in
        // the file, so read() finds nothing at its addresses, though its symbols are still known.
        const auto *p = static_cast<const std::uint8_t *>(data->d_buf);
        sections_.push_back({static_cast<std::uint32_t>(shdr.sh_addr), std::vector<std::uint8_t>(p, p + data->d_size)});
      }
    }
    ok_ = true;
  }
  ~Image() {
    // The ELF handle goes before the descriptor it reads from.
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would end the same handle and close the same descriptor twice.
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  bool ok() const { return ok_; }

  std::optional<Symbol> symbol(const std::string &name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }

  // Little-endian word or halfword at `address`, if some loaded section holds it.
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned width) const {
    for (const auto &s : sections_) {
      // The first test keeps the unsigned subtraction from wrapping. The whole value must fit: in
      // a 620-byte section at 0, a 4-byte read at 616 succeeds and one at 618 does not.
      if (address >= s.address && address - s.address + width <= s.bytes.size()) {
        std::uint32_t v = 0;
        for (unsigned k = 0; k < width; ++k) v |= std::uint32_t{s.bytes[address - s.address + k]} << (8 * k);
        return v;
      }
    }
    return std::nullopt;
  }

 private:
  static std::string demangle(const char *name) {
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence free as the deleter. A plain C name such as
    // ResetISR is not a mangled one, so it fails here and is kept as it stands.
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
  }

  struct Section {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  // -1 here and null below tell the destructor what was never opened.
  int fd_ = -1;
  Elf *elf_ = nullptr;
  bool ok_ = false;
  std::map<std::string, Symbol> symbols_;
  std::vector<Section> sections_;
};

// Target of an unconditional Thumb branch (B, 16- or 32-bit encoding) at `address`.
std::optional<std::uint32_t> branch_target(const Image &image, std::uint32_t address) {
  // `address` must have its Thumb bit cleared already; the callers mask it off.
  const auto hw1 = image.read(address, 2);
  if (!hw1) return std::nullopt;
  if ((*hw1 & 0xF800) == 0xE000) {  // B T2: imm11, offset from address + 4
    // Moving imm11 to the top and shifting back one place less extends the sign and doubles the
    // value. For 0xE7FE, imm11 is 0x7FE, which gives -4, so the target is the branch itself.
    std::int32_t imm = static_cast<std::int32_t>((*hw1 & 0x7FF) << 21) >> 20;
    return address + 4 + static_cast<std::uint32_t>(imm);
  }
  const auto hw2 = image.read(address + 2, 2);
  // The second mask leaves out bits 13 and 11, which carry J1 and J2. Bit 14 must be clear, which
  // rejects BL, a call.
  if (!hw2 || (*hw1 & 0xF800) != 0xF000 || (*hw2 & 0xD000) != 0x9000) return std::nullopt;  // B.W T4
  const std::uint32_t s = (*hw1 >> 10) & 1, j1 = (*hw2 >> 13) & 1, j2 = (*hw2 >> 11) & 1;
  // J1 and J2 are stored combined with the sign bit; this recovers offset bits 23 and 22.
  const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
  const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((*hw1 & 0x3FF) << 12) | ((*hw2 & 0x7FF) << 1);
  // Bit 24 is the sign, so it is moved to bit 31 and back. 0xF7FF 0xBFFE gives imm 0x1FFFFFC,
  // which becomes -4, again a branch to itself.
  const std::int32_t offset = static_cast<std::int32_t>(imm << 7) >> 7;
  return address + 4 + static_cast<std::uint32_t>(offset);
}

class FirmwareImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(PRAVOLIN_FIRMWARE_ELF, R_OK) != 0) {
      const char *ci = std::getenv("CI");
      // Only the exact value "true" turns a missing image into a failure; elsewhere the tests are
      // skipped.
      if (ci != nullptr && std::strcmp(ci, "true") == 0) {
        FAIL() << PRAVOLIN_FIRMWARE_ELF << " is missing: build the firmware first (make firmware)";
      }
      GTEST_SKIP() << PRAVOLIN_FIRMWARE_ELF << " is missing: run `make firmware` to test the image";
    }
    image_ = std::make_unique<Image>(PRAVOLIN_FIRMWARE_ELF);
    ASSERT_TRUE(image_->ok()) << "cannot read " << PRAVOLIN_FIRMWARE_ELF << ": " << elf_errmsg(-1);
  }

  // gtest's ASSERT macros need a void function, so a missing name is recorded with EXPECT and the
  // test goes on with an address no real symbol should have.
  Symbol symbol(const std::string &name) const {
    const auto s = image_->symbol(name);
    EXPECT_TRUE(s) << "no symbol " << name;
    return s.value_or(Symbol{0xFFFFFFFF, 0});
  }

  std::unique_ptr<Image> image_;
};

// Where each vector points: ranges of vector numbers and the symbol there ("" = 0).
struct VectorRange {
  // Both ends are inclusive.
  unsigned first, last;
  const char *target;
};
constexpr const char *kDefault = "(anonymous namespace)::IntDefaultHandler()";
// Rows must ascend without gap or overlap, since the test checks that each starts right after the
// one before. Use kDefault itself for the default handler, because those rows are counted by
// pointer.
constexpr VectorRange kVectors[] = {
    {0, 0, "__STACK_TOP"},
    {1, 1, "ResetISR"},
    {2, 2, "(anonymous namespace)::NmiSR()"},
    {3, 3, "(anonymous namespace)::FaultISR()"},
    {4, 6, kDefault},
    {7, 10, ""},
    {11, 12, kDefault},
    {13, 13, ""},
    {14, 20, kDefault},
    {21, 21, "UARTStdioIntHandler()"},
    {22, 56, kDefault},
    {57, 58, ""},
    {59, 67, kDefault},
    {68, 69, ""},
    {70, 79, kDefault},
    {80, 83, ""},
    {84, 87, kDefault},
    {88, 107, ""},
    {108, 122, kDefault},
    {123, 124, ""},
    {125, 129, kDefault},
    {130, 131, ""},
    {132, 154, kDefault},
};

TEST_F(FirmwareImage, VectorTableHolds155EntriesAtAddressZero) {
  const Symbol table = symbol("g_pfnVectors");
  EXPECT_EQ(table.value, 0u);
  EXPECT_EQ(table.size, 155u * 4);

  unsigned next = 0, zeros = 0, defaults = 0;
  for (const auto &range : kVectors) {
    ASSERT_EQ(range.first, next);
    next = range.last + 1;
    for (unsigned n = range.first; n <= range.last; ++n) {
      SCOPED_TRACE(::testing::Message() << "vector " << n);
      const auto entry = image_->read(table.value + 4 * n, 4);
      ASSERT_TRUE(entry);
      if (*range.target == '\0') {
        EXPECT_EQ(*entry, 0u);
        ++zeros;
        continue;
      }
      defaults += range.target == kDefault;
      // The stack value is an address; handlers are Thumb code, bit 0 set.
      const std::uint32_t thumb = n == 0 ? 0 : 1;
      // The OR makes the comparison hold whether or not the symbol's value already carries the
      // Thumb bit.
      EXPECT_EQ(*entry, symbol(range.target).value | thumb) << range.target;
    }
  }
  EXPECT_EQ(next, 155u);
  // 37 zero entries and 113 defaults leave five of the 155: the stack value, reset, NMI, fault and
  // vector 21.
  EXPECT_EQ(zeros, 37u);
  EXPECT_EQ(defaults, 113u);
}

TEST_F(FirmwareImage, StackValueLies512BytesIntoThe2048ByteRegion) {
  const Symbol bottom = symbol("__stack_start__");
  const Symbol top = symbol("__stack_end__");
  EXPECT_EQ(top.value - bottom.value, 2048u);
  EXPECT_EQ(symbol("__STACK_TOP").value, bottom.value + 512);
  // The Arm procedure call standard wants the stack 8-byte aligned at public interfaces.
  EXPECT_EQ(top.value % 8, 0u);
  EXPECT_GE(bottom.value, 0x20000000u);
  // The end symbol is one past the region, so it may equal the end of the 32 KiB of SRAM,
  // 0x20008000.
  EXPECT_LE(top.value, 0x20000000u + 32 * 1024);
}

TEST_F(FirmwareImage, ResetBranchesToTheRunTimeAndFaultsSpin) {
  // ResetISR is a single branch: no push, no return.
  const Symbol reset = symbol("ResetISR");
  const std::uint32_t reset_code = reset.value & ~1u;
  // An empty result never equals an address, so code that does not start with a branch fails here
  // too.
  EXPECT_EQ(branch_target(*image_, reset_code), symbol("_c_int00").value & ~1u);
  EXPECT_LE(reset.size, 4u);

  for (const char *name : {"(anonymous namespace)::NmiSR()", "(anonymous namespace)::FaultISR()", kDefault}) {
    SCOPED_TRACE(name);
    const std::uint32_t code = symbol(name).value & ~1u;
    // A branch whose target is its own address loops forever, keeping the processor in the
    // handler.
    EXPECT_EQ(branch_target(*image_, code), code);
  }
}

TEST_F(FirmwareImage, StaticArraysHaveTheirSizes) {
  struct Expected {
    const char *name;
    std::uint32_t size;
  };
  const Expected arrays[] = {
      {"buffer", 16384}, {"sample", 1024}, {"g_pcUARTTxBuffer", 1024}, {"g_pcUARTRxBuffer", 128}, {"index", 4},
  };
  for (const auto &a : arrays) {
    const Symbol s = symbol(a.name);
    EXPECT_EQ(s.size, a.size) << a.name;
    EXPECT_GE(s.value, 0x20000000u) << a.name << " lies in SRAM";
  }
}

}  // namespace
