#include "shell/core/agent_service.h"

#include <gtest/gtest.h>

#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/runtime.h"
#include "shell/core/lifecycle.h"
#include "shell/core/testing/shell_test_support.h"
#include "testing/refusing_lookup.h"

namespace mivra::shell {
namespace {

using testing::ShellWorld;

// The local service over a server control that binds nothing. No call here disconnects or runs a
// tunnel, so the engine settings only lead to the shipped stand-in core.
struct ServiceWorld {
  mcp_test::FakeServerControl server;
  EngineSettings engine_settings = engine_test::settings_without_tools();
  AgentEndpoints agent_endpoints{mivra::testing::refusing_lookup};
  LocalAgentService agents{server, engine_settings, agent_endpoints};
  ShellWorld world{agents};

  McpRuntime& runtime() {
    return *make_host_env(world.services.app, world.services.state).value().runtime();
  }
};

const Json kPermissions = {{"allowConnect", true},
                           {"allowSwitchNode", false},
                           {"allowAddProxyRules", true},
                           {"allowAddDirectRules", false},
                           {"allowDisconnect", false}};

TEST(LocalAgentService, PageRowsOf_mcp_CommandsReachTheRuntime) {
  ServiceWorld s;
  const Json created = s.world.ok("create_mcp_agent", {{"name", "Codex"},
                                                       {"clientType", "codex"},
                                                       {"scopes", {"read", "diagnose"}},
                                                       {"permissions", kPermissions}});
  const std::string id = created["agent"]["id"];
  EXPECT_EQ(created["agent"]["permissions"], kPermissions);
  EXPECT_TRUE(created.contains("plainToken"));

  const Json on = s.world.ok("set_mcp_enabled", {{"enabled", true}, {"port", 40000}});
  EXPECT_EQ(on["listening"], true);
  EXPECT_EQ(s.server.starts(), std::vector<std::uint16_t>{40000});

  // The flags in their array form: connect, switch node, proxy rules, direct rules, disconnect.
  const Json flags = Json::array({true, false, true, false, true});
  const Json updated = s.world.ok(
      "update_mcp_agent", {{"agentId", id}, {"scopes", Json::array()}, {"permissions", flags}});
  Json flipped = kPermissions;
  flipped["allowDisconnect"] = true;
  EXPECT_EQ(updated["agents"][0]["permissions"], flipped);
  EXPECT_NE(s.world.ok("revoke_mcp_agent", {{"agentId", id}})["agents"][0]["revokedAt"], nullptr);
  EXPECT_EQ(s.world.call("resolve_mcp_confirmation", {{"confirmationId", "c1"}, {"approve", true}})
                .error(),
            "未找到该待确认请求。");
  EXPECT_EQ(s.world.ok("get_mcp_state")["auditLog"].size(), 4u);
  EXPECT_EQ(s.world.call("apply_custom_routing", {{"planId", "p1"}}).error(), "未找到该预览方案。");

  EXPECT_EQ(s.world.ok("set_mcp_enabled", {{"enabled", false}})["listening"], false);
  EXPECT_EQ(s.server.stops(), 1);
}

// Preview, apply, remove and roll back from the page, with no tunnel running: each change is
// checked by the core and audited as the user's.
TEST(LocalAgentService, PageRoutingCommandsChangeThePolicy) {
  ServiceWorld s;
  const Json rule = {{"ruleType", "domain"}, {"value", "web.test"}, {"outbound", "direct"}};
  const Json plan =
      s.world.ok("preview_custom_routing", {{"operation", "add"}, {"rules", Json::array({rule})}});
  EXPECT_EQ(plan["requiresUserConfirmation"], false);
  const Json applied = s.world.ok("apply_custom_routing", {{"planId", plan["planId"]}});
  EXPECT_EQ(applied["policy"]["policyVersion"], 2);
  EXPECT_EQ(applied["policy"]["customRules"][0]["value"], "web.test");
  EXPECT_EQ(applied["auditLog"][0]["summary"], "客户端内应用分流变更");

  const Json removed = s.world.ok("remove_custom_rule", {{"ruleId", "rule_domain_web.test"}});
  EXPECT_EQ(removed["policy"]["customRules"], Json::array());
  EXPECT_EQ(removed["auditLog"][0]["summary"], "移除自定义分流规则 rule_domain_web.test");
  // A rule id the policy does not hold changes nothing: no snapshot, no new version, no entry.
  EXPECT_EQ(s.world.call("remove_custom_rule", {{"ruleId", "rule_domain_web.test"}}).error(),
            "未找到指定的自定义规则。");
  const Json unchanged = s.world.ok("get_mcp_state", Json::object());
  EXPECT_EQ(unchanged["policy"], removed["policy"]);
  EXPECT_EQ(unchanged["auditLog"][0], removed["auditLog"][0]);

  const Json rolled = s.world.ok("rollback_custom_routing", Json::object());
  const std::string snapshot = rolled["policy"]["lastDiffSummary"]["restoredSnapshotId"];
  EXPECT_EQ(rolled["policy"]["policyVersion"], 4);
  EXPECT_EQ(rolled["policy"]["customRules"][0]["value"], "web.test");
  EXPECT_EQ(rolled["auditLog"][0]["summary"], "一键恢复至快照 " + snapshot);
  EXPECT_EQ(s.world.call("rollback_custom_routing", {{"snapshotId", "snap_x"}}).error(),
            "未找到指定的快照。");
}

TEST(LocalAgentService, StartUpStarts_mcp_ServerOnlyWhenEnabledAndExitStopsIt) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    ServiceWorld s;
    s.runtime().settings.with([&](McpSettings& settings) {
      settings.enabled = enabled;
      settings.port = 41000;
    });
    start_up(s.world.services);
    s.agents.stop();  // waits for the start-up start
    EXPECT_EQ(s.server.starts(),
              enabled ? std::vector<std::uint16_t>{41000} : std::vector<std::uint16_t>{});
    EXPECT_EQ(s.server.stops(), 1);
    EXPECT_FALSE(s.runtime().server_port.get().has_value());
  }
}

}  // namespace
}  // namespace mivra::shell
