// Tests that need root either run or, when MIVRA_REQUIRE_ROOT_TESTS=1 (CI),
// fail: they must never pass silently by skipping there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool root_tests_required() {
  const char* value = std::getenv("MIVRA_REQUIRE_ROOT_TESTS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

#define SKIP_OR_FAIL_ROOT_TEST(reason)             \
  do {                                             \
    if (root_tests_required()) FAIL() << (reason); \
    GTEST_SKIP() << (reason);                      \
  } while (0)
