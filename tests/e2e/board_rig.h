// A booted board on an in-memory serial line, for the end-to-end tests of the real image.
#ifndef TESTS_SIM_BOARD_RIG_H
#define TESTS_SIM_BOARD_RIG_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/line/serial.h"

namespace e2e {

using Bytes = std::vector<std::uint8_t>;
using sim::Picos;

inline constexpr Picos kMicros = 1'000'000;
inline constexpr Picos kMillis = 1'000 * kMicros;
// One 8N1 frame at the nominal 115200 baud.
inline constexpr Picos kFrame = 10 * sim::kPicosPerSecond / 115200;
// One processor cycle at 80 MHz.
inline constexpr Picos kCycle = 12'500;

inline constexpr std::uint32_t kCaptureSize = 16384;

// What the firmware sends after reset, before any command.
inline const Bytes kGreeting = [] {
  const std::string text = "Hello I am QLPX VMD";
  Bytes b(text.begin(), text.end());
  b.insert(b.end(), {0x0D, 0x0D, 0x0A});
  return b;
}();
inline const Bytes kIdent = {'1', 'A', 'L', 'S'};
// The whole metadata reply, as a SUMP host decodes it.
inline const Bytes kMetadata = [] {
  const std::string name = "Quillantropex v0.1";
  Bytes b{0x01};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), {0x00, 0x21, 0x00, 0x00, 0x40, 0x00, 0x23, 0x00, 0x98, 0x96, 0x80,
                     0x40, 0x08, 0x41, 0x02, 0x00});
  return b;
}();

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The board with the built image in Speed::Fast on an in-memory line, keeping the stack high-water.
class Rig {
 public:
  // Loads the image; null inputs hold every pin low.
  explicit Rig(std::unique_ptr<sim::InputSource> inputs = nullptr);

  // Run from reset through the greeting; fails the test unless exactly the greeting came.
  // Call as ASSERT_NO_FATAL_FAILURE(rig.boot()).
  void boot();

  // Queue bytes from the host; the board delivers them at the line's pace from now on.
  void send(const Bytes &bytes);
  // Run until `count` bytes have been received since the greeting, or until `limit` of emulated
  // time has passed; true when the count was reached. A stopped firmware fails the test.
  bool run_until(std::size_t count, Picos limit);
  // Run for `duration` of emulated time.
  void run_for(Picos duration);
  // Bytes received after the greeting, and when each one's stop bit left the pin.
  Bytes replies() const;
  std::vector<Picos> reply_times() const;

  // The bytes of an image symbol as the firmware holds them now; its size must be `expected_size`.
  Bytes symbol_bytes(const std::string &name, std::uint32_t expected_size) const;
  // The command log's count, `index`.
  std::int32_t log_count() const;

  sim::Board &board() { return *board_; }

 private:
  sim::MemoryStream *serial_ = nullptr;  // owned by the board
  std::unique_ptr<sim::Board> board_;
  std::vector<Picos> times_;
  std::size_t greeting_end_ = 0;
};

}  // namespace e2e

#endif  // TESTS_SIM_BOARD_RIG_H
