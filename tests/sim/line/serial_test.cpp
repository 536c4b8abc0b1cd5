// The serial line's ends: the pty in raw mode with clients coming and going, stdin/stdout,
// and the in-memory end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/line/serial.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte a line discipline would act on: CR, LF, ^C, NUL, ^D, ^Q/^S, ^Z, ^\, DEL, 0xFF.
const Bytes kSpecial = {0x0D, 0x0A, 0x03, 0x00, 0x04, 0x11, 0x13, 0x1A, 0x1C, 0x7F, 0xFF, 0x0D};

class PtyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stream_.reset();
    if (client_ >= 0) close(client_);
  }

  void open_stream() {
    stream_ = sim::open_pty(link_);
    ASSERT_TRUE(std::filesystem::is_symlink(link_));
  }
  void open_client() {
    client_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(client_, 0);
  }
  void close_client() {
    close(client_);
    client_ = -1;
  }
  void send(const std::string &text) {
    for (char c : text) stream_->send(static_cast<std::uint8_t>(c));
  }

  // What the client can read within `ms`, stopping early once `want` bytes are in.
  Bytes client_reads(std::size_t want, int ms = 300) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{client_, POLLIN, 20};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        std::uint8_t buf[256];
        const ssize_t n = read(client_, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
      }
    }
    return got;
  }

  // What the simulator side receives within `ms`, stopping early once `want` bytes are in.
  Bytes stream_reads(std::size_t want, int ms = 300) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{stream_->wait_fd(), POLLIN, 0};
      poll(&p, 1, 20);
      stream_->poll_input(got);
    }
    return got;
  }

  static Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

  test_support::TempDir dir_{"sim-serial"};
  std::string link_ = dir_.string() + "/tty";
  std::unique_ptr<sim::ByteStream> stream_;
  int client_ = -1;
};

TEST_F(PtyTest, RawBothWaysAndNoEcho) {
  open_stream();
  open_client();
  termios t{};
  ASSERT_EQ(tcgetattr(client_, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&t), B115200);

  ASSERT_EQ(write(client_, kSpecial.data(), kSpecial.size()), static_cast<ssize_t>(kSpecial.size()));
  EXPECT_EQ(stream_reads(kSpecial.size()), kSpecial);
  for (auto b : kSpecial) stream_->send(b);
  EXPECT_EQ(client_reads(kSpecial.size() + 1), kSpecial);  // nothing added (no CR before LF)
  EXPECT_TRUE(stream_reads(1, 50).empty());                // and nothing echoed back
  EXPECT_FALSE(stream_->input_closed());
}

TEST_F(PtyTest, BytesWithoutAListenerAreDropped) {
  open_stream();
  send("greeting before anyone listens\r\n");
  open_client();
  send("1ALS");
  EXPECT_EQ(client_reads(5), bytes("1ALS"));

  // Unread bytes of a client that went away do not wait for the next one either.
  send("unread tail");
  close_client();
  Bytes none;
  stream_->poll_input(none);  // the board looks after the hang-up wakes it
  send("while closed");
  open_client();
  send("fresh");
  EXPECT_EQ(client_reads(6), bytes("fresh"));

  // The client's bytes still arrive after reopening.
  ASSERT_EQ(write(client_, "\x02", 1), 1);
  EXPECT_EQ(stream_reads(1), Bytes{0x02});
}

TEST_F(PtyTest, WaitFdWakesOnInputAndHangUpButDoesNotSpin) {
  open_stream();
  const auto readable = [&](int ms) {
    pollfd p{stream_->wait_fd(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  };
  Bytes got;
  stream_->poll_input(got);
  EXPECT_FALSE(readable(20)) << "no client: the board must be able to sleep";
  open_client();
  ASSERT_EQ(write(client_, "x", 1), 1);
  EXPECT_TRUE(readable(200));
  stream_->poll_input(got);
  EXPECT_EQ(got, bytes("x"));
  close_client();
  EXPECT_TRUE(readable(200)) << "the hang-up wakes the board once";
  stream_->poll_input(got);
  EXPECT_FALSE(readable(20));
}

// stdin and stdout swapped for pipes while the stream exists.
TEST(StdioStream, InputUntilEndOfFileAndRawOutputOnFlush) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  fflush(stdout);
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  close(in[0]);
  close(out[1]);

  Bytes got;
  bool closed_early = false, closed_at_end = false;
  {
    auto stream = sim::open_stdio();
    stream->poll_input(got);  // nothing yet: must not block
    ASSERT_EQ(write(in[1], kSpecial.data(), kSpecial.size()), static_cast<ssize_t>(kSpecial.size()));
    stream->poll_input(got);
    closed_early = stream->input_closed();
    close(in[1]);
    stream->poll_input(got);
    closed_at_end = stream->input_closed();
    for (auto b : kSpecial) stream->send(b);
    stream->flush();
    stream->send('!');  // left for the destructor
  }
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);

  EXPECT_EQ(got, kSpecial);
  EXPECT_FALSE(closed_early);
  EXPECT_TRUE(closed_at_end);
  Bytes written(64);
  const ssize_t n = read(out[0], written.data(), written.size());
  close(out[0]);
  ASSERT_GE(n, 0);
  written.resize(static_cast<std::size_t>(n));
  Bytes expected = kSpecial;
  expected.push_back('!');
  EXPECT_EQ(written, expected);
}

TEST(MemoryStream, QueuesInputAndKeepsWhatWasSent) {
  sim::MemoryStream m;
  Bytes got;
  m.poll_input(got);
  EXPECT_TRUE(got.empty());
  m.push_input({1, 2});
  m.push_input({3});
  m.close_input();
  EXPECT_FALSE(m.input_closed()) << "closed only once the queued bytes are taken";
  m.poll_input(got);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  EXPECT_TRUE(m.input_closed());
  m.poll_input(got);
  EXPECT_EQ(got.size(), 3u);
  m.send(0x0A);
  m.send(0x00);
  EXPECT_EQ(m.sent(), (Bytes{0x0A, 0x00}));
}

}  // namespace
