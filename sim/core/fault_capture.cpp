/*
 * Turns the emulator's reasons for stopping into one pending fault, and recognises a YIELD or WFE
 * just before a stop. The reporting methods all end in set(), which replaces whatever was pending;
 * the fault stays until take() empties it. A trapped instruction is settled after the run stops
 * and may need one more run first. The hint lookup uses no object state, only the code bytes it
 * reads.
 */
#include "sim/core/fault_capture.h"

#include <unicorn/unicorn.h>

#include <cinttypes>
#include <cstdio>

namespace sim {
namespace {

// Unicorn's exception numbers (its EXCP_* of the ARM target).
constexpr std::uint32_t kUdef = 1, kBkpt = 7, kNocp = 17, kInvState = 18;

}  // namespace

void FaultCapture::exception(std::uint32_t intno, std::uint32_t pc) {
  switch (intno) {
    case kUdef: set(Fault::Undefined, pc, 0, false, false, "undefined instruction"); break;
    case kNocp: set(Fault::NoCoprocessor, pc, 0, false, false, "coprocessor instruction"); break;
    case kInvState: set(Fault::InvalidState, pc, 0, false, false, "branch to ARM state"); break;
    case kBkpt: set(Fault::Breakpoint, pc, 0, false, false, "breakpoint"); break;
    // A number without its own case still becomes a fault, as Undefined, with the number kept in
    // the reason.
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "processor exception %" PRIu32, intno);
      set(Fault::Undefined, pc, 0, false, false, text);
      break;
    }
  }
}

void FaultCapture::supervisor_call(std::uint32_t pc) { set(Fault::Undefined, pc, 0, false, false, "supervisor call"); }

void FaultCapture::undefined(std::uint32_t pc) { set(Fault::Undefined, pc, 0, false, false, "undefined instruction"); }

void FaultCapture::unmapped(int type, std::uint32_t address, std::uint32_t block) {
  // A failed fetch is its own pc. For a data access only the block start is given, so `locate` is
  // set to have the instruction found within the block.
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  const char *reason = "access of protected memory";
  switch (type) {
    case UC_MEM_READ_UNMAPPED: reason = "read of unmapped memory"; break;
    case UC_MEM_WRITE_UNMAPPED: reason = "write of unmapped memory"; break;
    case UC_MEM_FETCH_UNMAPPED: reason = "instruction fetch from unmapped memory"; break;
    case UC_MEM_WRITE_PROT: reason = "write of read-only memory"; break;
    case UC_MEM_FETCH_PROT: reason = "instruction fetch from non-executable memory"; break;
    default: break;
  }
  set(fetch ? Fault::BusInstruction : Fault::BusData, fetch ? address : block, address, !fetch, write, reason);
}

void FaultCapture::bus(std::uint32_t address, bool write, std::uint32_t block, std::string reason) {
  set(Fault::BusData, block, address, true, write, std::move(reason));
}

bool FaultCapture::settle_trap(std::uint32_t block) {
  const auto fault = [this] { set(trap_kind_, trap_pc_, 0, false, false, trap_reason_); };
  if (probe_) {
    // Ran up to the trapped instruction; now it faults.
    probe_ = false;
    fault();
  }
  if (trap_) {
    trap_ = false;
    // With a block at 0x100 and the trap at 0x106, this call returns true so the instructions
    // before 0x106 run; the next call finds probe_ set and raises the fault. When the trap is the
    // block's first instruction there is nothing to run before it.
    if (trap_pc_ != block) {
      probe_ = true;
      return true;
    }
    fault();
  }
  return false;
}

FaultCapture::Hint FaultCapture::hint_before(
    std::uint32_t block, std::uint32_t size, std::uint32_t pc,
    const std::function<bool(std::uint32_t address, void *out, std::size_t length)> &read) {
  // Walk the block's instructions to the one that ends at `pc` (ARMv7-M A5.1: a first halfword
  // of 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction).
  std::uint32_t at = block, last = 0;
  bool found = false;
  while (at < pc && at - block < size + 4) {
    std::uint16_t h = 0;
    if (!read(at, &h, sizeof h)) return Hint::None;
    last = at;
    found = true;
    // 0xF3AF >> 11 is 0x1E, so 4 bytes; 0xBF10 >> 11 is 0x17, so 2.
    at += (h >> 11) >= 0x1D ? 4 : 2;
  }
  // Overshooting `pc` means no instruction ends there. Equality also keeps pc - last at 2 or 4,
  // which fits h.
  if (!found || at != pc) return Hint::None;
  std::uint16_t h[2] = {0, 0};
  if (!read(last, h, pc - last)) return Hint::None;
  // A7.7.261 YIELD, A7.7.262 WFE: T1 0xBF10 / 0xBF20, T2 0xF3AF 0x8001 / 0x8002.
  const std::uint32_t op = pc - last == 2 ? h[0] : (static_cast<std::uint32_t>(h[0]) << 16) | h[1];
  if (op == 0xBF10 || op == 0xF3AF8001) return Hint::Yield;
  if (op == 0xBF20 || op == 0xF3AF8002) return Hint::WaitForEvent;
  return Hint::None;
}

}  // namespace sim
