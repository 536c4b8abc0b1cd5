/*
 * Turns an address into a device register and carries the access out there. Attaching builds a
 * table of pages, each with the windows that overlap it, and every later query searches that
 * table. A processor access arrives with its page already known, finds the window, passes the
 * clock gate, reaches the device at a base-relative offset and is then logged or traced. A
 * debugger's read scans for the page itself and must pass stricter checks before it touches the
 * device. Without a connected processor, accesses still work, but charge no cycles and log pc 0.
 */
#include "sim/core/bus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

namespace sim {

void Bus::connect(Cpu &cpu, std::function<std::uint32_t(std::uint32_t, bool)> pc) {
  cpu_ = &cpu;
  pc_ = std::move(pc);
}

void Bus::attach(std::uint32_t base, std::uint32_t first, std::uint32_t size, Device &device,
                 AttachOptions options) {
  const std::uint32_t begin = base + first;
  const std::uint32_t end = begin + size;
  // Rounding down to the page start catches a window that begins mid-page. With base 0x40000000,
  // first 0xFFC and size 8, the window is 0x40000FFC to 0x40001004, so pages 0x40000000 and
  // 0x40001000 both receive it.
  for (std::uint32_t a = begin & ~(kPage - 1); a < end; a += kPage) {
    Page *page = nullptr;
    for (auto &p : pages_) {
      if (p->address == a) page = p.get();
    }
    if (!page) {
      const std::string &name = options.page_name.empty() ? device.name() : options.page_name;
      // The page is held by pointer, so addresses given out by pages() stay valid when a later
      // attach grows the vector. Its name comes from the first device attached there; later ones
      // only add windows.
      pages_.push_back(std::make_unique<Page>(Page{a, name, {}, this, false}));
      page = pages_.back().get();
    }
    // One timed device makes the whole page timed, whatever the order of attachment.
    page->timed = page->timed || options.timed;
    page->windows.push_back(Window{base, begin, end, &device, options.clocked});
  }
  bool known = false;
  for (Device *d : devices_) known = known || d == &device;
  if (!known) devices_.push_back(&device);
}

std::vector<Bus::Page *> Bus::pages() {
  std::vector<Page *> out;
  for (auto &p : pages_) out.push_back(p.get());
  return out;
}

// The earliest attached window wins where two overlap; null means the address falls in a gap of
// the page.
const Bus::Window *Bus::find(const Page &page, std::uint32_t address) const {
  for (const Window &w : page.windows) {
    if (address >= w.begin && address < w.end) return &w;
  }
  return nullptr;
}

std::string Bus::where(const Page &page, const Window *w, std::uint32_t address) const {
  char offset[16];
  if (!w) {
    std::snprintf(offset, sizeof offset, "+0x%03" PRIx32, address & (kPage - 1));
    return page.name + offset;
  }
  const std::uint32_t device_offset = address - w->base;
  const std::string reg = w->device->register_name(device_offset);
  if (!reg.empty()) return w->device->name() + "." + reg;
  std::snprintf(offset, sizeof offset, "+0x%03" PRIx32, device_offset);
  return w->device->name() + offset;
}

void Bus::unmodelled(const Page &page, const Window *w, std::uint32_t address, bool write, Access result) {
  // The key leaves out the result, so a write reported for ignored bits is not reported again if
  // it later comes back as unmodelled.
  if (!logged_.insert({address, write}).second) return;
  const std::string at = where(page, w, address);
  const std::uint32_t pc = pc_ ? pc_(address, write) : 0;
  if (result == Access::BitsIgnored) {
    std::fprintf(stderr, "pravolin-sim: write %s at pc 0x%08" PRIx32 " stored; some of its bits are not modelled\n",
                 at.c_str(), pc);
  } else {
    std::fprintf(stderr, "pravolin-sim: unmodelled %s %s at pc 0x%08" PRIx32 "\n", write ? "write" : "read", at.c_str(), pc);
  }
}

void Bus::trace(const Page &page, const Window *w, std::uint32_t address, unsigned size, bool write,
                std::uint32_t value, Access result) {
  std::fprintf(stderr, "pravolin-sim: mmio %s%u 0x%08" PRIx32 " %s %s 0x%08" PRIx32 " at pc 0x%08" PRIx32 "%s\n",
               write ? "write" : "read", size * 8, address, where(page, w, address).c_str(), write ? "<-" : "->",
               value, pc_ ? pc_(address, write) : 0,
               result == Access::Done ? "" : result == Access::BitsIgnored ? " (bits not modelled)" : " (unmodelled)");
}

Picos Bus::stable_until(const Page &page, std::uint32_t offset, unsigned size) const {
  if (trace_) return 0;  // the trace shows every read
  const std::uint32_t address = page.address + offset;
  const Window *w = find(page, address);
  if (!w || (w->clocked && !w->clocked())) return 0;
  return w->device->stable_until(address - w->base, size);
}

bool Bus::peek(std::uint32_t address, std::uint32_t &value, std::string &why) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, address);
  const Page *page = nullptr;
  for (const auto &p : pages_) {
    // Unsigned subtraction wraps for addresses below the page, giving a large number, so one
    // comparison checks both ends.
    if (address - p->address < kPage) page = p.get();
  }
  const Window *w = page ? find(*page, address) : nullptr;
  if (!w) {
    why = std::string("no peripheral register at ") + text;
    return false;
  }
  const std::string at = where(*page, w, address);
  const std::uint32_t offset = address - w->base;
  // This must come before the device read below, which could otherwise change state the firmware
  // sees.
  if (!w->device->quiet_read(offset)) {
    why = at + ": a read of it has an effect the firmware would see (only quiet reads are served)";
    return false;
  }
  if (w->clocked && !w->clocked()) {
    why = at + ": " + w->device->name() + "'s clock is off (a read would be a bus fault)";
    return false;
  }
  if (w->device->read(offset, 4, value) != Access::Done) {
    why = at + ": not modelled";
    return false;
  }
  return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Bus::ranges() const {
  std::vector<std::uint32_t> starts;
  for (const auto &p : pages_) starts.push_back(p->address);
  // Pages are stored in attach order; joining neighbours needs them ascending. Starts 0x40001000,
  // 0x40000000 and 0x40003000 give 0x40000000 to 0x40002000 and 0x40003000 to 0x40004000.
  std::sort(starts.begin(), starts.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t a : starts) {
    if (!out.empty() && out.back().second == a) {
      out.back().second = a + kPage;
    } else {
      out.emplace_back(a, a + kPage);
    }
  }
  return out;
}

bool Bus::access(Page &page, std::uint32_t offset, unsigned size, bool write, std::uint32_t &value) {
  const std::uint32_t address = page.address + offset;
  // Charged before the gate check, so a faulting access costs the cycle too.
  if (cpu_) cpu_->add_cycles(1);  // an APB access: one wait cycle
  // A read that no window answers therefore returns 0.
  if (!write) value = 0;
  const Window *w = find(page, address);
  if (w && w->clocked && !w->clocked()) {
    fault_reason_ = std::string(write ? "write" : "read") + " of " + w->device->name() + " with its clock off";
    return false;
  }
  Access result = Access::NotModelled;
  if (w) {
    const std::uint32_t device_offset = address - w->base;
    result = write ? w->device->write(device_offset, size, value) : w->device->read(device_offset, size, value);
  }
  if (result != Access::Done) unmodelled(page, w, address, write, result);
  if (trace_) trace(page, w, address, size, write, value, result);
  // Unmodelled accesses also succeed: only a closed clock gate makes a bus fault.
  return true;
}

}  // namespace sim
