// A UART of the TM4C123GH6PM (datasheet 14.6): 16-deep FIFOs, baud timing from the
// divisor and the baud clock, frames as LCRH sets them, and the interrupt sources.
#include "sim/models/uart.h"

#include "sim/core/registers.h"
#include "sim/models/uart_regs.h"

#include <algorithm>

namespace sim {
namespace {

using namespace uart_regs;

// 14.6 UARTPeriphID4-7, ID0-3, PCellID0-3 in address order. The PrimeCell bytes are the
// standard ones; the peripheral bytes are unconfirmed.
constexpr std::uint8_t kIdBytes[12] = {0x00, 0x00, 0x00, 0x00, 0x60, 0x00,
                                       0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};
// 14.6 register map by name, for logs (ILPR, DMACTL and the 9-bit address registers are not modelled).
constexpr RegisterName kNames[] = {
    {kDr, 1, "DR"},         {kRsr, 1, "RSR"},       {kFr, 1, "FR"},         {0x020, 1, "ILPR"},
    {kIbrd, 1, "IBRD"},     {kFbrd, 1, "FBRD"},     {kLcrh, 1, "LCRH"},     {kCtl, 1, "CTL"},
    {kIfls, 1, "IFLS"},     {kIm, 1, "IM"},         {kRis, 1, "RIS"},       {kMis, 1, "MIS"},
    {kIcr, 1, "ICR"},       {0x048, 1, "DMACTL"},   {0x0A4, 1, "9BITADDR"}, {0x0A8, 1, "9BITAMASK"},
    {kPp, 1, "PP"},         {kCc, 1, "CC"},         {0xFD0, 1, "PeriphID4"}, {0xFD4, 1, "PeriphID5"},
    {0xFD8, 1, "PeriphID6"}, {0xFDC, 1, "PeriphID7"}, {0xFE0, 1, "PeriphID0"}, {0xFE4, 1, "PeriphID1"},
    {0xFE8, 1, "PeriphID2"}, {0xFEC, 1, "PeriphID3"}, {0xFF0, 4, "PCellID"},
};

constexpr std::uint32_t kPpValue = 0x3;  // 14.6 UARTPP: smart card and 9-bit support (unconfirmed)

constexpr std::uint32_t kPioscHz = 16'000'000;
// The receive time-out counts 512 ticks of the divided clock: 32 bit periods (64 with HSE).
constexpr unsigned kTimeoutBits = 32;

}  // namespace

Uart::Uart(std::string name, unsigned irq, const TimeSource &time, IrqLine irq_line,
           std::function<std::uint32_t()> sysclk_hz)
    : name_(std::move(name)), irq_(irq), time_(time), irq_line_(std::move(irq_line)),
      sysclk_hz_(std::move(sysclk_hz)) {}

std::string Uart::register_name(std::uint32_t offset) const { return sim::register_name(kNames, offset); }

unsigned Uart::fifo_depth() const { return (lcrh_ & kLcrhFen) ? kFifoDepth : 1; }

unsigned Uart::tx_level() const { return (lcrh_ & kLcrhFen) ? tx_level_entries(ifls_) : 0; }

unsigned Uart::rx_level() const { return (lcrh_ & kLcrhFen) ? rx_level_entries(ifls_) : 1; }

unsigned Uart::frame_bits() const {
  const unsigned data = 5 + ((lcrh_ >> kLcrhWlenShift) & 0x3);
  return 1 + data + ((lcrh_ & kLcrhPen) ? 1 : 0) + ((lcrh_ & kLcrhStp2) ? 2 : 1);
}

std::uint32_t Uart::baud_clock_hz() const {
  // CC 0 is the system clock, 5 the PIOSC; other codes are reserved (taken as the system clock).
  if (cc_ == kCcPiosc) return kPioscHz;
  return sysclk_hz_ ? sysclk_hz_() : 0;
}

Picos Uart::bit_times(unsigned bits, unsigned oversample) const {
  if (ibrd_latched_ == 0) return kNever;
  const std::uint32_t clock = baud_clock_hz();
  if (clock == 0) return kNever;
  // Bit period = oversample x (IBRD + FBRD/64) clocks.
  const unsigned __int128 div64 = ibrd_latched_ * 64u + fbrd_latched_;
  const unsigned __int128 num = div64 * oversample * bits * kPicosPerSecond;
  return static_cast<Picos>(num / (64u * static_cast<unsigned __int128>(clock)));
}

Picos Uart::frame_time() const { return bit_times(frame_bits(), (ctl_ & kCtlHse) ? 8 : 16); }

bool Uart::receiving() const {
  return (ctl_ & kCtlUarten) && (ctl_ & kCtlRxe) && frame_time() != kNever;
}

bool Uart::tx_idle() const { return !shifting_ && tx_.empty(); }

bool Uart::tx_running() const { return (ctl_ & kCtlUarten) && (ctl_ & kCtlTxe); }

std::uint32_t Uart::flags() const {
  std::uint32_t fr = 0;
  if (shifting_ || !tx_.empty()) fr |= kFrBusy;
  if (rx_.empty()) fr |= kFrRxfe;
  if (tx_.count >= fifo_depth()) fr |= kFrTxff;
  if (rx_.count >= fifo_depth()) fr |= kFrRxff;
  if (tx_.empty()) fr |= kFrTxfe;
  return fr;
}

std::uint32_t Uart::raw_status() const {
  // The time-out shows in RIS only while RTIM is set.
  return ris_ | ((rx_timed_out_ && (im_ & kIntRt)) ? kIntRt : 0);
}

void Uart::update_irq() {
  const bool level = line_high(raw_status(), im_);
  if (level == line_) return;
  line_ = level;
  if (irq_line_) irq_line_(irq_, level);
}

void Uart::start_frame(Picos t) {
  if (shifting_ || tx_.empty() || !tx_running()) return;
  const Picos frame = frame_time();
  if (frame == kNever) return;
  const unsigned before = tx_.count;
  shift_byte_ = static_cast<std::uint8_t>(tx_.pop());
  shifting_ = true;
  shift_done_ = t + frame;
  if (ctl_ & kCtlEot) return;
  // The transmit interrupt comes on the transition through the level, never from the
  // level alone. Without FIFOs (unconfirmed) it comes when the holding register empties.
  if (tx_passes_level(before, tx_.count, tx_level())) ris_ |= kIntTx;
}

void Uart::store_received(std::uint8_t byte, Picos t) {
  if (!((ctl_ & kCtlUarten) && (ctl_ & kCtlRxe))) return;  // receiver off: the line is ignored
  const Picos timeout = bit_times(kTimeoutBits, 16);
  rx_timeout_at_ = timeout == kNever ? kNever : t + timeout;
  if (rx_.count >= fifo_depth()) {
    // The FIFO keeps its contents; the new byte is lost and OE reports it, in RSR and
    // RIS at once and in DR with the next byte that finds room.
    rsr_ |= kRsrOe;
    ris_ |= kIntOe;
    overrun_pending_ = true;
    return;
  }
  rx_.push(static_cast<std::uint16_t>(byte | (overrun_pending_ ? kDrOe : 0)));
  overrun_pending_ = false;
  if (rx_at_level(rx_.count, rx_level())) ris_ |= kIntRx;
}

std::uint32_t Uart::read_dr() {
  if (rx_.empty()) return 0;
  const std::uint16_t entry = rx_.pop();
  rsr_ |= (entry >> 8) & kRsrFeBePe;
  if (!rx_at_level(rx_.count, rx_level())) ris_ &= ~kIntRx;
  if (rx_.empty()) {
    rx_timed_out_ = false;
    rx_timeout_at_ = kNever;
  }
  return entry;
}

void Uart::write_dr(std::uint32_t value) {
  if (tx_.count >= fifo_depth()) return;  // a write into a full FIFO is lost
  tx_.push(static_cast<std::uint16_t>(value & 0xFF));
  if (ctl_ & kCtlEot) {
    ris_ &= ~kIntTx;  // more to send: not the end of transmission
  } else if (tx_above_level(tx_.count, tx_level())) {
    ris_ &= ~kIntTx;
  }
  start_frame(time_.now());
}

Access Uart::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  // A byte or halfword read takes its lanes of the register and has the read's effects
  // (a read of any lane of DR takes the entry; unconfirmed for sub-word reads).
  const Lanes lanes(offset, size);
  advance(time_.now());
  std::uint32_t v = 0;
  switch (lanes.reg) {
    case kDr: v = read_dr(); break;
    case kRsr: v = rsr_; break;
    case kFr: v = flags(); break;
    case kIbrd: v = ibrd_; break;
    case kFbrd: v = fbrd_; break;
    case kLcrh: v = lcrh_; break;
    case kCtl: v = ctl_; break;
    case kIfls: v = ifls_; break;
    case kIm: v = im_; break;
    case kRis: v = raw_status(); break;
    case kMis: v = raw_status() & im_; break;
    case kIcr: v = 0; break;  // write-only
    case kPp: v = kPpValue; break;
    case kCc: v = cc_; break;
    default:
      if (lanes.reg < kIdFirst || lanes.reg > kIdLast) return Access::NotModelled;
      v = kIdBytes[(lanes.reg - kIdFirst) / 4];
  }
  update_irq();
  value = lanes.read(v);
  return Access::Done;
}

