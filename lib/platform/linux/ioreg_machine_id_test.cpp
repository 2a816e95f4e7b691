#include "platform/linux/ioreg_machine_id.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra::platform {
namespace {

TEST(IoregMachineId, MachineIdWrittenAsAPlatformUuid) {
  EXPECT_EQ(platform_uuid_from_machine_id("0123456789abcdef0123456789abcdef\n"),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(platform_uuid_from_machine_id("0123456789ABCDEF0123456789abcdef"),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  for (std::string_view bad :
       {"", "uninitialized\n", "0123456789abcdef0123456789abcde\n",
        "0123456789abcdef0123456789abcdefa\n", "0123456789abcdef0123456789abcdeg\n"})
    EXPECT_EQ(platform_uuid_from_machine_id(bad), std::nullopt) << bad;
}

TEST(IoregMachineId, AnswersOnlyThePlatformDeviceQuery) {
  testing::TempDir dir;
  const auto machine_id = dir.path() / "machine-id";
  IoregMachineId ioreg(machine_id);
  const std::vector<std::string> query = {"-rd1", "-c", "IOPlatformExpertDevice"};

  auto missing = ioreg.run(query);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status.code, 1);
  EXPECT_TRUE(missing.value().stdout_text.empty());

  ASSERT_TRUE(write_file(machine_id, "c0ffee00c0ffee00c0ffee00c0ffee00\n").ok());
  auto answered = ioreg.run(query);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.value().status.code, 0);
  EXPECT_NE(answered.value().stdout_text.find(
                "      \"IOPlatformUUID\" = \"C0FFEE00-C0FF-EE00-C0FF-EE00C0FFEE00\"\n"),
            std::string::npos)
      << answered.value().stdout_text;

  auto other = ioreg.run({"-l"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value().status.code, 1);
}

}  // namespace
}  // namespace mivra::platform
