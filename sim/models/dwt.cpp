// DEMCR (ARMv7-M C1.6.5) and the DWT unit's control and cycle counter (C1.8.7, C1.8.8).
//
// CYCCNT counts processor cycles while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set, wraps
// from 0xFFFFFFFF to 0, and holds its value while either is clear. Guesses, where the manual
// leaves a choice to the implementation: CYCCNT reads 0 after reset (the manual: UNKNOWN); with
// TRCENA clear, reads give the held values and writes to the DWT are ignored (logged once).
#include "sim/models/dwt.h"

#include "sim/core/registers.h"

#include <cinttypes>
#include <cstdio>

namespace sim {
namespace {

// C1.8 DWT register map, offsets from 0xE0001000.
constexpr std::uint32_t kCtrl = 0x000;    // C1.8.7 DWT_CTRL
constexpr std::uint32_t kCyccnt = 0x004;  // C1.8.8 DWT_CYCCNT

// C1.8.7 DWT_CTRL fields.
constexpr std::uint32_t kCyccntEna = 1u << 0;     // CYCCNTENA: the cycle counter counts
constexpr std::uint32_t kNumComp4 = 4u << 28;     // NUMCOMP (read only): the Cortex-M4's four comparators
// POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, EXCTRCENA and the event enables: kept, not acted on.
constexpr std::uint32_t kUnmodelled = 0x007F1FFE;

// C1.6 debug control block, offsets from 0xE000EDF0.
constexpr std::uint32_t kDhcsr = 0x0;   // C1.6.2 DHCSR: halting debug (no debugger here)
constexpr std::uint32_t kDemcr = 0xC;   // C1.6.5 DEMCR
constexpr std::uint32_t kTrcEna = 1u << 24;            // C1.6.5 TRCENA: DWT and ITM enabled
constexpr std::uint32_t kDemcrWritable = 0x010F07F1;   // TRCENA, MON_*, VC_* bits

// C1.8 and C1.6 register maps (of the DWT only CTRL and CYCCNT are modelled).
// Every DWT read is quiet but FUNCTIONn's: it clears MATCHED (C1.8.17).
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kDwtNames[] = {
    {kCtrl, 1, "CTRL", kQ},     {kCyccnt, 1, "CYCCNT", kQ}, {0x008, 1, "CPICNT", kQ}, {0x00C, 1, "EXCCNT", kQ},
    {0x010, 1, "SLEEPCNT", kQ}, {0x014, 1, "LSUCNT", kQ},   {0x018, 1, "FOLDCNT", kQ}, {0x01C, 1, "PCSR", kQ},
    {0x020, 1, "COMP0", kQ},    {0x024, 1, "MASK0", kQ},    {0x028, 1, "FUNCTION0"},  {0x030, 1, "COMP1", kQ},
    {0x034, 1, "MASK1", kQ},    {0x038, 1, "FUNCTION1"},    {0x040, 1, "COMP2", kQ},  {0x044, 1, "MASK2", kQ},
    {0x048, 1, "FUNCTION2"},    {0x050, 1, "COMP3", kQ},    {0x054, 1, "MASK3", kQ},  {0x058, 1, "FUNCTION3"},
};
// DHCSR's read clears S_RETIRE_ST and S_RESET_ST (C1.6.3); DCRSR is write-only.
constexpr RegisterName kDcbNames[] = {
    {kDhcsr, 1, "DHCSR"}, {0x4, 1, "DCRSR"}, {0x8, 1, "DCRDR", kQ}, {kDemcr, 1, "DEMCR", kQ}};

}  // namespace

std::span<const RegisterName> Dwt::registers() const { return kDwtNames; }

std::span<const RegisterName> DebugControl::registers() const { return kDcbNames; }

Dwt::Dwt(std::function<std::uint64_t()> cycles) : cycles_(std::move(cycles)), ctrl_(kNumComp4) {}

bool Dwt::counting() const { return trcena_ && (ctrl_ & kCyccntEna); }

std::uint32_t Dwt::cyccnt() const {
  if (!counting()) return held_;
  return static_cast<std::uint32_t>(held_ + (cycles_() - since_));  // wraps modulo 2^32
}

void Dwt::restart() {
  held_ = cyccnt();
  since_ = cycles_();
}

void Dwt::set_trace_enable(bool on) {
  restart();
  trcena_ = on;
}

Access Dwt::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4) return Access::NotModelled;
  switch (offset) {
    case kCtrl: value = ctrl_; return Access::Done;
    case kCyccnt: value = cyccnt(); return Access::Done;
    default: return Access::NotModelled;
  }
}

Access Dwt::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4 || (offset != kCtrl && offset != kCyccnt)) return Access::NotModelled;
  if (!trcena_) {
    if (!warned_) {
      std::fprintf(stderr, "pravolin-sim: DWT+0x%03" PRIx32 " write ignored: DEMCR.TRCENA is clear\n", offset);
      warned_ = true;
    }
    return Access::Done;
  }
  restart();
  if (offset == kCyccnt) {
    held_ = value;
    return Access::Done;
  }
  ctrl_ = kNumComp4 | (value & (kCyccntEna | kUnmodelled));
  // Stored, but anything beyond the cycle counter acts on nothing: logged.
  return (value & kUnmodelled) == 0 ? Access::Done : Access::BitsIgnored;
}

Access DebugControl::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4) return Access::NotModelled;
  switch (offset) {
    case kDhcsr: value = 0; return Access::Done;  // no debugger: not halted, C_DEBUGEN clear
    case kDemcr: value = demcr_; return Access::Done;
    default: return Access::NotModelled;
  }
}

Access DebugControl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4 || offset != kDemcr) return Access::NotModelled;
  demcr_ = value & kDemcrWritable;
  dwt_.set_trace_enable((demcr_ & kTrcEna) != 0);
  return Access::Done;
}

}  // namespace sim
