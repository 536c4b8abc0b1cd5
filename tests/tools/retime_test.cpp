// tools/retime against hostile session files and destinations: one line for each, nothing written,
// nothing left; only a capture straight from the firmware (16384 samples) retimed; the modes it writes;
// members far larger than its memory; stop signals mid-copy; the default interval from the image's
// timing (kept beside it, stale, or computed) for any image path.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostio/timing.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"
#include "tests/tools/tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::describe;
using test_support::ProcessResult;
using test_support::read_file;
using tool_test::check_messages;
using tool_test::lines_of;

// One member of a zip archive as a test writes it.
struct Member {
  std::string name;
  std::string data;            // its bytes, unless `zeros`
  std::uint64_t zeros = 0;     // instead: this many zero bytes, deflated as they are made
  std::uint16_t method = 8;    // 0 stored, 8 deflate; any other value: `data` stored under that method
  std::uint16_t flags = 0;     // general purpose bits (bit 0: encrypted)
  bool bad_crc = false;        // the recorded CRC-32 off by one
};

// A member's entry in an archive's central directory.
struct Entry {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc, size;
  bool operator==(const Entry &) const = default;
};

void put16(std::string &s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string &s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
std::uint32_t get16(const std::vector<std::uint8_t> &b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t get32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return get16(b, at) | get16(b, at + 2) << 16;
}

// The bytes of `m` as stored, their CRC-32 and uncompressed size, written to `out` as they are made.
void write_data(std::ofstream &out, const Member &m, std::uint32_t &crc, std::uint32_t &csize, std::uint32_t &usize) {
  crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  csize = usize = 0;
  if (m.method != 8) {
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(m.data.data()), m.data.size()));
    out.write(m.data.data(), static_cast<std::streamsize>(m.data.size()));
    csize = usize = static_cast<std::uint32_t>(m.data.size());
    return;
  }
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const std::vector<Bytef> zeros(1 << 20, 0);
  std::vector<Bytef> buf(1 << 16);
  std::uint64_t left = m.zeros ? m.zeros : m.data.size();
  while (true) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    const Bytef *in = m.zeros ? zeros.data() : reinterpret_cast<const Bytef *>(m.data.data()) + (m.data.size() - left);
    crc = static_cast<std::uint32_t>(crc32(crc, in, static_cast<uInt>(n)));
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      const std::size_t made = buf.size() - z.avail_out;
      out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(made));
      csize += static_cast<std::uint32_t>(made);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  usize = static_cast<std::uint32_t>(z.total_in);
  deflateEnd(&z);
}

// A zip archive of `members`, in order (no ZIP64: every size below 4 GiB).
void write_zip(const fs::path &path, const std::vector<Member> &members) {
  std::ofstream out(path, std::ios::binary);
  std::string central;
  for (const Member &m : members) {
    const auto offset = static_cast<std::uint32_t>(out.tellp());
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, m.flags);
    put16(local, m.method);
    put32(local, 0x5A210000);  // a DOS date and time
    put32(local, 0);
    put32(local, 0);
    put32(local, 0);
    put16(local, static_cast<std::uint32_t>(m.name.size()));
    put16(local, 0);
    out << local << m.name;
    std::uint32_t crc, csize, usize;
    write_data(out, m, crc, csize, usize);
    if (m.bad_crc) crc += 1;
    const auto end = out.tellp();
    std::string sizes;
    put32(sizes, crc);
    put32(sizes, csize);
    put32(sizes, usize);
    out.seekp(offset + 14);
    out << sizes;
    out.seekp(end);

    put32(central, 0x02014b50);
    put16(central, 0x0314);
    put16(central, 20);
    put16(central, m.flags);
    put16(central, m.method);
    put32(central, 0x5A210000);
    central += sizes;
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put32(central, 0);  // extra and comment lengths
    put32(central, 0);  // disk, internal attributes
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += m.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.tellp());
  std::string eocd;
  put32(eocd, 0x06054b50);
  put32(eocd, 0);
  put16(eocd, static_cast<std::uint32_t>(members.size()));
  put16(eocd, static_cast<std::uint32_t>(members.size()));
  put32(eocd, static_cast<std::uint32_t>(central.size()));
  put32(eocd, cd_offset);
  put16(eocd, 0);
  out << central << eocd;
}

