// What every modelled peripheral of the simulated board offers the bus and the board loop.
#ifndef SIM_CORE_DEVICE_H
#define SIM_CORE_DEVICE_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "sim/core/registers.h"
#include "sim/core/time.h"

namespace sim {

// What a device did with a register access.
enum class Access : std::uint8_t {
  Done,         // the register is modelled and the access had all its effects
  NotModelled,  // the model holds no such register, or not at this size: the bus logs it (a read gives 0)
  BitsIgnored,  // a write was stored, but some of its bits ask for what the model does not do: logged
};

// A level-sensitive interrupt line into the NVIC (interrupt number, not vector number).
using IrqLine = std::function<void(unsigned irq, bool level)>;

// A memory-mapped peripheral model. Offsets are from the device's base address.
class Device {
 public:
  virtual ~Device() = default;
  // Short name for logs, such as "UART0".
  virtual std::string name() const = 0;
  // The model's register table: names for logs and traces, and which reads are quiet.
  virtual std::span<const RegisterName> registers() const { return {}; }
  // Name of the register at `offset`, such as "FR"; empty when the table has none.
  std::string register_name(std::uint32_t offset) const { return sim::register_name(registers(), offset); }
  // True when the table says a read at `offset` changes nothing (kQuietRead).
  bool quiet_read(std::uint32_t offset) const {
    const RegisterName *r = find_register(registers(), offset);
    return r && (r->flags & kQuietRead);
  }
  // Register read (never BitsIgnored).
  virtual Access read(std::uint32_t offset, unsigned size, std::uint32_t &value) = 0;
  // Register write.
  virtual Access write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Until when a read of `offset` returns the value it returns now, with no side effect of its own:
  // a register the model declares so (a GPIO port's DATA from its inputs) gives the time its
  // value may next change, kNever for never; every other register 0. A write or a model event
  // before that time ends the promise (the processor sees both).
  virtual Picos stable_until(std::uint32_t /*offset*/, unsigned /*size*/) const { return 0; }
  // Time of the model's next internal event (a bit time ending, a time-out), or kNever.
  virtual Picos next_event() const { return kNever; }
  // Bring the model's state up to `now` (events at or before `now` take effect).
  virtual void advance(Picos /*now*/) {}
};

}  // namespace sim

#endif  // SIM_CORE_DEVICE_H
