#include "engine/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "platform/linux/gnome_proxy_settings.h"
#include "platform/platform_command_runner.h"
#include "testing/fake_app_context.h"
#include "testing/gsettings_keyfile_home.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::ScriptedCommandRunner;
using testing::TempDir;

std::string fixture(const std::string& name) {
  auto text = read_file(fs::path(MIVRA_ENGINE_TESTDATA) / "networksetup" / name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? text.value() : "";
}

const std::string kDisabled = "get-disabled.txt";
const std::string kNoBypass = "get-bypass-none.txt";

// A macOS machine as networksetup shows it: the service list and each getter's output, both
// starting from recorded output; setters and switches change what the getters print.
class MacNetworksetup {
 public:
  explicit MacNetworksetup(std::string listing) : listing_(std::move(listing)) {}

  void set_output(const std::string& service, const std::string& getter, std::string text) {
    outputs_[{service, getter}] = std::move(text);
  }
  std::string output(const std::string& service, const std::string& getter) const {
    auto it = outputs_.find({service, getter});
    if (it != outputs_.end()) return it->second;
    return fixture(getter == "-getproxybypassdomains" ? kNoBypass : kDisabled);
  }

  bool fail_web_setter = false;
  // Options that answer as networksetup does when it refuses a change.
  std::set<std::string> failing_options;

  Result<CommandOutput> operator()(const CommandRequest& request) {
    EXPECT_EQ(request.program, "/usr/sbin/networksetup");
    const auto& a = request.args;
    if (a.size() == 1 && a[0] == "-listallnetworkservices") {
      return ScriptedCommandRunner::exited(0, listing_);
    }
    if (!a.empty() && failing_options.contains(a[0]))
      return ScriptedCommandRunner::exited(4, "** Error: The parameters were not valid.\n");
    for (const auto& [getter, setter, state_switch] : kKinds) {
      if (a.size() == 2 && a[0] == getter)
        return ScriptedCommandRunner::exited(0, output(a[1], getter));
      if (a.size() == 4 && a[0] == setter) {
        if (fail_web_setter && setter == "-setwebproxy") return ScriptedCommandRunner::exited(4);
        set_output(a[1], getter,
                   "Enabled: Yes\nServer: " + a[2] + "\nPort: " + a[3] +
                       "\nAuthenticated Proxy Enabled: 0\n");
        return ScriptedCommandRunner::exited(0);
      }
      if (a.size() == 3 && a[0] == state_switch) {
        std::string text = output(a[1], getter);
        const auto end = text.find('\n');
        text.replace(0, end, a[2] == "on" ? "Enabled: Yes" : "Enabled: No");
        set_output(a[1], getter, text);
        return ScriptedCommandRunner::exited(0);
      }
    }
    if (a.size() == 2 && a[0] == "-getproxybypassdomains")
      return ScriptedCommandRunner::exited(0, output(a[1], a[0]));
    if (a.size() > 2 && a[0] == "-setproxybypassdomains") {
      std::string text;
      for (std::size_t i = 2; i < a.size() && a[2] != "Empty"; ++i) text += a[i] + "\n";
      set_output(a[1], "-getproxybypassdomains",
                 text.empty() ? "There aren't any bypass domains set on " + a[1] + ".\n" : text);
      return ScriptedCommandRunner::exited(0);
    }
    ADD_FAILURE() << "unexpected networksetup call " << (a.empty() ? "" : a[0]);
    return ScriptedCommandRunner::exited(1);
  }

  inline static const std::array<std::array<std::string, 3>, 3> kKinds = {{
      {"-getwebproxy", "-setwebproxy", "-setwebproxystate"},
      {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
      {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
  }};

 private:
  std::string listing_;
  std::map<std::pair<std::string, std::string>, std::string> outputs_;
};

std::vector<std::vector<std::string>> call_lines(const ScriptedCommandRunner& runner) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& call : runner.calls()) lines.push_back(call.args);
  return lines;
}

TEST(ParseMacosNetworkServices, KeepsEnabledServicesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> services;
  };
  const std::vector<Case> cases = {
      {fixture("list-mixed.txt"), {"Wi-Fi", "Thunderbolt Bridge"}},
      {fixture("list-only-disabled.txt"), {}},
      {"  Wi-Fi \r\n\r\nutun3\nutu\nMy QiraVPN\n*\n", {"Wi-Fi", "utu"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_macos_network_services(c.text), c.services) << c.text;
}

TEST(ParseProxyGetterOutput, ReadsRecordedOutputAndRefusesBadPorts) {
  struct Case {
    std::string text;
    ProxySetting expected;
  };
  const std::vector<Case> cases = {
      {fixture("get-enabled.txt"), {true, "10.0.0.2", 8080}},
      {fixture("get-disabled.txt"), {false, "", 0}},
      {fixture("get-port-out-of-range.txt"), {true, "proxy.corp.test", 0}},
      {fixture("get-empty-port.txt"), {true, "LocalHost", 0}},
      {"ENABLED :  yes\nPort: +80\n", {true, "", 80}},
      {"Port: +\n", {false, "", 0}},
      {"Port: -1\n", {false, "", 0}},
      {"Port: 8a\n", {false, "", 0}},
      {"Port: 65535\nPort: 1\nServer: a:b\n", {false, "a:b", 1}},
      {"Enabled: Yes\nEnabled: no\n", {false, "", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_getter_output(c.text), c.expected) << c.text;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  fs::path backup_path() const { return data_.path() / "macos-proxy-backup.json"; }
  Json backup() const {
    auto text = read_file(backup_path());
    EXPECT_TRUE(text.ok());
    return parse_json(text.ok() ? text.value() : "").value_or(Json());
  }
  Status apply(std::uint16_t port) { return SystemProxyPreparation(app_, port, runner_).apply(); }
  void write_backup(const std::string& text) { ASSERT_TRUE(write_file(backup_path(), text).ok()); }

  TempDir data_;
  FakeAppContext app_{data_.path(), data_.path() / "resources"};
  MacNetworksetup mac_{fixture("list-mixed.txt")};
  ScriptedCommandRunner runner_{std::ref(mac_)};
};

TEST_F(SystemProxyTest, ApplyTouchesOnlyEnabledServicesAndBacksThemUpFirst) {
  mac_.set_output("Wi-Fi", "-getwebproxy", fixture("get-enabled.txt"));
  ASSERT_TRUE(apply(7890).ok());

  const std::vector<std::string> bypass_tail = {"127.0.0.1",      "localhost",  "*.local",
                                                "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12"};
  std::vector<std::vector<std::string>> expected = {{"-listallnetworkservices"}};
  for (const std::string service : {"Wi-Fi", "Thunderbolt Bridge"}) {
    expected.push_back({"-getwebproxy", service});
    expected.push_back({"-getsecurewebproxy", service});
    expected.push_back({"-getsocksfirewallproxy", service});
    expected.push_back({"-getproxybypassdomains", service});
  }
  for (const std::string service : {"Wi-Fi", "Thunderbolt Bridge"}) {
    expected.push_back({"-setwebproxy", service, "127.0.0.1", "7890"});
    expected.push_back({"-setsecurewebproxy", service, "127.0.0.1", "7890"});
    expected.push_back({"-setsocksfirewallproxy", service, "127.0.0.1", "7890"});
    std::vector<std::string> bypass = {"-setproxybypassdomains", service};
    bypass.insert(bypass.end(), bypass_tail.begin(), bypass_tail.end());
    expected.push_back(bypass);
  }
  EXPECT_EQ(call_lines(runner_), expected);

  const auto off = R"({"enabled":false,"port":0,"server":""})";
  const Json expected_backup =
      parse_json(
          std::string(R"({"mivraPort":7890,"services":[)") +
          R"({"bypass":[],"service":"Wi-Fi","web":{"enabled":true,"port":8080,"server":"10.0.0.2"},"secure":)" +
          off + R"(,"socks":)" + off + "}," +
          R"({"bypass":[],"service":"Thunderbolt Bridge","web":)" + off + R"(,"secure":)" + off +
          R"(,"socks":)" + off + "}]}")
          .value();
  EXPECT_EQ(backup(), expected_backup);
  // Pretty-printed, keys in byte order.
  EXPECT_EQ(read_file(backup_path()).value(), to_pretty(expected_backup));
}

TEST_F(SystemProxyTest, ApplyFailsWithoutServicesOrListAndWritesNoBackup) {
  MacNetworksetup only_disabled(fixture("list-only-disabled.txt"));
  runner_.set_handler(std::ref(only_disabled));
  Status st = apply(7890);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), platform::kNoNetworkService);
  EXPECT_EQ(runner_.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(backup_path()));

  runner_.set_handler([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"No such file or directory (os error 2)"};
  });
  st = apply(7890);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            std::string(platform::kServiceListFailure) + "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(SystemProxyTest, SecondApplyKeepsTheFirstServicesAndRestoreBringsThemBack) {
  mac_.set_output("Wi-Fi", "-getwebproxy", fixture("get-enabled.txt"));
  const std::string before_web = mac_.output("Wi-Fi", "-getwebproxy");
  ASSERT_TRUE(apply(7890).ok());
  const Json first = backup();
  ASSERT_TRUE(apply(7891).ok());
  Json second = backup();
  EXPECT_EQ(second["mivraPort"], 7891);
  second["mivraPort"] = 7890;
  EXPECT_EQ(second, first);

  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(parse_proxy_getter_output(mac_.output("Wi-Fi", "-getwebproxy")),
            (ProxySetting{true, "10.0.0.2", 8080}));
  for (const std::string service : {"Wi-Fi", "Thunderbolt Bridge"}) {
    // Kinds that were off stay off, keeping the loopback values the client wrote.
    EXPECT_EQ(parse_proxy_getter_output(mac_.output(service, "-getsocksfirewallproxy")),
              (ProxySetting{false, "127.0.0.1", 7891}));
  }
}

TEST_F(SystemProxyTest, EveryWebSetterFailingGivesTheErrorAndARestoredSystem) {
  mac_.fail_web_setter = true;
  mac_.set_output("Wi-Fi", "-getsecurewebproxy", fixture("get-enabled.txt"));
  Status st = apply(7890);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), platform::kSystemProxyNotSet);
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(parse_proxy_getter_output(mac_.output("Wi-Fi", "-getsecurewebproxy")),
            (ProxySetting{true, "10.0.0.2", 8080}));
  for (const std::string service : {"Wi-Fi", "Thunderbolt Bridge"}) {
    for (const std::string getter : {"-getsecurewebproxy", "-getsocksfirewallproxy"}) {
      if (service == "Wi-Fi" && getter == "-getsecurewebproxy") continue;
      EXPECT_FALSE(parse_proxy_getter_output(mac_.output(service, getter)).enabled)
          << service << getter;
    }
  }
}

