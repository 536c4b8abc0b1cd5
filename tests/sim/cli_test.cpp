// The built simulator program: the serial line on stdio, and its answers to bad usage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/sim/board_rig.h"

namespace e2e {
namespace {

// Runs the built simulator as a child process and judges it from outside, by exit status, stdout
// and stderr. run_sim forks and executes it, feeds its stdin through a pipe and gathers both
// outputs until they close or the time limit passes. One test expects exact answers on stdout. The
// parameterized one expects status 2 and a single line naming the bad argument, with some cases
// built on damaged firmware copies that altered_image writes while the parameters are generated,
// before any test runs.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

// Run the simulator with `args`, `input` on its stdin (then end of file); kill it after `limit`.
Outcome run_sim(const std::vector<std::string> &args, const std::string &input,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals must go once they are duplicated: a child still holding in[1] would never see
    // end of file on its own stdin.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char *> argv;
    std::string exe = PRAVOLIN_SIM_EXE;
    argv.push_back(exe.data());
    // execv wants writable char pointers, so they point into this copy, which no longer grows once
    // they are taken.
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test process, and the caller sees status 127.
    _exit(127);
  }
  // If the parent kept the write ends of out and err, its reads below would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is tiny; a full pipe would need far more than a pipe's buffer.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a child that has already exited fails here as a test failure
  // instead of killing the test process.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "could not write the simulator's stdin";
  }
  close(in[1]);

  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // Recomputed on each pass, so the limit covers the whole run and not each wait; a poll that
    // times out comes back here and ends in the kill.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed write end can show up as POLLHUP without POLLIN; the read then returns 0 and the
      // pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, and the cleanup loop below skips them too.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Death by a signal leaves status at -1, so it cannot pass for an exit code.
  if (!killed && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(Cli, StdioAnswersIdentifyAndMetadataThenExitsWhenIdle) {
  ASSERT_TRUE(std::filesystem::exists(PRAVOLIN_FIRMWARE_ELF)) << "build the image with `make firmware`";
  const Outcome o = run_sim({"--serial", "stdio", "--exit-after-idle", "50"}, "\x02\x04");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, text(concat({kGreeting, kIdent, kMetadata})));
}

struct BadUsage {
  const char *name;
  std::vector<std::string> args;
  std::string named;  // the message names this
};

// A copy of the image in the test's temporary directory, changed by `edit`.
template <typename Edit>
std::string altered_image(const std::string &name, Edit edit) {
  const std::string path = testing::TempDir() + name;
  std::ifstream in(PRAVOLIN_FIRMWARE_ELF, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The edits index up to byte 19, so an image that is missing or too short is written out
  // unedited.
  if (image.size() > 20) edit(image);
  std::ofstream(path, std::ios::binary) << image;
  return path;
}

void PrintTo(const BadUsage &c, std::ostream *os) { *os << c.name; }

class CliBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(CliBadUsage, ExitsTwoWithOneLine) {
  const BadUsage &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--serial", "stdio", "--exit-after-idle", "20"});
  const Outcome o = run_sim(args, "");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  // One newline in all, and it is the last character: the whole message is one line.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.back(), '\n') << o.err;
  EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
}

std::vector<BadUsage> bad_usage_cases() {
  // Cut short inside its program headers.
  const std::string truncated = altered_image("pravolin-truncated.elf", [](std::string &i) { i.resize(80); });
  // A 32-bit little-endian ELF for another machine: e_machine (offset 18) = 3, Intel 80386.
  const std::string x86 = altered_image("pravolin-x86.elf", [](std::string &i) { i[18] = 3; i[19] = 0; });
  return {
      {"MissingElf", {"--elf", "/nonexistent/pravolin.elf"}, "/nonexistent/pravolin.elf"},
      {"NonArmElf", {"--elf", "/bin/sh"}, "/bin/sh"},
      {"ElfForAnotherMachine", {"--elf", x86}, x86},
      {"TruncatedElf", {"--elf", truncated}, truncated},
      {"UnknownDumpSymbol", {"--dump", "no_such_symbol"}, "no_such_symbol"},
      {"MalformedInputs", {"--inputs", "counter:fast"}, "counter:fast"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cli, CliBadUsage, ::testing::ValuesIn(bad_usage_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
