#include "sim/core/registers.h"

namespace sim {

std::string register_name(std::span<const RegisterName> table, std::uint32_t offset) {
  for (const RegisterName &r : table) {
    if (offset < r.offset || offset - r.offset >= 4 * r.count) continue;
    if (r.count == 1 || r.window) return r.name;
    return r.name + std::to_string((offset - r.offset) / 4);
  }
  return {};
}

}  // namespace sim
