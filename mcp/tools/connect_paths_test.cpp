// One starting state gives one core configuration whoever starts the core: the page's connect, an
// agent's connect_vpn and the restart after a routing change all go through the engine's one
// connect plan (mode, rule sets, node, configuration).

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect_plan.h"
#include "engine/testing/engine_test_support.h"
#include "engine/testing/tunnel_mode_test_support.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/test_agent.h"
#include "mcp/tools/policy_changes.h"
#include "mcp/tools/tool_executor.h"
#include "profile/subscription_store.h"
#include "routing/testing/routing_test_support.h"
#include "testing/refusing_lookup.h"
#include "testing/root_tests.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using engine_test::child_pids;

// Where the connect starts from. The routing policy holds one proxy rule and the opposite smart
// split of the connect's: a tunnel keeps the flag it was started with.
struct StartingState {
  std::string name;
  std::string node_id;  // an account node, or an imported "direct:" one
  bool smart_split = false;
  std::optional<std::string> stored_mode;  // "tunnel-mode.json", when one is stored
};

// A configuration with what differs between two starts of the same one taken out: the local
// port the start picked.
Json without_ports(Json config) {
  for (Json& inbound : config.at("inbounds")) inbound.erase("listen_port");
  return config;
}

class ConnectPathsTest : public ::testing::Test {
 protected:
  ConnectPathsTest() {
    engine.ship_route_rules(engine.check_server);  // the rule downloads fail: nothing is served
    Json imported = engine.node("imported");
    imported["outbounds"][0]["server"] = "node-a.test";
    EXPECT_TRUE(save_subscription(engine.app, "https://sub.example.test/s", {imported},
                                  std::nullopt, std::nullopt)
                    .ok());
    endpoints.exit_trace_url = engine.check_server.url("/cdn-cgi/trace");
    endpoints.exit_ip_echo_url = engine.check_server.url("/ip");
  }

  // A starting state on disk: no rule sets downloaded or seeded yet, the stored mode, and the
  // policy with its rule and the other smart split.
  void set_up(const StartingState& start) {
    fs::remove_all(engine.data_dir() / "rules");
    fs::remove(engine.data_dir() / "rules-manifest.json");
    fs::remove(engine.data_dir() / "tunnel-mode.json");
    if (start.stored_mode) {
      ASSERT_TRUE(write_file(engine.data_dir() / "tunnel-mode.json",
                             R"({"mode":")" + *start.stored_mode + R"("})")
                      .ok());
    }
    state = std::make_shared<DesktopStateInner>();
    McpRuntime& runtime = *env().runtime();
    runtime.settings.with([](McpSettings& settings) { settings.enabled = true; });
    runtime.policy.with([&](RoutingPolicyState& policy) {
      policy.custom_rules = {routing_test::custom_rule("domain", "agent.example.test", "proxy")};
      policy.smart_split = !start.smart_split;
      ASSERT_TRUE(runtime.save_policy(policy).ok());
    });
  }

  HostEnv env() const { return HostEnv{&engine.app, engine.data_dir(), state}; }

  void page_connect(const StartingState& start) {
    ConnectRequest request = engine.request(start.node_id);
    request.smart_split = start.smart_split;
    auto connected = connect(engine.app, *state, request, engine.settings);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(connected.value().ok) << connected.value().message;
  }

  void agent_connect(const StartingState& start) {
    state->account_nodes.set(engine.request().nodes);
    McpAgent agent;
    agent.id = "agent_connector";
    agent.name = "connector";
    agent.scopes = {"read", "modify"};
    agent.permissions = AgentPermissions{true, true, true, true, true};
    auto connected = execute_mcp_tool(
        env(), testing::registered(*env().runtime(), agent), "connect_vpn",
        {{"nodeId", start.node_id}, {"smartSplit", start.smart_split}}, engine.settings, endpoints);
    ASSERT_TRUE(connected.ok()) << connected.error();
  }

  // The page connects, then a routing change that leaves the policy's flag as it is restarts the
  // tunnel; the restart's configuration is the one compared.
  void restart_after_a_routing_change(const StartingState& start) {
    page_connect(start);
    PolicyApplyRequest request;
    request.smart_split = !start.smart_split;
    auto applied = make_policy_effective(env(), request, engine.settings, endpoints);
    ASSERT_TRUE(applied.ok()) << applied.error();
    ASSERT_EQ(applied.value().at("tunnelReloaded"), true);
  }

