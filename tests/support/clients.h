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

// True when the suite runs in CI, where a missing client is a failure, not a skip.
inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace test_support

// In a fixture's SetUp: `var` = sigrok-cli's path; without it the test skips ("SKIP: sigrok-cli not
// installed"), or fails under CI=true. A macro because the skip must return from SetUp itself.
#define PRAVOLIN_REQUIRE_SIGROK_CLI(var)                                                            \
  do {                                                                                            \
    var = ::test_support::find_in_path("sigrok-cli");                                             \
    if (!var) {                                                                                   \
      if (::test_support::in_ci()) FAIL() << "sigrok-cli not installed (tools/install-deps interop)"; \
      std::printf("SKIP: sigrok-cli not installed\n");                                            \
      GTEST_SKIP() << "SKIP: sigrok-cli not installed";                                           \
    }                                                                                             \
  } while (0)

#endif  // TESTS_SUPPORT_CLIENTS_H
