// Running the project's programs and the clients from tests: bounded in time, output collected.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int status = -1;         // exit status, 128 + signal, or -1 when it could not be started
  bool timed_out = false;  // killed after the time limit
  std::string out;         // stdout (and stderr, when merged)
  std::string err;         // stderr, when not merged
};

struct ProcessOptions {
  std::string input;                    // written to stdin, which then ends
  std::vector<std::string> env_add;     // NAME=VALUE entries, in place of inherited ones of that name
  bool merge_output = false;            // stderr into `out`
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// A started process in its own process group: stdin from /dev/null, stdout and stderr on the
// one pipe `out`; pid -1 when it could not be started.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// Start `argv` (looked up in PATH) as Spawned describes.
Spawned spawn_merged(const std::vector<std::string> &argv, const std::vector<std::string> &env_add = {});
// Wait for `pid`: its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid);
// The command line and how it ended, then its output: a failure message for a test.
std::string describe(const std::vector<std::string> &argv, const ProcessResult &r);
// The bytes of the file at `path` (none when it cannot be read).
std::vector<std::uint8_t> read_file(const std::filesystem::path &path);
// The path of the executable `name` found in PATH, if any.
std::optional<std::string> find_in_path(const std::string &name);
// A TCP port on the loopback that was free a moment ago (for a program's port option); -1 when none.
int free_loopback_port();
// Run `argv` to its end, killing its process group once `options.limit` has passed.
ProcessResult run_bounded(const std::vector<std::string> &argv, const ProcessOptions &options);

}  // namespace test_support

#endif  // TESTS_SUPPORT_PROCESS_H
