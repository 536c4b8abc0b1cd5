// Fuzz target for the GDB remote protocol's stub (sim/debug): any byte stream from a debugger,
// cut into pieces of any size, against a target of plain memory and registers. The stub must
// neither crash nor hang, and everything it sends must be well framed and within the packet size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostio/rsp.h"
#include "sim/debug/stub.h"

namespace {

using namespace sim::debug;

constexpr std::uint32_t kSram = 0x20000000, kSramSize = 0x1000, kFlashSize = 0x1000;

struct MemoryTarget : Target {
  std::uint64_t regs[reg::kCount] = {};
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramSize);
  bool running = false;

  std::uint8_t *at(std::uint32_t a, std::size_t n) {
    if (a < kFlashSize && n <= kFlashSize - a) return flash.data() + a;
    if (a >= kSram && a - kSram <= kSramSize && n <= kSramSize - (a - kSram)) return sram.data() + (a - kSram);
    return nullptr;
  }
  bool read_register(unsigned n, std::uint64_t &v) override { return n < reg::kCount && ((v = regs[n]), true); }
  bool write_register(unsigned n, std::uint64_t v) override { return n < reg::kCount && ((regs[n] = v), true); }
  bool read_memory(std::uint32_t a, std::uint8_t *out, std::size_t n) override {
    std::uint8_t *p = at(a, n);
    if (p) std::copy_n(p, n, out);
    return p != nullptr;
  }
  bool write_memory(std::uint32_t a, const std::uint8_t *in, std::size_t n) override {
    std::uint8_t *p = at(a, n);
    if (p) std::copy_n(in, n, p);
    return p != nullptr;
  }
  bool flash_erase(std::uint32_t a, std::uint32_t n) override {
    if (a >= kFlashSize || n > kFlashSize - a) return false;
    std::fill_n(flash.begin() + a, n, 0xFF);
    return true;
  }
  bool flash_write(std::uint32_t a, const std::uint8_t *in, std::size_t n) override {
    return a < kFlashSize && n <= kFlashSize - a && (std::copy_n(in, n, flash.begin() + a), true);
  }
  void flash_done() override {}
  bool set_breakpoint(BreakKind, std::uint32_t a, bool) override { return at(a & ~1u, 2) != nullptr; }
  bool set_watchpoint(WatchKind, std::uint32_t a, std::uint32_t n, bool) override { return at(a, n) != nullptr; }
  void step() override { running = true; }
  void resume() override { running = true; }
  void halt() override { running = false; }
  void reset(bool run) override { running = run; }
  Clock clock() override { return Clock{}; }
  void detach() override { running = true; }
  void kill() override {}
};

// Every packet the stub sent is whole, its checksum right, and no longer than the packet size.
void check_output(const std::string &sent) {
  PacketReader reader(Stub::kPacketSize);
  std::vector<Event> events;
  reader.feed(reinterpret_cast<const std::uint8_t *>(sent.data()), sent.size(), events);
  for (const Event &e : events) {
    if (e.kind == Event::Kind::BadChecksum || e.kind == Event::Kind::Overflow) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  MemoryTarget target;
  std::string sent;
  Stub stub(target, MemoryLayout{0, kFlashSize, 0x400, kSram, kSramSize, 0x01000000, 0x10000},
            [&sent](std::string_view s) { sent += s; });
  stub.connected();
  // The first byte sets the piece size; a piece whose first byte is 0xFF first reports a stop
  // (as the board does when a step ends or a breakpoint is reached while the debugger waits).
  const std::size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (data[at] == 0xFF && stub.waiting()) stub.stopped(Stop::breakpoint(BreakKind::Software));
    stub.receive(data + at, n);
  }
  check_output(sent);
  return 0;
}
