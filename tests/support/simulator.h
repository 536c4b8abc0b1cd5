// The simulator on a pty in real time, as a user starts it for a client: for the tests that run
// sigrok-cli and the project's tools against it.
#ifndef TESTS_SUPPORT_SIMULATOR_H
#define TESTS_SUPPORT_SIMULATOR_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace test_support {

class Simulator {
 public:
  // Starts `sim` on `elf` with --link `link`, realtime, the given inputs and any further arguments;
  // its stdout and stderr are collected by a thread.
  Simulator(const std::string &sim, const std::string &elf, const std::filesystem::path &link,
            const std::string &inputs, const std::vector<std::string> &extra = {});
  // SIGTERM to its process group, SIGKILL after a second.
  ~Simulator() = default;
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::filesystem::path &link() const { return link_; }
  pid_t pid() const { return program_->pid(); }
  // Waits (bounded) until the port (and with --gdb the debugger's port) is announced and the link exists,
  // then lets the boot greeting go out (dropped, no client holding the port) as a user would; the log
  // when it did not start.
  std::optional<std::string> wait_ready();
  // Waits (bounded) for the simulator to end; its exit status, or -1 when it is still running.
  int wait_exit(int limit_ms);
  std::string log() const;
  // Waits (bounded) until its output holds `text`; false when it did not. Its lines reach the test
  // through a reader thread, a moment after the simulator wrote them.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit) const;
  // The debugger's port it announced (with --gdb), or "" before it did.
  std::string gdb_port() const;
  // The firmware's capture_cycles now, read through its gdb port (started with --gdb) at the address the
  // timing beside `elf` names; nothing when it cannot be read.
  std::optional<std::uint32_t> capture_cycles(const std::string &elf) const;
  // Its "behind real time" warnings and whether it ended, as a failure message; nullopt when neither.
  std::optional<std::string> trouble() const;

 private:
  std::filesystem::path link_;
  bool gdb_ = false;  // started with --gdb
  std::unique_ptr<Program> program_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SIMULATOR_H
