// Running programs from tests: posix_spawn in a process group of their own, pipes polled to a deadline.
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char **environ;

namespace test_support {
namespace {

// Both ends are close-on-exec, so a child keeps just the copies that dup2 places on 0, 1 and 2. If
// a child inherited the write end of its own stdin, it would never see that input end. An end that
// was never opened stays -1, which close_fd skips.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Resetting the descriptor to -1 makes a second call harmless, and poll passes over a negative
// entry.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// posix_spawnp with the given descriptors on 0, 1 and 2 (-1 for stdin: /dev/null); pid or -1.
pid_t start(const std::vector<std::string> &argv, const std::vector<std::string> &env_add, int in, int out,
            int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which is what lets run_bounded
  // signal the child and its descendants with kill(-pid).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The entries given replace inherited ones of the same name (programs differ in which of two
  // duplicates they take: the C library the first, make the last).
  std::vector<std::string> env(env_add);
  // The compared length takes in the `=`, so a given `PATH=/x` displaces the inherited `PATH=/bin`
  // (5 characters compared) but leaves `PATHS=1` alone.
  auto given = [&](const char *entry) {
    const char *eq = std::strchr(entry, '=');
    const std::size_t name = eq ? static_cast<std::size_t>(eq - entry) + 1 : std::strlen(entry);
    return std::any_of(env_add.begin(), env_add.end(), [&](const std::string &e) { return e.compare(0, name, entry, name) == 0; });
  };
  for (char **e = environ; *e; ++e)
    if (!given(*e)) env.emplace_back(*e);
  // The pointer arrays point into the strings of `env` and `args`, so neither vector may change
  // between here and the spawn. `args` is a copy because posix_spawnp wants writable char
  // pointers.
  std::vector<char *> cenv, cargv;
  for (auto &e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args(argv);
  for (auto &a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns an error number instead of setting errno, and `pid` counts only when that
  // number is 0.
  return rc == 0 ? pid : -1;
}

}  // namespace

Spawned spawn_merged(const std::vector<std::string> &argv, const std::vector<std::string> &env_add) {
  Pipe out;
  if (!out.open()) return {};
  Spawned s;
  s.pid = start(argv, env_add, -1, out.write, out.write);
  // The parent's copy of the write end has to go, or a reader of `out` would not see end of file
  // after the child exits.
  close_fd(out.write);
  if (s.pid < 0) {
    close_fd(out.read);
    return {};
  }
  s.out = out.read;
  return s;
}

int wait_status(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // A child ended by SIGKILL (9) gives 137, in the manner of a shell.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Feeds stdin, then collects output until both pipes reach end of file or the limit passes, and
// reaps the child last. Failures before the start return early with status still -1 and the reason
// in the output text.
ProcessResult run_bounded(const std::vector<std::string> &argv, const ProcessOptions &options) {
  ProcessResult r;
  Pipe in, out, err;
  // The chain stops at the first failure and leaves later pipes at -1, so the cleanup can go over
  // all six ends. With merged output `err` is never opened.
  if (!in.open() || !out.open() || (!options.merge_output && !err.open())) {
    for (int *fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) close_fd(*fd);
    r.err = "could not make pipes for " + argv[0];
    return r;
  }
  const pid_t pid = start(argv, options.env_add, in.read, out.write, options.merge_output ? out.write : err.write);
  // These ends now belong to the child; while the parent held a write end, the loop below could
  // not reach end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (pid < 0) {
    for (int *fd : {&in.write, &out.read, &err.read}) close_fd(*fd);
    (options.merge_output ? r.out : r.err) = "could not start " + argv[0];
    return r;
  }
  // The inputs tests give are far smaller than a pipe's buffer; a reader that quits early is no error.
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty() && write(in.write, options.input.data(), options.input.size()) < 0) {
    r.err = "could not write the stdin of " + argv[0] + "\n";
  }
  close_fd(in.write);

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  // When output is merged, err.read is -1: poll ignores that entry and it is not counted in
  // open_fds.
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_fds = err.read >= 0 ? 2 : 1;
  while (open_fds > 0) {
    // Worked out afresh on each pass, so the limit covers the whole run and steady output cannot
    // extend it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers have all closed may report POLLHUP without POLLIN; the read then
      // returns 0 and the entry is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close_fd(fds[i].fd);
        --open_fds;
      }
    }
  }
  // After a timeout or a failed poll some read ends are still open; those already closed are -1.
  for (pollfd &p : fds) close_fd(p.fd);
  r.status = wait_status(pid);
  return r;
}

std::optional<std::string> find_in_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in the middle of `/bin::/usr/bin`, stands for the current directory. The
    // first match wins, as in a shell.
    const std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string describe(const std::vector<std::string> &argv, const ProcessResult &r) {
  std::string s;
  for (const auto &a : argv) s += a + ' ';
  s += r.timed_out ? "(killed after the time limit)" : "(exit " + std::to_string(r.status) + ")";
  return s + ":\n" + r.out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
// The socket is closed before returning so that the program under test can bind the port itself.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : -1;
}

}  // namespace test_support
