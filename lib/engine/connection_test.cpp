#include "engine/connection.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "testing/root_tests.h"

namespace mivra::engine_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the stand-in has been started `count` times with "run".
void wait_for_runs(const EngineWorld& world, std::size_t count) {
  const auto deadline = Clock::now() + 10s;
  while (world.run_configs().size() < count && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(world.run_configs().size(), count);
}

std::optional<int> core_pid(DesktopStateInner& state) {
  return state.core_child.with([](std::optional<Child>& child) -> std::optional<int> {
    if (!child) return std::nullopt;
    return child->pid();
  });
}

TEST(Connect, ProxyModeThroughTheStandInAndDisconnect) {
  EngineWorld world;
  DesktopStateInner state;

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value().to_json(),
            Json::parse(R"({"message":"VPN 已连接。","mode":"proxy","ok":true})"));

  // The check went through the node.
  EXPECT_EQ(world.upstream.targets(),
            std::vector<std::string>{"check.test:" + std::to_string(world.check_server.port())});
  const std::vector<Json> runs = world.run_configs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(inbound_tags(runs[0]), std::vector<std::string>{"mixed-in"});
  const std::uint16_t port = runs[0]["inbounds"][0]["listen_port"].get<std::uint16_t>();
  EXPECT_EQ(runs[0]["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_EQ(world.networksetup.web_proxy(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(state.local_proxy_port.get(), port);
  EXPECT_EQ(state.system_proxy_port.get(), port);
  EXPECT_EQ(state.active_node_key.get(), "node-a|");
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_EQ(get_vpn_status(world.app, state, world.settings).to_json(),
            Json::parse(R"({"connected":true,"mode":"proxy"})"));
  EXPECT_EQ(fs::status(world.data_dir()).permissions() & fs::perms::all, fs::perms(0700));

  // The same node again: answered at once, nothing restarted, whatever smart split says.
  ConnectRequest again = world.request();
  again.smart_split = true;
  auto second = connect(world.app, state, again, world.settings);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().mode, TunnelMode::kProxy);
  EXPECT_EQ(world.run_configs().size(), 1u);

  auto stopped = disconnect(world.app, state, world.settings);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped.value(), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.data_dir() / "macos-proxy-backup.json"));
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_TRUE(child_pids().empty());
  EXPECT_EQ(get_vpn_status(world.app, state, world.settings).to_json(),
            Json::parse(R"({"connected":false,"mode":null})"));
  EXPECT_FALSE(state.active_node_key.get());
  EXPECT_TRUE(state.active_node.get());  // kept for the agent tools
}

TEST(Connect, DisconnectDuringASlowStartCancelsAtOnce) {
  EngineWorld world;
  world.control["run"] = {{"listen_delay_ms", 10000}};
  world.write_control();
  DesktopStateInner state;

  auto pending = std::async(std::launch::async, [&] {
    auto result = connect(world.app, state, world.request(), world.settings);
    return std::make_pair(std::move(result), Clock::now());
  });
  wait_for_runs(world, 1);
  const auto asked = Clock::now();
  auto stopped = disconnect(world.app, state, world.settings);
  auto [result, answered] = pending.get();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().to_json(),
            Json::parse(R"({"cancelled":true,"message":"已取消连接。","ok":false})"));
  EXPECT_LT(answered - asked, 300ms);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(child_pids().empty());
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(core_pid(state));
}

TEST(Connect, ANewerConnectCancelsAnOlderOne) {
  EngineWorld world;
  world.control["run"] = {{"listen_delay_ms", 800}};
  world.write_control();
  DesktopStateInner state;

  auto older = std::async(std::launch::async, [&] {
    return connect(world.app, state, world.request("node-a"), world.settings);
  });
  wait_for_runs(world, 1);
  auto newer = connect(world.app, state, world.request("node-b"), world.settings);
  auto first = older.get();

  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value().cancelled);
  ASSERT_TRUE(newer.ok()) << newer.error();
  EXPECT_TRUE(newer.value().ok);
  EXPECT_EQ(state.active_node_key.get(), "node-b|");
  EXPECT_EQ(child_pids().size(), 1u);  // only the newer core

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, StatusAfterTheCoreWasKilledFromOutside) {
  EngineWorld world;
  DesktopStateInner state;
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  ASSERT_TRUE(world.networksetup.web_proxy());
  const std::optional<int> pid = core_pid(state);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);

  VpnStatus status;
  const auto deadline = Clock::now() + 5s;
  do {
    status = get_vpn_status(world.app, state, world.settings);
  } while (status.connected && Clock::now() < deadline);
  EXPECT_EQ(status.to_json(), Json::parse(R"({"connected":false,"mode":null})"));
  // The status asked for the clean-up, which runs as an operation of its own.
  state.ended_core_cleanup.wait();
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(state.local_proxy_port.get());
  EXPECT_FALSE(state.system_proxy_port.get());
  EXPECT_EQ(state.active_node_key.get(), "node-a|");  // the page reconnects to it
  EXPECT_TRUE(child_pids().empty());

  // The next connect to the same node starts a new core, since the old one is gone.
  auto again = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(world.run_configs().size(), 2u);
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

