#include "hostio/timing.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "hostio/file.h"
#include "hostio/rsp.h"

namespace hostio {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kFormat = 1;                  // the file's layout; a reader refuses any other
constexpr std::size_t kMaxTimingBytes = 64 * 1024;  // a timing file is a few hundred bytes

Json loop_json(const LoopTiming &l) {
  return Json{{"head", l.head},
              {"passes", l.passes},
              {"instructions", {{"min", l.instructions_min}, {"max", l.instructions_max}}},
              {"cycles", {{"min", l.cycles_min}, {"max", l.cycles_max}}}};
}

// An unsigned field of `j` no larger than `max`; throws json::exception when it is missing or of another type.
std::uint64_t field(const Json &j, const char *name, std::uint64_t max, std::string &bad) {
  const Json &v = j.at(name);
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    bad = name;
    return 0;
  }
  return v.get<std::uint64_t>();
}

LoopTiming loop_of(const Json &j, std::string &bad) {
  LoopTiming l;
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  l.head = static_cast<std::uint32_t>(field(j, "head", 0xFFFFFFFFu, bad));
  l.passes = field(j, "passes", kAny, bad);
  l.instructions_min = field(j.at("instructions"), "min", kAny, bad);
  l.instructions_max = field(j.at("instructions"), "max", kAny, bad);
  l.cycles_min = field(j.at("cycles"), "min", kAny, bad);
  l.cycles_max = field(j.at("cycles"), "max", kAny, bad);
  return l;
}

}  // namespace

std::string timing_path(const std::string &elf) {
  const std::size_t slash = elf.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  if (elf.size() > name + 4 && elf.compare(elf.size() - 4, 4, ".elf") == 0) {
    return elf.substr(0, elf.size() - 4) + ".timing";
  }
  return elf + ".timing";
}

std::string timing_json(const ImageTiming &t) {
  const Json j{{"pravolin_timing", kFormat},
               {"image", {{"sha256", t.image.sha256}, {"bytes", t.image.bytes}}},
               {"clock_hz", t.clock_hz},
               {"wait_loop", loop_json(t.wait)},
               {"capture_loop", loop_json(t.capture)},
               {"interval_ps", t.interval_ps},
               {"capture_cycles_address",
                t.capture_cycles_address ? Json(*t.capture_cycles_address) : Json(nullptr)}};
  return j.dump(2) + "\n";
}

std::optional<ImageTiming> parse_timing(const std::string &text, std::string &why) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    why = "not JSON";
    return std::nullopt;
  }
  try {
    if (j.at("pravolin_timing") != kFormat) {
      why = "not a timing file of format " + std::to_string(kFormat);
      return std::nullopt;
    }
    ImageTiming t;
    std::string bad;
    const Json &image = j.at("image");
    t.image.sha256 = image.at("sha256").get<std::string>();
    t.image.bytes = field(image, "bytes", kMaxInputFileBytes, bad);
    t.clock_hz = field(j, "clock_hz", 1'000'000'000, bad);
    t.wait = loop_of(j.at("wait_loop"), bad);
    t.capture = loop_of(j.at("capture_loop"), bad);
    t.interval_ps = field(j, "interval_ps", 1'000'000'000'000, bad);
    const Json &address = j.at("capture_cycles_address");
    if (!address.is_null()) t.capture_cycles_address = static_cast<std::uint32_t>(field(j, "capture_cycles_address", 0xFFFFFFFFu, bad));
    if (!bad.empty()) {
      why = "'" + bad + "' is not a number in range";
      return std::nullopt;
    }
    if (t.image.sha256.size() != 64 || t.image.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      why = "'sha256' is not 64 hex digits";
      return std::nullopt;
    }
    if (t.clock_hz == 0 || t.interval_ps == 0 || t.capture.cycles_min == 0) {
      why = "a clock, an interval or capture cycles of 0";
      return std::nullopt;
    }
    return t;
  } catch (const nlohmann::json::exception &) {
    why = "a field is missing or of the wrong type";
    return std::nullopt;
  }
}

std::optional<ImageIdentity> image_identity(const std::string &elf, std::string &why) {
  const int fd = open_regular_file(elf, kMaxInputFileBytes, why);
  if (fd < 0) {
    why = elf + ": " + why;
    return std::nullopt;
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  ImageIdentity id;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sha256_update(&ctx, static_cast<std::size_t>(n), buf);
      id.bytes += static_cast<std::uint64_t>(n);
      if (id.bytes <= kMaxInputFileBytes) continue;
      why = elf + ": larger than " + std::string(kMaxInputFileText);
    } else if (n == 0) {
      close(fd);
      std::uint8_t digest[SHA256_DIGEST_SIZE];
      sha256_digest(&ctx, sizeof digest, digest);
      id.sha256 = rsp::to_hex(digest, sizeof digest);
      return id;
    } else if (errno == EINTR) {
      continue;
    } else {
      why = elf + ": cannot read: " + std::strerror(errno);
    }
    close(fd);
    return std::nullopt;
  }
}

std::optional<ImageTiming> read_timing_beside(const std::string &elf, std::string &why) {
  const std::string path = timing_path(elf);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    why = "no " + path;
    return std::nullopt;
  }
  std::string text, error;
  if (!read_regular_file(path, kMaxTimingBytes, text, error)) {
    why = path + ": " + error;
    return std::nullopt;
  }
  std::optional<ImageTiming> t = parse_timing(text, error);
  if (!t) {
    why = path + ": " + error;
    return std::nullopt;
  }
  const std::optional<ImageIdentity> now = image_identity(elf, why);
  if (!now) return std::nullopt;
  if (*now != t->image) {
    why = path + " is stale: made from another image than " + elf;
    return std::nullopt;
  }
  return t;
}

bool write_timing(const std::string &path, const ImageTiming &timing, std::string &why) {
  const std::string text = timing_json(timing);
  std::string old, ignored;
  if (read_regular_file(path, kMaxTimingBytes, old, ignored) && old == text) return true;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    why = path + ": cannot write beside it: " + std::strerror(errno);
    return false;
  }
  const mode_t mask = umask(0);  // a file as the build's others: 0666 less the umask, not mkstemp's 0600
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n > 0) at += static_cast<std::size_t>(n);
    else if (!(n < 0 && errno == EINTR)) ok = false;
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    why = path + ": cannot write: " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace hostio