// The central directory of the archive at `path` (no comment, no ZIP64).
std::vector<Entry> entries_of(const fs::path &path) {
  const std::vector<std::uint8_t> b = read_file(path);
  std::vector<Entry> entries;
  if (b.size() < 22 || get32(b, b.size() - 22) != 0x06054b50) return entries;
  std::size_t at = get32(b, b.size() - 6);
  for (std::uint32_t k = get16(b, b.size() - 12); k > 0 && at + 46 <= b.size(); --k) {
    if (get32(b, at) != 0x02014b50) break;
    const std::uint32_t name_len = get16(b, at + 28);
    entries.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 46),
                                   b.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_len)),
                       static_cast<std::uint16_t>(get16(b, at + 10)), get32(b, at + 16), get32(b, at + 24)});
    at += 46 + name_len + get16(b, at + 30) + get16(b, at + 32);
  }
  return entries;
}

const std::string kMetadata =
    "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=8\nsamplerate=10 MHz\n"
    "total analog=0\nprobe1=0\nprobe2=1\nunitsize=1\n";

// Every capture the firmware sends: the one count tools/retime takes.
constexpr std::size_t kFirmwareSamples = 16384;

// Logic data of `samples` samples of one byte (kMetadata's unit size).
Member logic(std::size_t samples = kFirmwareSamples, const char *name = "logic-1-1") {
  return {name, std::string(samples, '\x5A')};
}

// A session as sigrok writes one, with `samples` as its logic data and `more` members after it.
std::vector<Member> session(Member samples = logic(), const std::vector<Member> &more = {}) {
  std::vector<Member> members = {{"version", "2"}, {"metadata", kMetadata}, samples};
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

class Retime : public tool_test::Scratch {
 protected:
  ProcessResult retime(const std::vector<std::string> &args, std::chrono::milliseconds limit = 30s,
                       const std::vector<std::string> &env = {}, const std::string &shell_prefix = "") {
    std::vector<std::string> argv = {PRAVOLIN_RETIME};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!shell_prefix.empty()) {
      // The arguments reach the program as the shell's own, never as text it reads.
      argv.insert(argv.begin(), {"sh", "-c", shell_prefix + "; exec \"$@\"", "sh"});
    }
    last_argv_ = argv;
    return run(argv, limit, env);
  }
  std::string why(const ProcessResult &r) const { return describe(last_argv_, r); }

  std::vector<std::string> last_argv_;
};

