// The analyser clients the suite drives: found on PATH, or the test skipped (outside CI) or failed
// (under CI=true, where tools/install-deps must have installed them).
#ifndef TESTS_SUPPORT_CLIENTS_H
#define TESTS_SUPPORT_CLIENTS_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace test_support {

// True when the suite runs in CI (CI set, and not to "0" or "false"), where a missing client is a
// failure, not a skip.
inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
}

}  // namespace test_support

// In a test or a fixture's SetUp: `var` = the path of the program `name` on PATH; without it the test
// skips ("SKIP: NAME not installed"), or fails under CI, naming tools/install-deps' `group`. A macro
// because the skip must return from the caller itself.
#define PRAVOLIN_REQUIRE_CLIENT(var, name, group)                                                   \
  do {                                                                                            \
    var = ::test_support::find_in_path(name);                                                     \
    if (!var) {                                                                                   \
      if (::test_support::in_ci()) FAIL() << name " not installed (tools/install-deps " group ")";  \
      std::printf("SKIP: " name " not installed\n");                                             \
      GTEST_SKIP() << "SKIP: " name " not installed";                                             \
    }                                                                                             \
  } while (0)

#define PRAVOLIN_REQUIRE_SIGROK_CLI(var) PRAVOLIN_REQUIRE_CLIENT(var, "sigrok-cli", "interop")

#endif  // TESTS_SUPPORT_CLIENTS_H
