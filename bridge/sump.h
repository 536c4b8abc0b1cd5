// The SUMP protocol as the bridge speaks it on both sides: framing the client's commands, the
// settings they leave, and the metadata reply (built for the client, read from the device).
#ifndef BRIDGE_SUMP_H
#define BRIDGE_SUMP_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// Command bytes (SUMP; long commands 0x80 and up carry four bytes, little-endian).
inline constexpr std::uint8_t kReset = 0x00;
inline constexpr std::uint8_t kRun = 0x01;
inline constexpr std::uint8_t kIdentify = 0x02;
inline constexpr std::uint8_t kMetadata = 0x04;
inline constexpr std::uint8_t kDivider = 0x80;
inline constexpr std::uint8_t kCounts = 0x81;
inline constexpr std::uint8_t kFlags = 0x82;
inline constexpr char kIdentity[] = "1ALS";

// Flag bits of command 0x82.
inline constexpr std::uint32_t kFlagDemux = 1u << 0;
inline constexpr std::uint32_t kFlagGroupsOff = 0xFu << 2;  // channel groups 0-3 disabled
inline constexpr std::uint32_t kFlagExternalClock = 1u << 6;
inline constexpr std::uint32_t kFlagRle = 1u << 8;
inline constexpr std::uint32_t kFlagExternalTest = 1u << 10;
inline constexpr std::uint32_t kFlagInternalTest = 1u << 11;

struct Command {
  std::uint8_t op = 0;
  std::uint32_t arg = 0;  // the four bytes of a long command, little-endian; 0 for a short one
  bool operator==(const Command &) const = default;
};

// Frames the client's byte stream into commands: 0x00-0x7F stand alone, 0x80-0xFF take four more.
class CommandReader {
 public:
  // The command `byte` completes, if any.
  std::optional<Command> feed(std::uint8_t byte);
  // True while a long command's parameter bytes are still to come.
  bool partial() const { return have_ != 0; }

 private:
  std::uint8_t bytes_[5] = {};
  unsigned have_ = 0;
};

// A parallel trigger: a sample matches when (sample & mask) == value.
struct Trigger {
  std::uint8_t mask = 0;
  std::uint8_t value = 0;
  unsigned stages = 1;  // stages the client uses (those with a mask)
  bool matches(std::uint8_t sample) const { return (sample & mask) == value; }
};

// What the client's configuration commands leave, as a SUMP device would keep it.
struct Settings {
  std::uint32_t divider = 0;           // rate = 100 MHz / (divider + 1)
  std::uint32_t read_field = 0;        // readcount - 1
  std::uint32_t delay_field = 0;       // delaycount - 1
  std::uint32_t flags = 0;
  std::uint32_t mask[4] = {}, value[4] = {}, config[4] = {};

  // Keep the parameter of a configuration command; false for a command that is none.
  bool apply(const Command &c);
  // The client's sampling period in picoseconds: (divider + 1) x 10 ns.
  std::uint64_t period_ps() const { return (std::uint64_t{divider} + 1) * 10'000; }
  // Samples the client will take at most: 4 x readcount.
  std::uint32_t count() const { return 4 * ((read_field & 0xFFFF) + 1); }
  // The trigger the client set (a mask on channels 0-7 in some stage), if any.
  std::optional<Trigger> trigger() const;
  // Where the client puts its trigger marker, counted from the oldest sample it receives:
  // 4 x (readcount - delaycount) - stages (sigrok's ols driver).
  std::int64_t trigger_position() const;
  // Enabled channel groups: bytes per sample on the wire.
  unsigned groups() const;
};

// The keyed metadata of a SUMP device.
struct Metadata {
  std::string name;
  std::uint32_t sample_memory = 0;
  std::uint32_t max_rate = 0;
  std::uint8_t probes = 0;
  std::uint8_t version = 0;
  bool operator==(const Metadata &) const = default;
};

// The metadata reply for `m`: name, sample memory, maximum rate, probes, version, end.
std::vector<std::uint8_t> encode_metadata(const Metadata &m);

// Reads a device's metadata reply byte by byte (types by key >> 5: 0 string, 1 big-endian 32-bit,
// 2 byte; unknown keys skipped by their type).
class MetadataReader {
 public:
  // Take one byte; true once the end key has come.
  bool feed(std::uint8_t byte);
  bool done() const { return done_; }
  // False when the reply cannot be SUMP metadata (a key of type 3-7, a name past 256 bytes).
  bool valid() const { return valid_; }
  const Metadata &metadata() const { return m_; }

 private:
  Metadata m_;
  std::uint8_t key_ = 0;
  bool in_item_ = false;
  std::string text_;
  std::uint32_t number_ = 0;
  unsigned need_ = 0;
  bool done_ = false;
  bool valid_ = true;
};

}  // namespace bridge

#endif  // BRIDGE_SUMP_H
