// The GDB remote protocol's command side: turns the debugger's packets into calls on a
// Target and the target's stops into stop replies. One debugger, one thread.
#ifndef SIM_DEBUG_STUB_H
#define SIM_DEBUG_STUB_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostio/rsp.h"
#include "sim/debug/target.h"

namespace sim::debug {

using hostio::rsp::Event;
using hostio::rsp::PacketReader;

// The memory the stub describes to the debugger (its memory map).
struct MemoryLayout {
  std::uint32_t flash_base, flash_size, flash_block;
  std::uint32_t sram_base, sram_size;
  std::uint32_t rom_base, rom_size;
  // Peripheral ranges [first, second): read only, and of them only the registers whose read
  // changes nothing (the target refuses the rest).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> peripherals{};
};

class Stub {
 public:
  // The largest packet the debugger may send (and the stub's replies stay within).
  static constexpr std::size_t kPacketSize = 0x4000;

  // `send` writes bytes to the debugger.
  Stub(Target &target, MemoryLayout layout, std::function<void(std::string_view)> send);

  // A debugger connected: fresh framing, acknowledgements on.
  void connected();
  // Bytes from the debugger.
  void receive(const std::uint8_t *bytes, std::size_t n);
  // The target stopped after a resume or a step (step ended, breakpoint, watchpoint, fault, end).
  void stopped(const Stop &stop);
  // True when the debugger waits for a stop reply (after c, s, vCont).
  bool waiting() const { return waiting_; }

 private:
  Target &target_;
  MemoryLayout layout_;
  std::function<void(std::string_view)> send_;
  PacketReader reader_{kPacketSize};
  std::vector<Event> events_;
  std::string last_reply_;
  bool ack_ = true;
  bool waiting_ = false;
  Stop last_stop_;

  void handle(const std::string &packet);
  void reply(std::string_view payload);
  void output(std::string_view text);  // an `O` console-output packet
  std::string stop_reply(const Stop &stop) const;
  void resume(bool step);

  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string break_watch(std::string_view args, bool on);
  // The reply to a q/Q or v packet; nothing when it was sent already or is a later stop reply.
  std::optional<std::string> query(const std::string &packet);
  std::optional<std::string> v_packet(const std::string &packet);
  std::string monitor(std::string_view hex);
  std::string xfer(std::string_view object, std::string_view annex, std::string_view range);
  std::string target_xml() const;
  std::string memory_map_xml() const;
};

}  // namespace sim::debug

#endif  // SIM_DEBUG_STUB_H