  // The configuration the last core ran, the stand-in's or the one behind the helper's refusal.
  Json last_run() const {
    const std::vector<Json> runs = engine.run_configs();
    return runs.empty() ? Json() : without_ports(runs.back());
  }

  void stop() {
    ASSERT_TRUE(
        disconnect_inner_from_dir(&engine.app, engine.data_dir(), *state, engine.settings).ok());
  }

  engine_test::EngineWorld engine;
  DesktopState state = std::make_shared<DesktopStateInner>();
  AgentEndpoints endpoints{mivra::testing::refusing_lookup};
};

const StartingState kStartingStates[] = {
    {"AccountNodeWithoutSmartSplit", "node-b", false, std::nullopt},
    {"AccountNodeWithSmartSplitAndNoRuleSetsYet", "node-b", true, std::nullopt},
    {"ImportedNodeWithSmartSplit", "direct:imported", true, "proxy"},
    {"ImportedNodeWithoutSmartSplitAndAStoredTunnelWithoutHelper", "direct:imported", false, "tun"},
};

TEST_F(ConnectPathsTest, ThePageTheAgentAndARestartStartTheSameConfiguration) {
  using Path = std::function<void(const StartingState&)>;
  const std::pair<std::string, Path> paths[] = {
      {"page connect", [this](const StartingState& start) { page_connect(start); }},
      {"connect_vpn", [this](const StartingState& start) { agent_connect(start); }},
      {"routing restart",
       [this](const StartingState& start) { restart_after_a_routing_change(start); }},
  };
  for (const StartingState& start : kStartingStates) {
    SCOPED_TRACE(start.name);
    std::optional<Json> first;
    for (const auto& [path_name, run] : paths) {
      SCOPED_TRACE(path_name);
      set_up(start);
      run(start);
      const Json config = last_run();
      ASSERT_TRUE(config.is_object());
      EXPECT_EQ(state->active_smart_split.get(), start.smart_split);
      EXPECT_EQ(state->active_mode.get(), TunnelMode::kProxy);
      // Smart split's China site list needs the rule sets the start seeded.
      EXPECT_EQ(config.dump().find("geosite-cn") != std::string::npos, start.smart_split);
      if (!first) {
        first = config;
      } else {
        EXPECT_EQ(config, *first) << "differs from the page's connect";
      }
      stop();
    }
  }
  EXPECT_TRUE(child_pids().empty());
}

// With a ready helper and no stored mode every caller picks TUN mode; the stand-in helper refuses
// for lack of rights, and the page and the agent both go on once in proxy mode with the same
// configuration. A restart keeps the mode the tunnel runs in and never asks the helper to run one.
TEST_F(ConnectPathsTest, AReadyHelperGivesTheSameModeToEveryCaller) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("a set-user-ID helper owned by root");
  testing::TempDir install;
  FakeHelper helper(install.path() / "MIVRA", 0);
  helper.install(04755, 0);
  engine.settings.tun_helper.install_dir = install.path() / "MIVRA";

  const StartingState start{"NoStoredMode", "node-b", false, std::nullopt};
  set_up(start);
  page_connect(start);
  EXPECT_EQ(helper.tunnel_runs(), 1);
  const Json page = last_run();
  stop();

  set_up(start);
  agent_connect(start);
  EXPECT_EQ(helper.tunnel_runs(), 2);
  EXPECT_EQ(last_run(), page);
  stop();

  set_up(start);
  restart_after_a_routing_change(start);
  EXPECT_EQ(helper.tunnel_runs(), 3);  // the page's connect; the restart kept proxy mode
  EXPECT_EQ(effective_tunnel_mode(*state, engine.data_dir(), engine.settings.tun_helper),
            TunnelMode::kProxy);
  stop();
  EXPECT_EQ(effective_tunnel_mode(*state, engine.data_dir(), engine.settings.tun_helper),
            TunnelMode::kTun);
}

}  // namespace
}  // namespace mivra
