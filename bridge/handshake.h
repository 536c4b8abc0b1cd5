// Finding the SUMP device behind a port (just opened, or again after a capture went wrong): stale
// bytes read away until the line is quiet, then identify and metadata, each within its deadline. Pure:
// the caller writes what it gives out and feeds it what the device sends, with the times.
#ifndef BRIDGE_HANDSHAKE_H
#define BRIDGE_HANDSHAKE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/ports.h"
#include "bridge/sump.h"

namespace bridge {

class Handshake {
 public:
  static constexpr std::chrono::milliseconds kQuiet{100};     // a line this long without a byte has said all
  static constexpr std::chrono::milliseconds kDrainLimit{5000}; // a capture still streaming out takes 1.4 s
  static constexpr std::chrono::milliseconds kReplyLimit{300};  // identify, then metadata, each

  enum class Step { kDrain, kIdentify, kMetadata, kDone, kFailed };

  explicit Handshake(Time now);
  // Take device bytes that came at `now`.
  void feed(const std::uint8_t *bytes, std::size_t n, Time now);
  // Move on by the time at `now`; the step then.
  Step update(Time now);
  Step step() const { return step_; }
  // Bytes to write to the device now (each command once); empty when none.
  std::vector<std::uint8_t> take_output();
  Time deadline() const;
  // Stale bytes read away before identifying.
  std::size_t drained() const { return drained_; }
  const Metadata &metadata() const { return reader_.metadata(); }
  // Why it failed, for a line.
  const std::string &why() const { return why_; }

 private:
  void fail(std::string why);
  void begin(Step step, Time now);

  Step step_ = Step::kDrain;
  Time started_, since_, last_;
  std::size_t drained_ = 0;
  std::vector<std::uint8_t> reply_;
  MetadataReader reader_;
  std::vector<std::uint8_t> output_;
  std::string why_;
};

}  // namespace bridge

#endif  // BRIDGE_HANDSHAKE_H
