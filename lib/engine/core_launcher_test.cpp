#include "engine/core_launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "profile/config_builder.h"

namespace mivra::engine_test {
namespace {

// The builder's document for the world's node: "tun-in" and "experimental" included.
Json builder_config(const EngineWorld& world) {
  auto config =
      make_config_from_dir(nullptr, world.data_dir(), world.node(), false, TunnelMode::kProxy);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error());
  return config.ok() ? config.value() : Json::object();
}

TEST(StartCore, TunModeWithoutHelperKeepsBuilderInboundsAndAddsProbeInbound) {
  EngineWorld world;
  world.control["run"] = {{"tun", "start"}};
  world.write_control();
  DesktopStateInner state;
  const Json config = builder_config(world);

  auto started = start_core_in_mode_from_dir(nullptr, world.data_dir(), config, world.core_path(),
                                             state, 0, TunnelMode::kTun, world.settings);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value().mode, TunnelMode::kTun);
  EXPECT_FALSE(started.value().system_proxy_port);
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_FALSE(state.helper_stdin.with([](auto& input) { return input.has_value(); }));

  const std::vector<Json> runs = world.run_configs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(inbound_tags(runs[0]), (std::vector<std::string>{"tun-in", "mixed-probe-in"}));
  const Json& probe = runs[0]["inbounds"][1];
  EXPECT_EQ(probe["listen"], "127.0.0.1");
  EXPECT_EQ(probe["listen_port"], started.value().local_port);
  EXPECT_EQ(probe["set_system_proxy"], false);
  // Without the helper the cache file stays.
  EXPECT_TRUE(runs[0].contains("experimental"));
  EXPECT_EQ(world.upstream.targets(),
            std::vector<std::string>{"check.test:" + std::to_string(world.check_server.port())});

  started.value().core.kill();
  (void)started.value().core.wait();
}

