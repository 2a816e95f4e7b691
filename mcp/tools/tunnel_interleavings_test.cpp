// A routing restart and the user's (or another agent's) actions that come while it runs, on the
// sing-box stand-in slowed to listen: whoever comes later takes the tunnel over, and afterwards
// the policy on disk, the rules the running core was built with, what the page was told and what
// the agent was told all agree.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/engine_test_support.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/test_agent.h"
#include "mcp/tools/agent_commands.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/tools/tool_executor.h"
#include "testing/refusing_lookup.h"

namespace mivra {
namespace {

using namespace std::chrono_literals;
using engine_test::child_pids;

constexpr AgentPermissions kEveryGrant{true, true, true, true, true};
constexpr std::string_view kPlanDomain = "web.test";

// May add proxy routes and apply; sending traffic direct needs the user's approval.
constexpr AgentPermissions kPlannerGrants{false, false, true, false, false};

McpAgent agent(std::string name, AgentPermissions grants) {
  McpAgent made;
  made.id = "agent_" + name;
  made.name = std::move(name);
  made.client_type = "test";
  made.scopes = {"read", "modify"};
  made.permissions = grants;
  return made;
}

// What an action that lands inside the restart answers, and what holds once both are over.
struct Interleaving {
  std::string name;
  // Runs while the restart's core waits to listen; answers whether the action succeeded.
  std::function<bool(class TunnelInterleavingsTest&)> action;
  bool tunnel_runs_after = false;
  // The action stops the tunnel itself (the page ignores the events of its own operations).
  bool action_stops_tunnel = false;
  // The connection recorded afterwards, when one runs.
  std::string running_key = "node-a|";
  // What the agent's apply is told of its restart.
  std::string_view restart_note = kRestartSupersededNote;
};

class TunnelInterleavingsTest : public ::testing::Test {
 public:
  TunnelInterleavingsTest() {
    engine.ship_route_rules(engine.check_server);
    env.runtime()->settings.with([](McpSettings& settings) { settings.enabled = true; });
    env.state->account_nodes.set(engine.request().nodes);
  }
  ~TunnelInterleavingsTest() override {
    (void)disconnect_inner_from_dir(env.app, env.data_dir, *env.state, engine.settings);
    EXPECT_TRUE(child_pids().empty());
  }

  Result<Json> run(const McpAgent& who, const std::string& tool, Json args) {
    return execute_mcp_tool(env, testing::registered(*env.runtime(), who), tool, args,
                            engine.settings, endpoints);
  }

  // The planner's plan sending the domain direct, approved by the user; answers its id.
  std::string approved_plan() {
    const Json rules =
        Json::array({Json{{"ruleType", "domain"}, {"value", kPlanDomain}, {"outbound", "direct"}}});
    auto preview = run(planner, "preview_routing_rules", {{"rules", rules}});
    EXPECT_TRUE(preview.ok()) << preview.error();
    const std::string id = preview.value()["authorization"]["confirmationId"];
    EXPECT_TRUE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());
    return preview.value()["planId"];
  }

  // The stand-in's runs: the page's connect, the restart's (slow to listen), then any other.
  void slow_restart() {
    // The stand-in counts its runs beside its control file; each row counts from the start.
    fs::remove(engine.root_.path() / "control.json.runs");
    engine.control["runs"] = Json::array({nullptr, {{"listen_delay_ms", 1500}}});
    engine.write_control();
  }
  std::size_t runs() const { return engine.run_configs().size(); }
  void wait_for_runs(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runs() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(runs(), count);
  }

  bool page_connect() {
    auto answer = connect(engine.app, *env.state, engine.request(), engine.settings);
    return answer.ok() && answer.value().ok;
  }

  // The custom rules of the policy file as the next start reads it.
  std::vector<std::string> saved_rule_values() {
    std::vector<std::string> values;
    const std::shared_ptr<McpRuntime> loaded = McpRuntime::create(env.data_dir);
    for (const CustomRouteRule& rule : loaded->policy.get().custom_rules)
      values.push_back(rule.value);
    return values;
  }
  // The domains the last started core sends direct.
  std::vector<std::string> running_direct_domains() const {
    std::vector<std::string> domains;
    const std::vector<Json> configs = engine.run_configs();
    if (configs.empty()) return domains;
    for (const Json& rule : configs.back().at("route").at("rules")) {
      if (rule.value("outbound", "") == "direct" && rule.contains("domain"))
        for (const Json& domain : rule.at("domain")) domains.push_back(domain.get<std::string>());
    }
    return domains;
  }
  // The connection events sent after the first `from`.
  std::vector<Json> vpn_events(std::size_t from) const {
    std::vector<Json> payloads;
    for (const auto& event : engine.app.events())
      if (event.name == kVpnStateChangedEvent) payloads.push_back(event.payload);
    return std::vector<Json>(payloads.begin() + static_cast<std::ptrdiff_t>(from), payloads.end());
  }

