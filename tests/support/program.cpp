// A program beside the test, its output collected.
#include "tests/support/program.h"

#include <signal.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a child whose merged output a reader thread appends to log_ under mutex_ until the pipe
// ends, which sets exited_. stop() and wait_exit() take that flag as the sign of the end, join the
// reader, then reap the child once and keep the result in status_. The destructor closes the pipe
// only after stop() has joined the reader.
Program::Program(const std::vector<std::string> &argv) {
  const Spawned spawned = spawn_merged(argv);
  pid_ = spawned.pid;
  fd_ = spawned.out;
  if (pid_ > 0) reader_ = std::thread([this] { read_log(); });
}

Program::~Program() {
  stop();
  if (fd_ >= 0) close(fd_);
}

int Program::stop() {
  if (pid_ <= 0) return -1;
  if (status_ < 0 && !exited_) {
    kill(-pid_, SIGTERM);
    // 50 waits of 20 ms give the group one second to end by itself.
    for (int i = 0; i < 50 && !exited_; ++i) std::this_thread::sleep_for(20ms);
    if (!exited_) kill(-pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
  if (status_ < 0) status_ = wait_status(pid_);
  return status_;
}

int Program::wait_exit(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  for (auto end = Clock::now() + limit; !exited_ && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  if (!exited_) return -1;
  if (reader_.joinable()) reader_.join();
  status_ = wait_status(pid_);
  return status_;
}

std::string Program::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool Program::wait_for(const std::string &text, std::chrono::milliseconds limit, std::size_t times) const {
  for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(10ms)) {
    if (occurrences(log(), text) >= times) return true;
    // Looks once more, because the text may have arrived between the check above and the end.
    if (Clock::now() >= end || exited_) return occurrences(log(), text) >= times;
  }
}

void Program::read_log() {
  char buf[1024];
  for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mutex_);
    log_.append(buf, static_cast<std::size_t>(n));
  }
  exited_ = true;
}

std::size_t occurrences(const std::string &log, const std::string &text) {
  std::size_t n = 0;
  // Resumes after each match, so "aa" occurs twice in "aaaa"; `text` must not be empty, or the
  // search would not advance.
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace test_support
