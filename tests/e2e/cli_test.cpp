// The built simulator program: the serial line on stdio, and its answers to bad usage.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/board_rig.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using test_support::ProcessResult;

// Run the simulator with `args`, `input` on its stdin (then end of file); killed after `limit`.
ProcessResult run_sim(const std::vector<std::string> &args, const std::string &input,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> argv{PRAVOLIN_SIM_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions options;
  options.input = input;
  options.limit = limit;
  return test_support::run_bounded(argv, options);
}

// True when `err` is lines of printable text: no control byte but the line ends, so no
// escape sequence reaches the user's terminal.
bool plain_lines(const std::string &err) {
  return std::none_of(err.begin(), err.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\n') || u == 0x7F;
  });
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(Cli, StdioAnswersIdentifyAndMetadataThenExitsWhenIdle) {
  ASSERT_TRUE(std::filesystem::exists(PRAVOLIN_FIRMWARE_ELF)) << "build the image with `make firmware`";
  const ProcessResult o = run_sim({"--serial", "stdio", "--exit-after-idle", "50"}, "\x02\x04");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, text(concat({kGreeting, kIdent, kMetadata})));
}

// stdout's reader leaves early (`... | head -c 10`): the run ends cleanly, says so on one line,
// still prints its dumps, and exits 0 rather than dying of SIGPIPE.
TEST(Cli, ClosedStdoutEndsTheRunCleanly) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  close(out[0]);  // nobody will read what the simulator writes
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[1], err[0], err[1]}) close(fd);
    execl(PRAVOLIN_SIM_EXE, PRAVOLIN_SIM_EXE, "--serial", "stdio", "--exit-after-idle", "50", "--dump", "sample:4",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Identify, again and again: replies the firmware sends into the closed pipe.
  const std::string ask(64, '\x02');
  ASSERT_EQ(write(in[1], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": " << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("sample @ 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("pravolin-sim: stdout closed by its reader; the run ended\n"), std::string::npos) << text;
  EXPECT_TRUE(plain_lines(text)) << text;
}

#ifdef PRAVOLIN_TEST_IMAGES
// A client that sends without pause, on stdin: everything it sent comes back from an echo image,
// in order, however little of it the simulator holds at a time.
TEST(Cli, FloodOnStdinArrivesWhole) {
  std::string flood(20000, '\0');
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>(i * 7 + i / 256);
  const ProcessResult o = run_sim({"--elf", std::string(PRAVOLIN_TEST_IMAGES) + "/hostile_echo.elf", "--serial",
                                   "stdio", "--exit-after-idle", "5"},
                                  flood);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out == flood) << o.out.size() << " of " << flood.size() << " bytes came back";
}
#endif

// A dump's length in decimal or hex; the bytes go to stderr after the run, which ends as usual.
// Two boards on one --link: the second is refused with one line naming the first, whose link stays;
// a hang-up ends the first like Ctrl-C, and its link goes with it.
TEST(Cli, LinkOfARunningSimulatorIsRefusedAndAHangUpRemovesIt) {
  const test_support::TempDir dir("pravolin-cli-link");
  const std::filesystem::path link = dir / "tty";
  {
    test_support::Simulator first(PRAVOLIN_SIM_EXE, PRAVOLIN_FIRMWARE_ELF, link, "const:0");
    const auto not_ready = first.wait_ready();
    ASSERT_FALSE(not_ready) << *not_ready;
    const std::filesystem::path port = std::filesystem::read_symlink(link);

    const ProcessResult second = run_sim({"--serial", "pty", "--link", link.string()}, "", std::chrono::seconds(20));
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
    EXPECT_NE(second.err.find(port.string()), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("(pid " + std::to_string(first.pid()) + ")"), std::string::npos) << second.err;
    EXPECT_EQ(std::filesystem::read_symlink(link), port) << "the refused run changed the link";

    ASSERT_EQ(kill(first.pid(), SIGHUP), 0);
    EXPECT_EQ(first.wait_exit(10000), 0) << first.log();
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link stayed after SIGHUP";
}

TEST(Cli, DumpLengthsInDecimalAndHex) {
  for (const char *dump : {"sample:16", "sample:0x10"}) {
    const ProcessResult o = run_sim({"--serial", "stdio", "--exit-after-idle", "20", "--dump", dump}, "");
    EXPECT_EQ(o.status, 0) << dump << ": " << o.err;
    EXPECT_NE(o.err.find("sample @ 0x"), std::string::npos) << dump << ": " << o.err;
    EXPECT_NE(o.err.find("(16 bytes)"), std::string::npos) << dump << ": " << o.err;
  }
}

// Idle times up to the limit are kept as they are: a long one neither wraps round to none
// (an exit at once, before the replies) nor ends the run early.
// Read `fd` into `out` until `want` appears (or, with `want` empty, until end of file), for at most `limit`.
bool read_until(int fd, std::string &out, const std::string &want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (want.empty() || out.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return want.empty();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// SIGINT, SIGTERM and SIGHUP end the run the usual way: status 0, and what is printed after the run still comes.
TEST(Cli, StopSignalsEndTheRunAsUsual) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const test_support::Spawned p =
        test_support::spawn_merged({PRAVOLIN_SIM_EXE, "--serial", "stdio", "--dump", "sample:4"});
    ASSERT_GE(p.pid, 0);
    std::string out;
    const bool booted = read_until(p.out, out, "Hello I am", std::chrono::seconds(30));
    EXPECT_TRUE(booted) << sig << ": " << out;
    kill(p.pid, booted ? sig : SIGKILL);
    EXPECT_TRUE(read_until(p.out, out, "", std::chrono::seconds(30))) << sig << ": " << out;
    close(p.out);
    EXPECT_EQ(test_support::wait_status(p.pid), 0) << sig << ": " << out;
    EXPECT_NE(out.find("sample @ 0x"), std::string::npos) << sig << ": " << out;
  }
}

TEST(Cli, LongIdleTimeIsKept) {
  const ProcessResult o =
      run_sim({"--serial", "stdio", "--exit-after-idle", "18446745"}, "\x02\x04", std::chrono::seconds(3));
  EXPECT_TRUE(o.timed_out) << "status " << o.status << ": " << o.err;
  EXPECT_EQ(o.out, text(concat({kGreeting, kIdent, kMetadata})));
}

// A case's arguments and the text its message names; `{dir}` in either stands for the test's own
// folder, which holds the files the cases name (CliBadUsage::SetUp).
struct BadUsage {
  const char *name;
  std::vector<std::string> args;
  std::string named;  // the message names this
};

void PrintTo(const BadUsage &c, std::ostream *os) { *os << c.name; }

// `text` with each `{dir}` replaced by `dir`.
std::string in_dir(std::string text, const std::string &dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

class CliBadUsage : public ::testing::TestWithParam<BadUsage> {
 protected:
  // The files the cases name, made in this test's folder.
  void SetUp() override {
    std::ifstream in(PRAVOLIN_FIRMWARE_ELF, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 20u) << "build the image with `make firmware`";
    // Cut short inside its program headers.
    std::ofstream(dir_ / "truncated.elf", std::ios::binary) << image.substr(0, 80);
    // A 32-bit little-endian ELF for another machine: e_machine (offset 18) = 3, Intel 80386.
    std::string x86 = image;
    x86[18] = 3;
    x86[19] = 0;
    std::ofstream(dir_ / "x86.elf", std::ios::binary) << x86;
    // A FIFO nobody writes: opening it for reading would wait for ever.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A file content with a line break, a colour change and a NUL.
    std::ofstream(dir_ / "hostile.vcd", std::ios::binary)
        << std::string("$var wire 1 ! w $end $enddefinitions $end #0\n\x1b[31mred") + '\0' + "x\n";
  }

  test_support::TempDir dir_{"pravolin-cli-usage"};
};

TEST_P(CliBadUsage, ExitsTwoWithOneLine) {
  const BadUsage &c = GetParam();
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(in_dir(a, dir_.string()));
  args.insert(args.end(), {"--serial", "stdio", "--exit-after-idle", "20"});
  const std::string named = in_dir(c.named, dir_.string());
  const ProcessResult o = run_sim(args, "");
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.err.back(), '\n') << o.err;
  EXPECT_TRUE(plain_lines(o.err)) << o.err;
  EXPECT_NE(o.err.find(named), std::string::npos) << o.err;
}

std::vector<BadUsage> bad_usage_cases() {
  return {
      {"MissingElf", {"--elf", "/nonexistent/pravolin.elf"}, "/nonexistent/pravolin.elf"},
      {"NonArmElf", {"--elf", "/bin/sh"}, "/bin/sh"},
      {"ElfForAnotherMachine", {"--elf", "{dir}/x86.elf"}, "{dir}/x86.elf"},
      {"TruncatedElf", {"--elf", "{dir}/truncated.elf"}, "{dir}/truncated.elf"},
      {"UnknownDumpSymbol", {"--dump", "no_such_symbol"}, "no_such_symbol"},
      {"MalformedInputs", {"--inputs", "counter:fast"}, "counter:fast"},
      // Files that are not regular, or not readable to their end, refused before anything runs.
      {"ElfFifo", {"--elf", "{dir}/fifo"}, "not a regular file (a FIFO)"},
      {"ElfDirectory", {"--elf", "{dir}"}, "cannot read: Is a directory"},
      {"ElfDevice", {"--elf", "/dev/zero"}, "not a regular file (a character device)"},
      {"VcdFifo", {"--inputs", "vcd:{dir}/fifo"}, "not a regular file (a FIFO)"},
      {"VcdEndlessDevice", {"--inputs", "vcd:/dev/zero"}, "not a regular file (a character device)"},
      {"VcdDirectory", {"--inputs", "vcd:{dir}"}, "cannot read: Is a directory"},
      {"VcdReadError", {"--inputs", "vcd:/proc/self/mem"}, "cannot read: Input/output error"},
      // Outside text shown escaped, on one line: a name with a line break and an OSC title sequence.
      {"HostileFileName", {"--elf", "{dir}/no\nsuch\x1b]0;owned\x07.elf"}, "no\\nsuch\\x1B]0;owned\\x07.elf"},
      {"HostileVcdContent", {"--inputs", "vcd:{dir}/hostile.vcd"}, "'\\x1B[31mred\\x00x'"},
      // Numbers out of range refused, not wrapped.
      {"IdleAboveLimit", {"--exit-after-idle", "1000000001"}, "--exit-after-idle"},
      {"IdleAbove64Bits", {"--exit-after-idle", "18446744073709551616"}, "--exit-after-idle"},
      {"IdleNegative", {"--exit-after-idle", "-1"}, "--exit-after-idle"},
      // Dumps checked before the run: the range must be memory, the length a plain number.
      {"DumpPastSram", {"--dump", "sample:65536"}, "sample"},
      {"DumpLengthSigned", {"--dump", "sample:+16"}, "LEN must be a number"},
      {"DumpLengthSpaced", {"--dump", "sample:16 "}, "LEN must be a number"},
      {"DumpLengthZero", {"--dump", "sample:0"}, "LEN must be a number"},
      // Empty values are errors, as blank ones are.
      {"EmptyInputs", {"--inputs", ""}, "empty source"},
      {"EmptyLink", {"--link", ""}, "--link: empty path"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cli, CliBadUsage, ::testing::ValuesIn(bad_usage_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef PRAVOLIN_TEST_IMAGES
// An image that misbehaves (tests/e2e/images/hostile.S): how the run ends, the one line it
// ends with, and what the image recorded in `result` (CFSR, HFSR as bytes in memory order).
struct HostileImage {
  const char *name;
  int status;
  std::string says;    // in the last line of stderr; empty: no message
  std::string result;  // the bytes of --dump result:8
};

void PrintTo(const HostileImage &c, std::ostream *os) { *os << c.name; }

class CliHostileImage : public ::testing::TestWithParam<HostileImage> {};

TEST_P(CliHostileImage, EndsAsTheProcessorWould) {
  const HostileImage &c = GetParam();
  const std::string image = std::string(PRAVOLIN_TEST_IMAGES) + "/hostile_" + c.name + ".elf";
  const ProcessResult o =
      run_sim({"--elf", image, "--serial", "stdio", "--exit-after-idle", "5", "--dump", "result:8"}, "");
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_TRUE(plain_lines(o.err)) << o.err;
  EXPECT_NE(o.err.find("result @ 0x20000000 (8 bytes):\n  20000000: " + c.result + "\n"), std::string::npos) << o.err;
  const std::size_t said = o.err.find("pravolin-sim: ");
  if (c.says.empty()) {
    EXPECT_EQ(said, std::string::npos) << o.err;
    return;
  }
  ASSERT_NE(said, std::string::npos) << o.err;
  const std::string line = o.err.substr(said);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << o.err;
  EXPECT_NE(line.find(c.says), std::string::npos) << o.err;
  EXPECT_EQ(line.find("pc 0x"), line.rfind("pc 0x")) << "the pc once: " << line;
}

INSTANTIATE_TEST_SUITE_P(Cli, CliHostileImage,
                         ::testing::Values(
                             // BYPASS with XTAL 0, then SysTick on the system clock: no clock to count.
                             HostileImage{"clock_xtal0", 1,
                                          "firmware stopped: system clock undefined: RCC selects the main "
                                          "oscillator with XTAL 0x00, a reserved value",
                                          "00 00 00 00 00 00 00 00"},
                             // WFE and YIELD in both widths are hints: each WFE waits for one SysTick
                             // interrupt, and the image goes on to its mark.
                             HostileImage{"hints", 0, "", "0d 60 00 00 02 00 00 00"},
                             // UDF with UsageFault enabled: UsageFault, UFSR.UNDEFINSTR.
                             HostileImage{"udf_usagefault", 1,
                                          "firmware stopped in FaultISR: UsageFault (exception 6): undefined "
                                          "instruction at pc 0x",
                                          "00 00 01 00 00 00 00 00"},
                             // UDF with UsageFault disabled: escalated to HardFault, HFSR.FORCED.
                             HostileImage{"udf_hardfault", 1,
                                          "firmware stopped in FaultISR: HardFault (exception 3): undefined "
                                          "instruction at pc 0x",
                                          "00 00 01 00 00 00 00 40"},
                             // The same two with the handlers named otherwise: the spin in a
                             // handler is the stop, whatever its name.
                             HostileImage{"udf_usagefault_renamed", 1,
                                          "firmware stopped in trouble: UsageFault (exception 6): undefined "
                                          "instruction at pc 0x",
                                          "00 00 01 00 00 00 00 00"},
                             HostileImage{"udf_hardfault_renamed", 1,
                                          "firmware stopped in trouble: HardFault (exception 3): undefined "
                                          "instruction at pc 0x",
                                          "00 00 01 00 00 00 00 40"},
                             // An interrupt the image has no handler of its own for, taken into
                             // the one its unused vectors share.
                             HostileImage{"unexpected_irq", 1,
                                          "firmware stopped in spare: interrupt 5 (exception 21), interrupted pc 0x",
                                          "00 00 00 00 00 00 00 00"},
                             // Thread mode spinning while interrupts come is idle, not stopped:
                             // SysTick's handler runs three times after it.
                             HostileImage{"idle", 0, "", "00 00 00 00 03 00 00 00"}),
                         [](const auto &info) { return std::string(info.param.name); });

// SETEND, in either form, is no ARMv7-M instruction: UsageFault, UFSR.UNDEFINSTR, as for UDF.
INSTANTIATE_TEST_SUITE_P(NotArmv7m, CliHostileImage,
                         ::testing::Values(HostileImage{"setend_le", 1,
                                                        "firmware stopped in FaultISR: UsageFault (exception 6): "
                                                        "undefined instruction at pc 0x",
                                                        "00 00 01 00 00 00 00 00"},
                                           HostileImage{"setend_be", 1,
                                                        "firmware stopped in FaultISR: UsageFault (exception 6): "
                                                        "undefined instruction at pc 0x",
                                                        "00 00 01 00 00 00 00 00"}),
                         [](const auto &info) { return std::string(info.param.name); });

// SP that never goes below the stack region's top (the region lies below the reset SP) used none of it.
TEST(Cli, StackReportWithSpAboveTheTopIsNoneUsed) {
  const ProcessResult o = run_sim({"--elf", std::string(PRAVOLIN_TEST_IMAGES) + "/hostile_stack_above_top.elf",
                                   "--serial", "stdio", "--exit-after-idle", "5", "--stack-report"},
                                  "");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_NE(o.err.find("stack: lowest SP 0x20007ff8, 0 of 2048 bytes used"), std::string::npos) << o.err;
}
#endif

}  // namespace
}  // namespace e2e
