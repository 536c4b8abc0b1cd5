// The simulator on a pty in real time, for the client and tool tests.
#include "tests/support/simulator.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/support/process.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 10s;      // the simulator printing its port
constexpr auto kGreetingTime = 200ms;  // boot and greeting (about 5 ms of emulated time) done

}  // namespace

Simulator::Simulator(const std::string &sim, const std::string &elf, const std::filesystem::path &link,
                     const std::string &inputs, const std::vector<std::string> &extra)
    : link_(link) {
  std::vector<std::string> argv = {sim, "--elf", elf, "--serial", "pty", "--speed", "realtime",
                                   "--link", link_.string(), "--inputs", inputs};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const Spawned spawned = spawn_merged(argv);
  pid_ = spawned.pid;
  fd_ = spawned.out;
  if (pid_ > 0) reader_ = std::thread([this] { read_log(); });
}

Simulator::~Simulator() {
  if (pid_ > 0) {
    if (status_ < 0) {
      kill(-pid_, SIGTERM);
      for (int i = 0; i < 50 && !exited_; ++i) std::this_thread::sleep_for(20ms);
      if (!exited_) kill(-pid_, SIGKILL);
    }
    reader_.join();
    if (status_ < 0) wait_status(pid_);
  }
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> Simulator::wait_ready() {
  for (auto deadline = Clock::now() + kStartLimit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (log().find("pravolin-sim: serial port ") != std::string::npos && std::filesystem::exists(link_)) {
      std::this_thread::sleep_for(kGreetingTime);
      return std::nullopt;
    }
    if (exited_) break;
  }
  return "the simulator did not announce its serial port within 10 s:\n" + log();
}

int Simulator::wait_exit(int limit_ms) {
  if (status_ >= 0) return status_;
  for (int i = 0; i < limit_ms / 10 && !exited_; ++i) std::this_thread::sleep_for(10ms);
  if (!exited_) return -1;
  status_ = wait_status(pid_);
  return status_;
}

std::string Simulator::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::optional<std::string> Simulator::trouble() const {
  std::string text = log();
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("behind real time") != std::string::npos) found += line + '\n';
  if (!found.empty()) return "the simulator fell behind real time, so the client's timing failed:\n" + found;
  if (exited_) return "the simulator ended:\n" + text;
  return std::nullopt;
}

void Simulator::read_log() {
  char buf[1024];
  for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mutex_);
    log_.append(buf, static_cast<std::size_t>(n));
  }
  exited_ = true;
}

}  // namespace test_support