TEST_F(SystemProxyTest, ApplyOverANullBackupOnlyAddsThePort) {
  write_backup("null");
  ASSERT_TRUE(apply(7890).ok());
  EXPECT_EQ(backup(), parse_json(R"({"mivraPort":7890})").value());
  write_backup("[1,2]");
  ASSERT_TRUE(apply(7891).ok());
  EXPECT_EQ(read_file(backup_path()).value(), "[1,2]");
}

// Restore decisions for one web-proxy entry of the backup.
struct RestoreCase {
  std::string name;
  std::string mivra_port;  // JSON text of `mivraPort`, empty when absent
  std::string web;         // JSON of the `web` object
  std::vector<std::vector<std::string>> web_calls;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreTest : public SystemProxyTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, PutsBackTheServerAndItsStateOrSwitchesOff) {
  const RestoreCase& c = GetParam();
  const std::string off = R"({"enabled":false,"port":0,"server":""})";
  std::string text = "{";
  if (!c.mivra_port.empty()) text += R"("mivraPort":)" + c.mivra_port + ",";
  text += R"("services":[{"service":"Wi-Fi","web":)" + c.web + R"(,"secure":)" + off +
          R"(,"socks":)" + off + "}]}";
  write_backup(text);

  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());

  std::vector<std::vector<std::string>> expected = {{"-listallnetworkservices"}};
  expected.insert(expected.end(), c.web_calls.begin(), c.web_calls.end());
  expected.push_back({"-setsecurewebproxystate", "Wi-Fi", "off"});
  expected.push_back({"-setsocksfirewallproxystate", "Wi-Fi", "off"});
  EXPECT_EQ(call_lines(runner_), expected);
  EXPECT_FALSE(fs::exists(backup_path()));
}

