// Every client command that the project prints for a pseudo-terminal is the wrapped one
// (clients/with-pty-client ...): make run's banner, the bridge's banner, the README and every page
// under docs/; and every path they give the wrapper by names the wrapper that is there. Without the
// wrapper the clients fail with "Attempt to open serial port with invalid parameters.".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Lines that start a client on a pty port without the wrapper (a board's /dev/tty* needs none).
std::vector<std::string> unwrapped(const std::string &text) {
  std::vector<std::string> bad;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char *client : {"sigrok-cli -d ols:conn=", "pulseview -d ols:conn="}) {
      const std::size_t at = line.find(client);
      if (at == std::string::npos) continue;
      if (line.compare(at + std::string(client).size(), 8, "/dev/tty") == 0) continue;
      if (line.rfind("with-pty-client ", at) == std::string::npos) bad.push_back(line);
    }
  }
  return bad;
}

// Every path to the wrapper in `text` ("clients/with-pty-client", from the checkout's top, or a full
// path) that names another file than the wrapper; its bare name alone names no file and is no path.
std::vector<std::string> wrong_wrapper_paths(const std::string &text) {
  static const std::string name = "with-pty-client";
  std::vector<std::string> wrong;
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t start = text.find_last_of(" \t\n`'\"(=", at) + 1;  // npos + 1: the text's start
    const std::string word = text.substr(start, at + name.size() - start);
    if (word == name) continue;
    const std::filesystem::path path = std::filesystem::path(word).is_absolute()
                                           ? std::filesystem::path(word)
                                           : std::filesystem::path(PRAVOLIN_SOURCE_DIR) / word;
    std::error_code ec;
    if (!std::filesystem::equivalent(path, PRAVOLIN_WITH_PTY_CLIENT, ec)) wrong.push_back(word);
  }
  return wrong;
}

TEST(PrintedClientCommands, WrapperPathsAreFoundOnlyWhenWrong) {
  const std::string wrapper = std::string(PRAVOLIN_WITH_PTY_CLIENT);
  const std::string here = std::filesystem::relative(wrapper, PRAVOLIN_SOURCE_DIR).generic_string();
  const struct {
    std::string text;
    std::vector<std::string> wrong;
  } cases[] = {
      {"  " + here + " sigrok-cli -d ols:conn=build/pravolin.pty --scan", {}},
      {"pravolin-bridge: PulseView: " + wrapper + " pulseview -d ols:conn=x", {}},
      {"start it through `" + here + "`; the bare `with-pty-client` too", {}},
      {"(`elsewhere/with-pty-client sigrok-cli`) and \"/nonexistent/with-pty-client\"",
       {"elsewhere/with-pty-client", "/nonexistent/with-pty-client"}},
  };
  for (const auto &c : cases) EXPECT_EQ(wrong_wrapper_paths(c.text), c.wrong) << c.text;
}

std::string printed_by_run_sim() {
  test_support::ProcessOptions options;
  options.env_add = {"PRAVOLIN_SIM=/bin/true"};  // the banner, then a board that ends at once
  options.merge_output = true;
  options.limit = 10s;
  return test_support::run_bounded({PRAVOLIN_SOURCE_DIR "/tools/run-sim"}, options).out;
}

std::string printed_by_the_bridge() {
  const test_support::TempDir dir("pravolin-banner");
  test_support::Program bridge(
      {PRAVOLIN_BRIDGE_BIN, "--device", (dir / "absent").string(), "--link", (dir / "bridge.pty").string()});
  bridge.wait_for("waiting for the device", 10s);
  return bridge.log();
}

std::string file_text(const std::filesystem::path &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reference pages, docs/*.md, by file name.
std::vector<std::filesystem::path> doc_pages() {
  std::vector<std::filesystem::path> pages;
  for (const auto &entry : std::filesystem::directory_iterator(PRAVOLIN_SOURCE_DIR "/docs"))
    if (entry.is_regular_file() && entry.path().extension() == ".md") pages.push_back(entry.path());
  return pages;
}

std::size_t client_commands(const std::string &text) {
  std::size_t commands = 0;
  for (const char *client : {"sigrok-cli -d ols:conn=", "pulseview -d ols:conn="})
    commands += test_support::occurrences(text, client);
  return commands;
}

TEST(PrintedClientCommands, AreWrappedForAPty) {
  std::string docs;  // every reference page, one after the other
  for (const auto &page : doc_pages()) docs += file_text(page);
  const struct {
    const char *where;
    std::string text;
    std::size_t at_least;  // client commands it prints
  } cases[] = {
      {"make run's banner", printed_by_run_sim(), 3},
      {"the bridge's banner", printed_by_the_bridge(), 2},
      {"the README", file_text(PRAVOLIN_SOURCE_DIR "/README.md"), 1},
      {"docs/*.md", docs, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_GE(client_commands(c.text), c.at_least) << c.text;
    for (const std::string &line : unwrapped(c.text)) ADD_FAILURE() << "not wrapped: " << line;
    for (const std::string &path : wrong_wrapper_paths(c.text)) ADD_FAILURE() << "not the wrapper: " << path;
  }
  EXPECT_NE(cases[0].text.find("pravolin-bridge --device"), std::string::npos) << "make run says how to start the bridge";
  for (const std::size_t i : {2, 3})
    EXPECT_NE(cases[i].text.find("Attempt to open serial port with invalid parameters."), std::string::npos)
        << cases[i].where << " says what that message means";
}

// Every relative link of the README and of the pages under docs/ names a file that is there (the
// part before any '#'): a page moved or renamed cannot leave a link pointing at nothing.
TEST(ReferencePages, TheirLinksNameFilesThatExist) {
  std::vector<std::filesystem::path> pages = doc_pages();
  pages.push_back(PRAVOLIN_SOURCE_DIR "/README.md");
  std::size_t links = 0;
  for (const auto &page : pages) {
    SCOPED_TRACE(page.string());
    const std::string text = file_text(page);
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 1)) {
      const std::size_t end = text.find(')', at);
      if (end == std::string::npos) break;
      const std::string target = text.substr(at + 2, end - at - 2);
      const std::string file = target.substr(0, target.find('#'));
      if (file.empty() || target.find("://") != std::string::npos) continue;  // within the page; the web
      ++links;
      EXPECT_TRUE(std::filesystem::is_regular_file(page.parent_path() / file)) << "a link to " << target;
    }
  }
  EXPECT_GE(links, 10u) << "the README links its pages, and they each other";
}

}  // namespace
