// A minimal GDB remote protocol client: interrupt, read memory, continue.
#include "bridge/debug_port.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "sim/core/elf_image.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
// One budget for a whole receive_packet() call, not for each recv(): console packets skipped on
// the way use it up too.
constexpr auto kReplyLimit = std::chrono::milliseconds(1000);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DebugPort::~DebugPort() { disconnect(); }

// Clearing in_ matters as much as the close: bytes left from the old connection would be taken for
// the first reply on the next one. With fd_ back at -1 the next read() connects again, and a
// second call does nothing.
void DebugPort::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  in_.clear();
}

bool DebugPort::connect(std::string &why) {
  // The last colon splits the text, so a host may hold colons itself: "::1:3333" gives host "::1"
  // and port "3333".
  const std::size_t colon = endpoint_.rfind(':');
  if (colon == std::string::npos) {
    why = "--debug " + endpoint_ + ": not HOST:PORT";
    return false;
  }
  const std::string host = endpoint_.substr(0, colon), port = endpoint_.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    why = "--debug " + endpoint_ + ": no such host or port";
    return false;
  }
  // Tries the resolved addresses in turn and stops at the first that accepts. This relies on fd_
  // being -1 on entry, which read() ensures, and leaves it -1 when none accepted.
  for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    why = "--debug " + endpoint_ + ": " + std::strerror(errno);
    return false;
  }
  // Ask why it stopped: a debugger's arrival stops the target (OpenOCD's, the simulator's stub).
  if (!send_packet("?") || !receive_packet() || !send_packet("c")) {
    why = "--debug " + endpoint_ + ": no answer in the GDB remote protocol";
    // Back to the unconnected state, so that the next read() starts over instead of talking on a
    // half-made session.
    disconnect();
    return false;
  }
  return true;
}

bool DebugPort::send_raw(const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, hence the running offset. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (!(n < 0 && errno == EINTR)) return false;
  }
  return true;
}

// Frames the body as $body#xx, where xx is the sum of the body's bytes modulo 256 in hex: "c" is
// 0x63 and goes out as "$c#63". The tail needs four chars: the hash, two digits and the
// terminator.
bool DebugPort::send_packet(const std::string &body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return send_raw("$" + body + tail);
}

std::optional<std::string> DebugPort::receive_packet() {
  const auto end = Clock::now() + kReplyLimit;
  for (;;) {
    // Starting at the first '$' passes over the '+' acknowledgements in front of it; they leave
    // in_ together with the packet.
    const std::size_t start = in_.find('$');
    if (start != std::string::npos) {
      const std::size_t hash = in_.find('#', start);
      // A packet is whole only once both checksum digits are in: for "$OK#9a" the hash is at 3 and
      // the size must be at least 6. Until then the bytes stay in in_ for the next round.
      if (hash != std::string::npos && hash + 2 < in_.size()) {
        std::string body = in_.substr(start + 1, hash - start - 1);
        in_.erase(0, hash + 3);
        if (!send_raw("+")) return std::nullopt;
        // "OK" also begins with 'O' but is a reply. After a skip the buffer is searched again
        // before any poll, since one recv() can bring several packets.
        if (body.size() > 1 && body[0] == 'O' && body != "OK") continue;  // the target's console output
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<std::size_t>(n));
    if (in_.size() > 65536) return std::nullopt;  // no reply of ours is that long
  }
}

// The connection is made on the first call and kept for later ones. The chain below must run in
// this order, and it stops at the first step that fails: the bare byte 0x03 interrupts the target,
// its stop reply is consumed so that it is not mistaken for the memory reply, and "c" sets the
// target running before the value is even looked at.
std::optional<std::uint32_t> DebugPort::read(std::string &why) {
  if (fd_ < 0 && !connect(why)) return std::nullopt;
  char request[32];
  std::snprintf(request, sizeof request, "m%x,4", address_);
  std::optional<std::string> stop, reply;
  const bool sent = send_raw("\x03") && (stop = receive_packet()) && send_packet(request) &&
                    (reply = receive_packet()) && send_packet("c");
  // Four bytes come as eight hex digits, so a short error reply such as "E01" ends here. Testing
  // sent first keeps an empty reply from being dereferenced.
  if (!sent || reply->size() != 8) {
    why = "--debug " + endpoint_ + ": " +
          (!sent ? std::string("the port stopped answering") : "reading capture_cycles gave '" + *reply + "'");
    disconnect();
    return std::nullopt;
  }
  std::uint32_t value = 0;
  // The highest byte comes last in the reply, so the loop runs backwards: "00400000" is the bytes
  // 00 40 00 00 and gives 0x4000, or 16384.
  for (int byte = 3; byte >= 0; --byte) {  // memory order: little-endian
    const int hi = hex_digit((*reply)[2 * byte]), lo = hex_digit((*reply)[2 * byte + 1]);
    if (hi < 0 || lo < 0) {
      why = "--debug " + endpoint_ + ": reading capture_cycles gave '" + *reply + "'";
      return std::nullopt;
    }
    value = value << 8 | static_cast<std::uint32_t>(hi << 4 | lo);
  }
  return value;
}

// Exceptions from loading the image stop here and become `why`, so callers have one way of failing
// to handle.
std::optional<std::uint32_t> symbol_address(const std::string &elf, const std::string &name, std::string &why) {
  try {
    const auto symbol = sim::ElfImage::load(elf).symbol(name);
    if (!symbol) {
      why = elf + " has no symbol " + name;
      return std::nullopt;
    }
    return symbol->address;
  } catch (const std::exception &e) {
    why = e.what();
    return std::nullopt;
  }
}

}  // namespace bridge