const std::vector<std::vector<std::string>> kWebOff = {{"-setwebproxystate", "Wi-Fi", "off"}};

INSTANTIATE_TEST_SUITE_P(
    Entries, RestoreTest,
    ::testing::Values(RestoreCase{"UsersProxy",
                                  "7890",
                                  R"({"enabled":true,"port":8080,"server":"10.0.0.2"})",
                                  {{"-setwebproxy", "Wi-Fi", "10.0.0.2", "8080"},
                                   {"-setwebproxystate", "Wi-Fi", "on"}}},
                      RestoreCase{"LocalhostCapitalsSamePort", "7890",
                                  R"({"enabled":true,"port":7890,"server":"LOCALHOST"})", kWebOff},
                      RestoreCase{"LocalhostCapitalsOtherPort",
                                  "7890",
                                  R"({"enabled":true,"port":3128,"server":"LocalHost"})",
                                  {{"-setwebproxy", "Wi-Fi", "LocalHost", "3128"},
                                   {"-setwebproxystate", "Wi-Fi", "on"}}},
                      RestoreCase{"LoopbackWithPortZero", "0",
                                  R"({"enabled":true,"port":3128,"server":"127.0.0.1"})", kWebOff},
                      RestoreCase{"LoopbackWithPortAbsent", "",
                                  R"({"enabled":true,"port":3128,"server":"127.0.0.1"})", kWebOff},
                      RestoreCase{"LoopbackWithPortNegative", "-1",
                                  R"({"enabled":true,"port":3128,"server":"localhost"})", kWebOff},
                      RestoreCase{"EmptyServer", "7890",
                                  R"({"enabled":true,"port":8080,"server":""})", kWebOff},
                      RestoreCase{"PortZero", "7890",
                                  R"({"enabled":true,"port":0,"server":"10.0.0.2"})", kWebOff},
                      RestoreCase{"UsersProxySwitchedOff",
                                  "7890",
                                  R"({"enabled":false,"port":3128,"server":"proxy.corp.test"})",
                                  {{"-setwebproxy", "Wi-Fi", "proxy.corp.test", "3128"},
                                   {"-setwebproxystate", "Wi-Fi", "off"}}},
                      RestoreCase{"EnabledNotTrue",
                                  "7890",
                                  R"({"enabled":"true","port":8080,"server":"10.0.0.2"})",
                                  {{"-setwebproxy", "Wi-Fi", "10.0.0.2", "8080"},
                                   {"-setwebproxystate", "Wi-Fi", "off"}}},
                      RestoreCase{"PortBeyondRange", "7890",
                                  R"({"enabled":true,"port":70000,"server":"10.0.0.2"})", kWebOff},
                      RestoreCase{"KindNotAnObject", "7890", "[]", kWebOff}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemProxyTest, DamagedBackupsAreDeletedWithNothingRun) {
  for (const std::string text : {"not json {", "null", "[]", R"({"services":[]})",
                                 R"({"services":[1,{"service":3},{"name":"Wi-Fi"}]})"}) {
    write_backup(text);
    EXPECT_TRUE(restore_system_proxy(app_, runner_).ok()) << text;
    EXPECT_TRUE(runner_.calls().empty()) << text;
    EXPECT_FALSE(fs::exists(backup_path())) << text;
  }
  // No backup: nothing to do.
  EXPECT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SystemProxyTest, BypassDomainsAreRecordedAndPutBack) {
  mac_.set_output("Wi-Fi", "-getproxybypassdomains", fixture("get-bypass.txt"));
  ASSERT_TRUE(apply(7890).ok());
  EXPECT_EQ(backup()["services"][0]["bypass"],
            Json::array({"*.local", "169.254/16", "intranet.corp.test"}));
  EXPECT_EQ(backup()["services"][1]["bypass"], Json::array());
  EXPECT_EQ(parse_bypass_domains_output(mac_.output("Wi-Fi", "-getproxybypassdomains")).size(), 6u);

  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_EQ(mac_.output("Wi-Fi", "-getproxybypassdomains"), fixture("get-bypass.txt"));
  const auto lines = call_lines(runner_);
  EXPECT_EQ(lines.back(),
            (std::vector<std::string>{"-setproxybypassdomains", "Thunderbolt Bridge", "Empty"}));
  EXPECT_EQ(
      parse_bypass_domains_output(mac_.output("Thunderbolt Bridge", "-getproxybypassdomains")),
      std::vector<std::string>{});
}

TEST_F(SystemProxyTest, ARestoreThatCannotWriteSaysSoOnceAndLeavesNoBackup) {
  mac_.set_output("Wi-Fi", "-getwebproxy", fixture("get-enabled.txt"));
  ASSERT_TRUE(apply(7890).ok());

  mac_.failing_options = {"-setwebproxy"};
  Status restored = restore_system_proxy(app_, runner_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "无法恢复系统代理设置：** Error: The parameters were not valid.");
  // The other settings were put back all the same, and the backup is gone: kept, it would be
  // written again at every later restore over what the user sets meanwhile.
  EXPECT_FALSE(parse_proxy_getter_output(mac_.output("Wi-Fi", "-getsocksfirewallproxy")).enabled);
  EXPECT_FALSE(fs::exists(backup_path()));
  mac_.failing_options.clear();
  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());

  // A service list that cannot be read restores nothing, says so, and leaves no backup either.
  ASSERT_TRUE(apply(7890).ok());
  runner_.set_handler([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"No such file or directory (os error 2)"};
  });
  restored = restore_system_proxy(app_, runner_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "无法恢复系统代理设置：No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(SystemProxyTest, AServiceRemovedSinceTheBackupIsPassedOver) {
  write_backup(R"({"mivraPort":7890,"services":[{"service":"USB Ethernet","web":{"enabled":true,)"
               R"("port":8080,"server":"10.0.0.2"},"bypass":["a.test"]},{"service":"Wi-Fi"}]})");
  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_EQ(call_lines(runner_), (std::vector<std::vector<std::string>>{
                                     {"-listallnetworkservices"},
                                     {"-setwebproxystate", "Wi-Fi", "off"},
                                     {"-setsecurewebproxystate", "Wi-Fi", "off"},
                                     {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
  EXPECT_FALSE(fs::exists(backup_path()));
}

// The same calls served by the GNOME stand-in over gsettings' keyfile backend.
class GnomeSystemProxyTest : public ::testing::Test {
 protected:
  std::string get(const std::string& schema, const std::string& key) {
    auto out = system_command_runner().run({"/usr/bin/gsettings", {"get", schema, key}, {}, {}});
    EXPECT_TRUE(out.ok());
    return out.ok() ? out.value().stdout_text : "";
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    auto out =
        system_command_runner().run({"/usr/bin/gsettings", {"set", schema, key, value}, {}, {}});
    ASSERT_TRUE(out.ok() && out.value().status.success());
  }

  testing::GsettingsKeyfileHome home_;
  TempDir data_;
  FakeAppContext app_{data_.path(), data_.path() / "resources"};
  platform::PlatformCommandRunner runner_{system_command_runner(),
                                          platform::StandInOptions{"/usr/bin/gsettings", true}};
};

TEST_F(GnomeSystemProxyTest, ApplyAndRestoreRoundTrip) {
  set("org.gnome.system.proxy", "mode", "'manual'");
  set("org.gnome.system.proxy.http", "host", "'proxy.corp.test'");
  set("org.gnome.system.proxy.http", "port", "3128");

  ASSERT_TRUE(SystemProxyPreparation(app_, 7890, runner_).apply().ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  for (const std::string kind : {"http", "https", "socks"}) {
    EXPECT_EQ(get("org.gnome.system.proxy." + kind, "host"), "'127.0.0.1'\n") << kind;
    EXPECT_EQ(get("org.gnome.system.proxy." + kind, "port"), "7890\n") << kind;
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"),
            "['127.0.0.1', 'localhost', '*.local', '192.168.0.0/16', '10.0.0.0/8', "
            "'172.16.0.0/12']\n");
  const Json backup = parse_json(read_file(data_.path() / kProxyBackupFileName).value()).value();
  EXPECT_EQ(backup["services"][0]["service"], "GNOME");
  EXPECT_EQ(backup["services"][0]["web"],
            parse_json(R"({"enabled":true,"port":3128,"server":"proxy.corp.test"})").value());

  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_FALSE(fs::exists(data_.path() / kProxyBackupFileName));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp.test'\n");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128\n");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''\n");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''\n");
}

TEST_F(GnomeSystemProxyTest, RestoreSwitchesTheDesktopBackToNoProxy) {
  ASSERT_TRUE(SystemProxyPreparation(app_, 7890, runner_).apply().ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  ASSERT_TRUE(restore_system_proxy(app_, runner_).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
}

TEST_F(GnomeSystemProxyTest, NoProxySettingsMeansNoService) {
  TempDir empty;
  ::setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
  ::setenv("GSETTINGS_SCHEMA_DIR", empty.path().c_str(), 1);
  Status st = SystemProxyPreparation(app_, 7890, runner_).apply();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), platform::kNoNetworkService);
}

// The desktop's own settings recorded whole beside the stand-in's calls.
class GnomeDesktopRecordTest : public GnomeSystemProxyTest {
 protected:
  SystemProxyTools tools() { return {runner_, &desktop_}; }
  std::string backup_text() const {
    return read_file(data_.path() / kProxyBackupFileName).value_or("");
  }

  platform::gnome::ProxySettings desktop_{system_command_runner(), "/usr/bin/gsettings"};
};

TEST_F(GnomeDesktopRecordTest, ARestoreWhoseGsettingsFailsIsToldOnceAndLeavesNoBackup) {
  set("org.gnome.system.proxy", "mode", "'auto'");
  set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.test/proxy.pac'");
  set("org.gnome.system.proxy.http", "host", "'proxy.corp.test'");
  set("org.gnome.system.proxy.http", "port", "3128");

  ASSERT_TRUE(SystemProxyPreparation(app_, 7890, tools()).apply().ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  const Json backup = parse_json(backup_text()).value_or(Json());
  const Json& record = backup["desktop"];
  EXPECT_EQ(record["org.gnome.system.proxy"]["mode"], "'auto'");
  EXPECT_EQ(record["org.gnome.system.proxy.http"]["port"], "3128");
  // Settings the user never changed are recorded as such; the PAC URL, which the program never
  // writes, is not recorded at all.
  EXPECT_EQ(record["org.gnome.system.proxy.socks"]["host"], nullptr);
  EXPECT_EQ(record["org.gnome.system.proxy"]["ignore-hosts"], nullptr);
  EXPECT_FALSE(record["org.gnome.system.proxy"].contains("autoconfig-url"));
  EXPECT_FALSE(record.contains("org.gnome.system.proxy.ftp"));
  EXPECT_FALSE(record["org.gnome.system.proxy.http"].contains("authentication-password"));
  EXPECT_EQ(backup["desktopConnected"]["org.gnome.system.proxy"]["mode"], "'manual'");
  EXPECT_EQ(backup["desktopConnected"]["org.gnome.system.proxy.socks"]["port"], "7890");

  // gsettings refuses every change.
  ScriptedCommandRunner refusing([](const CommandRequest& request) -> Result<CommandOutput> {
    if (request.args.front() == "set" || request.args.front() == "reset")
      return ScriptedCommandRunner::exited(1, "", "GSettings: the backend refused the change\n");
    return system_command_runner().run(request);
  });
  platform::gnome::ProxySettings failing(refusing, "/usr/bin/gsettings");
  Status restored = restore_system_proxy(app_, SystemProxyTools{runner_, &failing});
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "无法恢复系统代理设置：GSettings: the backend refused the change");
  // Every setting the connect changed was tried, the mode last.
  ASSERT_EQ(refusing.calls().size(), 8u);
  EXPECT_EQ(refusing.calls().back().args,
            (std::vector<std::string>{"set", "org.gnome.system.proxy", "mode", "'auto'"}));
  // Told once: the backup is gone, so no later restore writes the stale record again over what
  // the user sets meanwhile.
  EXPECT_FALSE(fs::exists(data_.path() / kProxyBackupFileName));
  set("org.gnome.system.proxy", "mode", "'none'");
  ASSERT_TRUE(restore_system_proxy(app_, tools()).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
}

}  // namespace
}  // namespace mivra
