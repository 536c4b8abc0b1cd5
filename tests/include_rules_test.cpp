// The include rules between the source folders: the simulator's layers include one way
// (core <- models, core <- line, core <- debug; the board and main take anything), hostio (the
// host programs' shared code: ptys, files, the ELF reader, the remote protocol's framing, the
// image's timing) includes no program's folder and any layer of the simulator may include it, the
// simulator never includes the bridge, the bridge takes only hostio (none of the simulator), and
// the firmware never includes the host's code or the tests. Reads the source tree itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Layer of a path relative to the source root: "sim/core", "sim/models", ... for the
// simulator's folders, "sim" for the board and main, "firmware" for the application's files
// at the root, otherwise the top folder ("platform", "utils", "tests", "tools").
std::string layer_of(const std::string &path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return "firmware";
  const std::string top = path.substr(0, slash);
  if (top != "sim") return top;
  const std::size_t next = path.find('/', slash + 1);
  return next == std::string::npos ? "sim" : path.substr(0, next);
}

// Folder -> folders its files must not include from. A folder not listed has no rule.
const std::map<std::string, std::set<std::string>> kForbidden = {
    {"hostio", {"sim", "sim/core", "sim/models", "sim/line", "sim/debug", "bridge", "tests"}},
    {"sim/core", {"sim/models", "sim/line", "sim/debug", "sim", "bridge", "tests"}},
    {"sim/models", {"sim/line", "sim/debug", "sim", "bridge", "tests"}},
    {"sim/line", {"sim/models", "sim/debug", "sim", "bridge", "tests"}},
    {"sim/debug", {"sim/models", "sim/line", "sim", "bridge", "tests"}},
    {"sim", {"bridge", "tests"}},
    {"bridge", {"sim", "sim/core", "sim/models", "sim/line", "sim/debug", "tests"}},
    {"platform", {"sim", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "tests"}},
    {"utils", {"sim", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "tests"}},
    {"firmware", {"sim", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "tests"}},
};

// What `#include "included"` in `file` (both relative to the source root) names: the path from
// the root when it is written from the root or from the file's folder, nothing when only an
// include directory of the build can resolve it (a backend header the build picks).
std::optional<std::string> resolve(const fs::path &root, const std::string &file, const std::string &included) {
  const fs::path beside = (fs::path(file).parent_path() / included).lexically_normal();
  if (fs::exists(root / beside)) return beside.generic_string();
  if (included.find('/') != std::string::npos) return fs::path(included).lexically_normal().generic_string();
  return std::nullopt;
}

