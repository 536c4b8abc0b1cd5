// The include rules between the source folders, one rule for every folder that holds source: the
// simulator's layers include one way (core <- models, core <- line, core <- debug; the board takes
// those four; the programs at sim/'s top, main.cpp and loop_cycles.cpp, take the board), hostio (the
// host programs' shared code: ptys, locks, files, the ELF reader, the remote protocol's framing, the
// image's timing) includes no program's folder and any layer of the simulator may include it, the
// simulator never includes the bridge, the bridge takes only hostio (none of the simulator), the
// firmware never includes the host's code, the tests or the tools, the client wrapper's library
// (clients/, loaded into an analyser client) takes nothing of ours and nothing takes it, the
// developer's tools take neither the bridge nor the tests, and the tests take anything; and modules (a
// header with its source) include each other in no circle. Reads the source tree itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Layer of a path relative to the source root: "sim/core", "sim/board", ... for the simulator's
// folders, "sim" for the programs at its top (main.cpp, loop_cycles.cpp), "firmware" for the
// application's files at the root, otherwise the top folder ("platform", "utils", "hostio", "bridge",
// "clients", "tests", "tools").
std::string layer_of(const std::string &path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos) return "firmware";
  const std::string top = path.substr(0, slash);
  if (top != "sim") return top;
  const std::size_t next = path.find('/', slash + 1);
  return next == std::string::npos ? "sim" : path.substr(0, next);
}

