#include "platform/linux/gnome_proxy_settings.h"

#include <gtest/gtest.h>

#include "testing/gsettings_keyfile_home.h"

namespace mivra::platform::gnome {
namespace {

// Against the real gsettings tool on a throw-away keyfile.
class GnomeProxySettingsTest : public ::testing::Test {
 protected:
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_TRUE(gsettings_.set(schema, key, value).ok()) << schema << " " << key;
  }

  mivra::testing::GsettingsKeyfileHome home_;
  Gsettings gsettings_{system_command_runner(), fs::path(kGsettingsPath)};
  ProxySettings settings_{system_command_runner(), fs::path(kGsettingsPath)};
};

TEST_F(GnomeProxySettingsTest, PutsBackUserValuesAndResetsWhatFollowedTheDefault) {
  set("org.gnome.system.proxy", "mode", "'manual'");
  set("org.gnome.system.proxy.socks", "host", "'socks.corp.test'");
  set("org.gnome.system.proxy.socks", "port", "1080");
  set("org.gnome.system.proxy.http", "authentication-password", "'secret'");
  const std::string before = home_.settings_text();

  auto record = settings_.record();
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record.value()["org.gnome.system.proxy"]["mode"], "'manual'");
  EXPECT_EQ(record.value()["org.gnome.system.proxy.socks"]["port"], "1080");
  EXPECT_EQ(record.value()["org.gnome.system.proxy.http"]["port"], nullptr);
  EXPECT_EQ(record.value()["org.gnome.system.proxy.http"].size(), 2u);
  EXPECT_EQ(record.value().dump().find("secret"), std::string::npos);

  // What the program changes: keys the user set, and keys it had left at their default.
  set("org.gnome.system.proxy", "mode", "'auto'");
  set("org.gnome.system.proxy.socks", "port", "7890");
  set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
  set("org.gnome.system.proxy.http", "port", "7890");
  set("org.gnome.system.proxy", "ignore-hosts", "['127.0.0.1']");

  ASSERT_TRUE(settings_.put_back(record.value(), Json(nullptr)).ok());
  EXPECT_EQ(home_.settings_text(), before);
}

}  // namespace
}  // namespace mivra::platform::gnome
