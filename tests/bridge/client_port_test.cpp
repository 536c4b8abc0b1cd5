// The client's port sees other programs open and close it (inotify on the slave the bridge itself holds
// open), knows which programs hold it, and keeps what the client has not read countable and droppable.
#include "bridge/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ClientPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pravolin-client-port.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Waits (bounded) until the port's events are readable.
  static bool event(const bridge::ClientPort &port) {
    pollfd p{port.watch_fd(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
  }
  fs::path dir_;
};

// A child that opens the port, says so, and waits to be killed: a client that holds the port until it
// dies, its descriptor closed by the kernel.
pid_t holder(const std::string &path, int ready) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    const char ok = fd >= 0 ? '1' : '0';
    if (write(ready, &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  return pid;
}

TEST_F(ClientPortTest, SeesAClientOpenItAndItsDeathClose) {
  bridge::ClientPort port((dir_ / "client.pty").string());
  EXPECT_FALSE(port.closed_since());
  EXPECT_TRUE(port.holders().empty()) << "the bridge's own hold is not counted";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = holder(port.path(), ready[1]);
  ASSERT_GT(child, 0);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  ASSERT_TRUE(event(port));
  EXPECT_FALSE(port.closed_since()) << "an open is not a close";
  const std::vector<std::string> held = port.holders();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("(pid " + std::to_string(child) + ")"), std::string::npos) << held[0];
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(event(port));
  EXPECT_TRUE(port.closed_since());
  EXPECT_TRUE(port.holders().empty());
  EXPECT_FALSE(port.closed_since()) << "each event is read once";
  close(ready[0]);
  close(ready[1]);
}

// A close followed by an open (a client's scan, then its acquisition) leaves the port held.
TEST_F(ClientPortTest, CloseThenOpenIsNoClose) {
  bridge::ClientPort port((dir_ / "client.pty").string());
  const int first = open(port.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(first, 0);
  close(first);
  const int second = open(port.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(event(port));
  EXPECT_FALSE(port.closed_since());
  close(second);
  ASSERT_TRUE(event(port));
  EXPECT_TRUE(port.closed_since());
}

TEST_F(ClientPortTest, UnreadBytesCountedAndDropped) {
  bridge::ClientPort port((dir_ / "client.pty").string());
  const int client = open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  port.send(std::vector<std::uint8_t>(3000, 0x55));
  EXPECT_TRUE(port.queued()) << "at most " << bridge::ClientPort::kInFlight << " in the pty";
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  usleep(10'000);  // the pty's input count follows a write within moments
  EXPECT_EQ(port.unread(), 3000u);
  std::uint8_t buf[4096];
  const ssize_t n = read(client, buf, sizeof buf);
  ASSERT_EQ(n, static_cast<ssize_t>(bridge::ClientPort::kInFlight));
  EXPECT_EQ(port.consumed(), bridge::ClientPort::kInFlight);
  port.push();
  usleep(10'000);
  EXPECT_EQ(port.unread(), 3000u - bridge::ClientPort::kInFlight);
  port.drop_unread();
  EXPECT_EQ(port.unread(), 0u);
  EXPECT_EQ(port.consumed(), bridge::ClientPort::kInFlight);
  EXPECT_LT(read(client, buf, sizeof buf), 0) << "nothing left for the client";
  close(client);
}

// The client's discard of its unread input (tcflush, as the preload shim does before each command) is
// seen with the bytes it then sends; the bridge's own discard is not taken for the client's.
TEST_F(ClientPortTest, SeesTheClientDiscardItsInput) {
  bridge::ClientPort port((dir_ / "client.pty").string());
  const int client = open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  port.send(std::vector<std::uint8_t>(100, 0x55));
  port.drop_unread();
  std::vector<std::uint8_t> got;
  port.read(got);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(port.took_flush()) << "the bridge's own discard";
  port.send(std::vector<std::uint8_t>(100, 0x55));
  usleep(10'000);
  ASSERT_EQ(tcflush(client, TCIFLUSH), 0);
  const std::uint8_t command = 0x01;
  ASSERT_EQ(write(client, &command, 1), 1);
  pollfd p{port.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  usleep(10'000);
  port.read(got);
  EXPECT_EQ(got, std::vector<std::uint8_t>{command});
  EXPECT_TRUE(port.took_flush());
  EXPECT_FALSE(port.took_flush()) << "told once";
  EXPECT_EQ(port.unread(), 0u);
  close(client);
}

// After the client discarded its input (the shim does just before it writes a command), nothing more
// is written to it until its next bytes are taken: what went in between would be read as the first
// bytes of its new run.
TEST_F(ClientPortTest, WritesNothingAfterTheClientsDiscardUntilItsNextBytes) {
  bridge::ClientPort port((dir_ / "client.pty").string());
  const int client = open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(client, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(client, TCSANOW, &t), 0);
  port.send(std::vector<std::uint8_t>(3 * bridge::ClientPort::kInFlight, 0x55));  // one write in, the rest queued
  usleep(10'000);
  ASSERT_EQ(tcflush(client, TCIFLUSH), 0);
  pollfd p{port.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  std::vector<std::uint8_t> got;
  port.read(got);  // the discard's notice, no command yet
  EXPECT_TRUE(got.empty());
  port.push();
  usleep(10'000);
  std::uint8_t buf[64];
  EXPECT_EQ(read(client, buf, sizeof buf), -1) << "written after the client's discard";
  const std::uint8_t command = 0x01;
  ASSERT_EQ(write(client, &command, 1), 1);
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  usleep(10'000);
  port.read(got);
  EXPECT_EQ(got, std::vector<std::uint8_t>{command});
  EXPECT_TRUE(port.took_flush());
  port.push();
  usleep(10'000);
  EXPECT_GT(read(client, buf, sizeof buf), 0) << "writes go on once its command is taken";
  close(client);
}

}  // namespace
