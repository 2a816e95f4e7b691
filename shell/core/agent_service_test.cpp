#include "shell/core/agent_service.h"

#include <gtest/gtest.h>

#include "mcp/agent_test_support.h"
#include "mcp/runtime.h"
#include "shell/core/lifecycle.h"
#include "shell/core/shell_test_support.h"

namespace mivra::shell {
namespace {

using testing::ShellWorld;

// The local service over a server control that binds nothing. No call here disconnects, so the
// engine settings are never used.
struct ServiceWorld {
  mcp_test::FakeServerControl server;
  EngineSettings engine_settings;
  LocalAgentService agents{server, engine_settings};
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
  EXPECT_EQ(s.world.call("apply_custom_routing", {{"planId", "p1"}}).error(), "策略存储不可用。");

  EXPECT_EQ(s.world.ok("set_mcp_enabled", {{"enabled", false}})["listening"], false);
  EXPECT_EQ(s.server.stops(), 1);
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
    EXPECT_EQ(s.server.starts(), enabled ? std::vector<std::uint16_t>{41000}
                                         : std::vector<std::uint16_t>{});
    EXPECT_EQ(s.server.stops(), 1);
    EXPECT_FALSE(s.runtime().server_port.get().has_value());
  }
}

}  // namespace
}  // namespace mivra::shell
