// Each command body reaches the routine that does its work: the calls go through the dispatcher
// with a fake application handle over the engine's loopback world, and the answers and effects
// are those of the profile store, the ad-block files, the connection engine and the fakes.

#include "shell/core/command_bodies.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "base/url.h"
#include "profile/paths.h"
#include "profile/subscription_store.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/loopback_http_server.h"
#include "testing/running_platform.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using mivra::testing::LoopbackHttpServer;
using mivra::testing::ReceivedRequest;
using mivra::testing::ScriptedCommandRunner;
using mivra::testing::ScriptedResponse;
using testing::ShellWorld;

// The page's node arguments for the world's node "node-a".
Json node_args(const ShellWorld& world) {
  return {{"nodeId", "node-a"},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a"), world.engine.node("node-b")}},
          {"chainNodeId", nullptr}};
}

TEST(CommandBodies, SessionLivesInTheVault) {
  ShellWorld world;
  EXPECT_EQ(world.ok("get_session"), nullptr);
  EXPECT_EQ(world.ok("set_session", {{"token", "tok-1"}}), nullptr);
  EXPECT_TRUE(fs::exists(world.engine.data_dir() / "session.bin"));
  EXPECT_EQ(world.ok("get_session"), "tok-1");
  EXPECT_EQ(world.ok("clear_session"), nullptr);
  EXPECT_EQ(world.ok("clear_session"), nullptr);
  EXPECT_EQ(world.ok("get_session"), nullptr);
  EXPECT_EQ(world.call("set_session", {{"token", ""}}).error(), "登录状态格式无效。");
}

TEST(CommandBodies, AccountServerAddressAndDeviceIdentifier) {
  ShellWorld world;
  EXPECT_EQ(world.ok("get_api_base_url"), std::string(kDefaultApiBase));
  ASSERT_TRUE(write_file(world.engine.resource_dir() / "app-config.json",
                         R"({"apiBaseUrl":"http://127.0.0.1:4310/"})")
                  .ok());
  EXPECT_EQ(world.ok("get_api_base_url"), "http://127.0.0.1:4310");

  world.tools.set_handler([](const CommandRequest&) -> Result<CommandOutput> {
    return ScriptedCommandRunner::exited(
        0, "  \"IOPlatformUUID\" = \"2B1C4F5E-9D3A-4C7B-8E6F-0A1B2C3D4E5F\"\n");
  });
  EXPECT_EQ(world.ok("get_device_fingerprint"),
            "4a96674f62cd1d20927214b54353ed38bc67a95a13887bc1a8817c49beb169af");
  world.tools.set_handler([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"No such file or directory (os error 2)"};
  });
  EXPECT_EQ(world.ok("get_device_fingerprint"), nullptr);
}

TEST(CommandBodies, WindowTrayLoginItemAndEventLoop) {
  ShellWorld world;
  EXPECT_EQ(world.ok("minimize"), nullptr);
  EXPECT_EQ(world.ok("close"), nullptr);
  EXPECT_EQ(world.window.calls, (std::vector<std::string>{"minimize", "hide"}));
  world.window.call_error = "window is gone";
  EXPECT_EQ(world.call("close").error(), "window is gone");

  EXPECT_EQ(world.ok("set_mini_mode", {{"mini", true}, {"expanded", true}, {"alwaysOnTop", false}}),
            nullptr);
  EXPECT_EQ(world.window.size, kMiniExpandedSize);
  EXPECT_TRUE(world.services.forms.mini_mode);

  EXPECT_EQ(world.ok("set_tray_language", {{"lang", "ja"}}), nullptr);
  EXPECT_EQ(world.tray.texts, (std::vector<std::pair<std::string, std::string>>{
                                  {"show", "MIVRA を開く"}, {"quit", "MIVRA を終了"}}));

  EXPECT_EQ(world.ok("get_startup_enabled"), false);
  EXPECT_EQ(world.ok("set_startup_enabled", {{"enabled", true}}), nullptr);
  EXPECT_EQ(world.ok("get_startup_enabled"), true);
  world.login_item.error = "Permission denied (os error 13)";
  EXPECT_EQ(world.call("set_startup_enabled", {{"enabled", false}}).error(),
            "Permission denied (os error 13)");

  EXPECT_EQ(world.ok("exit_app"), nullptr);
  EXPECT_EQ(world.event_loop.exit_codes, std::vector<int>{0});
}

