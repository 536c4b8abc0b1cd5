// The shipped command line and the board from one input: an image, options and the bytes a
// client sends. The program (sim/main.cpp, built in as pravolin_sim_main) must end with a
// documented status and say why on stderr in whole, clean lines.
//
// Input: [u32 image length, little-endian][image][u8 options length][options][client bytes].
// Options are lines "K VALUE" with K from the table below; the image, the line (stdio),
// the speed (fast) and an idle exit are fixed, so no run opens a port or names a file of its own.
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/check.h"

int pravolin_sim_main(int argc, char **argv);

namespace {

// A memfd: a regular file that never blocks a writer.
struct MemFile {
  int fd = memfd_create("fuzz-cli", MFD_CLOEXEC);
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  void set(const std::uint8_t *data, std::size_t size) {
    // Emptied and rewound: the program writes through a shared offset.
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
      std::abort();
  }
  std::string text() const {
    std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (!s.empty() && pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) std::abort();
    return s;
  }
};

// One option line "K VALUE" as arguments; false for a line that names no option of the table.
bool option(const std::string &line, std::vector<std::string> &args) {
  if (line.size() < 2 || line[1] != ' ') return false;
  const std::string value = line.substr(2);
  switch (line[0]) {
    case 'i':  // VCD items read files; the VCD target covers them
      if (value.find("vcd") != std::string::npos) return false;
      args.insert(args.end(), {"--inputs", value});
      return true;
    case 'd': args.insert(args.end(), {"--dump", value}); return true;
    case 't': args.insert(args.end(), {"--trace", value}); return true;
    case 'e': args.insert(args.end(), {"--exit-after-idle", value}); return true;
    case 's': args.push_back("--stack-report"); return true;
    default: return false;
  }
}

// SIGINT's handler outside the program's run (libFuzzer's, or none).
void (*g_outer_int)(int) = SIG_DFL;

// A run that will not go idle (an image that keeps transmitting) is ended as Ctrl-C would end
// it, once the program's own handler is there; before that the alarm waits a little longer.
void on_alarm(int) {
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN && now.sa_handler != g_outer_int) {
    raise(SIGINT);
  } else {
    itimerval again{{0, 0}, {0, 10'000}};
    setitimer(ITIMER_REAL, &again, nullptr);
  }
}

// Redirect `fd` to `to` for the program's run; restored when this ends.
struct Redirect {
  int fd, saved;
  Redirect(int f, int to) : fd(f), saved(dup(f)) { dup2(to, fd); }
  ~Redirect() {
    dup2(saved, fd);
    close(saved);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Sanitizer reports go to the real stderr, not to the run's captured one.
  static const int report_fd = dup(STDERR_FILENO);
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(report_fd)));
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemFile image, out, err;
  if (size < 5) return -1;
  struct sigaction outer {};
  sigaction(SIGINT, nullptr, &outer);
  g_outer_int = outer.sa_handler;
  std::uint32_t image_size = 0;
  std::memcpy(&image_size, data, 4);
  if (image_size > size - 5) return -1;
  const std::uint8_t *p = data + 4;
  image.set(p, image_size);
  p += image_size;
  const std::size_t options_size = std::min<std::size_t>(*p, data + size - p - 1);
  ++p;
  const std::string options(reinterpret_cast<const char *>(p), options_size);
  p += options_size;
  const std::size_t stream_size = static_cast<std::size_t>(data + size - p);
  if (stream_size > 4096) return -1;  // the pipe holds it all

  std::vector<std::string> args{"pravolin-sim", "--elf", image.path(), "--serial", "stdio", "--speed", "fast",
                                "--exit-after-idle", "5"};
  std::size_t start = 0;
  while (start <= options.size()) {
    const std::size_t end = std::min(options.find('\n', start), options.size());
    if (!option(options.substr(start, end - start), args) && end > start) return -1;
    start = end + 1;
  }

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  if (stream_size && write(pipe_fds[1], p, stream_size) != static_cast<ssize_t>(stream_size)) std::abort();
  close(pipe_fds[1]);
  out.set(nullptr, 0);
  err.set(nullptr, 0);
  int status = 0;
  {
    Redirect in(STDIN_FILENO, pipe_fds[0]), o(STDOUT_FILENO, out.fd), e(STDERR_FILENO, err.fd);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    itimerval limit{{0, 0}, {0, 300'000}};
    setitimer(ITIMER_REAL, &limit, nullptr);
    status = pravolin_sim_main(static_cast<int>(args.size()), argv.data());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  close(pipe_fds[0]);

  FUZZ_CHECK(status == 0 || status == 1 || status == 2, "exit status " + std::to_string(status));
  const std::string text = err.text();
  FUZZ_CHECK(text.empty() || text.back() == '\n', "stderr ends a line: " + text);
  std::vector<std::string> lines;
  for (std::size_t a = 0; a < text.size();) {
    const std::size_t b = text.find('\n', a);
    lines.push_back(text.substr(a, b - a));
    a = b + 1;
  }
  for (const std::string &line : lines) FUZZ_CHECK(line.empty() || fuzz::one_clean_line(line), line);
  if (status == 1 || status == 2) {
    FUZZ_CHECK(!lines.empty() && lines.back().rfind("pravolin-sim: ", 0) == 0, "the run's end is said: " + text);
  }
  if (status == 1) {
    FUZZ_CHECK(lines.back().find("firmware stopped") != std::string::npos, lines.back());
  }
  return 0;
}
