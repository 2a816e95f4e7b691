#include "shell/core/app_config.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "profile/paths.h"

namespace mivra::shell {
namespace {

TEST(AppConfig, OneVersionForTheProgramAndThePage) {
  EXPECT_EQ(kAppVersion, "1.0.6");
  const auto package = parse_json(read_file(std::string(MIVRA_UI_DIR) + "/package.json").value());
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->at("version"), kAppVersion);
}

TEST(AppConfig, TheApplicationIdentifierIsNotTheLaunchAgentLabel) {
  EXPECT_NE(kAppIdentifier, kReverseDnsName);
  EXPECT_EQ(kProductName, "MIVRA");
}

}  // namespace
}  // namespace mivra::shell