// Each bad input or destination: status 1 and one line that names the file and the fault, no
// traceback, and nothing new in the destination's folder (no output, no temporary file).
TEST_F(Retime, OneLineForEachBadInput) {
  struct Case {
    const char *what;
    std::function<std::string(const fs::path &dir)> make;  // makes the input in `dir`; returns its path
    std::string out;     // the destination, relative to the scratch folder (or absolute)
    std::string says;    // text of the line, after "retime: IN: " (or "retime: OUT: " for a destination)
    bool about_out = false;
    std::vector<std::string> env = {};
    bool default_interval = false;
  };
  const auto zip = [](std::vector<Member> members) {
    return [members](const fs::path &dir) {
      write_zip(dir / "in.sr", members);
      return (dir / "in.sr").string();
    };
  };
  const auto good = zip(session());
  // Never a device as an output: a tool that wrongly replaced it would replace it for the whole machine.
  const fs::path fifo = dir_ / "fifo.sr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto with_metadata = [](const std::string &text) {
    return std::vector<Member>{{"version", "2"}, {"metadata", text}, {"logic-1-1", "abc"}};
  };
  const Case cases[] = {
      {"a member whose CRC is wrong", zip(session({"logic-1-1", std::string(kFirmwareSamples, 'x'), 0, 8, 0, true})),
       "out.sr",
       "not a readable sigrok session file: member 'logic-1-1': Bad CRC-32"},
      {"an encrypted member", zip(session({"logic-1-1", "abc", 0, 0, 1})), "out.sr",
       "member 'logic-1-1' is encrypted"},
      {"an unknown compression method", zip(session({"logic-1-1", "abc", 0, 99})), "out.sr",
       "member 'logic-1-1' uses compression method 99"},
      {"1 GiB of metadata", zip({{"version", "2"}, {"metadata", "", 1ull << 30}}), "out.sr",
       "its metadata is 1073741824 bytes, more than 1048576"},
      {"two metadata members",
       zip({{"version", "2"}, {"metadata", kMetadata}, {"metadata", "[device 1]\nsamplerate=1 Hz\nprobe1=SECOND\n"}}),
       "out.sr", "two members named 'metadata'"},
      {"metadata that is no text", zip(with_metadata("\xFF\xFE")), "out.sr", "its metadata is not text"},
      {"metadata without a rate", zip(with_metadata("[device 1]\nprobe1=0\n")), "out.sr", "no samplerate"},
      {"no metadata", zip({{"version", "2"}}), "out.sr", "not a sigrok session file"},
      {"no zip archive", [](const fs::path &dir) {
         std::ofstream(dir / "in.sr") << "not a zip archive\n";
         return (dir / "in.sr").string();
       }, "out.sr", "not a readable sigrok session file"},
      {"half an archive", [&](const fs::path &dir) {
         good(dir);
         fs::resize_file(dir / "in.sr", fs::file_size(dir / "in.sr") / 2);
         return (dir / "in.sr").string();
       }, "out.sr", "not a readable sigrok session file"},
      {"a FIFO", [](const fs::path &dir) {
         mkfifo((dir / "in.sr").c_str(), 0600);
         return (dir / "in.sr").string();
       }, "out.sr", "not a regular file"},
      {"a device", [](const fs::path &) { return std::string("/dev/zero"); }, "out.sr", "not a regular file"},
      {"a folder", [](const fs::path &dir) { return dir.string(); }, "out.sr", "is a folder"},
      {"no such file", [](const fs::path &dir) { return (dir / "absent.sr").string(); }, "out.sr",
       "no such session file"},
      {"an output in a missing folder", good, "absent/out.sr", "no such folder", true},
      {"an output that is a folder", good, ".", "is a folder", true},
      {"an output that is a FIFO", good, fifo.string(), "not a regular file", true},
      {"no loop timer for the default interval of an image without its timing", good, "out.sr",
       "/nonexistent/loop-cycles is not built", false, {"PRAVOLIN_LOOP_CYCLES=/nonexistent/loop-cycles"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path inputs = dir_ / "inputs";
    fs::remove_all(inputs);
    fs::create_directory(inputs);
    fs::remove_all(dir_ / "outputs");
    fs::create_directory(dir_ / "outputs");
    const std::string in = c.make(inputs);
    const fs::path out = c.out.front() == '/' ? fs::path(c.out) : dir_ / "outputs" / c.out;
    const std::vector<std::string> before = names_in(dir_ / "outputs");
    std::vector<std::string> args = {in, out.string()};
    const std::string image = (inputs / "image.elf").string();
    if (c.default_interval) std::ofstream(image) << "an image with no timing beside it";
    if (c.default_interval) args.insert(args.end(), {"--elf", image});
    else args.insert(args.end(), {"--interval", "100ns"});
    const ProcessResult r = retime(args, 20s, c.env);
    EXPECT_FALSE(r.timed_out) << why(r);
    EXPECT_EQ(r.status, 1) << why(r);
    const std::string named = c.default_interval ? "retime: no default interval: no " + hostio::timing_path(image)
                                                 : "retime: " + (c.about_out ? out.string() : in) + ": ";
    EXPECT_EQ(check_messages(r.out, named), "") << why(r);
    EXPECT_EQ(lines_of(r.out).size(), 1u) << why(r);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << why(r);
    EXPECT_EQ(names_in(dir_ / "outputs"), before) << "something written beside the output";
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

// The modes of what it writes: in place and over an existing file, the file's own; a new file, the umask's.
TEST_F(Retime, ModesFollowTheFileOrTheUmask) {
  struct Case {
    const char *what;
    const char *umask;
    bool in_place;
    std::optional<fs::perms> existing;  // the output's mode before, when it exists
    fs::perms expected;
  };
  using P = fs::perms;
  const P rw_r = P::owner_read | P::owner_write | P::group_read;
  const Case cases[] = {
      {"in place", "077", true, rw_r, rw_r},
      {"over an existing file", "077", false, rw_r | P::others_read, rw_r | P::others_read},
      {"a new file, umask 027", "027", false, {}, rw_r},
      {"a new file, umask 002", "002", false, {}, rw_r | P::group_write | P::others_read},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dir_ / "in.sr", out = c.in_place ? in : dir_ / "out.sr";
    fs::remove(out);
    write_zip(in, session());
    if (c.existing) {
      if (!c.in_place) write_zip(out, session());
      fs::permissions(out, *c.existing);
    }
    const ProcessResult r = retime({in.string(), out.string(), "--interval", "100ns"}, 20s, {},
                                   std::string("umask ") + c.umask);
    ASSERT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(fs::status(out).permissions(), c.expected);
    const std::vector<std::string> left =
        c.in_place ? std::vector<std::string>{"in.sr", "run", "tmp"} : std::vector<std::string>{"in.sr", "out.sr", "run", "tmp"};
    EXPECT_EQ(names_in(dir_), left)
        << "a temporary file left";
  }
}

// A 256 MiB member (1 MB of deflated zeros; an analog channel's data beside the capture) copied under a
// 160 MiB address-space limit: members are streamed, not read whole. The copy keeps every member's name,
// method, CRC and size.
TEST_F(Retime, LargeMemberIsStreamed) {
  const fs::path in = dir_ / "big.sr", out = dir_ / "big-out.sr";
  write_zip(in, session(logic(), {{"analog-1-1-1", "", 256ull << 20}}));
  ASSERT_LT(fs::file_size(in), 2u << 20);
  const ProcessResult r = retime({in.string(), out.string(), "--interval", "100ns"}, 120s, {}, "ulimit -v 163840");
  ASSERT_EQ(r.status, 0) << why(r);
  EXPECT_EQ(check_messages(r.out, "retime: wrote " + out.string() + ": sample rate 10000000 Hz"), "") << why(r);
  EXPECT_EQ(lines_of(r.out).size(), 1u) << why(r);
  const std::vector<Entry> expected = entries_of(in), copied = entries_of(out);
  ASSERT_EQ(expected.size(), 4u);
  ASSERT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[0], expected[0]);
  EXPECT_EQ(copied[2], expected[2]);
  EXPECT_EQ(copied[3], expected[3]);
  EXPECT_EQ(copied[1].name, "metadata");
}

// Only a capture straight from the firmware is retimed: it holds exactly 16384 samples, however sigrok
// cut them into pieces or wide they are. A capture through pravolin-bridge holds fewer (14336 at 10 MHz
// with the model's interval; it never offers a client more than 16383) and already has its true rate:
// retiming it would make it false. Each other count: status 1, one line with the count and why,
// nothing written.
TEST_F(Retime, OnlyACaptureStraightFromTheFirmwareIsRetimed) {
  std::string wide = kMetadata;
  wide.replace(wide.find("unitsize=1"), 10, "unitsize=4");
  std::string no_logic = kMetadata;
  no_logic.erase(no_logic.find("capturefile=logic-1\n"), 20);
  const struct {
    const char *what;
    std::vector<Member> members;
    const char *refused;  // the count the line names; nullptr: retimed
  } cases[] = {
      {"16384 samples: straight from the firmware", session(logic(16384)), nullptr},
      {"16384 samples in two pieces", session(logic(8192), {logic(8192, "logic-1-2")}), nullptr},
      {"16384 samples of 4 bytes", {{"version", "2"}, {"metadata", wide}, logic(4 * 16384)}, nullptr},
      {"14336 samples: through the bridge at 10 MHz", session(logic(14336)), "14336 samples"},
      {"16383 samples: the most the bridge offers", session(logic(16383)), "16383 samples"},
      {"16385 samples", session(logic(16384), {logic(1, "logic-1-2")}), "16385 samples"},
      {"4 x 16384 bytes of 1-byte samples", session(logic(4 * 16384)), "65536 samples"},
      {"no logic data", {{"version", "2"}, {"metadata", no_logic}, logic()}, "no logic samples"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dir_ / "in.sr", out = dir_ / "out.sr";
    fs::remove(out);
    write_zip(in, c.members);
    const ProcessResult r = retime({in.string(), out.string(), "--interval", "100ns"});
    if (!c.refused) {
      EXPECT_EQ(r.status, 0) << why(r);
      EXPECT_EQ(check_messages(r.out, "retime: wrote " + out.string() + ": sample rate 10000000 Hz"), "") << why(r);
      EXPECT_TRUE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(r.status, 1) << why(r);
    EXPECT_EQ(check_messages(r.out, "retime: " + in.string() + ": " + c.refused + ", not the firmware's 16384: "
                                    "not a capture straight from the firmware (one through pravolin-bridge already "
                                    "has its true rate"), "") << why(r);
    EXPECT_EQ(lines_of(r.out).size(), 1u) << why(r);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"in.sr", "run", "tmp"})) << "a temporary file left";
  }
}

// Without --interval the rate is the model's for the image (--elf, any path): from its timing file
// when that was made from the image there now (so under a 256 MiB address-space limit, where the
// simulator's engine cannot start), otherwise from loop-cycles run on the image. The timing files
// here carry 100 ns, which loop-cycles never gives: the rate shows which source was taken.
TEST_F(Retime, DefaultRateIsTheImagesTiming) {
  if (!fs::exists(PRAVOLIN_FIRMWARE_ELF)) {
    if (test_support::in_ci()) FAIL() << "no firmware image (make firmware)";
    GTEST_SKIP() << "no firmware image (make firmware)";
  }
  const ProcessResult loops = run({PRAVOLIN_LOOP_CYCLES, "--json"}, 30s);
  std::string bad;
  const auto model = hostio::parse_timing(loops.out, bad);
  ASSERT_TRUE(model) << bad << ": " << loops.out;
  ASSERT_NE(model->interval_ps, 100'000u);
  char model_ns[32];
  std::snprintf(model_ns, sizeof model_ns, "(%g ns per sample)", static_cast<double>(model->interval_ps) / 1000);

  const fs::path in = dir_ / "in.sr", out = dir_ / "out.sr";
  write_zip(in, session());
  const std::string elf = (dir_ / "it's a $(touch ran) image.elf").string();
  fs::copy_file(PRAVOLIN_FIRMWARE_ELF, elf);
  std::string error;
  const auto identity = hostio::image_identity(elf, error);
  ASSERT_TRUE(identity) << error;
  hostio::ImageTiming kept = *model;
  kept.image = *identity;
  kept.interval_ps = 100'000;
  hostio::ImageTiming stale = kept;
  stale.image.sha256 = std::string(64, '0');

  const struct {
    const char *what;
    std::optional<hostio::ImageTiming> beside;  // the timing file written beside the image
    std::string limit;                          // a shell prefix for the run
    std::string rate;
  } cases[] = {
      {"its timing, under a 256 MiB limit", kept, "ulimit -v 262144", "(100 ns per sample)"},
      {"no timing: loop-cycles run on it", std::nullopt, "", model_ns},
      {"a timing made from another image: loop-cycles run on it", stale, "", model_ns},
  };
  const fs::path here = fs::current_path();
  fs::current_path(dir_);  // where a shell would have made `ran`
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(hostio::timing_path(elf));
    if (c.beside) {
      ASSERT_TRUE(hostio::write_timing(hostio::timing_path(elf), *c.beside, error)) << error;
    }
    const ProcessResult r = retime({in.string(), out.string(), "--elf", elf}, 60s, {}, c.limit);
    EXPECT_EQ(r.status, 0) << why(r);
    EXPECT_EQ(check_messages(r.out, "retime: wrote " + out.string() + ": sample rate "), "") << why(r);
    EXPECT_NE(r.out.find(c.rate), std::string::npos) << why(r);
  }
  fs::current_path(here);
  EXPECT_FALSE(fs::exists(dir_ / "ran")) << "a name in the path was run";
  EXPECT_FALSE(fs::exists(here / "ran")) << "a name in the path was run";
}

// A stop signal while a large member is being copied: one line, the process ended by the signal, the
// temporary file gone and the destination as it was (in place: the input untouched).
TEST_F(Retime, StopSignalMidCopyLeavesNothing) {
  struct Case {
    const char *what;
    int signal;
    bool in_place;
  };
  const Case cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"SIGTERM in place", SIGTERM, true}};
  const fs::path in = dir_ / "big.sr";
  write_zip(in, session(logic(), {{"analog-1-1-1", "", 512ull << 20}}));
  const std::vector<std::uint8_t> original = read_file(in);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = c.in_place ? in : dir_ / "out.sr";
    tool_test::Watched tool({PRAVOLIN_RETIME, in.string(), out.string(), "--interval", "100ns"}, env());
    const auto copying = [&] {
      for (const std::string &name : names_in(dir_))
        if (name.rfind("." + out.filename().string() + ".", 0) == 0) return true;
      return false;
    };
    ASSERT_TRUE(tool.wait_for(copying, 20s)) << tool.out();
    std::this_thread::sleep_for(50ms);
    kill(tool.pid(), c.signal);
    EXPECT_EQ(tool.finish(20s), 128 + c.signal) << tool.out();
    EXPECT_EQ(check_messages(tool.out(), "retime: stopped by "), "") << tool.out();
    EXPECT_EQ(lines_of(tool.out()).size(), 1u) << tool.out();
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"big.sr", "run", "tmp"}));
    if (c.in_place) {
      EXPECT_EQ(read_file(in), original);
    }
  }
}

}  // namespace