TEST(CommandBodies, SubscriptionSavedReadFetchedAndRemoved) {
  ShellWorld world;
  const Json saved = world.ok("save_subscription", {{"url", "https://sub.example.test/s"},
                                                    {"nodes", {world.engine.node("n1")}},
                                                    {"traffic", {{"totalBytes", 10}}},
                                                    {"expireAt", 1900000000}});
  EXPECT_EQ(saved.at("configured"), true);
  EXPECT_EQ(saved.at("nodes").at(0).at("id"), "direct:n1");
  EXPECT_EQ(world.ok("get_subscription"), saved);
  // Removing the subscription whose node carries the connection ends the connection first.
  ASSERT_EQ(
      world
          .ok("connect", {{"nodeId", "direct:n1"}, {"smartSplit", false}, {"nodes", Json::array()}})
          .at("ok"),
      true);
  EXPECT_EQ(world.ok("remove_subscription"), (Json{{"ok", true}}));
  EXPECT_EQ(world.ok("get_subscription").at("configured"), false);
  EXPECT_EQ(world.ok("get_vpn_status").at("connected"), false);
  EXPECT_FALSE(world.engine.networksetup.web_proxy().has_value());

  LoopbackHttpServer server([](const ReceivedRequest&) {
    ScriptedResponse response = ScriptedResponse::text(200, "vless://uuid@node.example:443#n\n");
    response.headers.emplace_back("subscription-userinfo", "upload=1; download=2; total=30");
    return response;
  });
  world.services.settings.subscription.resolver = [](const std::string&, std::uint16_t) {
    return std::optional<std::vector<IpAddress>>({*parse_ip_address("93.184.216.34")});
  };
  world.services.settings.subscription.connect_to = {"::127.0.0.1:" +
                                                     std::to_string(server.port())};
  const Json fetched = world.ok("fetch_subscription", {{"url", "http://sub.example.test/s"}});
  EXPECT_EQ(fetched.at("content"), "vless://uuid@node.example:443#n");
  EXPECT_EQ(fetched.at("traffic").at("totalBytes"), 30);
  EXPECT_EQ(world.call("fetch_subscription", {{"url", "http://127.0.0.1/s"}}).error(),
            "订阅链接必须指向公网服务器。");
}

TEST(CommandBodies, RuleSetsStatusAndForcedUpdate) {
  ShellWorld world;
  EXPECT_EQ(world.ok("get_rule_status"), (Json{{"ready", false}, {"updatedAt", nullptr}}));
  const fs::path shipped = fs::path(MIVRA_RESOURCES_DIR) / "route-rules/sing-box";
  LoopbackHttpServer server([&shipped](const ReceivedRequest& request) {
    const auto name = fs::path(request.target).filename();
    auto bytes = read_file(shipped / name);
    return bytes.ok() ? ScriptedResponse::text(200, bytes.value())
                      : ScriptedResponse::text(404, "");
  });
  world.engine.ship_route_rules(server);
  world.services.settings.engine.rule_updater = world.engine.settings.rule_updater;
  const Json updated = world.ok("update_rules");
  EXPECT_EQ(updated.at("reusedCache"), false);
  const Json status = world.ok("get_rule_status");
  EXPECT_EQ(status.at("ready"), true);
  EXPECT_EQ(status.at("updatedAt"), updated.at("updatedAt"));
}

TEST(CommandBodies, AdblockSettingsAndListUpdate) {
  ShellWorld world;
  const Json initial = world.ok("get_adblock_settings");
  EXPECT_EQ(initial.at("enabled"), true);
  EXPECT_EQ(initial.at("allowlist"), Json::array());
  EXPECT_EQ(world.ok("set_adblock_settings", {{"enabled", false}, {"allowlist", {"Example.COM"}}}),
            (Json{{"ok", true}}));
  const Json changed = world.ok("get_adblock_settings");
  EXPECT_EQ(changed.at("enabled"), false);
  EXPECT_EQ(changed.at("allowlist"), Json::array({"example.com"}));

  std::string hosts;
  for (int i = 0; i < 150; ++i) hosts += "0.0.0.0 ads" + std::to_string(i) + ".tracker.test\n";
  LoopbackHttpServer server(
      [&hosts](const ReceivedRequest&) { return ScriptedResponse::text(200, hosts); });
  world.services.settings.adblock.raw_url = server.url("/hosts.txt");
  EXPECT_EQ(world.ok("update_adblock_rules").at("ruleCount"), 150);
  EXPECT_EQ(world.ok("get_adblock_settings").at("ruleCount"), 150);
}

