#include "engine/route_test.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/testing/engine_test_support.h"
#include "engine/probe_core.h"
#include "testing/loopback_http_server.h"

namespace mivra {
namespace {

using engine_test::EngineWorld;
using testing::ScriptedResponse;

// A route test with no core running: every way out of the throw-away core's start.
struct ThrowAwayCase {
  std::string name;
  Json check;  // the stand-in's "check" control, or null
  Json run;    // its "run" control, or null
  bool unreachable_check_urls;
  // The whole answer as a pattern: success message or error text.
  std::string expected;
  bool ok;
  bool log_written;
};

class RouteTestPaths : public ::testing::TestWithParam<ThrowAwayCase> {};

TEST_P(RouteTestPaths, ProbeConfigGoneLogKept) {
  const ThrowAwayCase& c = GetParam();
  EngineWorld world;
  DesktopStateInner state;
  if (!c.check.is_null()) world.control["check"] = c.check;
  if (!c.run.is_null()) world.control["run"] = c.run;
  world.write_control();
  if (c.unreachable_check_urls) {
    auto closed = find_free_port();
    ASSERT_TRUE(closed.ok());
    // A test host the node reaches, at a port where nothing listens.
    world.settings.connectivity_check_urls = {
        "http://check.test:" + std::to_string(closed.value()) + "/"};
  }
  // A log left by an earlier test is cut, never appended to.
  ASSERT_TRUE(write_file(world.data_dir() / "probe.log", "an earlier test\n").ok());

  auto answer = test_connection(world.app, state, world.request(), world.settings);
  const std::string text = answer.ok() ? answer.value().message : answer.error();
  EXPECT_EQ(answer.ok(), c.ok) << text;
  EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;

  EXPECT_FALSE(fs::exists(world.data_dir() / "probe.json"));
  const auto log = read_file(world.data_dir() / "probe.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log.value() == "an earlier test\n", !c.log_written) << log.value();
  EXPECT_TRUE(engine_test::child_pids().empty());

  // The core ran with "probe.json" and nothing but the probe inbound.
  const auto configs = world.run_configs();
  ASSERT_EQ(configs.size(), c.log_written ? 1u : 0u);
  if (!configs.empty()) {
    ASSERT_EQ(configs[0].at("inbounds").size(), 1u);
    const Json& inbound = configs[0].at("inbounds")[0];
    EXPECT_EQ(inbound.size(), 4u);
    EXPECT_EQ(inbound.at("tag"), "probe-in");
    EXPECT_EQ(inbound.at("type"), "mixed");
    EXPECT_EQ(inbound.at("listen"), "127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, RouteTestPaths,
    ::testing::Values(
        ThrowAwayCase{"Reachable", nullptr, nullptr, false, "node-a 可访问公网，延迟 [0-9]+ ms。",
                      true, true},
        ThrowAwayCase{"CheckRefused", Json{{"exit_code", 1}, {"stderr", "  outbound[0]: bad  "}},
                      nullptr, false, "  outbound\\[0\\]: bad  ", false, false},
        ThrowAwayCase{
            "CoreDiesWithOutput", nullptr,
            Json{{"exit", {{"after_ms", 0}, {"code", 1}, {"stderr", "FATAL[0000] boom\n"}}}}, false,
            "线路测试核心启动失败：FATAL\\[0000\\] boom", false, true},
        ThrowAwayCase{"CoreDiesSilently", nullptr, Json{{"exit", {{"after_ms", 0}, {"code", 3}}}},
                      false, "线路测试核心启动失败（退出码 Some\\(3\\)）。", false, true},
        ThrowAwayCase{"CoreKilledBySignal", nullptr,
                      Json{{"exit", {{"after_ms", 0}, {"signal", 9}}}}, false,
                      "线路测试核心启动失败（退出码 None）。", false, true},
        ThrowAwayCase{"NoProbeAnswers", nullptr, nullptr, true,
                      "线路公网探测失败：http://check\\.test:[0-9]+/ 返回 HTTP 502 Bad Gateway",
                      false, true}),
    [](const ::testing::TestParamInfo<ThrowAwayCase>& info) { return info.param.name; });

TEST(RouteTest, UnresolvableNodeWritesNothing) {
  EngineWorld world;
  DesktopStateInner state;
  ConnectionTestRequest request = world.request();
  request.token.reset();
  auto answer = test_connection(world.app, state, request, world.settings);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "登录状态已失效，请重新登录。");
  EXPECT_FALSE(fs::exists(world.data_dir() / "probe.json"));
  EXPECT_FALSE(fs::exists(world.data_dir() / "probe.log"));
}

TEST(RouteTest, NodeNameOrTheFallback) {
  struct Case {
    Json name;  // null: no "name" member
    std::string prefix;
  };
  for (const Case& c : {Case{"香港 01", "香港 01 可访问公网"}, Case{"", " 可访问公网"},
                        Case{nullptr, "所选线路 可访问公网"}, Case{7, "所选线路 可访问公网"}}) {
    EngineWorld world;
    DesktopStateInner state;
    ConnectionTestRequest request = world.request();
    Json node = world.node("node-a");
    if (c.name.is_null()) {
      node.erase("name");
    } else {
      node["name"] = c.name;
    }
    request.nodes = {node};
    auto answer = test_connection(world.app, state, request, world.settings);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer.value().message.starts_with(c.prefix)) << answer.value().message;
    const Json json = answer.value().to_json();
    EXPECT_EQ(json.at("ok"), true);
    EXPECT_EQ(json.at("latencyMs"), answer.value().latency_ms);
    EXPECT_EQ(json.size(), 3u);
  }
}

TEST(RouteTest, ThroughTheRunningCoreIgnoringTheNode) {
  EngineWorld world;
  DesktopStateInner state;
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());
  const std::size_t checks_before = world.upstream.targets().size();

  ConnectionTestRequest unknown = world.request("no-such-node");
  unknown.nodes.clear();
  auto answer = test_connection(world.app, state, unknown, world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(
      std::regex_match(answer.value().message, std::regex("VPN 公网连通正常，延迟 [0-9]+ ms。")))
      << answer.value().message;
  EXPECT_GT(world.upstream.targets().size(), checks_before);  // through the tunnel
  EXPECT_EQ(world.run_configs().size(), 1u);                  // no throw-away core

  world.settings.connectivity_check_urls = {"http://check.test:1/"};
  auto failed = test_connection(world.app, state, unknown, world.settings);
  ASSERT_FALSE(failed.ok());
  // The core answers for the unreachable check host.
  EXPECT_EQ(failed.error(),
            "VPN 已启动，但所有公网探测地址都失败：http://check.test:1/ 返回 HTTP 502 Bad Gateway");
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

TEST(RouteTest, AnEndedCoreIsForgottenAndTheNodeTested) {
  EngineWorld world;
  DesktopStateInner state;
  LaunchOptions launch;
  launch.program = "/bin/true";
  auto ended = spawn(launch);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended.value().wait_for(std::chrono::seconds(5)).ok());
  state.core_child.set(std::move(ended).value());
  state.system_proxy_port.set(1);
  state.active_mode.set(TunnelMode::kProxy);

  // The download test sees it as not connected and leaves it.
  testing::LoopbackHttpServer download([](const testing::ReceivedRequest&) {
    return ScriptedResponse::text(200, std::string(kDownloadTestBytes, 'x'));
  });
  world.settings.download_url = download.url("/down?bytes=1000000");
  auto measured = measure_download(state, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_FALSE(measured.value().connected);
  EXPECT_TRUE(state.core_child.with([](auto& core) { return core.has_value(); }));

  auto answer = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer.value().message.starts_with("node-a 可访问公网")) << answer.value().message;
  EXPECT_FALSE(state.core_child.with([](auto& core) { return core.has_value(); }));
  // Only the core is forgotten; the rest waits for the next connect or disconnect.
  EXPECT_EQ(state.system_proxy_port.get(), 1);
  EXPECT_EQ(state.active_mode.get(), TunnelMode::kProxy);
}

// The download endpoint's answers and what the test makes of them.
struct DownloadCase {
  std::string name;
  int status;
  std::size_t bytes;
  std::optional<std::size_t> declared_length;  // a body cut short
  std::string expected_error;                  // empty: success
};

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, ByteRules) {
  const DownloadCase& c = GetParam();
  testing::LoopbackHttpServer server([&](const testing::ReceivedRequest&) {
    ScriptedResponse response = ScriptedResponse::text(c.status, std::string(c.bytes, 'x'));
    response.declared_length = c.declared_length;
    return response;
  });
  EngineSettings settings = engine_test::settings_without_tools();
  settings.download_url = server.url("/down?bytes=1000000");
  DesktopStateInner state;

  auto measured = measure_download(state, settings);
  if (!c.expected_error.empty()) {
    ASSERT_FALSE(measured.ok());
    EXPECT_EQ(measured.error(), c.expected_error);
    return;
  }
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_EQ(measured.value().bytes, 1'000'000u);
  EXPECT_FALSE(measured.value().connected);
  const Json json = measured.value().to_json();
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(json.at("bytes"), 1'000'000u);
  EXPECT_EQ(json.at("connected"), false);
  EXPECT_TRUE(json.at("elapsedMs").is_number_unsigned());
  EXPECT_GT(json.at("mbps").get<double>(), 0.0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/down?bytes=1000000");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadTest,
    ::testing::Values(DownloadCase{"Exact", 200, 1'000'000, std::nullopt, ""},
                      DownloadCase{"OneShort", 200, 999'999, std::nullopt, "测速数据不完整。"},
                      DownloadCase{"OneOver", 200, 1'000'001, std::nullopt, "测速数据不完整。"},
                      DownloadCase{"OverTheCap", 200, 1'300'000, std::nullopt,
                                   "测速服务返回的数据超过限制。"},
                      DownloadCase{"ServerError", 500, 10, std::nullopt,
                                   "测速服务返回 HTTP 500 Internal Server Error。"},
                      DownloadCase{"CutShort", 200, 400'000, 1'000'000, "下载测速中断。"}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// A closed port, and settings never given an address.
TEST(Download, NoAnswerAtAll) {
  auto closed = find_free_port();
  ASSERT_TRUE(closed.ok());
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(closed.value()) + "/down?bytes=1000000",
        std::string()}) {
    EngineSettings settings = engine_test::settings_without_tools();
    settings.download_url = url;
    DesktopStateInner state;
    auto measured = measure_download(state, settings);
    ASSERT_FALSE(measured.ok()) << url;
    EXPECT_EQ(measured.error(), "下载测速失败，请检查网络。") << url;
  }
}

TEST(Download, ThroughTheRunningCore) {
  EngineWorld world;
  DesktopStateInner state;
  testing::LoopbackHttpServer download([](const testing::ReceivedRequest&) {
    return ScriptedResponse::text(200, std::string(kDownloadTestBytes, 'x'));
  });
  world.settings.download_url =
      "http://check.test:" + std::to_string(download.port()) + "/down?bytes=1000000";
  ASSERT_TRUE(connect(world.app, state, world.request(), world.settings).ok());

  auto measured = measure_download(state, world.settings);
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_TRUE(measured.value().connected);
  const auto targets = world.upstream.targets();
  EXPECT_EQ(targets.back(), "check.test:" + std::to_string(download.port()));
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

TEST(MegabitsPerSecond, BelowAMillisecondCountsAsOne) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  EXPECT_DOUBLE_EQ(megabits_per_second(1'000'000, microseconds(0)), 8000.0);
  EXPECT_DOUBLE_EQ(megabits_per_second(1'000'000, microseconds(400)), 8000.0);
  EXPECT_DOUBLE_EQ(megabits_per_second(1'000'000, milliseconds(2000)), 4.0);
}

}  // namespace
}  // namespace mivra
