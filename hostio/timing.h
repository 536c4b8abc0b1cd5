// The image's timing: the firmware's two sampling loops as the simulator's cycle model runs them
// (loop-cycles, sim/loop_cycles.cpp, times them), kept as a JSON file beside the image (`pravolin.elf` ->
// `pravolin.timing`, written by the host build) so that a program which does not run the simulator
// has the model's interval. The file names the image it was made from by its SHA-256: a file left
// from another image is stale and not used.
#ifndef HOSTIO_TIMING_H
#define HOSTIO_TIMING_H

#include <cstdint>
#include <optional>
#include <string>

namespace hostio {

// One loop of the firmware's `dosampling`: its head (the block its backward branch enters) and
// the counts of its passes.
struct LoopTiming {
  std::uint32_t head = 0;
  std::uint64_t passes = 0;
  std::uint64_t instructions_min = 0, instructions_max = 0;
  std::uint64_t cycles_min = 0, cycles_max = 0;
  bool operator==(const LoopTiming &) const = default;
};

// Which image a timing belongs to.
struct ImageIdentity {
  std::string sha256;  // 64 lower-case hex digits of the file's SHA-256
  std::uint64_t bytes = 0;
  bool operator==(const ImageIdentity &) const = default;
};

struct ImageTiming {
  ImageIdentity image;
  std::uint64_t clock_hz = 0;     // the processor clock while the capture ran
  LoopTiming wait;                // the change detection: one pass a poll
  LoopTiming capture;             // the capture loop: one pass a sample
  std::uint64_t interval_ps = 0;  // one capture pass at clock_hz from its fewest cycles
  std::optional<std::uint32_t> capture_cycles_address;  // the firmware's `capture_cycles`, if it has one
  bool operator==(const ImageTiming &) const = default;
};

// Where the timing of the image `elf` is kept: its path with a final ".elf" replaced by ".timing"
// (".timing" added to any other name).
std::string timing_path(const std::string &elf);

// `timing` as the file's text: a JSON object, one field a line.
std::string timing_json(const ImageTiming &timing);
// The timing in `text` (the file's, or loop-cycles --json's); nothing, with `why`, when it is not
// such JSON or a field is missing or out of range.
std::optional<ImageTiming> parse_timing(const std::string &text, std::string &why);

// The identity of the image file at `elf` (a regular file of at most kMaxInputFileBytes); nothing,
// with `why`, when it cannot be read.
std::optional<ImageIdentity> image_identity(const std::string &elf, std::string &why);

// The timing kept beside `elf` when it is there, readable, and made from the image now at `elf`;
// nothing, with `why` ("no FILE", "FILE: ...", "FILE is stale: made from another image"), otherwise.
std::optional<ImageTiming> read_timing_beside(const std::string &elf, std::string &why);

// Write `timing` to `path` unless the file already holds exactly that text: whole or not at all (a
// temporary file beside it, renamed over), mode 0666 less the umask. False, with `why`, on failure.
// WARNING: reads the umask by setting it for a moment: not while another thread creates files.
bool write_timing(const std::string &path, const ImageTiming &timing, std::string &why);

}  // namespace hostio

#endif  // HOSTIO_TIMING_H
