// The peripheral and system-control address space: address -> device model.
// Accesses to registers a model does not hold are logged once per address, by register
// name where the model's table has one; accesses to a peripheral whose clock gate is off
// are bus faults, as on the chip.
#ifndef SIM_CORE_BUS_H
#define SIM_CORE_BUS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/cpu.h"
#include "sim/core/device.h"

namespace sim {

// How a device sits on the bus, beyond where (Bus::attach).
struct AttachOptions {
  std::function<bool()> clocked{};  // the device's clock gate; empty: always clocked
  std::string page_name{};          // names the page's unanswered addresses; empty: the device's name
  bool timed = true;                // false: the device has no events, its accesses move no deadline
};

class Bus {
 public:
  static constexpr std::uint32_t kPage = 0x1000;  // engine MMIO granule

  // One 4-KiB page of the address map and the device windows inside it.
  struct Window {
    std::uint32_t base;      // device offset 0 is here
    std::uint32_t begin;     // first and one-past-last address the device answers
    std::uint32_t end;
    Device *device;
    std::function<bool()> clocked;  // empty: always clocked
  };
  struct Page {
    std::uint32_t address;
    std::string name;               // for accesses that hit no window
    std::vector<Window> windows;
    Bus *bus;
    bool timed;                     // an access may change when a device's next event is
  };

  // `cpu` is charged one cycle per access; `pc` gives the pc of a read (write) of `address` for logs.
  void connect(Cpu &cpu, std::function<std::uint32_t(std::uint32_t address, bool write)> pc);

  // Device offset 0 at `base`; it answers [base + first, base + first + size). Pages are created as needed.
  void attach(std::uint32_t base, std::uint32_t first, std::uint32_t size, Device &device,
              AttachOptions options = {});
  // Every page that holds a device, for the engine to map.
  std::vector<Page *> pages();
  // All attached devices, each once, in attach order (the board advances them).
  const std::vector<Device *> &devices() const { return devices_; }

  void set_trace(bool on) { trace_ = on; }

  // An access from the processor of `size` bytes at `offset` in `page`: a read fills `value`,
  // a write stores it. False when it is a bus fault (clock gate off).
  bool access(Page &page, std::uint32_t offset, unsigned size, bool write, std::uint32_t &value);

  // Until when a read at `offset` of `page` returns what it would return now, with no side effect
  // (Device::stable_until); 0 when not known to (tracing every access, a gated clock, no device).
  Picos stable_until(const Page &page, std::uint32_t offset, unsigned size) const;

  // A debugger's read of the word at `address` (4-aligned): true with `value` when a device holds
  // the register there and its table says a read of it is quiet; else false, `why` saying why in
  // words for the user. No cycle is charged, nothing logged or traced.
  bool peek(std::uint32_t address, std::uint32_t &value, std::string &why);
  // The pages that hold devices, as address ranges: [first, second) each, contiguous pages joined.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges() const;

  // Why the last access faulted, for the fault report.
  const std::string &fault_reason() const { return fault_reason_; }

 private:
  Cpu *cpu_ = nullptr;
  std::function<std::uint32_t(std::uint32_t, bool)> pc_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<Device *> devices_;
  std::set<std::pair<std::uint32_t, bool>> logged_;  // (address, write) already reported
  bool trace_ = false;
  std::string fault_reason_;

  const Window *find(const Page &page, std::uint32_t address) const;
  // The register an address names for logs: "UART0.FR", or the device (page) and offset.
  std::string where(const Page &page, const Window *w, std::uint32_t address) const;
  // Logs, once per address and direction, an access the device did not model (wholly or in part).
  void unmodelled(const Page &page, const Window *w, std::uint32_t address, bool write, Access result);
  void trace(const Page &page, const Window *w, std::uint32_t address, unsigned size, bool write,
             std::uint32_t value, Access result);
};

}  // namespace sim

#endif  // SIM_CORE_BUS_H
