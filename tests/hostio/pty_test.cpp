// The pseudo-terminal's raw settings and the --link rules: what is at the path before a program
// starts, whether it takes the path (also when several start at once), and what is left once it ends.
#include "hostio/pty.h"
#include "hostio/port_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(Pty, RawAt115200ForTheClientThatOpensIt) {
  hostio::Pty pty("");
  const int client = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(client, &t), 0);
  EXPECT_TRUE(hostio::is_raw(t));
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  close(client);
}

// --link: what is at the path before the simulator starts, whether it takes the path, and what
// is left once it ends. Only a link of an earlier run (to a pty that is gone) is replaced; a link
// to a pty still open is refused with its holder named; nothing else at the path or beside it is
// touched, and at exit the link goes only while it still points at this simulator's pty.
struct LinkCase {
  const char *name;
  // Prepare the folder; `live` is the path of a pty the test holds open.
  std::function<void(const std::string &link, const std::string &live)> before;
  bool taken;                // the simulator makes its link
  const char *refusal;       // when not: a part of the one-line message
  // Between start and exit (taken only): what happens to the link meanwhile.
  std::function<void(const std::string &link)> during;
  // After exit: the state the folder must be in.
  std::function<void(const std::string &link, const std::string &live)> after;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool gone(const std::string &path) { return !std::filesystem::exists(std::filesystem::symlink_status(path)); }

class Link : public ::testing::TestWithParam<LinkCase> {
 protected:
  test_support::TempDir folder_{"hostio-pty"};
  std::string dir_ = folder_.string(), link_ = dir_ + "/tty";
};

TEST_P(Link, TakesOnlyWhatAnEarlierRunLeft) {
  const LinkCase &c = GetParam();
  int live_master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(live_master, 0);
  ASSERT_EQ(grantpt(live_master), 0);
  ASSERT_EQ(unlockpt(live_master), 0);
  const std::string live = ptsname(live_master);
  c.before(link_, live);
  if (c.taken) {
    auto pty = std::make_unique<hostio::Pty>(link_);
    ASSERT_TRUE(std::filesystem::is_symlink(link_));
    EXPECT_EQ(std::filesystem::read_symlink(link_).string(), pty->path());
    const std::string target = std::filesystem::read_symlink(link_);
    EXPECT_TRUE(target.starts_with("/dev/pts/")) << target;
    EXPECT_NE(target, live);
    if (c.during) c.during(link_);
    pty.reset();
  } else {
    try {
      hostio::Pty pty(link_);
      ADD_FAILURE() << "the link was taken";
    } catch (const std::runtime_error &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  c.after(link_, live);
  close(live_master);
}

INSTANTIATE_TEST_SUITE_P(
    Pty, Link,
    ::testing::Values(
        LinkCase{"StaleLinkReplacedAndRemovedAtExit",
                 [](const std::string &l, const std::string &) { ASSERT_EQ(symlink("/dev/pts/999999", l.c_str()), 0); },
                 true, "", {}, [](const std::string &l, const std::string &) { EXPECT_TRUE(gone(l)); }},
        LinkCase{"LinkToALivePtyRefusedNamingItsHolder",
                 [](const std::string &l, const std::string &live) { ASSERT_EQ(symlink(live.c_str(), l.c_str()), 0); },
                 false, "(pid ", {},
                 [](const std::string &l, const std::string &live) {
                   EXPECT_EQ(std::filesystem::read_symlink(l).string(), live);
                 }},
        LinkCase{"UsersOwnSymlinkKept",
                 [](const std::string &l, const std::string &) { ASSERT_EQ(symlink("notes.txt", l.c_str()), 0); },
                 false, "not to a program's pty", {},
                 [](const std::string &l, const std::string &) {
                   EXPECT_EQ(std::filesystem::read_symlink(l).string(), "notes.txt");
                 }},
        LinkCase{"RegularFileKept", [](const std::string &l, const std::string &) { std::ofstream(l) << "keep me"; },
                 false, "exists and is not a symlink", {},
                 [](const std::string &l, const std::string &) { EXPECT_EQ(slurp(l), "keep me"); }},
        LinkCase{"FileUnderTheTemporaryNameKept",
                 [](const std::string &l, const std::string &) {
                   std::ofstream(l + ".new" + std::to_string(getpid())) << "mine";
                 },
                 true, "", {},
                 [](const std::string &l, const std::string &) {
                   EXPECT_TRUE(gone(l));
                   EXPECT_EQ(slurp(l + ".new" + std::to_string(getpid())), "mine");
                 }},
        LinkCase{"LinkTakenOverByALaterRunLeftAtExit", [](const std::string &, const std::string &) {}, true, "",
                 [](const std::string &l) {
                   std::filesystem::remove(l);
                   ASSERT_EQ(symlink("/dev/pts/999998", l.c_str()), 0);
                 },
                 [](const std::string &l, const std::string &) {
                   EXPECT_EQ(std::filesystem::read_symlink(l).string(), "/dev/pts/999998");
                 }}),
    [](const auto &info) { return std::string(info.param.name); });


// A run that died left its link; the kernel hands its pty number to the next run, whose own new pty
// the link then names. That link is the dead run's and is replaced, not refused as "still running".
TEST(Pty, LinkToADeadRunsNumberThatCameBackToUsIsReplaced) {
  const test_support::TempDir folder("hostio-pty");
  const std::string link = folder.string() + "/tty";
  bool reused = false;
  // The number comes back unless another process takes it in between: a few tries.
  for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
    std::string dead;
    {
      hostio::Pty earlier("");
      dead = earlier.path();
      std::filesystem::remove(link);
      ASSERT_EQ(symlink(dead.c_str(), link.c_str()), 0);
    }  // the earlier run's master closes: its number is free again
    std::unique_ptr<hostio::Pty> next;
    try {
      next = std::make_unique<hostio::Pty>(link);
    } catch (const std::runtime_error &e) {
      ADD_FAILURE() << "pty " << dead << " reused: " << e.what();
      break;
    }
    reused = next->path() == dead;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), next->path());
  }
  EXPECT_TRUE(reused) << "the kernel never gave the freed pty number back in 5 tries";
}