Access Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  // A byte or halfword write changes its lanes of the register. DR's data is bits 7:0:
  // a write that misses them is not modelled.
  const Lanes lanes(offset, size);
  if (lanes.reg == kDr && !lanes.low_byte()) return Access::NotModelled;
  advance(time_.now());
  switch (lanes.reg) {
    case kDr: write_dr(value); break;
    case kRsr: rsr_ = 0; break;  // UARTECR: any write clears the error flags
    case kFr: break;             // read-only
    case kIbrd: ibrd_ = lanes.merge(ibrd_, value) & 0xFFFF; break;
    case kFbrd: fbrd_ = lanes.merge(fbrd_, value) & 0x3F; break;
    case kLcrh:
      // A new divisor takes effect at an LCRH write.
      lcrh_ = lanes.merge(lcrh_, value) & 0xFF;
      ibrd_latched_ = ibrd_;
      fbrd_latched_ = fbrd_;
      start_frame(time_.now());
      break;
    case kCtl:
      ctl_ = lanes.merge(ctl_, value) & 0xFFFF;
      start_frame(time_.now());
      break;
    case kIfls: ifls_ = lanes.merge(ifls_, value) & 0x3F; break;
    case kIm: im_ = lanes.merge(im_, value) & kIntMask; break;
    case kRis:
    case kMis: break;  // read-only
    case kIcr: {
      const std::uint32_t clear = lanes.place(value);
      ris_ &= ~clear;
      if (clear & kIntRt) rx_timed_out_ = false;
      break;
    }
    case kPp: break;  // read-only
    case kCc: cc_ = lanes.merge(cc_, value) & 0xF; break;
    default:
      if (lanes.reg < kIdFirst || lanes.reg > kIdLast) return Access::NotModelled;
      break;  // identification registers are read-only
  }
  update_irq();
  return Access::Done;
}

