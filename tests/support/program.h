// A program the test runs beside it (the simulator, the bridge): started in its own process group,
// its stdout and stderr collected by a thread, stopped when the test is done with it.
#ifndef TESTS_SUPPORT_PROGRAM_H
#define TESTS_SUPPORT_PROGRAM_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class Program {
 public:
  explicit Program(const std::vector<std::string> &argv);
  // stop().
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  pid_t pid() const { return pid_; }
  // SIGTERM to its process group, SIGKILL after a second; its exit status (or 128 + signal).
  int stop();
  // Waits (bounded) for it to end; its exit status, or -1 when it is still running.
  int wait_exit(std::chrono::milliseconds limit);
  bool exited() const { return exited_; }
  std::string log() const;
  // Waits (bounded) until its output holds `text` `times` times; false when it did not.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit, std::size_t times = 1) const;

 private:
  void read_log();

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string log_;
  std::atomic<bool> exited_{false};
};

// How often `text` occurs in `log`.
std::size_t occurrences(const std::string &log, const std::string &text);

}  // namespace test_support

#endif  // TESTS_SUPPORT_PROGRAM_H