struct FailedStartCase {
  std::string name;
  Json control;
  TunnelMode mode;
  std::string expected;  // exact text, or the prefix when `prefix_only`
  bool prefix_only = false;
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStart : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, AnswersTheTextAndLeavesNothingBehind) {
  const FailedStartCase& c = GetParam();
  EngineWorld world;
  for (const auto& [key, value] : c.control.items()) world.control[key] = value;
  world.write_control();
  DesktopStateInner state;

  auto started = start_core_in_mode_from_dir(nullptr, world.data_dir(), builder_config(world),
                                             world.core_path(), state, 0, c.mode, world.settings);
  ASSERT_FALSE(started.ok());
  if (c.prefix_only) {
    EXPECT_TRUE(started.error().starts_with(c.expected)) << started.error();
  } else {
    EXPECT_EQ(started.error(), c.expected);
  }
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_TRUE(child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStart,
    ::testing::Values(
        FailedStartCase{
            "ExitStatusOne",
            {{"run",
              {{"exit",
                {{"after_ms", 0}, {"code", 1}, {"stderr", "FATAL[0000] bad outbound\n"}}}}}},
            TunnelMode::kProxy,
            "VPN 核心启动失败（退出码 Some(1)）：FATAL[0000] bad outbound"},
        FailedStartCase{
            "KilledBySignal",
            {{"run", {{"exit", {{"after_ms", 0}, {"signal", 9}, {"stderr", "dying\n"}}}}}},
            TunnelMode::kProxy,
            "VPN 核心启动失败（退出码 None）：dying"},
        FailedStartCase{
            "CacheFile",
            {{"run",
              {{"exit",
                {{"after_ms", 0},
                 {"code", 1},
                 {"stderr", "FATAL[0000] initialize cache-file: timeout\n"}}}}}},
            TunnelMode::kTun,
            "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 "
            "sing-box.log。"},
        // The stand-in's own fatal line, coloured as sing-box writes it, comes out as plain text.
        FailedStartCase{"TunWithoutRights", Json::object(), TunnelMode::kTun,
                        "PRIVILEGE_REQUIRED: FATAL[0000] start service: start inbound/tun[tun-in]: "
                        "configure tun "
                        "interface: operation not permitted"},
        FailedStartCase{
            "HelperRefusalInLog",
            {{"run",
              {{"exit",
                {{"after_ms", 0},
                 {"code", 26},
                 {"stderr", "mivra-tun-helper: caller is not the installing user\n"}}}}}},
            TunnelMode::kProxy,
            "PRIVILEGE_REQUIRED: mivra-tun-helper: caller is not the installing user"},
        FailedStartCase{"NeverListens",
                        {{"run", {{"never_listen", true}}}},
                        TunnelMode::kProxy,
                        "VPN 隧道已启动，但公网连通性检查失败：",
                        true},
        FailedStartCase{
            "CheckFails",
            {{"check",
              {{"exit_code", 1}, {"stderr", "\x1b[31mFATAL\x1b[0m[0000] decode config: bad"}}}},
            TunnelMode::kProxy,
            "FATAL[0000] decode config: bad"}),
    [](const ::testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

TEST(StartCore, ACancelBeforeTheCoreStartsRemovesTheConfiguration) {
  EngineWorld world;
  DesktopStateInner state;
  state.connect_generation = 5;  // moved past the expected generation
  auto started =
      start_core_in_mode_from_dir(nullptr, world.data_dir(), builder_config(world),
                                  world.core_path(), state, 4, TunnelMode::kProxy, world.settings);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "CONNECT_CANCELLED");
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_TRUE(world.run_configs().empty());
}

TEST(ProbeConnectivity, FirstSuccessWinsAndFailuresAreJoined) {
  testing::LoopbackHttpServer ok{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(204, ""); }};
  testing::LoopbackHttpServer broken{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(500, "oops"); }};
  testing::LoopbackHttpServer hanging{[](const testing::ReceivedRequest&) {
    testing::ScriptedResponse r;
    r.hang = true;
    return r;
  }};
  EngineSettings settings = settings_without_tools();
  settings.connectivity_check_urls = {hanging.url("/a"), ok.url("/generate_204"), broken.url("/b")};
  const auto asked = std::chrono::steady_clock::now();
  auto probed = probe_vpn_connectivity(std::nullopt, settings);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_LE(probed.value(), std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // The answer does not wait for the hanging host's 4-second timeout.
  EXPECT_LT(took, std::chrono::seconds(2));

  settings.connectivity_check_urls = {broken.url("/x"), broken.url("/y")};
  auto failed = probe_vpn_connectivity(std::nullopt, settings);
  ASSERT_FALSE(failed.ok());
  const std::string first = broken.url("/x") + " 返回 HTTP 500 Internal Server Error";
  const std::string second = broken.url("/y") + " 返回 HTTP 500 Internal Server Error";
  EXPECT_TRUE(failed.error() == first + "；" + second || failed.error() == second + "；" + first)
      << failed.error();
}

// Settings never given a check address cannot confirm the network: the check fails at once.
TEST(ProbeConnectivity, WithoutCheckAddressesTheCheckFails) {
  EXPECT_FALSE(probe_vpn_connectivity(std::nullopt, settings_without_tools()).ok());
  EngineSettings settings = settings_without_tools();
  settings.connectivity_check_urls = {""};
  EXPECT_FALSE(probe_vpn_connectivity(std::nullopt, settings).ok());
}

// A check host's refusal names the status by its number and registered reason phrase.
TEST(ProbeConnectivity, RefusalsCarryTheReasonPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {403, "403 Forbidden"},         {410, "410 Gone"},
      {413, "413 Payload Too Large"}, {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},       {511, "511 Network Authentication Required"},
  };
  for (const auto& [status, text] : cases) {
    testing::LoopbackHttpServer server{[status = status](const testing::ReceivedRequest&) {
      return testing::ScriptedResponse::text(status, "");
    }};
    EngineSettings settings = settings_without_tools();
    settings.connectivity_check_urls = {server.url("/generate_204")};
    auto probed = probe_vpn_connectivity(std::nullopt, settings);
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(probed.error(), server.url("/generate_204") + " 返回 HTTP " + text);
  }
}

TEST(StageSingBox, UsesTheShippedCoreOrMakesItExecutable) {
  testing::TempDir root;
  FakeAppContext app(root.path() / "data", root.path() / "resources");
  EXPECT_EQ(stage_sing_box(app).error(),
            "找不到内置 sing-box 核心组件，请重新安装官方 DMG 安装包。");

  const fs::path shipped = root.path() / "resources" / "sing-box" / "sing-box";
  fs::create_directories(shipped.parent_path());
  ASSERT_TRUE(write_file(shipped, "core", 0644).ok());
  auto staged = stage_sing_box(app);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged.value(), shipped);
  EXPECT_EQ(fs::status(shipped).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(root.path() / "data" / "sing-box"));
}

}  // namespace
}  // namespace mivra::engine_test
