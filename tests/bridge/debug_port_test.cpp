// The bridge's debug port against a debug server scripted here: one that never accepts, one that
// accepts and never answers, one that hangs up, replies with wrong checksums (always, or once and
// then right), run-length and escaped replies, and values no capture of the image can give. Each
// read() either gives the right value or returns within its bound with a reason.
#include "bridge/debug_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostio/rsp.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The capture loop of our image: 7 cycles a pass (capture_loop_cycles), so 114688 to 458752.
const CycleBounds kBounds = capture_cycles_bounds(7);
constexpr std::uint32_t kAddress = 0x20000800;
// What a read may take beyond its bound: this process's and the server thread's scheduling.
constexpr auto kScheduling = 200ms;

// `$body#xx` with the body as it is on the wire (escapes and run-length counts written out) and its
// checksum, or `sum` when one is given (a wrong one).
std::string packet(const std::string &body, std::optional<unsigned> sum = std::nullopt) {
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum.value_or(hostio::rsp::checksum(body)) & 0xFF);
  return "$" + body + tail;
}

// A GDB server on 127.0.0.1 that answers the bridge's few packets as its script says: `?` and the
// interrupt byte with stop replies, `m` with the script's bytes in turn (the next on each `-`, the
// last repeated), `c` with nothing.
class ScriptedServer {
 public:
  struct Script {
    std::vector<std::string> memory;  // the bytes sent for `m` (and each resend), in turn
    bool accepts = true;              // false: a listener whose queue is full, never accepting
    bool answers = true;              // false: reads everything, answers nothing
    bool hangs_up = false;            // closes each connection as soon as it is made
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 0) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    if (!script_.accepts) {
      // A backlog of 0 queues one connection; this one fills it, and the next waits in the handshake.
      filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (filler_ >= 0) close(filler_);
    if (listen_ >= 0) close(listen_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned nacks() const { return nacks_; }
  unsigned memory_reads() const { return memory_reads_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;  // each reply goes at once, as from a real stub (OpenOCD's, the simulator's)
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!script_.hangs_up) talk(fd);
      close(fd);
    }
  }

  void talk(int fd) {
    hostio::rsp::PacketReader reader(4096);
    std::vector<hostio::rsp::Event> events;
    std::size_t next = 0;  // the script's next memory reply
    const auto say = [fd](const std::string &bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!script_.answers) continue;
      events.clear();
      reader.feed(buf, static_cast<std::size_t>(n), events);
      for (const hostio::rsp::Event &e : events) {
        using Kind = hostio::rsp::Event::Kind;
        if (e.kind == Kind::Interrupt) {
          say(packet("T02"));
        } else if (e.kind == Kind::Nack) {
          ++nacks_;
          if (next > 0) say(script_.memory[std::min(next++, script_.memory.size() - 1)]);
        } else if (e.kind == Kind::Packet) {
          say("+");
          if (e.payload == "?") say(packet("T05"));
          if (e.payload == "m" + hex(kAddress) + ",4") {
            ++memory_reads_;
            next = 0;
            say(script_.memory[std::min(next++, script_.memory.size() - 1)]);
          }
        }
      }
    }
  }

  static std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
  }

  Script script_;
  int listen_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> nacks_{0}, memory_reads_{0};
};

TEST(DebugPort, BoundsComeFromTheCaptureLoopsCycles) {
  EXPECT_EQ(kBounds.min, 16384u * 7);
  EXPECT_EQ(kBounds.max, 4 * 16384u * 7);
  const CycleBounds huge = capture_cycles_bounds(1ull << 40);
  EXPECT_EQ(huge.min, 0xFFFFFFFFu);
  EXPECT_EQ(huge.max, 0xFFFFFFFFu);
}

TEST(DebugPort, ReadsByTheProtocolsRulesOrSaysWhyWithinItsBound) {
  const struct Case {
    const char *what;
    ScriptedServer::Script script;
    std::optional<std::uint32_t> value;  // nothing: refused
    const char *why;                     // then the reason says this
    unsigned nacks = 0;                  // with a value: the `-` the server had for each read
  } cases[] = {
      {"a plain reply, little-endian", {{packet("00c00100")}}, 0x0001C000, ""},
      {"run-length: 0 and three more", {{packet("0* 0200")}}, 0x00020000, ""},
      {"an escaped digit", {{packet("}\x10" "0000200")}}, 0x00020000, ""},
      {"console output before the reply", {{packet("O6869") + packet("00000200")}}, 0x00020000, ""},
      {"a wrong checksum, then the resend", {{packet("00000200", 0), packet("00000200")}}, 0x00020000, "", 1},
      {"the least a capture takes", {{packet("00c00100")}}, kBounds.min, ""},
      {"the most a capture may take", {{packet("00000700")}}, kBounds.max, ""},
      {"wrong checksums only", {{packet("00000200", 0)}}, std::nullopt, "replies with a wrong checksum"},
      {"an error reply", {{packet("E01")}}, std::nullopt, "gave 'E01'"},
      {"capture_cycles 0", {{packet("00000000")}}, std::nullopt, "capture_cycles 0 is no capture of this image"},
      {"capture_cycles 1", {{packet("01000000")}}, std::nullopt, "capture_cycles 1 is no capture"},
      {"capture_cycles 0xFFFFFFFF", {{packet("ffffffff")}}, std::nullopt, "capture_cycles 4294967295 is no capture"},
      {"one cycle short", {{packet("ffbf0100")}}, std::nullopt, "capture_cycles 114687 is no capture"},
      {"one cycle over", {{packet("01000700")}}, std::nullopt, "capture_cycles 458753 is no capture"},
      {"accepts and never answers", {{packet("00000200")}, true, false}, std::nullopt, "no answer within 1000 ms"},
      {"hangs up", {{packet("00000200")}, true, true, true}, std::nullopt, "closed the connection"},
      {"never accepts", {{packet("00000200")}, false}, std::nullopt, "no connection within 1000 ms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    DebugPort port(server.endpoint(), kAddress, kBounds);
    // Twice on the one connection: the second read must be as good (or fail as well) as the first.
    for (int read = 0; read < 2; ++read) {
      std::string why;
      const auto start = Clock::now();
      const std::optional<std::uint32_t> got = port.read(why);
      const auto took = Clock::now() - start;
      EXPECT_LE(took, DebugPort::kReadLimit + kScheduling) << "read " << read;
      EXPECT_EQ(got, c.value) << "read " << read << ": " << why;
      if (!c.value) {
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(why.rfind("--debug " + server.endpoint() + ": ", 0), 0u) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
      }
    }
    if (c.value) {
      EXPECT_EQ(server.nacks(), 2 * c.nacks);
      EXPECT_EQ(server.memory_reads(), 2u);
    }
  }
}

// A port named by no address, or with no port, is refused at once: read() says so and waits for nothing.
TEST(DebugPort, AnEndpointThatIsNoAddressIsToldAtOnce) {
  for (const char *endpoint : {"no-colon", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(endpoint);
    DebugPort port(endpoint, kAddress, kBounds);
    std::string why;
    const auto start = Clock::now();
    EXPECT_FALSE(port.read(why));
    EXPECT_LE(Clock::now() - start, kScheduling);
    EXPECT_EQ(why.rfind(std::string("--debug ") + endpoint + ": ", 0), 0u) << why;
  }
}

}  // namespace
}  // namespace bridge
