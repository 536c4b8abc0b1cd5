// loop-cycles' wait figure.
#include "bridge/wait_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <vector>

// Runs an external tool with its output on a pipe, collects the text against a deadline, reaps the
// child, and parses one number from it; each failure returns nothing and puts the reason in `why`.
extern char **environ;

namespace bridge {

std::optional<std::uint64_t> model_wait_cycles(const std::string &tool, const std::string &elf, std::string &why) {
  int out[2];
  // Both ends close themselves at exec; the dup2 copies do not inherit the flag, so the child
  // keeps only its stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<std::string> args = {tool, "--summary", "--elf", elf};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read() would never see end of file.
  close(out[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    close(out[0]);
    why = "cannot run " + tool + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  // Its three lines come within a second; a tool that hangs is not waited for past 10 s.
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Recomputed each turn, so the limit covers the whole run, not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Past the cap, output is still read but dropped, so the tool cannot block on a full pipe.
    if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::size_t at = text.find("wait ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    why = "loop-cycles: " + text.substr(0, text.find('\n'));
    return std::nullopt;
  }
  // "wait 14" gives 14; text without digits gives 0, and an overflow the largest value, both
  // refused below.
  const std::uint64_t cycles = std::strtoull(text.c_str() + at + 5, nullptr, 10);
  if (cycles == 0 || cycles > 1000) {
    why = "loop-cycles gave a wait of " + std::to_string(cycles) + " cycles";
    return std::nullopt;
  }
  return cycles;
}

}  // namespace bridge