  engine_test::EngineWorld engine;
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  const McpAgent planner = agent("planner", kPlannerGrants);
  const McpAgent connector = agent("connector", kEveryGrant);
};

TEST_F(TunnelInterleavingsTest, AnActionDuringARestartTakesItOverAndEveryoneAgrees) {
  const Interleaving interleavings[] = {
      {"restart vs page connect", [](TunnelInterleavingsTest& t) { return t.page_connect(); },
       true},
      {"restart vs agent connect",
       [](TunnelInterleavingsTest& t) {
         auto connected = t.run(t.connector, "connect_vpn", {{"nodeId", "node-a"}});
         EXPECT_TRUE(connected.ok()) << connected.error();
         return connected.ok();
       },
       true},
      {"restart vs page disconnect",
       [](TunnelInterleavingsTest& t) {
         return disconnect(t.engine.app, *t.env.state, t.engine.settings).ok();
       },
       false},
      // The page switches a route as a disconnect followed by a connect to the route picked.
      {"restart vs a route picked on the page",
       [](TunnelInterleavingsTest& t) {
         if (!disconnect(t.engine.app, *t.env.state, t.engine.settings).ok()) return false;
         auto answer =
             connect(t.engine.app, *t.env.state, t.engine.request("node-b"), t.engine.settings);
         return answer.ok() && answer.value().ok;
       },
       true, true, "node-b|"},
  };
  for (const Interleaving& row : interleavings) {
    SCOPED_TRACE(row.name);
    fs::remove_all(engine.record_dir());
    slow_restart();
    ASSERT_TRUE(page_connect());
    const std::size_t events_before = vpn_events(0).size();
    const std::string plan_id = approved_plan();

    auto applied = std::async(std::launch::async, [&] {
      return run(planner, "apply_routing_rules", {{"planId", plan_id}});
    });
    wait_for_runs(2);
    EXPECT_TRUE(row.action(*this));
    const Result<Json> answer = applied.get();

    // The agent hears that its plan is applied; the restart was taken over, not failed.
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value()["status"], "applied");
    EXPECT_EQ(answer.value()["verification"]["tunnelReloaded"], false);
    EXPECT_EQ(answer.value()["verification"]["note"], row.restart_note);
    // The policy the next start reads holds the plan, and so does the core that runs.
    EXPECT_EQ(saved_rule_values(), std::vector<std::string>{std::string(kPlanDomain)});
    EXPECT_EQ(core_running(*env.state), row.tunnel_runs_after);
    if (row.tunnel_runs_after) {
      EXPECT_EQ(running_direct_domains(), std::vector<std::string>{std::string(kPlanDomain)});
      EXPECT_EQ(env.state->active_node_key.get(), row.running_key);
    }
    // The page saw the restart begin, never a plain disconnect in between, and the end as it is.
    const std::vector<Json> events = vpn_events(events_before);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["restarting"], true);
    EXPECT_EQ(events.front()["nodeId"], "node-a");
    for (std::size_t i = 1; i + 1 < events.size() && !row.action_stops_tunnel; ++i)
      EXPECT_NE(events[i]["connected"], false) << to_compact(events[i]);
    EXPECT_EQ(events.back()["connected"], row.tunnel_runs_after);
    EXPECT_EQ(events.back()["restarting"], false);

    (void)disconnect_inner_from_dir(env.app, env.data_dir, *env.state, engine.settings);
    // The next row starts from the policy before the plan.
    env.runtime()->policy.with([&](RoutingPolicyState& policy) {
      policy.custom_rules.clear();
      ASSERT_TRUE(env.runtime()->save_policy(policy).ok());
    });
  }
}

// A plan applied while the user's connect is still starting waits for that connect and never
// cancels it: the connect answers connected, and the restart that follows builds the plan in.
TEST_F(TunnelInterleavingsTest, AnApplyDuringAUsersConnectWaitsForItAndRestartsAfter) {
  engine.control["runs"] = Json::array({{{"listen_delay_ms", 1000}}});
  engine.write_control();
  const std::string plan_id = approved_plan();
  auto connecting = std::async(std::launch::async, [&] { return page_connect(); });
  wait_for_runs(1);
  const Result<Json> answer = run(planner, "apply_routing_rules", {{"planId", plan_id}});
  EXPECT_TRUE(connecting.get());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["status"], "applied");
  EXPECT_EQ(answer.value()["verification"]["tunnelReloaded"], true);
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(core_running(*env.state));
  EXPECT_EQ(running_direct_domains(), std::vector<std::string>{std::string(kPlanDomain)});
}

}  // namespace
}  // namespace mivra
