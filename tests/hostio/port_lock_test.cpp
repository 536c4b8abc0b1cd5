// The port's advisory lock: taken by the first open of a port, refused to every other one (in this
// process or another, root included, where TIOCEXCL lets root through) with one line naming the
// holder, and free again once the holder's open file is closed or the holder is gone.
#include "hostio/port_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "hostio/pty.h"

namespace {

std::string own_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

int open_port(const std::string &path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// The refusal as the user reads it: held, one line, the port and the holder named.
void expect_refusal(const std::optional<hostio::LockRefusal> &r, const std::string &path, const std::string &holder) {
  ASSERT_TRUE(r) << "the lock was given twice";
  EXPECT_TRUE(r->held);
  EXPECT_EQ(r->line, path + " is in use by " + holder + "; one program per port");
  EXPECT_EQ(r->line.find('\n'), std::string::npos);
}

class PortLock : public ::testing::Test {
 protected:
  hostio::Pty port_{""};  // a terminal to lock, as the board's port is one
  const std::string path_ = port_.path();
};

TEST_F(PortLock, SecondOpenRefusedNamingTheHolderUntilTheFirstCloses) {
  const int first = open_port(path_), second = open_port(path_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(hostio::lock_port(first, path_));
  const std::string me = own_name() + " (pid " + std::to_string(getpid()) + ")";
  expect_refusal(hostio::lock_port(second, path_), path_, me);
  EXPECT_EQ(hostio::held_refusal(path_), path_ + " is in use by " + me + "; one program per port");
  close(first);  // the lock goes with its open file
  EXPECT_FALSE(hostio::held_refusal(path_));
  EXPECT_FALSE(hostio::lock_port(second, path_));
  close(second);
}

// Another process holds the port with TIOCEXCL as well. TIOCEXCL does not bind root (this open then
// succeeds), the lock does; for anyone else the open fails with EBUSY and held_refusal names the holder
// (as root, both are tried: the second in a child that becomes nobody).
TEST_F(PortLock, HeldByAnotherProcessRefusedRootIncludedAndFreeOnceItEnds) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    const int fd = open_port(path_);
    const char ok = fd >= 0 && !hostio::lock_port(fd, path_) && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(done[0], &c, 1);  // holds it until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const std::string holder = own_name() + " (pid " + std::to_string(child) + ")";

  const std::string refusal = path_ + " is in use by " + holder + "; one program per port";
  const int fd = open_port(path_);
  if (geteuid() == 0) {
    ASSERT_GE(fd, 0) << "TIOCEXCL bound root";
    expect_refusal(hostio::lock_port(fd, path_), path_, holder);
    // The same port for a user TIOCEXCL binds (nobody, in a child): EBUSY, and the holder still named.
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    const pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const int denied = open_port(path_);
      if (denied >= 0 || errno != EBUSY) _exit(3);
      _exit(hostio::held_refusal(path_) == refusal ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    EXPECT_EQ(status, 0) << "as nobody: 2 cannot be nobody, 3 the open was not refused with EBUSY, 4 the holder "
                            "was not named (exit status "
                         << WEXITSTATUS(status) << ")";
  } else {
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(hostio::held_refusal(path_), refusal);

  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(hostio::held_refusal(path_));
  const int after = fd >= 0 ? fd : open_port(path_);
  ASSERT_GE(after, 0);
  EXPECT_FALSE(hostio::lock_port(after, path_)) << "the lock outlived its holder";
  close(after);
  close(ready[0]);
}

}  // namespace
