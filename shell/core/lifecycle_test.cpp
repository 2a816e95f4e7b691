#include "shell/core/lifecycle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "base/files.h"
#include "engine/system_proxy.h"
#include "platform/desktop_proxy.h"
#include "platform/platform_command_runner.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/fake_sing_box/fake_sing_box.h"
#include "testing/gsettings_keyfile_home.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingAgentService;
using testing::ShellWorld;

Json connect_args(const ShellWorld& world) {
  return {{"nodeId", "node-a"},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a")}}};
}

void expect_nothing_left_running(ShellWorld& world) {
  EXPECT_FALSE(
      world.services.state->core_child.with([](auto& child) { return child.has_value(); }));
  EXPECT_EQ(world.services.state->active_mode.get(), std::nullopt);
  EXPECT_EQ(engine_test::child_pids(), std::vector<int>{});
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
}

TEST(ShutDown, DuringADelayedConnectLeavesNoCoreAndTheProxyRestored) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  // A first connection points the system proxy at the client.
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  ASSERT_TRUE(world.engine.networksetup.web_proxy().has_value());
  // The next core takes ten seconds to listen.
  world.engine.control["run"] = {{"listen_delay_ms", 10000}};
  world.engine.write_control();
  Json slow = connect_args(world);
  slow["nodeId"] = "node-b";
  slow["nodes"] = {world.engine.node("node-a"), world.engine.node("node-b")};
  std::promise<Result<Json>> answered;
  world.dispatcher.dispatch("connect", slow, world.window,
                            [&](Result<Json> r) { answered.set_value(std::move(r)); });
  // It has started once the stand-in has recorded its second run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (world.engine.run_configs().size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second core never started";
    std::this_thread::sleep_for(10ms);
  }

  EXPECT_TRUE(shut_down(world.services, world.dispatcher));
  EXPECT_EQ(answered.get_future().get().value(),
            (Json{{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}}));
  EXPECT_EQ(agents.stops, 1);
  expect_nothing_left_running(world);
  // Nothing the cancelled connect started comes back later.
  std::this_thread::sleep_for(300ms);
  expect_nothing_left_running(world);
}

TEST(ShutDown, StopsTheCoreEvenWhileTheOperationLockStaysHeld) {
  ShellWorld world;
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  const std::uint64_t generation = world.services.state->connect_generation.load();
  {
    // An administrator prompt of the helper installation holds the lock.
    const OperationLock::Guard prompt = world.services.state->operation_lock.lock();
    EXPECT_TRUE(shut_down(world.services, world.dispatcher, ExitLimits{50ms, 1000ms}));
    expect_nothing_left_running(world);
  }
  EXPECT_GT(world.services.state->connect_generation.load(), generation);
  EXPECT_EQ(world.services.state->operation_lock.queued(), 0u);
}

// A start past its last cancellation check is setting the system proxy (the desktop's tool hangs)
// and keeps the operation lock: the exit cannot know when that change lands, so it leaves the core
// and the proxy alone and asks for the fast exit; the core ends with the process and the next
// start puts the proxy back.
TEST(ShutDown, LeavesTheProxyToTheNextStartWhileAStartIsSettingIt) {
  ShellWorld world;
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  DesktopStateInner& state = *world.services.state;
  {
    const OperationLock::Guard start = state.operation_lock.lock();
    const OperationLock::Guard setting_the_proxy = state.system_proxy_change.lock();
    EXPECT_FALSE(shut_down(world.services, world.dispatcher, ExitLimits{50ms, 1000ms, 50ms}));
    EXPECT_TRUE(world.engine.networksetup.web_proxy().has_value());
  }
  // The process ends: the core goes with it.
  state.core_child.take();
  start_up(world.services);
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
}

TEST(ShutDown, WaitsForTheWorkersOnlyUpToItsLimit) {
  RecordingAgentService agents;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agents.before_answer = [released] { released.wait(); };
  ShellWorld world(agents);
  std::promise<Result<Json>> answered;
  world.dispatcher.dispatch("get_mcp_state", Json::object(), world.window,
                            [&](Result<Json> r) { answered.set_value(std::move(r)); });

  EXPECT_FALSE(shut_down(world.services, world.dispatcher, ExitLimits{1000ms, 50ms}));
  EXPECT_EQ(agents.stops, 1);
  release.set_value();
  EXPECT_TRUE(answered.get_future().get().ok());
  EXPECT_TRUE(world.dispatcher.join_workers_for(10s));
}

TEST(StartUp, RestoresAProxyLeftByACrashedRunAndStartsTheAgentService) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  ASSERT_EQ(world.ok("connect", connect_args(world)).at("ok"), true);
  // The process dies: the core goes with it, the system proxy and its backup stay.
  world.services.state->core_child.take();
  ASSERT_TRUE(world.engine.networksetup.web_proxy().has_value());
  ASSERT_TRUE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));

  start_up(world.services);
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
  ASSERT_EQ(agents.envs.size(), 1u);
  EXPECT_EQ(agents.envs[0].data_dir, world.engine.data_dir());
  EXPECT_EQ(agents.envs[0].state, world.services.state);
}

// What a run killed in the middle of a write left goes at the next start; every file the program
// keeps, and a folder that merely ends in ".tmp", stays.
TEST(StartUp, RemovesWhatAKilledWriteLeftBehind) {
  RecordingAgentService agents;
  ShellWorld world(agents);
  const fs::path data = world.engine.data_dir();
  const std::vector<fs::path> leftovers = {data / "session.tmp",
                                           data / "mcp-config.json.tmp",
                                           data / "adblock-hosts.download",
                                           data / "rules" / "chnroutes.txt.download",
                                           data / "mcp-verify-check.json",
                                           data / "connection.json",
                                           data / "connection.tmp"};
  const std::vector<fs::path> kept = {data / "session.bin", data / "adblock-hosts.txt",
                                      data / "rules" / "chnroutes.txt",
                                      data / "mcp-config.json.corrupt"};
  fs::create_directories(data / "rules");
  fs::create_directories(data / "folder.tmp");
  for (const fs::path& file : leftovers) ASSERT_TRUE(write_file(file, "x").ok());
  for (const fs::path& file : kept) ASSERT_TRUE(write_file(file, "x").ok());

  start_up(world.services);
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(data / "folder.tmp"));
}

