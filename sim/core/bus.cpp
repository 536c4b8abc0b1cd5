#include "sim/core/bus.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace sim {

void Bus::connect(Cpu &cpu, std::function<std::uint32_t(std::uint32_t, bool)> pc) {
  cpu_ = &cpu;
  pc_ = std::move(pc);
}

void Bus::attach(std::uint32_t base, std::uint32_t first, std::uint32_t size, Device &device,
                 std::function<bool()> clocked, const std::string &page_name, bool timed) {
  const std::uint32_t begin = base + first;
  const std::uint32_t end = begin + size;
  for (std::uint32_t a = begin & ~(kPage - 1); a < end; a += kPage) {
    Page *page = nullptr;
    for (auto &p : pages_) {
      if (p->address == a) page = p.get();
    }
    if (!page) {
      pages_.push_back(std::make_unique<Page>(Page{a, page_name.empty() ? device.name() : page_name, {}, this, false}));
      page = pages_.back().get();
    }
    page->timed = page->timed || timed;
    page->windows.push_back(Window{base, begin, end, &device, clocked});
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

const Bus::Window *Bus::find(const Page &page, std::uint32_t address) const {
  for (const Window &w : page.windows) {
    if (address >= w.begin && address < w.end) return &w;
  }
  return nullptr;
}

void Bus::unmodelled(const char *what, const std::string &name, std::uint32_t offset, std::uint32_t address,
                     bool write) {
  if (!logged_.insert({address, write}).second) return;
  std::fprintf(stderr, "pravolin-sim: unmodelled %s %s+0x%03" PRIx32 " at pc 0x%08" PRIx32 "\n", what,
               name.c_str(), offset, pc_ ? pc_(address, write) : 0);
}

bool Bus::read(Page &page, std::uint32_t offset, unsigned size, std::uint32_t &value) {
  const std::uint32_t address = page.address + offset;
  if (cpu_) cpu_->add_cycles(1);  // an APB access: one wait cycle
  value = 0;
  const Window *w = find(page, address);
  if (w && w->clocked && !w->clocked()) {
    fault_reason_ = "read of " + w->device->name() + " with its clock off";
    return false;
  }
  bool modelled = false;
  if (w) {
    modelled = w->device->read(address - w->base, size, value);
    if (!modelled) unmodelled("read", w->device->name(), address - w->base, address, false);
  } else {
    unmodelled("read", page.name, address & (kPage - 1), address, false);
  }
  if (trace_) {
    std::fprintf(stderr, "pravolin-sim: mmio read%u 0x%08" PRIx32 " -> 0x%08" PRIx32 " at pc 0x%08" PRIx32 "%s\n",
                 size * 8, address, value, pc_ ? pc_(address, false) : 0, modelled ? "" : " (unmodelled)");
  }
  return true;
}

bool Bus::write(Page &page, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t address = page.address + offset;
  if (cpu_) cpu_->add_cycles(1);  // an APB access: one wait cycle
  const Window *w = find(page, address);
  if (w && w->clocked && !w->clocked()) {
    fault_reason_ = "write of " + w->device->name() + " with its clock off";
    return false;
  }
  bool modelled = false;
  if (w) {
    modelled = w->device->write(address - w->base, size, value);
    if (!modelled) unmodelled("write", w->device->name(), address - w->base, address, true);
  } else {
    unmodelled("write", page.name, address & (kPage - 1), address, true);
  }
  if (trace_) {
    std::fprintf(stderr, "pravolin-sim: mmio write%u 0x%08" PRIx32 " <- 0x%08" PRIx32 " at pc 0x%08" PRIx32 "%s\n",
                 size * 8, address, value, pc_ ? pc_(address, true) : 0, modelled ? "" : " (unmodelled)");
  }
  return true;
}

}  // namespace sim
