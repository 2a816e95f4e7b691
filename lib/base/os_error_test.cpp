#include "base/os_error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace mivra {
namespace {

TEST(OsError, MessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  errno = ECONNREFUSED;
  EXPECT_EQ(last_os_error_text(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace mivra
