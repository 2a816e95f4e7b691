#include "engine/core_launcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "engine/system_proxy.h"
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

// The system proxy of a proxy-mode start with the application handle: prepared beside the start,
// changed only once the connection works, and taken back when the start fails or is cancelled.
struct SystemProxyStartCase {
  std::string name;
  std::optional<std::string> backup_before;  // a backup an earlier connection left
  bool backup_unwritable = false;
  bool check_fails = false;
  bool cancelled = false;  // a disconnect while the core has not yet answered
  std::string expected;    // the start's error, or its prefix when `prefix_only`
  bool prefix_only = false;
};

void PrintTo(const SystemProxyStartCase& c, std::ostream* os) { *os << c.name; }

const std::string kCheckFailed = "VPN 隧道已启动，但公网连通性检查失败：";
const std::string kEarlierBackup =
    R"({"mivraPort":1111,"services":[{"service":"Wi-Fi","web":{"enabled":true,"port":8080,)"
    R"("server":"10.0.0.2"}}]})";

std::vector<std::vector<std::string>> call_lines(const ScriptedCommandRunner& runner) {
  std::vector<std::vector<std::string>> lines;
  for (const CommandRequest& call : runner.calls()) lines.push_back(call.args);
  return lines;
}

// Everything the preparation asks networksetup: the list, then the getters of the one service
// unless a backup is already there.
std::vector<std::vector<std::string>> preparation_calls(bool backup_before) {
  std::vector<std::vector<std::string>> calls = {{"-listallnetworkservices"}};
  if (!backup_before) {
    for (const std::string getter :
         {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getproxybypassdomains"})
      calls.push_back({getter, "Wi-Fi"});
  }
  return calls;
}

// Waits until the core runs (waiting to listen) and the preparation has done all its work.
void wait_for_core_and_preparation(const EngineWorld& world, bool backup_before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const fs::path backup = world.data_dir() / kProxyBackupFileName;
  while ((world.run_configs().empty() ||
          world.networksetup_runner.calls().size() < preparation_calls(backup_before).size() ||
          !fs::exists(backup)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A proxy-mode start on a thread of its own: its answer and the moment it came.
std::future<std::pair<Result<CoreStartResult>, std::chrono::steady_clock::time_point>>
start_in_proxy_mode_in_background(EngineWorld& world, const Json& config,
                                  DesktopStateInner& state) {
  return std::async(std::launch::async, [&world, &config, &state] {
    auto started =
        start_core_in_mode_from_dir(&world.app, world.data_dir(), config, world.core_path(), state,
                                    0, TunnelMode::kProxy, world.settings);
    return std::make_pair(std::move(started), std::chrono::steady_clock::now());
  });
}

class SystemProxyStart : public ::testing::TestWithParam<SystemProxyStartCase> {};

TEST_P(SystemProxyStart, AFailedStartLeavesTheProxyAndItsBackupAsTheyWere) {
  const SystemProxyStartCase& c = GetParam();
  EngineWorld world;
  testing::LoopbackHttpServer failing_check{
      [](const testing::ReceivedRequest&) { return testing::ScriptedResponse::text(503, ""); }};
  if (c.check_fails) {
    world.settings.connectivity_check_urls = {
        "http://check.test:" + std::to_string(failing_check.port()) + "/generate_204"};
  }
  if (c.cancelled) {
    world.control["run"] = {{"listen_delay_ms", 10000}};
    world.write_control();
  }
  const fs::path backup = world.data_dir() / kProxyBackupFileName;
  if (c.backup_before) {
    ASSERT_TRUE(write_file(backup, *c.backup_before).ok());
  }
  if (c.backup_unwritable) fs::create_directory(world.data_dir() / "macos-proxy-backup.tmp");
  DesktopStateInner state;
  const Json config = builder_config(world);

  auto pending = start_in_proxy_mode_in_background(world, config, state);
  std::chrono::steady_clock::time_point asked;
  if (c.cancelled) {
    wait_for_core_and_preparation(world, c.backup_before.has_value());
    asked = std::chrono::steady_clock::now();
    state.cancel_pending_connect();
  }
  auto [started, answered] = pending.get();

  ASSERT_FALSE(started.ok());
  if (c.prefix_only) {
    EXPECT_TRUE(started.error().starts_with(c.expected)) << started.error();
  } else {
    EXPECT_EQ(started.error(), c.expected);
  }
  if (c.cancelled) {
    EXPECT_LT(answered - asked, std::chrono::milliseconds(300));
  }
  // The preparation ran to its end, and nothing was set.
  EXPECT_EQ(call_lines(world.networksetup_runner), preparation_calls(c.backup_before.has_value()));
  EXPECT_EQ(world.networksetup.web_proxy(), std::nullopt);
  if (c.backup_before) {
    EXPECT_EQ(read_file(backup).value_or("<missing>"), *c.backup_before);
  } else {
    EXPECT_FALSE(fs::exists(backup));
  }
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.json"));
  EXPECT_TRUE(child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemProxyStart,
    ::testing::Values(SystemProxyStartCase{"CheckFailsAfterTheFirstBackup", std::nullopt, false,
                                           true, false, kCheckFailed, true},
                      SystemProxyStartCase{"CheckFailsOverAnEarlierBackup", kEarlierBackup, false,
                                           true, false, kCheckFailed, true},
                      SystemProxyStartCase{"CancelledAfterTheFirstBackup", std::nullopt, false,
                                           false, true, "CONNECT_CANCELLED"},
                      SystemProxyStartCase{"CancelledOverAnEarlierBackup", kEarlierBackup, false,
                                           false, true, "CONNECT_CANCELLED"},
                      // The backup's error is the answer only once the connection works.
                      SystemProxyStartCase{"FirstBackupUnwritable", std::nullopt, true, false,
                                           false, os_error_text(EISDIR)},
                      SystemProxyStartCase{"FirstBackupUnwritableAndCheckFails", std::nullopt, true,
                                           true, false, kCheckFailed, true}),
    [](const ::testing::TestParamInfo<SystemProxyStartCase>& info) { return info.param.name; });

TEST(StartCore, ACancelStopsASlowPreparationAtItsNextCall) {
  EngineWorld world;
  world.control["run"] = {{"listen_delay_ms", 10000}};
  world.write_control();
  // The getters wait until the test lets them answer, as a busy Mac's networksetup would.
  std::promise<void> answer;
  const std::shared_future<void> answered_by_mac = answer.get_future().share();
  world.networksetup_runner.set_handler([&](const CommandRequest& request) {
    if (request.args[0].starts_with("-get")) answered_by_mac.wait();
    return world.networksetup(request);
  });
  DesktopStateInner state;
  const Json config = builder_config(world);

  auto pending = start_in_proxy_mode_in_background(world, config, state);
  // The core is waiting to listen and the first getter is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((world.run_configs().empty() || world.networksetup_runner.calls().size() < 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.cancel_pending_connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto let_answer = std::chrono::steady_clock::now();
  answer.set_value();
  auto [started, answered] = pending.get();

  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "CONNECT_CANCELLED");
  EXPECT_LT(answered - let_answer, std::chrono::milliseconds(200));
  // The getter under way when the cancel came was the last one.
  EXPECT_EQ(call_lines(world.networksetup_runner),
            (std::vector<std::vector<std::string>>{{"-listallnetworkservices"},
                                                   {"-getwebproxy", "Wi-Fi"}}));
  EXPECT_FALSE(fs::exists(world.data_dir() / kProxyBackupFileName));
  EXPECT_TRUE(child_pids().empty());
}

TEST(StartCore, AnEarlierBackupKeepsItsServicesAndOnlyMovesItsPort) {
  EngineWorld world;
  const fs::path backup = world.data_dir() / kProxyBackupFileName;
  ASSERT_TRUE(write_file(backup, kEarlierBackup).ok());
  DesktopStateInner state;

  auto started =
      start_core_in_mode_from_dir(&world.app, world.data_dir(), builder_config(world),
                                  world.core_path(), state, 0, TunnelMode::kProxy, world.settings);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::uint16_t port = started.value().local_port;
  EXPECT_EQ(world.networksetup.web_proxy(), "127.0.0.1:" + std::to_string(port));
  Json expected = parse_json(kEarlierBackup).value();
  expected["mivraPort"] = port;
  EXPECT_EQ(parse_json(read_file(backup).value_or("")), expected);

  started.value().core.kill();
  (void)started.value().core.wait();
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
