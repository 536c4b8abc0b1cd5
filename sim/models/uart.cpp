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
// 14.6 register map (ILPR, DMACTL and the 9-bit address registers are not modelled). Every read
// is quiet but DR's, which takes the oldest entry of the receive FIFO; ICR is write-only.
constexpr unsigned kQ = kQuietRead;
constexpr RegisterName kNames[] = {
    {kDr, 1, "DR"},              {kRsr, 1, "RSR", kQ},           {kFr, 1, "FR", kQ},             {0x020, 1, "ILPR", kQ},
    {kIbrd, 1, "IBRD", kQ},      {kFbrd, 1, "FBRD", kQ},         {kLcrh, 1, "LCRH", kQ},         {kCtl, 1, "CTL", kQ},
    {kIfls, 1, "IFLS", kQ},      {kIm, 1, "IM", kQ},             {kRis, 1, "RIS", kQ},           {kMis, 1, "MIS", kQ},
    {kIcr, 1, "ICR"},            {0x048, 1, "DMACTL", kQ},       {0x0A4, 1, "9BITADDR", kQ},     {0x0A8, 1, "9BITAMASK", kQ},
    {kPp, 1, "PP", kQ},          {kCc, 1, "CC", kQ},             {0xFD0, 1, "PeriphID4", kQ},    {0xFD4, 1, "PeriphID5", kQ},
    {0xFD8, 1, "PeriphID6", kQ}, {0xFDC, 1, "PeriphID7", kQ},    {0xFE0, 1, "PeriphID0", kQ},    {0xFE4, 1, "PeriphID1", kQ},
    {0xFE8, 1, "PeriphID2", kQ}, {0xFEC, 1, "PeriphID3", kQ},    {0xFF0, 4, "PCellID", kQ},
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

std::span<const RegisterName> Uart::registers() const { return kNames; }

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

bool Uart::tx_idle() const { return !shifting_ && fifos_.tx.empty(); }

bool Uart::tx_running() const { return (ctl_ & kCtlUarten) && (ctl_ & kCtlTxe); }

void Uart::update_irq() {
  const bool level = fifos_.irq();
  if (level == line_) return;
  line_ = level;
  if (irq_line_) irq_line_(irq_, level);
}

void Uart::start_frame(Picos t) {
  if (shifting_ || fifos_.tx.empty() || !tx_running()) return;
  const Picos frame = frame_time();
  if (frame == kNever) return;
  // Without FIFOs (unconfirmed) the transmit interrupt comes when the holding register empties.
  shift_byte_ = fifos_.pop_tx(ctl_ & kCtlEot);
  shifting_ = true;
  shift_done_ = t + frame;
}

void Uart::store_received(std::uint8_t byte, Picos t) {
  if (!((ctl_ & kCtlUarten) && (ctl_ & kCtlRxe))) return;  // receiver off: the line is ignored
  const Picos timeout = bit_times(kTimeoutBits, 16);
  rx_timeout_at_ = timeout == kNever ? kNever : t + timeout;
  fifos_.receive(byte);
}

std::uint32_t Uart::read_dr() {
  const std::uint32_t entry = fifos_.read_rx();
  if (fifos_.rx.empty()) rx_timeout_at_ = kNever;
  return entry;
}

void Uart::write_dr(std::uint32_t value) {
  // A write into a full FIFO is lost; with CTL.EOT more to send is not the end of transmission.
  if (fifos_.push_tx(static_cast<std::uint8_t>(value), ctl_ & kCtlEot)) start_frame(time_.now());
}

Access Uart::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  // A byte or halfword read takes its lanes of the register and has the read's effects
  // (a read of any lane of DR takes the entry; unconfirmed for sub-word reads).
  const Lanes lanes(offset, size);
  advance(time_.now());
  std::uint32_t v = 0;
  switch (lanes.reg) {
    case kDr: v = read_dr(); break;
    case kRsr: v = fifos_.rsr; break;
    case kFr: v = fifos_.flags(shifting_); break;
    case kIbrd: v = ibrd_; break;
    case kFbrd: v = fbrd_; break;
    case kLcrh: v = lcrh_; break;
    case kCtl: v = ctl_; break;
    case kIfls: v = fifos_.ifls; break;
    case kIm: v = fifos_.im; break;
    case kRis: v = fifos_.raw_status(); break;
    case kMis: v = fifos_.masked_status(); break;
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
    case kRsr: fifos_.rsr = 0; break;  // UARTECR: any write clears the error flags
    case kFr: break;             // read-only
    case kIbrd: ibrd_ = lanes.merge(ibrd_, value) & 0xFFFF; break;
    case kFbrd: fbrd_ = lanes.merge(fbrd_, value) & 0x3F; break;
    case kLcrh:
      // A new divisor takes effect at an LCRH write.
      lcrh_ = lanes.merge(lcrh_, value) & 0xFF;
      fifos_.fifos_on = lcrh_ & kLcrhFen;
      ibrd_latched_ = ibrd_;
      fbrd_latched_ = fbrd_;
      start_frame(time_.now());
      break;
    case kCtl:
      ctl_ = lanes.merge(ctl_, value) & 0xFFFF;
      start_frame(time_.now());
      break;
    case kIfls: fifos_.ifls = lanes.merge(fifos_.ifls, value) & 0x3F; break;
    case kIm: fifos_.im = lanes.merge(fifos_.im, value) & kIntMask; break;
    case kRis:
    case kMis: break;  // read-only
    case kIcr: fifos_.clear(lanes.place(value)); break;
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
    if (!shifting_ && (ctl_ & kCtlEot)) fifos_.ris |= kIntTx;  // the last stop bit has left
    if (ctl_ & kCtlLbe) store_received(byte, t);
    else if (tx_sink_) tx_sink_(byte);
  }
  if (rx_timeout_at_ <= now) {
    // Nothing received for 32 bit periods. After the time-out is cleared with data still
    // waiting, it is armed again only by the next byte received.
    rx_timeout_at_ = kNever;
    fifos_.time_out();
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
