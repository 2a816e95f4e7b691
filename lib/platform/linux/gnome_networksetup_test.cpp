#include "platform/linux/gnome_networksetup.h"

#include <gtest/gtest.h>

#include "testing/gsettings_keyfile_home.h"
#include "testing/temp_dir.h"

namespace mivra::platform::gnome {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::string> value;
};

TEST(ParseGvariantString, ReadsBothQuoteStylesAndEscapes) {
  const std::vector<ParseCase> cases = {
      {"'proxy.example'\n", "proxy.example"},
      {"''", ""},
      {R"("a b\\'c\"\\\\d")", R"(a b\'c"\\d)"},
      {R"('it\'s')", "it's"},
      {R"('tab\there')", "tab\there"},
      {R"('\u00e9\U0001f600')", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"'проxy'", "проxy"},
      {"proxy", std::nullopt},
      {"'open", std::nullopt},
      {"'a'b'", std::nullopt},
      {R"('\u00')", std::nullopt},
      {"'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gvariant_string(c.text), c.value) << c.text;
}

// Runs the stand-in against the real gsettings tool on a throw-away keyfile.
class GnomeNetworksetupTest : public ::testing::Test {
 protected:
  CommandOutput call(std::vector<std::string> args) {
    auto out = layer_.run(args);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? out.value() : CommandOutput{};
  }
  std::string gsettings_get(const std::string& schema, const std::string& key) {
    auto out = system_command_runner().run({"/usr/bin/gsettings", {"get", schema, key}, {}, {}});
    EXPECT_TRUE(out.ok());
    return out.ok() ? out.value().stdout_text : "";
  }

  mivra::testing::GsettingsKeyfileHome home_;
  Networksetup layer_{system_command_runner(), "/usr/bin/gsettings"};
};

TEST_F(GnomeNetworksetupTest, ListsTheDesktopAsOneService) {
  auto out = call({"-listallnetworkservices"});
  EXPECT_EQ(out.stdout_text,
            "An asterisk (*) denotes that a network service is disabled.\nGNOME\n");
}

TEST_F(GnomeNetworksetupTest, SettersAndStateSwitchesFollowGnomeSemantics) {
  EXPECT_EQ(call({"-getwebproxy", "GNOME"}).stdout_text,
            "Enabled: No\nServer: \nPort: 8080\nAuthenticated Proxy Enabled: 0\n");

  EXPECT_TRUE(call({"-setwebproxy", "GNOME", "127.0.0.1", "7890"}).status.success());
  EXPECT_TRUE(call({"-setsocksfirewallproxy", "GNOME", "it's.example", "1080"}).status.success());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(call({"-getwebproxy", "GNOME"}).stdout_text,
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(call({"-getsocksfirewallproxy", "GNOME"}).stdout_text,
            "Enabled: Yes\nServer: it's.example\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(call({"-getsecurewebproxy", "GNOME"}).stdout_text,
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");

  // Switching one kind off keeps the mode while another kind is still set.
  EXPECT_TRUE(call({"-setwebproxystate", "GNOME", "off"}).status.success());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(call({"-getwebproxy", "GNOME"}).stdout_text,
            "Enabled: No\nServer: \nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_TRUE(call({"-setsocksfirewallproxystate", "GNOME", "off"}).status.success());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'\n");

  EXPECT_TRUE(call({"-setproxybypassdomains", "GNOME", "127.0.0.1", "*.local", "10.0.0.0/8"})
                  .status.success());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"),
            "['127.0.0.1', '*.local', '10.0.0.0/8']\n");
}

TEST_F(GnomeNetworksetupTest, RefusesUnknownServicesOptionsAndPorts) {
  const std::vector<std::vector<std::string>> refused = {
      {"-getwebproxy", "Wi-Fi"},
      {"-setwebproxy", "GNOME", "127.0.0.1", "70000"},
      {"-setwebproxy", "GNOME", "127.0.0.1", "+80"},
      {"-setwebproxy", "GNOME", "127.0.0.1"},
      {"-setwebproxystate", "GNOME", "maybe"},
      {"-setproxybypassdomains", "GNOME"},
      {"-getftpproxy", "GNOME"},
      {},
  };
  for (const auto& args : refused) {
    EXPECT_NE(call(args).status.code, 0) << (args.empty() ? "" : args[0]);
  }
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'\n");
}

TEST(GnomeNetworksetupWithoutSettings, ListsNoService) {
  mivra::testing::GsettingsKeyfileHome home;
  mivra::testing::TempDir empty_data_dir;
  // No schema: gsettings exists but finds no proxy schema in an empty data directory.
  ::setenv("XDG_DATA_DIRS", empty_data_dir.path().c_str(), 1);
  ::setenv("GSETTINGS_SCHEMA_DIR", empty_data_dir.path().c_str(), 1);
  const std::string note = "An asterisk (*) denotes that a network service is disabled.\n";
  for (const fs::path& tool :
       {fs::path("/usr/bin/gsettings"), empty_data_dir.path() / "gsettings"}) {
    Networksetup layer(system_command_runner(), tool);
    auto out = layer.run({"-listallnetworkservices"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().stdout_text, note) << tool;
  }
}

}  // namespace
}  // namespace mivra::platform::gnome