// Programs given one --link at the same instant, each with a pty of its own, all checking at once:
// exactly one takes the link, every other is refused naming it, and the link names the winner's pty
// until the winner ends. Without the lock around the check and the rename, several find the path
// free (or the same stale link) and the last rename silently wins.
// A folder of the test's own, removed after it whatever the outcome.
class LinkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/hostio-pty-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LinkFolder, ProgramsStartedTogetherOnOneLinkExactlyOneTakesIt) {
  constexpr int kPrograms = 6, kRounds = 20;
  const std::string link = dir_ + "/tty";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + (round % 2 ? ", over a stale link" : ", no link before"));
    if (round % 2) {
      ASSERT_EQ(symlink("/dev/pts/999997", link.c_str()), 0);
    }
    int gate[2], done[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(done), 0);
    struct Child {
      pid_t pid;
      int said;  // 'W' and the pty's path when it took the link, else 'R' and the refusal
    };
    std::vector<Child> children;
    for (int k = 0; k < kPrograms; ++k) {
      int said[2];
      ASSERT_EQ(pipe(said), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        close(done[1]);
        close(said[0]);
        char c;
        (void)!read(gate[0], &c, 1);  // all start when the gate closes
        std::string report;
        std::unique_ptr<hostio::Pty> pty;
        try {
          pty = std::make_unique<hostio::Pty>(link);
          report = "W" + pty->path();
        } catch (const std::runtime_error &e) {
          report = std::string("R") + e.what();
        }
        (void)!write(said[1], report.data(), report.size());
        close(said[1]);
        (void)!read(done[0], &c, 1);  // the winner keeps its link until every report is in
        pty.reset();
        _exit(0);
      }
      close(said[1]);
      children.push_back({pid, said[0]});
    }
    close(gate[0]);
    close(done[0]);
    close(gate[1]);
    std::vector<std::string> winners, refusals;
    for (const Child &c : children) {
      std::string report;
      char buf[512];
      for (ssize_t n; (n = read(c.said, buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
      close(c.said);
      (report.starts_with("W") ? winners : refusals).push_back(report.substr(1));
    }
    const bool one = winners.size() == 1;
    EXPECT_TRUE(one) << "the link was taken by " << winners.size() << " programs";
    if (one) {
      EXPECT_EQ(std::filesystem::read_symlink(link).string(), winners[0]);
      for (const std::string &r : refusals) {
        EXPECT_NE(r.find("points at " + winners[0] + ", the port of "), std::string::npos) << r;
        EXPECT_NE(r.find("(pid "), std::string::npos) << r;
      }
    }
    close(done[1]);
    for (const Child &c : children) waitpid(c.pid, nullptr, 0);
    EXPECT_TRUE(gone(link)) << "the winner's link outlived it";
    std::filesystem::remove(link);
    if (!one) break;  // one round shows it
  }
}

// A folder lock some program keeps (no check and rename takes that long) is waited for a bounded
// time, then refused naming the holder: never a hang, never a link made unlocked.
TEST_F(LinkFolder, KeptLockedIsRefusedNamingTheHolder) {
  const std::string dir = dir_;
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  try {
    hostio::Pty pty(dir + "/tty");
    ADD_FAILURE() << "the link was made while the folder was locked";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("stays locked by " + hostio::process_name(getpid())), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(gone(dir + "/tty"));
  close(folder);
}

}  // namespace
