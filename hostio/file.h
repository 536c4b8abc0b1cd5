// Reading the files the user names (the image, VCD traces, the image's timing): regular files only,
// of a bounded size, opened without blocking and read to the end or to a read error.
#ifndef HOSTIO_FILE_H
#define HOSTIO_FILE_H

#include <cstddef>
#include <string>

namespace hostio {

// The largest image or VCD file the host programs read (the simulator states it in --help).
inline constexpr std::size_t kMaxInputFileBytes = 64u << 20;
inline constexpr const char *kMaxInputFileText = "64 MiB";

// Open `path` for reading when it is a regular file of at most `limit` bytes: the descriptor,
// or -1 with `error` set ("cannot open: ...", "not a regular file (a FIFO)", ...). Never
// blocks (a FIFO is refused, not waited on).
int open_regular_file(const std::string &path, std::size_t limit, std::string &error);
// The whole of such a file in `bytes`; false with `error` set, read errors included (a read
// that fails is not taken as the end of the file).
bool read_regular_file(const std::string &path, std::size_t limit, std::string &bytes, std::string &error);

}  // namespace hostio

#endif  // HOSTIO_FILE_H