Picos Uart::next_event() const {
  return std::min(shifting_ ? shift_done_ : kNever, rx_timeout_at_);
}

void Uart::advance(Picos now) {
  while (shifting_ && shift_done_ <= now) {
    const Picos t = shift_done_;
    const std::uint8_t byte = shift_byte_;
    shifting_ = false;
    shift_done_ = kNever;
    start_frame(t);  // the next frame follows the stop bit at once
    if (!shifting_ && (ctl_ & kCtlEot)) ris_ |= kIntTx;  // the last stop bit has left
    if (ctl_ & kCtlLbe) store_received(byte, t);
    else if (tx_sink_) tx_sink_(byte);
  }
  if (rx_timeout_at_ <= now) {
    // Nothing received for 32 bit periods. After the time-out is cleared with data still
    // waiting, it is armed again only by the next byte received.
    rx_timeout_at_ = kNever;
    if (!rx_.empty()) rx_timed_out_ = true;
  }
  update_irq();
}

void Uart::receive(std::uint8_t byte) {
  const Picos now = time_.now();
  advance(now);
  store_received(byte, now);
  update_irq();
}

std::uint32_t Uart::reg(std::uint32_t offset) {
  std::uint32_t v = 0;
  read(offset, 4, v);
  return v;
}

void Uart::set_reg(std::uint32_t offset, std::uint32_t value) { write(offset, 4, value); }

}  // namespace sim