TEST(CommandBodies, MobileConfigurationForTheNode) {
  ShellWorld world;
  const Json text = world.ok("build_mobile_config", node_args(world));
  ASSERT_TRUE(text.is_string());
  const auto config = parse_json(text.get<std::string>());
  ASSERT_TRUE(config.has_value());
  const Json& outbounds = config->at("outbounds");
  EXPECT_TRUE(std::any_of(outbounds.begin(), outbounds.end(), [](const Json& o) {
    return o.value("tag", "") == "proxy" && o.value("server", "") == "node-a.test";
  }));
  EXPECT_EQ(world
                .call("build_mobile_config",
                      {{"nodeId", "nowhere"}, {"smartSplit", false}, {"nodes", Json::array()}})
                .ok(),
            false);
}

TEST(CommandBodies, TunnelModeConnectionProbesAndStatus) {
  ShellWorld world;
  EXPECT_EQ(world.ok("get_tunnel_mode"),
            (Json{{"activeMode", nullptr},
                  {"platform", mivra::testing::running_platform_name()},
                  {"preferredMode", "proxy"},
                  {"tunHelperInstalled", false}}));
  EXPECT_EQ(world.ok("set_tunnel_mode", {{"mode", "proxy"}}).at("ok"), true);
  EXPECT_TRUE(fs::exists(world.engine.data_dir() / "tunnel-mode.json"));

  EXPECT_EQ(world.ok("connect", node_args(world)),
            (Json{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}}));
  EXPECT_EQ(world.ok("get_vpn_status"), (Json{{"connected", true}, {"mode", "proxy"}}));
  EXPECT_TRUE(world.engine.networksetup.web_proxy().has_value());
  EXPECT_EQ(world.ok("get_tunnel_mode").at("activeMode"), "proxy");

  const Json tested = world.ok("test_connection", node_args(world));
  EXPECT_TRUE(std::regex_match(tested.at("message").get<std::string>(),
                               std::regex("VPN 公网连通正常，延迟 [0-9]+ ms。")))
      << tested;

  LoopbackHttpServer download([](const ReceivedRequest&) {
    return ScriptedResponse::text(200, std::string(1'000'000, 'x'));
  });
  world.services.settings.engine.download_url =
      "http://check.test:" + std::to_string(download.port()) + "/down?bytes=1000000";
  const Json measured = world.ok("measure_download");
  EXPECT_EQ(measured.at("bytes"), 1'000'000);
  EXPECT_EQ(measured.at("connected"), true);

  EXPECT_EQ(world.ok("disconnect"), (Json{{"ok", true}}));
  EXPECT_EQ(world.ok("get_vpn_status"), (Json{{"connected", false}, {"mode", nullptr}}));
  EXPECT_FALSE(world.engine.networksetup.web_proxy().has_value());
}

TEST(CommandBodies, NodeLatenciesWithProgressEvents) {
  ShellWorld world;
  const std::string probe = "http://check.test:" + std::to_string(world.engine.check_server.port());
  world.services.settings.engine.latency_http_url = probe + "/plain";
  world.services.settings.engine.latency_https_url = probe + "/secure";
  const Json answer = world.ok("ping_nodes", {{"nodeIds", {"node-a"}},
                                              {"token", "session-token"},
                                              {"nodes", {world.engine.node("node-a")}},
                                              {"runId", "run-1"}});
  ASSERT_TRUE(answer.at("results").at("node-a").is_number_unsigned()) << answer;
  const auto events = world.engine.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node-ping-progress");
  EXPECT_EQ(events[0].payload.at("runId"), "run-1");
  EXPECT_EQ(events[0].payload.at("latencyMs"), answer.at("results").at("node-a"));
}

}  // namespace
}  // namespace mivra::shell
