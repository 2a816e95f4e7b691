#include "shell/core/device_fingerprint.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/platform_command_runner.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"

namespace mivra::shell {
namespace {

using mivra::testing::ScriptedCommandRunner;

// Recorded from a MacBook (serial number and other keys shortened).
constexpr std::string_view kIoregOutput =
    "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000220, registered, matched, active, "
    "busy 0 (1043 ms), retain 37>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"IOPlatformUUID\" = \"2B1C4F5E-9D3A-4C7B-8E6F-0A1B2C3D4E5F\"\n"
    "      \"IOPlatformSerialNumber\" = \"C02XXXXXXX\"\n"
    "    }\n";

TEST(DeviceFingerprint, PlatformUuidOfTheFirstLineThatNamesIt) {
  struct Case {
    std::string output;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {std::string(kIoregOutput), "2b1c4f5e-9d3a-4c7b-8e6f-0a1b2c3d4e5f"},
      {"\"IOPlatformUUID\" = \"  ABCDEF0123456789 \"\r\n", "abcdef0123456789"},
      {"\"IOPlatformUUID\" = \"ABCDEF012345678\"", std::nullopt},     // 15 characters
      {"\"IOPlatformUUID\" = \"ABCDEF01-2345-678Z\"", std::nullopt},  // not hexadecimal
      {"\"IOPlatformUUID\" = \"" + std::string(129, 'a') + "\"", std::nullopt},
      {"\"IOPlatformUUID\" = ABCDEF0123456789", std::nullopt},          // no fourth piece
      {"\"IOPlatformUUID\" = \"ABCDEF0123456789", "abcdef0123456789"},  // unclosed: to the end
      {"IOPlatformUUID\n\"IOPlatformUUID\" = \"ABCDEF0123456789\"", std::nullopt},  // first only
      {"no such key\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform_uuid_in_ioreg_output(c.output), c.uuid) << c.output;
}

TEST(DeviceFingerprint, Sha256OfThePrefixedUuidOrNothing) {
  ScriptedCommandRunner ioreg([](const CommandRequest&) -> Result<CommandOutput> {
    return ScriptedCommandRunner::exited(0, std::string(kIoregOutput));
  });
  // sha256("mivra-desktop-device:macos:2b1c4f5e-9d3a-4c7b-8e6f-0a1b2c3d4e5f") by Python's hashlib.
  const std::string expected = "4a96674f62cd1d20927214b54353ed38bc67a95a13887bc1a8817c49beb169af";
  EXPECT_EQ(device_fingerprint(ioreg), expected);
  EXPECT_EQ(device_fingerprint(ioreg), expected);
  ASSERT_EQ(ioreg.calls().size(), 2u);
  EXPECT_EQ(ioreg.calls()[0].program, "/usr/sbin/ioreg");
  EXPECT_EQ(ioreg.calls()[0].args,
            (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));

  ScriptedCommandRunner failing([](const CommandRequest&) -> Result<CommandOutput> {
    return ScriptedCommandRunner::exited(1, std::string(kIoregOutput));
  });
  EXPECT_EQ(device_fingerprint(failing), std::nullopt);
  ScriptedCommandRunner missing([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"No such file or directory (os error 2)"};
  });
  EXPECT_EQ(device_fingerprint(missing), std::nullopt);
}

TEST(DeviceFingerprint, ServedHereFromTheMachineId) {
  mivra::testing::TempDir dir;
  const auto machine_id = dir.path() / "machine-id";
  ASSERT_TRUE(write_file(machine_id, "0123456789abcdef0123456789abcdef\n").ok());
  ScriptedCommandRunner inner;
  platform::StandInOptions options;
  options.machine_id = machine_id;
  platform::PlatformCommandRunner runner(inner, options);
  // sha256("mivra-desktop-device:macos:01234567-89ab-cdef-0123-456789abcdef") by Python's hashlib.
  EXPECT_EQ(device_fingerprint(runner),
            "9528a9f34ac259f1ae17f1264ede0e83c03d57f7a40cdd486985f5dfb2ea9bf4");
  EXPECT_TRUE(inner.calls().empty());
}

}  // namespace
}  // namespace mivra::shell