// The name in `#include "name"` on `line`, or nothing for any other line.
std::optional<std::string> quoted_include(const std::string &line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return std::nullopt;
  const std::size_t end = line.find('"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

// True when a file of folder `from` must not include `to` (paths from the source root).
bool forbidden(const std::string &from, const std::string &to) {
  const auto rule = kForbidden.find(layer_of(from));
  return rule != kForbidden.end() && rule->second.count(layer_of(to)) != 0;
}

TEST(IncludeRules, LayersOfPaths) {
  const struct {
    const char *path;
    const char *layer;
  } cases[] = {
      {"sim/core/engine.h", "sim/core"},     {"sim/models/uart.cpp", "sim/models"},
      {"sim/line/vcd.h", "sim/line"},        {"sim/debug/stub.h", "sim/debug"},
      {"sim/board.h", "sim"},                {"sim/main.cpp", "sim"},
      {"pravolin.h", "firmware"},            {"platform/tm4c/platform_backend.h", "platform"},
      {"utils/uartstdio.h", "utils"},        {"tests/platform/fake_platform.h", "tests"},
  };
  for (const auto &c : cases) EXPECT_EQ(layer_of(c.path), c.layer) << c.path;
}

TEST(IncludeRules, TableSaysWhichWayIncludesRun) {
  const struct {
    const char *from;
    const char *to;
    bool forbidden;
  } cases[] = {
      {"sim/core/engine.cpp", "sim/core/exception_model.h", false},
      {"sim/core/engine.cpp", "sim/models/exceptions.h", true},
      {"sim/core/elf_image.cpp", "sim/board.h", true},
      {"sim/models/scb.cpp", "sim/core/registers.h", false},
      {"sim/models/rom.h", "sim/line/serial.h", true},
      {"sim/line/vcd.cpp", "sim/models/uart.h", true},
      {"sim/line/inputs.h", "sim/core/time.h", false},
      {"sim/debug/stub.h", "sim/models/nvic.h", true},
      {"sim/board.cpp", "sim/models/uart.h", false},
      {"sim/main.cpp", "sim/line/serial.h", false},
      {"utils/uartstdio.cpp", "platform/driverlib.h", false},
      {"utils/uartstdio.cpp", "tests/platform/fake_platform.h", true},
      {"platform/driverlib.h", "sim/core/soc.h", true},
      {"pravolin.cpp", "sim/board.h", true},
      {"tests/e2e/board_rig.h", "sim/board.h", false},
      {"sim/line/serial.cpp", "hostio/pty.h", false},
      {"hostio/pty.cpp", "sim/line/serial.h", true},
      {"hostio/pty.cpp", "sim/core/text.h", true},
      {"sim/main.cpp", "bridge/delivery.h", true},
      {"sim/core/time.h", "bridge/delivery.h", true},
      {"pravolin.cpp", "hostio/pty.h", true},
      {"bridge/client.h", "hostio/pty.h", false},
      {"bridge/session.cpp", "sim/core/time.h", true},
      {"bridge/debug_port.h", "hostio/rsp.h", false},
      {"sim/debug/stub.h", "hostio/rsp.h", false},
      {"sim/core/elf_image.h", "hostio/elf.h", false},
      {"hostio/rsp.cpp", "sim/debug/stub.h", true},
      {"hostio/elf.cpp", "sim/core/soc.h", true},
      {"bridge/session.cpp", "sim/board.h", true},
      {"bridge/device.cpp", "sim/line/serial.h", true},
  };
  for (const auto &c : cases) EXPECT_EQ(forbidden(c.from, c.to), c.forbidden) << c.from << " -> " << c.to;
}

TEST(IncludeRules, QuotedIncludesAreFound) {
  const struct {
    const char *line;
    std::optional<std::string> name;
  } cases[] = {
      {"#include \"sim/core/bus.h\"", "sim/core/bus.h"},
      {"  #  include   \"../models/nvic.h\"  // why", "../models/nvic.h"},
      {"#include <unicorn/unicorn.h>", std::nullopt},
      {"// #include \"sim/board.h\"", std::nullopt},
      {"#define include \"x.h\"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(quoted_include(c.line), c.name) << c.line;
}

TEST(IncludeRules, IncludesBesideTheFileResolveFromItsFolder) {
  const fs::path root = PRAVOLIN_SOURCE_DIR;
  EXPECT_EQ(resolve(root, "sim/core/engine.cpp", "../models/nvic.h"), "sim/models/nvic.h");
  EXPECT_EQ(resolve(root, "sim/core/engine.cpp", "sim/core/bus.h"), "sim/core/bus.h");
  EXPECT_EQ(resolve(root, "platform/driverlib.h", "platform_backend.h"), std::nullopt);
  EXPECT_TRUE(forbidden("sim/core/engine.cpp", *resolve(root, "sim/core/engine.cpp", "../models/nvic.h")));
}

TEST(IncludeRules, TheSourceTreeKeepsThem) {
  const fs::path root = PRAVOLIN_SOURCE_DIR;
  const std::set<std::string> extensions = {".cpp", ".h", ".c", ".S"};
  std::vector<std::string> files;
  for (const char *folder : {"sim", "hostio", "bridge", "platform", "utils"}) {
    for (const auto &entry : fs::recursive_directory_iterator(root / folder)) {
      if (entry.is_regular_file() && extensions.count(entry.path().extension().string())) {
        files.push_back(fs::relative(entry.path(), root).generic_string());
      }
    }
  }
  for (const auto &entry : fs::directory_iterator(root)) {
    if (entry.is_regular_file() && extensions.count(entry.path().extension().string())) {
      files.push_back(entry.path().filename().string());
    }
  }
  std::set<std::string> layers;
  unsigned includes = 0;
  for (const std::string &file : files) {
    layers.insert(layer_of(file));
    std::ifstream in(root / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
      const std::optional<std::string> included = quoted_include(line);
      if (!included) continue;
      ++includes;
      const std::optional<std::string> to = resolve(root, file, *included);
      if (to) {
        EXPECT_FALSE(forbidden(file, *to)) << file << ":" << n << " includes " << *to;
      }
    }
  }
  // The scan reached every folder that has a rule (a wrong root would pass on nothing).
  for (const auto &[folder, unused] : kForbidden) EXPECT_TRUE(layers.count(folder)) << folder;
  EXPECT_GT(includes, 100u);
}

}  // namespace
