// The image's timing for the bridge (the model's interval, capture_cycles' address and what it may
// hold): the file the host build keeps beside the image, or, without a current one, the simulator's
// loop-cycles run on the image by its argument vector (never a shell: any path is just a path).
#ifndef BRIDGE_IMAGE_TIMING_H
#define BRIDGE_IMAGE_TIMING_H

#include <optional>
#include <string>

#include "hostio/timing.h"

namespace bridge {

struct FoundTiming {
  hostio::ImageTiming timing;
  std::string file;      // the timing file it was read from; empty when loop-cycles gave it
  std::string computed;  // then why it had to (no file, a stale one)
};

// The timing of the image at `elf`; nothing, with `why` (one line), when there is no current timing
// file and loop-cycles (the simulator's, build/host/sim/) cannot give it within kToolLimit.
std::optional<FoundTiming> find_image_timing(const std::string &elf, std::string &why);

}  // namespace bridge

#endif  // BRIDGE_IMAGE_TIMING_H