// Folder -> folders its files must not include from; every folder that holds source has a rule
// (TheSourceTreeKeepsThem fails on one without).
const std::map<std::string, std::set<std::string>> kForbidden = {
    // The firmware and its platform seam: nothing of the host.
    {"firmware", {"sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "clients", "tests", "tools"}},
    {"platform", {"sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "clients", "tests", "tools"}},
    {"utils", {"sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug", "hostio", "bridge", "clients", "tests", "tools"}},
    // The host programs' shared code: no program's folder.
    {"hostio", {"sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug", "bridge", "clients", "tests", "tools"}},
    // The simulator, floor by floor: core at the bottom; models, line and debug on it, none of them
    // on another; the board on all four; the programs on the board.
    {"sim/core", {"sim/models", "sim/line", "sim/debug", "sim/board", "sim", "bridge", "clients", "tests", "tools"}},
    {"sim/models", {"sim/line", "sim/debug", "sim/board", "sim", "bridge", "clients", "tests", "tools"}},
    {"sim/line", {"sim/models", "sim/debug", "sim/board", "sim", "bridge", "clients", "tests", "tools"}},
    {"sim/debug", {"sim/models", "sim/line", "sim/board", "sim", "bridge", "clients", "tests", "tools"}},
    {"sim/board", {"sim", "bridge", "clients", "tests", "tools"}},
    {"sim", {"bridge", "clients", "tests", "tools"}},
    // The bridge: hostio only, none of the simulator.
    {"bridge", {"sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug", "clients", "tests", "tools"}},
    // The client wrapper's library runs inside an analyser client: nothing of ours, and no program takes it.
    {"clients", {"firmware", "platform", "utils", "sim", "sim/board", "sim/core", "sim/models", "sim/line", "sim/debug",
                 "hostio", "bridge", "tests", "tools"}},
    // The developer's tools run the simulator; none of the bridge, the client wrapper or the tests.
    {"tools", {"bridge", "clients", "tests"}},
    // The tests take anything.
    {"tests", {}},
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
      {"sim/board/board.h", "sim/board"},    {"sim/main.cpp", "sim"},
      {"sim/loop_cycles.cpp", "sim"},        {"hostio/pty.h", "hostio"},
      {"tools/bench-sim.cpp", "tools"},      {"tests/soak/soak.cpp", "tests"},
      {"pravolin.h", "firmware"},            {"platform/tm4c/platform_backend.h", "platform"},
      {"utils/uartstdio.h", "utils"},        {"tests/platform/fake_platform.h", "tests"},
      {"clients/pty-preload.cpp", "clients"},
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
      {"sim/core/elf_image.cpp", "sim/board/board.h", true},
      {"sim/models/scb.cpp", "sim/core/registers.h", false},
      {"sim/models/rom.h", "sim/line/serial.h", true},
      {"sim/line/vcd.cpp", "sim/models/uart.h", true},
      {"sim/line/inputs.h", "sim/core/time.h", false},
      {"sim/debug/stub.h", "sim/models/nvic.h", true},
      {"sim/board/board.cpp", "sim/models/uart.h", false},
      {"sim/board/run_loop.h", "sim/debug/target.h", false},
      {"sim/board/chip.h", "sim/core/engine.h", false},
      {"sim/debug/stub.cpp", "sim/board/board_target.h", true},
      {"sim/models/uart.cpp", "sim/board/chip.h", true},
      {"sim/line/serial.cpp", "sim/board/run_loop.h", true},
      {"sim/board/board.cpp", "sim/main.cpp", true},
      {"sim/main.cpp", "sim/board/board.h", false},
      {"sim/main.cpp", "sim/line/serial.h", false},
      {"sim/loop_cycles.cpp", "sim/board/sampling_loops.h", false},
      {"tools/bench-sim.cpp", "bridge/session.h", true},
      {"tools/bench-sim.cpp", "tests/support/sump_model.h", true},
      {"clients/pty-preload.cpp", "hostio/pty.h", true},
      {"bridge/client.cpp", "clients/pty-preload.cpp", true},
      {"tests/interop/sigrok_cli_test.cpp", "clients/pty-preload.cpp", false},
      {"tests/soak/soak.cpp", "tests/support/sump_model.h", false},
      {"tests/sim/board/board_debug_test.cpp", "sim/board/board.h", false},
      {"utils/uartstdio.cpp", "platform/driverlib.h", false},
      {"utils/uartstdio.cpp", "tests/platform/fake_platform.h", true},
      {"platform/driverlib.h", "sim/core/soc.h", true},
      {"pravolin.cpp", "sim/board/board.h", true},
      {"tests/e2e/board_rig.h", "sim/board/board.h", false},
      {"sim/line/serial.cpp", "hostio/pty.h", false},
      {"hostio/pty.cpp", "sim/line/serial.h", true},
      {"hostio/pty.cpp", "sim/core/text.h", true},
      {"sim/main.cpp", "bridge/delivery.h", true},
      {"sim/core/time.h", "bridge/delivery.h", true},
      {"pravolin.cpp", "hostio/pty.h", true},
      {"bridge/client.h", "hostio/pty.h", false},
      {"bridge/session.cpp", "sim/core/time.h", true},
      {"bridge/session.cpp", "sim/board/board.h", true},
      {"bridge/debug_port.h", "hostio/rsp.h", false},
      {"sim/debug/stub.h", "hostio/rsp.h", false},
      {"sim/core/elf_image.h", "hostio/elf.h", false},
      {"hostio/rsp.cpp", "sim/debug/stub.h", true},
      {"hostio/elf.cpp", "sim/core/soc.h", true},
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
      {"// #include \"sim/board/board.h\"", std::nullopt},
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

// The source files of the tree (paths from the root): every folder but the build's and the
// hidden ones (.git), and the files at the root.
std::vector<std::string> source_files(const fs::path &root) {
  const std::set<std::string> extensions = {".cpp", ".h", ".c", ".S"};
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || (it.depth() == 0 && name == "build"))) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && extensions.count(it->path().extension().string())) {
      files.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  return files;
}

// A module: a header and its source file as one ("sim/board/board" for board.h and board.cpp).
std::string module_of(const std::string &path) { return fs::path(path).replace_extension().generic_string(); }

// A circle in `arrows` (module -> the modules it includes): the modules along it, the first
// again at the end; empty when there is none.
std::vector<std::string> find_circle(const std::map<std::string, std::set<std::string>> &arrows) {
  enum class Mark { Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> circle;
  const std::function<bool(const std::string &)> visit = [&](const std::string &m) {
    marks[m] = Mark::Open;
    path.push_back(m);
    const auto out = arrows.find(m);
    if (out != arrows.end()) {
      for (const std::string &next : out->second) {
        const auto mark = marks.find(next);
        if (mark != marks.end() && mark->second == Mark::Open) {
          circle.assign(std::find(path.begin(), path.end(), next), path.end());
          circle.push_back(next);
          return true;
        }
        if (mark == marks.end() && visit(next)) return true;
      }
    }
    path.pop_back();
    marks[m] = Mark::Done;
    return false;
  };
  for (const auto &[m, unused] : arrows) {
    if (!marks.count(m) && visit(m)) return circle;
  }
  return {};
}

TEST(IncludeRules, CirclesAreFound) {
  using Arrows = std::map<std::string, std::set<std::string>>;
  EXPECT_EQ(find_circle(Arrows{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(find_circle(Arrows{{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}), std::vector<std::string>{});
  EXPECT_EQ(find_circle(Arrows{{"x", {"a"}}, {"a", {"b"}}, {"b", {"a"}}}), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(IncludeRules, TheSourceTreeKeepsThem) {
  const fs::path root = PRAVOLIN_SOURCE_DIR;
  std::set<std::string> layers;
  std::map<std::string, std::set<std::string>> arrows;  // module -> modules its files include
  unsigned includes = 0;
  for (const std::string &file : source_files(root)) {
    layers.insert(layer_of(file));
    EXPECT_TRUE(kForbidden.count(layer_of(file))) << file << ": its folder " << layer_of(file) << " has no rule";
    arrows[module_of(file)];
    std::ifstream in(root / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
      const std::optional<std::string> included = quoted_include(line);
      if (!included) continue;
      ++includes;
      const std::optional<std::string> to = resolve(root, file, *included);
      if (!to) continue;
      EXPECT_FALSE(forbidden(file, *to)) << file << ":" << n << " includes " << *to;
      if (module_of(*to) != module_of(file)) arrows[module_of(file)].insert(module_of(*to));
    }
  }
  // The scan reached every folder that has a rule (a wrong root would pass on nothing).
  for (const auto &[folder, unused] : kForbidden) EXPECT_TRUE(layers.count(folder)) << folder;
  EXPECT_GT(includes, 100u);
  // Inside a floor too, modules include one way: none reaches itself again.
  std::string circle;
  for (const std::string &m : find_circle(arrows)) circle += (circle.empty() ? "" : " -> ") + m;
  EXPECT_EQ(circle, "") << "the modules include each other in a circle";
}

}  // namespace
