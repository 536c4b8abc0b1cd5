// A test's own folder for its files: made fresh under the temporary directory ($TMPDIR, else /tmp)
// with a name no other run can have (mkdtemp), removed with everything in it when the test is done.
// No test writes anywhere else: suites of several checkouts run side by side on one machine.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  // A new folder named `prefix` and six random characters; throws std::runtime_error when none can be made.
  explicit TempDir(const std::string &prefix = "pravolin-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  // Removes the folder and everything in it.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  operator const std::filesystem::path &() const { return path_; }
  std::string string() const { return path_.string(); }
  // `name` inside the folder.
  std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_DIR_H
