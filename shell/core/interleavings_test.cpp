// The connection's one owner under the interleavings that used to break it, on the stand-ins (the
// sing-box stand-in, the scripted desktop proxy, a server control that binds nothing): a status
// poll while a connect replaces an ended core, an agent's connect during the exit, two starts on
// one data folder, and the agent service switched while it autostarts.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/system_proxy.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/testing/test_agent.h"
#include "mcp/tools/tool_executor.h"
#include "shell/core/data_folder_lock.h"
#include "shell/core/lifecycle.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/temp_dir.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ShellWorld;

Json connect_args(const ShellWorld& world, const std::string& node) {
  return {{"nodeId", node},
          {"smartSplit", false},
          {"token", "session-token"},
          {"nodes", {world.engine.node("node-a"), world.engine.node("node-b")}}};
}

void wait_for_runs(const ShellWorld& world, std::size_t count) {
  const auto deadline = Clock::now() + 20s;
  while (world.engine.run_configs().size() < count) {
    ASSERT_LT(Clock::now(), deadline) << "the core never started";
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> core_pid(DesktopStateInner& state) {
  return state.core_child.with([](std::optional<Child>& child) -> std::optional<int> {
    if (!child) return std::nullopt;
    return child->pid();
  });
}

McpAgent connector() {
  McpAgent agent;
  agent.id = "agent_connector";
  agent.name = "connector";
  agent.scopes = {"read", "modify"};
  agent.permissions = AgentPermissions{true, true, true, true, true};
  return agent;
}

// The core dies; the page's status poll runs all along while a connect to another node replaces
// it. The clean-up the polls ask for waits for the connect, so it never takes the proxy backup the
// connect keeps: after the next disconnect the desktop proxy is as it was before the first connect.
TEST(Interleavings, AStatusPollWhileAConnectReplacesAnEndedCore) {
  ShellWorld world;
  ASSERT_EQ(world.ok("connect", connect_args(world, "node-a")).at("ok"), true);
  const std::optional<int> pid = core_pid(*world.services.state);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The next core takes a while to listen, so the polls overlap its whole start.
  world.engine.control["run"] = {{"listen_delay_ms", 300}};
  world.engine.write_control();

  std::atomic<bool> connecting{true};
  std::thread poller([&] {
    while (connecting.load()) {
      const Json status = world.ok("get_vpn_status");
      EXPECT_TRUE(status.at("connected").is_boolean());
      std::this_thread::sleep_for(2ms);
    }
  });
  const Json connected = world.ok("connect", connect_args(world, "node-b"));
  connecting.store(false);
  poller.join();
  world.services.state->ended_core_cleanup.wait();

  EXPECT_EQ(connected.at("ok"), true);
  EXPECT_EQ(world.ok("get_vpn_status"), (Json{{"connected", true}, {"mode", "proxy"}}));
  EXPECT_EQ(world.services.state->active_node_key.get(), "node-b|");
  EXPECT_EQ(world.engine.networksetup.web_proxy(),
            "127.0.0.1:" + std::to_string(*world.services.state->local_proxy_port.get()));
  EXPECT_TRUE(fs::exists(world.engine.data_dir() / kProxyBackupFileName));
  EXPECT_EQ(world.ok("disconnect"), (Json{{"ok", true}}));
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_TRUE(engine_test::child_pids().empty());
}

// An agent's connect that is starting when the exit begins gives up, and one that arrives after
// the clean-up starts nothing: no core outlives the process and the proxy stays put back.
TEST(Interleavings, AnAgentsConnectDuringTheExit) {
  ShellWorld world;
  const HostEnv env{&world.engine.app, world.engine.data_dir(), world.services.state};
  env.runtime()->settings.with([](McpSettings& settings) { settings.enabled = true; });
  world.services.state->account_nodes.set({world.engine.node("node-a")});
  world.engine.control["run"] = {{"listen_delay_ms", 10000}};
  world.engine.write_control();
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  const McpAgent agent = mivra::testing::registered(*env.runtime(), connector());

  auto during = std::async(std::launch::async, [&] {
    return execute_mcp_tool(env, agent, "connect_vpn", {{"smartSplit", false}},
                            world.engine.settings, endpoints);
  });
  wait_for_runs(world, 1);
  EXPECT_TRUE(shut_down(world.services, world.dispatcher));
  const Result<Json> answered = during.get();
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), std::string(kConnectCancelled));

  const Result<Json> after = execute_mcp_tool(env, agent, "connect_vpn", {{"smartSplit", false}},
                                              world.engine.settings, endpoints);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), std::string(kConnectCancelled));
  EXPECT_EQ(world.engine.run_configs().size(), 1u);
  EXPECT_TRUE(engine_test::child_pids().empty());
  EXPECT_EQ(world.engine.networksetup.web_proxy(), std::nullopt);
}

// Two starts at once (the login item and a click): exactly one holds the data folder, and the
// folder is free again once it lets go.
TEST(Interleavings, TwoInstancesStartingTogether) {
  mivra::testing::TempDir folder;
  for (int round = 0; round < 20; ++round) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto start = [&] {
      started.wait();
      return DataFolderLock::take(folder.path());
    };
    auto first = std::async(std::launch::async, start);
    auto second = std::async(std::launch::async, start);
    go.set_value();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.value().has_value(), b.value().has_value()) << "round " << round;
  }
  auto alone = DataFolderLock::take(folder.path());
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone.value().has_value());
  auto refused = DataFolderLock::take(folder.path());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value().has_value());
}

// The page switches the service off while the start-up's start is still binding: the switch
// waits for it and then holds, so no server listens while the settings say off.
TEST(Interleavings, TheAgentServiceSwitchedOffWhileItAutostarts) {
  mcp_test::FakeServerControl server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> binding;
  server.before_start = [&, released] {
    binding.set_value();
    released.wait();
  };
  const EngineSettings engine_settings = engine_test::settings_without_tools();
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  LocalAgentService agents{server, engine_settings, endpoints};
  ShellWorld world{agents};
  const HostEnv env = make_host_env(world.services.app, world.services.state).value();
  env.runtime()->settings.with([](McpSettings& settings) {
    settings.enabled = true;
    settings.port = 41000;
  });

  agents.start_if_enabled(env);
  binding.get_future().wait();
  auto switched_off = std::async(std::launch::async,
                                 [&] { return agents.set_mcp_enabled(env, false, std::nullopt); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(switched_off.get().ok());
  agents.stop();
  EXPECT_FALSE(env.runtime()->settings.get().enabled);
  EXPECT_FALSE(env.runtime()->server_port.get().has_value());
  EXPECT_EQ(server.starts(), std::vector<std::uint16_t>{41000});
}

}  // namespace
}  // namespace mivra::shell
