// A minimal GDB remote protocol client: interrupt, read memory, continue, all by one deadline.
#include "bridge/debug_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/delivery.h"

namespace bridge {
namespace {

using hostio::rsp::frame;

// Milliseconds left until `deadline`, rounded up (0 once it has passed).
int left_ms(std::chrono::steady_clock::time_point deadline) {
  // Rounding up makes 0.3 ms left count as 1: poll() then sleeps instead of spinning, and 0 means
  // the deadline has really come.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll() wait without limit, hence the floor of 0.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// `text` for a log line: printable ASCII as it is, any other byte as \xHH, at most 40 bytes of it.
std::string shown(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so a \x09 in the log stands for a tab byte and not for
    // those four characters.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return text.size() > 40 ? out + "..." : out;
}

std::string limit_text() { return std::to_string(DebugPort::kReadLimit.count()) + " ms"; }

}  // namespace

// The least count is one pass of the loop for each sample: 100 cycles a pass give 100 * 16384 =
// 1638400, and the greatest is kCycleSlack times that. The pass count is clamped to 32 bits before
// the first product, which then stays below 2^46; both bounds are clamped again to fit the 32-bit
// counter.
CycleBounds capture_cycles_bounds(std::uint64_t cycles_per_pass) {
  const auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  const std::uint64_t least = std::min<std::uint64_t>(cycles_per_pass, 0xFFFFFFFFu) * kDeviceSamples;
  return {clamp(least), clamp(least * kCycleSlack)};
}

DebugPort::DebugPort(std::string endpoint, std::uint32_t address, CycleBounds bounds)
    : endpoint_(std::move(endpoint)), address_(address), bounds_(bounds) {
  // The last colon splits the text, so "[::1]:3333" gives host "[::1]" and port "3333". A bad
  // endpoint does not throw: the reason is kept, and connect() reports it at each read.
  const std::size_t colon = endpoint_.rfind(':');
  if (colon == std::string::npos) {
    lookup_error_ = "not HOST:PORT";
    return;
  }
  std::string host = endpoint_.substr(0, colon);
  const std::string port = endpoint_.substr(colon + 1);
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  // Looked up once, here, because getaddrinfo takes no deadline and would not keep to the limit of
  // a read. An empty host, as in ":3333", means this machine.
  if (getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    lookup_error_ = "no such host or port";
    return;
  }
  for (const addrinfo *a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // The addresses are copied out, since freeaddrinfo releases the list they point into.
    Address kept{a->ai_family, a->ai_socktype, a->ai_protocol, {}, a->ai_addrlen};
    std::memcpy(&kept.bytes, a->ai_addr, a->ai_addrlen);
    addresses_.push_back(kept);
  }
  freeaddrinfo(found);
}

DebugPort::~DebugPort() { disconnect(); }

// Setting fd_ to -1 makes the next read() connect anew; replies queued from the old connection
// must not answer requests on the new one.
void DebugPort::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

// Tries the addresses in order, all against the one deadline. When none can be reached, `why`
// holds the last one's failure.
bool DebugPort::connect(Clock::time_point deadline, std::string &why) {
  if (addresses_.empty()) {
    why = lookup_error_;
    return false;
  }
  why = "no address to connect to";
  for (const Address &a : addresses_) {
    const int fd = socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // The socket does not block, so a connection still being made shows as EINPROGRESS and is
    // waited for below.
    int error = ::connect(fd, reinterpret_cast<const sockaddr *>(&a.bytes), a.length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      while ((ready = poll(&p, 1, left_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (ready <= 0) {
        close(fd);
        why = "no connection within " + limit_text();
        return false;  // the time is spent: no other address gets any
      }
      // Writable only means the attempt has ended, perhaps in failure; SO_ERROR tells which.
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) {
      close(fd);
      why = std::strerror(error);
      continue;
    }
    const int one = 1;
    // Without this, the small packets could be held back until earlier ones are acknowledged,
    // eating into the time limit.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    break;
  }
  if (fd_ < 0) return false;
  why.clear();
  // A new reader, so that half a packet from an earlier connection is not joined to this one's
  // bytes.
  reader_ = hostio::rsp::ReplyReader(kMaxReply);
  pending_.clear();
  // A debugger's arrival stops the target (OpenOCD's, the simulator's stub): ask why, let it run on.
  if (!exchange("?", deadline, why) || !send_raw(frame("c"), deadline)) {
    if (why.empty()) why = "the port stopped answering";
    disconnect();
    return false;
  }
  return true;
}

// Loops because a send may take only part of the bytes. Empty input succeeds at once, so
// next_reply() can pass on an empty answer.
bool DebugPort::send_raw(const std::string &bytes, Clock::time_point deadline) {
  for (std::size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, left_ms(deadline)) == 0) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// Replies are matched to requests by order alone, so each must be taken before the next request
// goes out.
std::optional<std::string> DebugPort::exchange(const std::string &payload, Clock::time_point deadline,
                                               std::string &why) {
  const std::string packet = frame(payload);
  if (!send_raw(packet, deadline)) {
    why = "the port stopped answering";
    return std::nullopt;
  }
  return next_reply(packet, deadline, why);
}

std::optional<std::string> DebugPort::next_reply(const std::string &resend, Clock::time_point deadline,
                                                 std::string &why) {
  for (;;) {
    while (!pending_.empty()) {
      std::string reply = std::move(pending_.front());
      pending_.pop_front();
      if (reply.size() > 1 && reply[0] == 'O' && reply != "OK") continue;  // the target's console output
      return reply;
    }
    const int left = left_ms(deadline);
    if (left == 0) {
      // Bad checksums are told apart from silence: they point at a damaged link, not at a port
      // that does not answer.
      why = refused_ > 0 ? std::to_string(refused_) + " replies with a wrong checksum and no good one within " +
                               limit_text()
                         : "no answer within " + limit_text();
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;  // a signal, or the time is up: the loop looks again
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      why = n == 0 || errno == ECONNRESET ? "the port closed the connection"
                                          : std::string("the connection failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n < 0) continue;
    hostio::rsp::ReplyReader::Result got;
    reader_.feed(buf, static_cast<std::size_t>(n), got);
    refused_ += got.bad;
    // `resend` is empty after the interrupt byte, which is not a packet and is not repeated.
    if (!send_raw(got.answer, deadline) || (got.resend && !resend.empty() && !send_raw(resend, deadline))) {
      why = "the port stopped answering";
      return std::nullopt;
    }
    // One receive can complete several replies; the queue hands them out in the order they came.
    for (std::string &reply : got.replies) pending_.push_back(std::move(reply));
  }
}

std::optional<std::uint32_t> DebugPort::read(std::string &why) {
  // One deadline covers connecting, stopping the target and reading, so the steps share kReadLimit
  // instead of each having its own.
  const Clock::time_point deadline = Clock::now() + kReadLimit;
  refused_ = 0;
  std::string trouble;
  // Closing on failure keeps a late reply from being taken as the answer to the next read's
  // request.
  const auto fail = [&](const std::string &what) {
    why = "--debug " + endpoint_ + ": " + what;
    disconnect();
    return std::nullopt;
  };
  if (fd_ < 0 && !connect(deadline, trouble)) return fail(trouble);
  // The interrupt byte stops the target; its stop reply says it has.
  if (!send_raw(std::string(1, hostio::rsp::kInterrupt), deadline)) return fail("the port stopped answering");
  if (!next_reply("", deadline, trouble)) return fail(trouble);
  char request[32];
  // For address 0x20000010 this asks "m20000010,4": four bytes, the size of the counter.
  std::snprintf(request, sizeof request, "m%x,4", address_);
  const std::optional<std::string> reply = exchange(request, deadline, trouble);
  // Running again whatever the reply was.
  const bool resumed = reply && send_raw(frame("c"), deadline);
  if (!reply) return fail(trouble);
  if (!resumed) return fail("the port stopped answering");
  // Four bytes come as eight hex digits, lowest byte first: "00100000" is 0x1000, or 4096. An
  // error reply such as "E01" fails the length test.
  const std::optional<std::uint64_t> value = reply->size() == 8 ? hostio::rsp::parse_le_hex(*reply) : std::nullopt;
  if (!value) return fail("reading capture_cycles gave '" + shown(*reply) + "'");
  if (*value < bounds_.min || *value > bounds_.max) {
    // Not through fail(): the port answered and the target was told to run on, so the connection
    // stays open for the next read.
    why = "--debug " + endpoint_ + ": capture_cycles " + std::to_string(*value) +
          " is no capture of this image (its capture loop gives " + std::to_string(bounds_.min) + " to " +
          std::to_string(bounds_.max) + ")";
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace bridge
