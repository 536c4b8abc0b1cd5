/*
 * Finds the loop timing of a firmware image, from the file kept beside it or else by running the
 * loop-cycles tool on it. find_image_timing() tries the file first and keeps the reason it was
 * refused, which ends up either in the error or in the result. The tool runs through run(), which
 * blocks the caller while it collects the exit status and both output streams. Standard output is
 * then parsed as the timing when the status is 0; otherwise the first line of standard error
 * becomes the reason.
 */
#include "bridge/image_timing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

extern char **environ;

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kToolLimit = std::chrono::seconds(60);  // loop-cycles takes a few tens of ms on our image
constexpr std::size_t kOutputLimit = 64 * 1024;       // its JSON is a few hundred bytes

struct Ran {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

// `argv` run to its end (stdin /dev/null, stdout and stderr read), killed after kToolLimit; nothing,
// with `why`, when it cannot be started or runs too long.
std::optional<Ran> run(const std::vector<std::string> &argv, std::string &why) {
  int out[2], err[2];
  // Close-on-exec keeps the child from inheriting these descriptors themselves; the copies made by
  // dup2 as 1 and 2 stay open in it.
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // There is no PATH search, so argv[0] must be a path. The error comes back as the return value,
  // not in errno.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  Ran ran;
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    why = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return std::nullopt;
  }
  const auto end = Clock::now() + kToolLimit;
  bool timed_out = false;
  // Both pipes are polled together: a child blocked on a full stderr would never finish its
  // stdout.
  std::vector<pollfd> open = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (!open.empty()) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as a time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (poll(open.data(), open.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    // Backwards, so that erasing an entry does not shift those still to be visited.
    for (std::size_t i = open.size(); i-- > 0;) {
      if (open[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(open[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::string &text = open[i].fd == out[0] ? ran.out : ran.err;
        // Text past the limit is read and dropped, so the child does not block on a full pipe. The
        // last append may overshoot by less than one buffer.
        if (text.size() < kOutputLimit) text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  close(out[0]);
  close(err[0]);
  // The child has not been waited for yet, so the pid is still its own.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    why = argv[0] + " did not finish within " + std::to_string(kToolLimit.count()) + " s";
    return std::nullopt;
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// The first line of `text` without its prefix "loop-cycles: ".
std::string first_line(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  // rfind at position 0 is a starts-with test, and 13 is the length of the prefix.
  if (line.rfind("loop-cycles: ", 0) == 0) line.erase(0, 13);
  return line.empty() ? "no reason given" : line;
}

}  // namespace

std::optional<FoundTiming> find_image_timing(const std::string &elf, std::string &why) {
  std::string no_file;
  if (auto t = hostio::read_timing_beside(elf, no_file)) return FoundTiming{*t, hostio::timing_path(elf), {}};
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Two levels up from the running program: D/a/b looks for D/sim/loop-cycles. A failed
  // read_symlink is caught by the test of ec below.
  const std::string tool = (self.parent_path().parent_path() / "sim" / "loop-cycles").string();
  if (ec || access(tool.c_str(), X_OK) != 0) {
    why = no_file + ", and " + tool + " is not built (make host)";
    return std::nullopt;
  }
  const std::optional<Ran> ran = run({tool, "--json", "--elf", elf}, why);
  if (!ran) return std::nullopt;
  if (ran->status != 0) {
    why = "loop-cycles: " + first_line(ran->err);
    return std::nullopt;
  }
  std::string bad;
  const std::optional<hostio::ImageTiming> t = hostio::parse_timing(ran->out, bad);
  if (!t) {
    why = "loop-cycles gave no timing (" + bad + ")";
    return std::nullopt;
  }
  return FoundTiming{*t, {}, no_file};
}

}  // namespace bridge