// The user's own GNOME proxy settings, on gsettings' keyfile backend, put back exactly after a
// connection ends: by a disconnect, by the exit, or by the next start after the process was
// killed with the proxy still pointing at the client.
struct DesktopProxyCase {
  std::string name;
  std::vector<std::array<std::string, 3>> settings;  // schema, key, value
};

const std::vector<DesktopProxyCase> kDesktopProxyCases = {
    {"Default", {}},
    {"ManualWithIgnoreHosts",
     {{"org.gnome.system.proxy", "mode", "'manual'"},
      {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
      {"org.gnome.system.proxy.http", "port", "3128"},
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example']"}}},
    {"AutoWithPacUrl",
     {{"org.gnome.system.proxy", "mode", "'auto'"},
      {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
      {"org.gnome.system.proxy", "ignore-hosts",
       "['localhost', '127.0.0.0/8', '::1', '*.corp.example']"},
      {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
      {"org.gnome.system.proxy.http", "port", "3128"},
      {"org.gnome.system.proxy.https", "host", "'proxy.corp.example'"},
      {"org.gnome.system.proxy.https", "port", "3128"}}},
    {"SocksOnly",
     {{"org.gnome.system.proxy", "mode", "'manual'"},
      {"org.gnome.system.proxy.socks", "host", "'socks.corp.example'"},
      {"org.gnome.system.proxy.socks", "port", "1080"}}},
};

void PrintTo(const DesktopProxyCase& c, std::ostream* os) { *os << c.name; }

enum class Ending { kDisconnect, kExit, kKilledThenStarted };

std::string gsettings(std::vector<std::string> args) {
  auto out = system_command_runner().run({"/usr/bin/gsettings", std::move(args), {}, {}});
  EXPECT_TRUE(out.ok() && out.value().status.success());
  return out.ok() ? out.value().stdout_text : "";
}

// A desktop whose settings can be read but not written.
class RefusingDesktop final : public platform::DesktopProxySettings {
 public:
  Status check_settable() override { return platform::desktop_proxy_settings()->check_settable(); }
  Result<Json> record() override { return platform::desktop_proxy_settings()->record(); }
  Status put_back(const Json&, const Json&) override {
    return Error{"the backend refused the change"};
  }
};

class DesktopProxyRestore : public ::testing::TestWithParam<DesktopProxyCase> {
 protected:
  void SetUp() override {
    gsettings({"set", "org.gnome.desktop.interface", "clock-format", "'12h'"});
    for (const auto& [schema, key, value] : GetParam().settings)
      gsettings({"set", schema, key, value});
    before_ = home_.settings_text();
    EngineSettings& engine = world_.services.settings.engine;
    engine.system_proxy_runner = platform::platform_command_runner();
    engine.desktop_proxy = platform::desktop_proxy_settings();
  }

  void connect() {
    ASSERT_EQ(world_.ok("connect", connect_args(world_)).at("ok"), true);
    ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'\n");
  }

  void end_connection(Ending ending) {
    switch (ending) {
      case Ending::kDisconnect: EXPECT_EQ(world_.ok("disconnect"), (Json{{"ok", true}})); break;
      case Ending::kExit: EXPECT_TRUE(shut_down(world_.services, world_.dispatcher)); break;
      case Ending::kKilledThenStarted: {
        world_.set_proxy_then_get_killed(7890);
        if (HasFatalFailure()) return;
        ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "7890\n");
        start_up(world_.services);
        break;
      }
    }
    EXPECT_FALSE(fs::exists(world_.engine.data_dir() / kProxyBackupFileName));
    EXPECT_EQ(home_.settings_text(), before_);
  }

  mivra::testing::GsettingsKeyfileHome home_;
  ShellWorld world_;
  std::string before_;
};

TEST_P(DesktopProxyRestore, AfterDisconnect) {
  connect();
  end_connection(Ending::kDisconnect);
}

TEST_P(DesktopProxyRestore, AfterExit) {
  connect();
  end_connection(Ending::kExit);
}

TEST_P(DesktopProxyRestore, AfterAKillAndTheNextStart) {
  end_connection(Ending::kKilledThenStarted);
}

TEST_P(DesktopProxyRestore, AFailedRestoreIsReportedOnceAndNeverWrittenAgain) {
  RefusingDesktop refusing;
  world_.services.settings.engine.desktop_proxy = &refusing;
  connect();
  auto answer = world_.call("disconnect");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "无法恢复系统代理设置：the backend refused the change");
  EXPECT_FALSE(fs::exists(world_.engine.data_dir() / kProxyBackupFileName));
  // The core is stopped all the same.
  EXPECT_EQ(engine_test::child_pids(), std::vector<int>{});

  // What the user sets afterwards stays through the next start.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'none'"});
  const std::string users = home_.settings_text();
  world_.services.settings.engine.desktop_proxy = platform::desktop_proxy_settings();
  start_up(world_.services);
  EXPECT_EQ(home_.settings_text(), users);
}

INSTANTIATE_TEST_SUITE_P(UsersSettings, DesktopProxyRestore,
                         ::testing::ValuesIn(kDesktopProxyCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mivra::shell
