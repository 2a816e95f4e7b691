// The desktop proxy on a managed GNOME desktop: an administrator's site defaults and locks for
// glib's keyfile backend (/etc/glib-2.0/settings/defaults and locks), written in this test's own
// mount namespace (entered by its own main before any thread starts) over a private copy of /etc,
// so the host is never changed. Each case connects and ends the connection by a disconnect or by a
// kill and the next start, then reads the user's own keyfile and the values in effect.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "engine/system_proxy.h"
#include "platform/desktop_proxy.h"
#include "platform/platform_command_runner.h"
#include "platform/system_texts.h"
#include "shell/core/lifecycle.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/gsettings_keyfile_home.h"
#include "testing/root_tests.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using testing::ShellWorld;

constexpr char kSiteSettingsDir[] = "/etc/glib-2.0/settings";

Status site_settings = Error{"not entered"};

Status mount_or_error(const char* source, const char* target, const char* type, unsigned long flags,
                      const char* options) {
  if (::mount(source, target, type, flags, options) == 0) return {};
  return Error{std::string("mount ") + target + ": " + last_os_error_text()};
}

// A mount namespace whose /etc is the host's with a private, writable layer on top, where the
// site settings folder exists.
Status enter_private_etc() {
  if (::unshare(CLONE_NEWNS) != 0) return Error{"unshare(CLONE_NEWNS): " + last_os_error_text()};
  // Mounts made here must not travel back to the host's namespace.
  if (Status done = mount_or_error("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr); !done.ok())
    return done;
  char layer[] = "/tmp/mivra-private-etc-XXXXXX";
  if (::mkdtemp(layer) == nullptr) return Error{"mkdtemp: " + last_os_error_text()};
  if (Status done = mount_or_error("none", layer, "tmpfs", 0, "mode=0755"); !done.ok()) return done;
  const std::string upper = std::string(layer) + "/upper";
  const std::string work = std::string(layer) + "/work";
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (Status done = mount_or_error("overlay", "/etc", "overlay", 0, options.c_str()); !done.ok())
    return done;
  // The overlay keeps its layer alive: the folder that held it leaves the host's /tmp as it was.
  if (::umount2(layer, MNT_DETACH) != 0) return Error{"umount " + std::string(layer)};
  ::rmdir(layer);
  std::error_code ec;
  fs::create_directories(kSiteSettingsDir, ec);
  if (ec) return Error{std::string("mkdir ") + kSiteSettingsDir + ": " + ec.message()};
  return {};
}

// schema, key, value as gsettings writes it.
using Setting = std::array<std::string, 3>;
// The user's keyfile: "<group>/<key>" (the key's path) -> the value written there.
using StoredSettings = std::map<std::string, std::string>;

// The company's defaults: a PAC file, and hosts that never go through a proxy.
constexpr char kCompanyDefaults[] =
    "[system/proxy]\n"
    "mode='auto'\n"
    "autoconfig-url='http://wpad.corp.example/proxy.pac'\n"
    "ignore-hosts=['localhost', '*.corp.example']\n";

enum class Ending { kDisconnect, kKilledThenStarted };

struct ManagedDesktopCase {
  std::string name;
  std::string locks;                                   // the site's locks file
  std::vector<Setting> user_settings;                  // before the first connect
  std::vector<Setting> user_changes;                   // made while the proxy points at the client
  StoredSettings stored_after;                         // the user's whole keyfile afterwards
  std::map<std::string, std::string> effective_after;  // "<schema> <key>" -> gsettings get
};

const std::vector<ManagedDesktopCase> kCases = {
    {"UserValuesEqualToTheSchemaDefaults",
     "",
     {{"org.gnome.system.proxy", "mode", "'none'"},
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}},
     {},
     {{"system/proxy/mode", "'none'"},
      {"system/proxy/ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}},
     {{"org.gnome.system.proxy mode", "'none'"},
      {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      {"org.gnome.system.proxy.http host", "''"}}},
    {"FollowingTheSiteDefaults",
     "",
     {},
     {},
     {},
     {{"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
      {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp.example']"},
      {"org.gnome.system.proxy.socks port", "0"}}},
    {"LockedPacAndIgnoreHosts",
     "/system/proxy/autoconfig-url\n/system/proxy/ignore-hosts\n",
     {},
     {},
     {},
     {{"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
      {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp.example']"},
      {"org.gnome.system.proxy.http port", "8080"}}},
    {"UserChangesWhileTheProxyPointsAtTheClient",
     "",
     {{"org.gnome.system.proxy.https", "host", "'proxy.home.example'"},
      {"org.gnome.system.proxy.https", "port", "3128"}},
     {{"org.gnome.system.proxy", "mode", "'none'"},
      {"org.gnome.system.proxy", "autoconfig-url", "'http://pac.home.example/proxy.pac'"},
      {"org.gnome.system.proxy.https", "port", "8080"}},
     {{"system/proxy/mode", "'none'"},
      {"system/proxy/autoconfig-url", "'http://pac.home.example/proxy.pac'"},
      {"system/proxy/https/host", "'proxy.home.example'"},
      {"system/proxy/https/port", "8080"}},
     {{"org.gnome.system.proxy mode", "'none'"},
      {"org.gnome.system.proxy ignore-hosts", "['localhost', '*.corp.example']"},
      {"org.gnome.system.proxy.http host", "''"},
      {"org.gnome.system.proxy.https host", "'proxy.home.example'"}}},
};

void PrintTo(const ManagedDesktopCase& c, std::ostream* os) { *os << c.name; }

std::string gsettings(std::vector<std::string> args) {
  auto out = system_command_runner().run({"/usr/bin/gsettings", std::move(args), {}, {}});
  EXPECT_TRUE(out.ok() && out.value().status.success());
  return out.ok() ? std::string(trim_white_space(out.value().stdout_text)) : "";
}

// Every "key=value" line of the keyfile under a group of the desktop proxy's, by the key's path.
StoredSettings stored_proxy_settings(const fs::path& keyfile) {
  StoredSettings stored;
  std::ifstream in(keyfile);
  std::string group;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      group = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || !group.starts_with("system/proxy")) continue;
    stored[group + "/" + line.substr(0, equals)] = line.substr(equals + 1);
  }
  return stored;
}

Json connect_args(const ShellWorld& world) {
  return {{"nodeId", "node-a"},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a")}}};
}

class ManagedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!site_settings.ok())
      SKIP_OR_FAIL_ROOT_TEST("no private /etc for the site settings: " + site_settings.error());
    EngineSettings& engine = world_.services.settings.engine;
    engine.system_proxy_runner = platform::platform_command_runner();
    engine.desktop_proxy = platform::desktop_proxy_settings();
  }

  void write_site_settings(const std::string& locks) {
    ASSERT_TRUE(write_file(fs::path(kSiteSettingsDir) / "defaults", kCompanyDefaults, 0644).ok());
    ASSERT_TRUE(write_file(fs::path(kSiteSettingsDir) / "locks", locks, 0644).ok());
  }

  fs::path backup_path() const { return world_.engine.data_dir() / kProxyBackupFileName; }

  void run(const ManagedDesktopCase& c, Ending ending) {
    write_site_settings(c.locks);
    for (const auto& [schema, key, value] : c.user_settings) gsettings({"set", schema, key, value});
    if (ending == Ending::kDisconnect) {
      ASSERT_EQ(world_.ok("connect", connect_args(world_)).at("ok"), true);
    } else {
      world_.set_proxy_then_get_killed(7890);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(fs::exists(backup_path()));
    }
    ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
    for (const auto& [schema, key, value] : c.user_changes) gsettings({"set", schema, key, value});
    if (ending == Ending::kDisconnect) {
      EXPECT_EQ(world_.ok("disconnect"), (Json{{"ok", true}}));
    } else {
      start_up(world_.services);
    }
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_EQ(stored_proxy_settings(home_.keyfile()), c.stored_after);
    for (const auto& [schema_key, value] : c.effective_after) {
      const auto space = schema_key.find(' ');
      EXPECT_EQ(gsettings({"get", schema_key.substr(0, space), schema_key.substr(space + 1)}),
                value)
          << schema_key;
    }
  }

  mivra::testing::GsettingsKeyfileHome home_;
  ShellWorld world_;
};

class ManagedDesktopCases : public ManagedDesktop,
                            public ::testing::WithParamInterface<ManagedDesktopCase> {};

TEST_P(ManagedDesktopCases, AfterDisconnect) { run(GetParam(), Ending::kDisconnect); }

TEST_P(ManagedDesktopCases, AfterAKillAndTheNextStart) {
  run(GetParam(), Ending::kKilledThenStarted);
}

INSTANTIATE_TEST_SUITE_P(Sites, ManagedDesktopCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ManagedDesktop, ALockedModeIsRefusedBeforeAnythingIsWritten) {
  write_site_settings("/system/proxy/mode\n");
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost']"});
  const std::string before = home_.settings_text();

  auto answer = world_.call("connect", connect_args(world_));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), platform::kDesktopProxyLocked);
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(home_.settings_text(), before);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
}

// A backup the previous version left: it recorded the PAC URL and the FTP proxy too, and a locked
// site value as if the user had set it.
TEST_F(ManagedDesktop, APreviousVersionsBackupPutsBackWhatItCan) {
  write_site_settings("/system/proxy/autoconfig-url\n/system/proxy/ignore-hosts\n");
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "7890"});
  gsettings({"set", "org.gnome.system.proxy.ftp", "host", "'ftp.home.example'"});
  ASSERT_TRUE(write_file(backup_path(), R"({
  "desktop": {
    "org.gnome.system.proxy": {
      "autoconfig-url": "'http://wpad.corp.example/proxy.pac'",
      "ignore-hosts": "['localhost', '*.corp.example']",
      "mode": "'auto'"
    },
    "org.gnome.system.proxy.ftp": {"host": null, "port": null},
    "org.gnome.system.proxy.http": {"host": null, "port": null}
  },
  "mivraPort": 7890
})",
                         0600)
                  .ok());

  EXPECT_TRUE(
      restore_system_proxy(world_.engine.app, world_.services.settings.engine.system_proxy()).ok());
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(stored_proxy_settings(home_.keyfile()),
            (StoredSettings{{"system/proxy/mode", "'auto'"},
                            {"system/proxy/ftp/host", "'ftp.home.example'"}}));
}

}  // namespace
}  // namespace mivra::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so every thread of this test lives in it.
  mivra::shell::site_settings = mivra::shell::enter_private_etc();
  return RUN_ALL_TESTS();
}
