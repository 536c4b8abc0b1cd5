/*
 * Scans a register table in order for the first row covering an offset, and names the register
 * from it.
 */
#include "sim/core/registers.h"

namespace sim {

const RegisterName *find_register(std::span<const RegisterName> table, std::uint32_t offset) {
  for (const RegisterName &r : table) {
    // The first test keeps the unsigned subtraction from wrapping.
    if (offset >= r.offset && offset - r.offset < 4 * r.count) return &r;
  }
  return nullptr;
}

std::string register_name(std::span<const RegisterName> table, std::uint32_t offset) {
  const RegisterName *r = find_register(table, offset);
  if (!r) return {};
  if (r->count == 1 || (r->flags & kWindow)) return r->name;
  // Any byte of a register gives its number: 6 bytes in, 6 / 4 = 1.
  return r->name + std::to_string((offset - r->offset) / 4);
}

}  // namespace sim
