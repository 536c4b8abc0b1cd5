// What the tests of tools/capture and tools/retime share: a scratch folder the tool's temporary files
// go to, runs of a tool with it, a run watched while it goes (to stop it at a chosen moment), and the
// checks every failure must pass (one line, no traceback, no control bytes).
#ifndef TESTS_TOOLS_TOOL_RUN_H
#define TESTS_TOOLS_TOOL_RUN_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tool_test {

namespace fs = std::filesystem;

// A scratch folder of the test's own with `tmp/` (TMPDIR of the runs) and `run/` (their XDG_RUNTIME_DIR),
// removed with everything in it after the test.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment of a run: the folders above, the loop timer, the pty library and the capture_cycles
  // reader, then `extra`.
  std::vector<std::string> env(const std::vector<std::string> &extra = {}) const;
  // `argv` to its end (stderr merged into out).
  test_support::ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                                  const std::vector<std::string> &extra_env = {}) const;
  // The names in `folder`, sorted.
  static std::vector<std::string> names_in(const fs::path &folder);

  test_support::TempDir scratch_{"pravolin-tool-test"};
  fs::path dir_ = scratch_.path(), tmp_ = dir_ / "tmp", runtime_ = dir_ / "run";
};

// A tool started in its own process group, its output read as it comes.
class Watched {
 public:
  Watched(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  ~Watched();
  Watched(const Watched &) = delete;
  Watched &operator=(const Watched &) = delete;

  pid_t pid() const { return spawned_.pid; }
  const std::string &out() const { return out_; }
  // Reads output until `ready()` holds (checked every millisecond) or `limit` passes; whether it held.
  bool wait_for(const std::function<bool()> &ready, std::chrono::milliseconds limit);
  // Reads the rest of the output and reaps the tool (killed after `limit`): its status, 128 + a signal.
  int finish(std::chrono::milliseconds limit);

 private:
  void read_available(int timeout_ms);

  test_support::Spawned spawned_;
  std::string out_;
  bool reaped_ = false;
};

// The processes other than this one that hold `path` open.
std::vector<pid_t> holders(const fs::path &path);
// The children of `pid`.
std::vector<pid_t> children_of(pid_t pid);
// Whether `pid` has `path` open.
bool holds(pid_t pid, const fs::path &path);

// The lines of `out`, without their line feeds.
std::vector<std::string> lines_of(const std::string &out);
// A failure message unless `out` is lines of printable text only: no traceback, no control byte
// but the line feeds, and a last line starting with `last`; empty when all is well.
std::string check_messages(const std::string &out, const std::string &last);

}  // namespace tool_test

#endif  // TESTS_TOOLS_TOOL_RUN_H