// The status only reads: with an operation holding the lock (a connect setting the proxy up), a
// status that finds the core ended answers at once and leaves the proxy and its backup alone; the
// clean-up waits for the operation and then puts the proxy back.
TEST(Connect, StatusLeavesTheCleanUpOfAnEndedCoreToAnOperationUnderTheLock) {
  EngineWorld world;
  DesktopStateInner state;
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  const std::optional<int> pid = core_pid(state);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);

  std::optional<OperationLock::Guard> operation = state.operation_lock.lock();
  const auto deadline = Clock::now() + 5s;
  VpnStatus status;
  do {
    const auto asked = Clock::now();
    status = get_vpn_status(world.app, state, world.settings);
    EXPECT_LT(Clock::now() - asked, 500ms);
  } while (status.connected && Clock::now() < deadline);
  EXPECT_EQ(status.to_json(), Json::parse(R"({"connected":false,"mode":null})"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(world.networksetup.web_proxy());
  EXPECT_TRUE(fs::exists(world.data_dir() / "macos-proxy-backup.json"));
  EXPECT_TRUE(state.local_proxy_port.get());

  operation.reset();
  state.ended_core_cleanup.wait();
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(state.local_proxy_port.get());
  EXPECT_FALSE(state.active_mode.get());
  EXPECT_EQ(state.active_node_key.get(), "node-a|");
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, ResolutionErrorsAreTheAnswerAndAccountNodesAreKept) {
  EngineWorld world;
  DesktopStateInner state;
  ConnectRequest request = world.request();
  request.token.reset();
  auto refused = connect(world.app, state, request, world.settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "登录状态已失效，请重新登录。");
  EXPECT_EQ(state.account_nodes.get().size(), 2u);
  EXPECT_TRUE(world.run_configs().empty());
}

TEST(Connect, EachRecordedConnectionAndEachStopIsAnnouncedToThePage) {
  EngineWorld world;
  DesktopStateInner state;
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  std::vector<Json> announced;
  for (const auto& event : world.app.events()) {
    if (event.name == kVpnStateChangedEvent) announced.push_back(event.payload);
  }
  EXPECT_EQ(
      announced,
      (std::vector<Json>{
          {{"connected", true}, {"mode", "proxy"}, {"nodeId", "node-a"}, {"restarting", false}},
          {{"connected", false}, {"mode", nullptr}, {"nodeId", nullptr}, {"restarting", false}}}));
}

TEST(Connect, SmartSplitGoesOnWhenTheRuleDownloadFails) {
  EngineWorld world;
  testing::LoopbackHttpServer rules{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(404, ""); }};
  world.ship_route_rules(rules);
  DesktopStateInner state;
  ConnectRequest request = world.request();
  request.smart_split = true;

  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_TRUE(connected.value().ok);
  state.rule_refresh.wait();
  EXPECT_FALSE(rules.requests().empty());
  EXPECT_TRUE(state.active_smart_split.get());
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, SmartSplitUsesTheShippedRuleSetsAtOnceWhileTheRuleHostsNeverAnswer) {
  EngineWorld world;
  testing::LoopbackHttpServer rules{[](const testing::ReceivedRequest&) {
    testing::ScriptedResponse r;
    r.hang = true;
    return r;
  }};
  world.ship_route_rules(rules);
  DesktopStateInner state;
  ConnectRequest request = world.request();
  request.smart_split = true;

  // Answered while the rule host still holds the refresh's request.
  auto connected = connect(world.app, state, request, world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_TRUE(connected.value().ok);
  const Json config = world.run_configs().at(0);
  EXPECT_EQ(config["route"]["rule_set"][0]["path"],
            (world.data_dir() / "rules" / "geosite-cn.srs").string());
  const auto deadline = Clock::now() + 10s;
  while (rules.requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rules.requests().size(), 1u);

  // The refresh still waiting on the host ends at once when asked.
  state.rule_refresh.stop();
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, AFailedRuleRefreshBacksOffBeforeTheNextTry) {
  EngineWorld world;
  testing::LoopbackHttpServer rules{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(503, ""); }};
  world.ship_route_rules(rules);
  RuleRefresh::Clock::time_point now{std::chrono::hours(1)};
  world.settings.rule_refresh_clock = [&now] { return now; };
  DesktopStateInner state;
  ConnectRequest request = world.request();
  request.smart_split = true;
  // Each connect after a disconnect; answers the rule requests sent so far.
  auto connect_once = [&] {
    EXPECT_TRUE(connect(world.app, state, request, world.settings).ok());
    state.rule_refresh.wait();
    EXPECT_TRUE(disconnect(world.app, state, world.settings).ok());
    return rules.requests().size();
  };

  // The first row's primary and mirror both fail.
  EXPECT_EQ(connect_once(), 2u);
  now += RuleRefresh::kFirstBackOff - 1s;
  EXPECT_EQ(connect_once(), 2u);
  now += 1s;
  EXPECT_EQ(connect_once(), 4u);
  // The wait doubles after a second failure.
  now += RuleRefresh::kFirstBackOff;
  EXPECT_EQ(connect_once(), 4u);
  now += RuleRefresh::kFirstBackOff;
  EXPECT_EQ(connect_once(), 6u);
}

