/*
 * Runs a command-line tool for the tests and judges what it did. Scratch gives a run its own
 * temporary and runtime folders through the environment and returns the finished result, while
 * Watched keeps a tool running so that a test can act on it midway. A Watched caller waits for a
 * state, may send a signal, then calls finish once for the status. The free functions look up
 * processes in /proc and check the printed text.
 */
#include "tests/tools/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace tool_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Scratch::SetUp() {
  fs::create_directory(tmp_);
  fs::create_directory(runtime_);
}

void Scratch::TearDown() {}

std::vector<std::string> Scratch::env(const std::vector<std::string> &extra) const {
  // Later entries win over earlier ones of the same name.
  std::vector<std::string> e = {"TMPDIR=" + tmp_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                "PRAVOLIN_LOOP_CYCLES=" PRAVOLIN_LOOP_CYCLES, "PRAVOLIN_PTY_PRELOAD=" PRAVOLIN_PTY_PRELOAD,
                                "PRAVOLIN_CAPTURE_CYCLES=" PRAVOLIN_CAPTURE_CYCLES};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

test_support::ProcessResult Scratch::run(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                                         const std::vector<std::string> &extra_env) const {
  test_support::ProcessOptions options;
  options.env_add = env(extra_env);
  options.merge_output = true;
  options.limit = limit;
  return test_support::run_bounded(argv, options);
}

// Sorted because directory order is unspecified and tests compare the result with fixed lists. A
// folder that can't be opened gives an empty list.
std::vector<std::string> Scratch::names_in(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Watched::Watched(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    : spawned_(test_support::spawn_merged(argv, env)) {
  // Without O_NONBLOCK the read loop in read_available would block once the pipe is drained, and
  // the time limits would no longer hold.
  if (spawned_.out >= 0) fcntl(spawned_.out, F_SETFL, O_NONBLOCK);
}

Watched::~Watched() {
  // After finish has reaped the child its pid may belong to another process, so it must not be
  // signalled again. The negative pid addresses the whole process group.
  if (spawned_.pid > 0 && !reaped_) {
    kill(-spawned_.pid, SIGKILL);
    test_support::wait_status(spawned_.pid);
  }
  if (spawned_.out >= 0) close(spawned_.out);
}

void Watched::read_available(int timeout_ms) {
  if (spawned_.out < 0) {
    // With the output closed there is nothing to poll; the sleep keeps wait_for from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  pollfd p{spawned_.out, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(spawned_.out, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close(spawned_.out);
      // -1 marks the end of output: finish stops its loop on it and the destructor skips a second
      // close.
      spawned_.out = -1;
    }
    return;
  }
}

bool Watched::wait_for(const std::function<bool()> &ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    // Reading while waiting also keeps the tool from stalling on a full pipe.
    read_available(1);
  }
  return true;
}

int Watched::finish(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (spawned_.out >= 0 && Clock::now() < deadline) read_available(10);
  // Output still open at the deadline means some process still holds the pipe, so the group is
  // killed before the wait.
  if (spawned_.out >= 0) kill(-spawned_.pid, SIGKILL);
  reaped_ = true;
  return test_support::wait_status(spawned_.pid);
}

bool holds(pid_t pid, const fs::path &path) {
  std::error_code ec;
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // Compares link text, so `path` must be absolute and spelled as the kernel reports it.
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

std::vector<pid_t> holders(const fs::path &path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid() && holds(pid, path)) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> kids;
  for (pid_t k; in >> k;) kids.push_back(k);
  return kids;
}

std::vector<std::string> lines_of(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns "" when the output is acceptable, otherwise the first fault found. With `last` "retime:
// wrote ", the output "note\nretime: wrote x\n" passes, since only the last line is matched.
std::string check_messages(const std::string &out, const std::string &last) {
  if (out.find("Traceback") != std::string::npos) return "a traceback";
  // Unsigned, so UTF-8 bytes from 0x80 up pass instead of comparing as negative; a tab (9) is
  // refused.
  for (unsigned char c : out) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) return "a raw control byte " + std::to_string(c);
  }
  if (out.empty() || out.back() != '\n') return "no line feed at the end";
  const std::vector<std::string> lines = lines_of(out);
  if (lines.back().rfind(last, 0) != 0) return "the last line does not start with \"" + last + "\"";
  return "";
}

}  // namespace tool_test
