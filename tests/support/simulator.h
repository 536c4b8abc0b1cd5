// The simulator on a pty in real time, as a user starts it for a client: for the tests that run
// sigrok-cli and the project's tools against it.
#ifndef TESTS_SUPPORT_SIMULATOR_H
#define TESTS_SUPPORT_SIMULATOR_H

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class Simulator {
 public:
  // Starts `sim` on `elf` with --link `link`, realtime, the given inputs and any further arguments;
  // its stdout and stderr are collected by a thread.
  Simulator(const std::string &sim, const std::string &elf, const std::filesystem::path &link,
            const std::string &inputs, const std::vector<std::string> &extra = {});
  // SIGTERM to its process group, SIGKILL after a second.
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::filesystem::path &link() const { return link_; }
  pid_t pid() const { return pid_; }
  // Waits (bounded) until the port is announced and the link exists, then lets the boot greeting go
  // out (dropped, no client holding the port) as a user would; the log when it did not start.
  std::optional<std::string> wait_ready();
  // Waits (bounded) for the simulator to end; its exit status, or -1 when it is still running.
  int wait_exit(int limit_ms);
  std::string log() const;
  // Its "behind real time" warnings and whether it ended, as a failure message; nullopt when neither.
  std::optional<std::string> trouble() const;

 private:
  void read_log();

  std::filesystem::path link_;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string log_;
  std::atomic<bool> exited_{false};
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SIMULATOR_H