TEST(Connect, TunModeThroughTheHelperGetsTheFrameWithoutTheCacheFile) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("the helper stand-in must be owned by root");
  HelperWorld world(false);
  world.control["run"] = {{"tun", "start"}};
  world.write_control();
  DesktopStateInner state;

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value().mode, TunnelMode::kTun);
  EXPECT_FALSE(state.system_proxy_port.get());
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  EXPECT_TRUE(state.helper_stdin.with([](auto& input) { return input.has_value(); }));

  auto frame = read_file(world.frame_path());
  ASSERT_TRUE(frame.ok());
  const auto config = parse_json(frame.value());
  ASSERT_TRUE(config);
  EXPECT_EQ(frame.value(), to_compact(*config));
  EXPECT_FALSE(config->contains("experimental"));
  EXPECT_EQ(inbound_tags(*config), (std::vector<std::string>{"tun-in", "mixed-probe-in"}));

  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_FALSE(state.helper_stdin.with([](auto& input) { return input.has_value(); }));
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, PrivilegeRequiredInTunModeRetriesOnceInProxyMode) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("the helper stand-in must be owned by root");
  HelperWorld world(true);
  DesktopStateInner state;

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value().mode, TunnelMode::kProxy);
  EXPECT_TRUE(world.frame_path().string().size() > 0 && fs::exists(world.frame_path()));
  const std::vector<Json> runs = world.run_configs();
  ASSERT_EQ(runs.size(), 1u);  // the helper refused; only the proxy-mode core ran
  EXPECT_EQ(inbound_tags(runs[0]), std::vector<std::string>{"mixed-in"});
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  EXPECT_TRUE(child_pids().empty());
}

// A helper that dies before reading its frame: the write fails with a broken pipe instead of the
// signal ending this process, and the helper is reaped.
TEST(StartCore, AHelperGoneBeforeItsFrameFailsTheStartButNotTheClient) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("the helper stand-in must be owned by root");
  HelperWorld world(false);
  ASSERT_TRUE(write_file(world.settings.tun_helper.helper_path(),
                         "#!/bin/sh\n[ \"$1\" = --verify ] && exit 0\nexit 21\n")
                  .ok());
  DesktopStateInner state;
  Json config = Json::object();
  config["inbounds"] = Json::array();
  // Larger than a pipe's buffer, so the write cannot complete before the helper is gone.
  config["log"] = {{"level", std::string(1 << 20, 'x')}};

  auto started =
      start_core_in_mode_from_dir(&world.app, world.data_dir(), config, world.core_path(), state, 0,
                                  TunnelMode::kTun, world.settings);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "向 macOS TUN 助手发送配置失败：Broken pipe (os error 32)");
  EXPECT_FALSE(state.helper_stdin.with([](auto& input) { return input.has_value(); }));
  EXPECT_TRUE(child_pids().empty());
}

TEST(Connect, PrivilegeRequiredInProxyModeIsTheAnswer) {
  EngineWorld world;
  world.control["run"] = {
      {"exit",
       {{"after_ms", 0}, {"code", 1}, {"stderr", "FATAL[0000] listen: permission denied\n"}}}};
  world.write_control();
  DesktopStateInner state;
  auto refused = connect(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "PRIVILEGE_REQUIRED: FATAL[0000] listen: permission denied");
  EXPECT_EQ(world.run_configs().size(), 1u);
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace
}  // namespace mivra::engine_test
