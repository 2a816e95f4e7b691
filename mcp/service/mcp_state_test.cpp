#include "mcp/service/mcp_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "mcp/service/client_configs.h"
#include "mcp/service/confirmations.h"
#include "mcp/service/testing/agent_test_support.h"
#include "profile/paths.h"
#include "routing/routing_plan.h"
#include "testing/loopback_listener.h"

namespace mivra {
namespace {

using mcp_test::AgentWorld;

// The member names of an object in the order its serialised text gives them.
std::vector<std::string> written_keys(const Json& object) {
  const OrderedJson written = parse_ordered_json(to_compact(object)).value();
  std::vector<std::string> keys;
  for (const auto& member : written.items()) keys.push_back(member.key());
  return keys;
}

McpAgent agent(std::string id, std::optional<std::uint64_t> revoked_at) {
  McpAgent made;
  made.id = id;
  made.name = id;
  made.token_hash = std::string(64, 'a');
  made.token_preview = "mivra_mcp_" + id + "...";
  made.scopes = {"read"};
  made.revoked_at = revoked_at;
  return made;
}

TEST(McpState, AFreshServiceInKeyOrder) {
  AgentWorld world;
  const Json state = build_mcp_state(world.env);

  EXPECT_EQ(written_keys(state),
            (std::vector<std::string>{"agents", "approvalPlans", "auditLog", "clientConfigs",
                                      "enabled", "endpoint", "listening", "pendingConfirmations",
                                      "policy", "port", "portHolder", "servicePresets"}));
  EXPECT_EQ(written_keys(state["policy"]),
            (std::vector<std::string>{"customRules", "lastDiffSummary", "policyVersion",
                                      "smartSplit", "snapshots"}));
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["listening"], false);
  EXPECT_EQ(state["port"], 38410);
  EXPECT_EQ(state["endpoint"], "http://127.0.0.1:38410/mcp");
  EXPECT_EQ(state["agents"], Json::array());
  EXPECT_EQ(state["approvalPlans"], Json::object());
  EXPECT_EQ(state["policy"]["lastDiffSummary"], nullptr);
  EXPECT_EQ(state["policy"]["policyVersion"], 1);
  EXPECT_EQ(state["policy"]["smartSplit"], true);
  ASSERT_EQ(state["policy"]["snapshots"].size(), 1u);
  EXPECT_EQ(state["policy"]["snapshots"][0]["snapshotId"], "snap_initial");
  ASSERT_EQ(state["servicePresets"].size(), 12u);
  EXPECT_EQ(state["servicePresets"].front()["id"], "alibaba");
  EXPECT_EQ(state["servicePresets"].back()["id"], "xiaohongshu");
  EXPECT_EQ(state["clientConfigs"], build_client_configs(38410, "<在下方创建 Agent 获取专属凭证>",
                                                         stdio_script_path_string(&world.app)));
}

TEST(McpState, SnippetsNameTheReachablePortAndTheNewestActiveAgent) {
  struct Case {
    const char* name;
    std::vector<McpAgent> agents;
    std::optional<std::uint16_t> bound;
    std::uint16_t port;
    std::string token;
  };
  const Case cases[] = {
      {"no agent, not listening", {}, std::nullopt, 9000, "<在下方创建 Agent 获取专属凭证>"},
      {"only revoked agents",
       {agent("a1", 5), agent("a2", 6)},
       std::nullopt,
       9000,
       "<在下方创建 Agent 获取专属凭证>"},
      {"newest active agent, listening on a picked port",
       {agent("gone", 7), agent("newer", std::nullopt), agent("older", std::nullopt)},
       40123,
       40123,
       "mivra_mcp_newer..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    world.runtime().settings.with([&](McpSettings& settings) {
      settings.enabled = true;
      settings.port = 9000;
      settings.agents = c.agents;
    });
    world.runtime().server_port.set(c.bound);

    const Json state = build_mcp_state(world.env);
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["listening"], c.bound.has_value());
    EXPECT_EQ(state["port"], c.port);
    EXPECT_EQ(state["endpoint"], mcp_endpoint(c.port));
    EXPECT_EQ(state["clientConfigs"]["endpoint"], mcp_endpoint(c.port));
    EXPECT_EQ(state["agents"], to_value_json(c.agents));  // revoked ones listed too
    const std::string json = state["clientConfigs"]["claudeCode"]["mcpJson"];
    EXPECT_NE(json.find("\"Bearer " + c.token + "\""), std::string::npos) << json;
  }
}

// The user's card shows what an open request's plan does, from the stored plan, and only while the
// plan is the one the request was made for.
TEST(McpState, OpenPlanRequestsCarryWhatThePlanDoes) {
  AgentWorld world;
  CustomRouteRule added{"rule_domain_bank",
                        "domain",
                        "internal-bank.example",
                        "direct",
                        std::nullopt,
                        std::nullopt,
                        "a1",
                        1};
  CustomRouteRule removed{"rule_cidr",  "ip_cidr",    "8.8.8.0/24", "proxy",
                          std::nullopt, std::nullopt, "a1",         1};
  RoutingPlan plan;
  plan.plan_id = "plan_aaaaaaaaaaaa";
  plan.agent_id = "agent_a1";
  plan.added_rules = {added};
  plan.removed_rules = {removed};
  plan.proposed_rules = {added};
  plan.target_smart_split = true;
  RoutingPlan gone = plan;
  gone.plan_id = "plan_bbbbbbbbbbbb";
  const auto request = [](std::string id, const RoutingPlan& p, std::string_view status) {
    PendingConfirmation made;
    made.confirmation_id = std::move(id);
    made.action = kApplyRoutingAction;
    made.status = status;
    made.plan_id = p.plan_id;
    made.plan_digest = plan_digest(p);
    return made;
  };
  world.runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.smart_split = true;
    policy.pending_plans[plan.plan_id] = plan;
  });
  world.runtime().settings.with([&](McpSettings& settings) {
    settings.pending_confirmations = {request("c1", plan, "pending"),
                                      request("c2", gone, "pending")};
  });
  const Json plans = build_mcp_state(world.env)["approvalPlans"];
  EXPECT_EQ(plans, (Json{{"plan_aaaaaaaaaaaa",
                          {{"addedRules", Json::array({to_value_json(added)})},
                           {"changesDirectRoutes", true},
                           {"currentSmartSplit", true},
                           {"removedRules", Json::array({to_value_json(removed)})},
                           {"targetSmartSplit", true}}}}));

  // Changed after the request was made: no longer shown as what the user approves.
  world.runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.pending_plans[plan.plan_id].target_smart_split = false;
  });
  EXPECT_EQ(build_mcp_state(world.env)["approvalPlans"], Json::object());
}

// A rollback's card shows what restoring the snapshot would do to the policy as it is now: the
// routes it brings back and takes away and the smart-split switch, as a plan's card does.
TEST(McpState, OpenRollbackRequestsCarryWhatRestoringDoes) {
  AgentWorld world;
  const CustomRouteRule kept{"rule_kept",  "domain",     "kept.test", "proxy",
                             std::nullopt, std::nullopt, "a1",        1};
  const CustomRouteRule proxied{"rule_proxy", "domain",     "bank.test", "proxy",
                                std::nullopt, std::nullopt, "a1",        1};
  const CustomRouteRule direct{"rule_direct", "domain",     "bank.test", "direct",
                               std::nullopt,  std::nullopt, "a1",        1};
  RoutingSnapshot snapshot;
  snapshot.snapshot_id = "snap_v3_1760000000";
  snapshot.smart_split = true;
  snapshot.custom_rules = {kept, direct};
  world.runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.smart_split = false;
    policy.custom_rules = {kept, proxied};
    policy.snapshots.push_back(snapshot);
  });
  const std::string digest = restore_digest(world.runtime().policy.get(), snapshot);
  const auto request = [&](std::string id, std::string target) {
    PendingConfirmation made;
    made.confirmation_id = std::move(id);
    made.action = kRollbackRoutingAction;
    made.status = kConfirmationPending;
    made.plan_id = std::move(target);
    made.plan_digest = digest;
    return made;
  };
  world.runtime().settings.with([&](McpSettings& settings) {
    settings.pending_confirmations = {request("c1", "rollback_to_snap_v3_1760000000"),
                                      request("c2", "rollback_to_snap_gone")};
  });
  EXPECT_EQ(build_mcp_state(world.env)["approvalPlans"],
            (Json{{"rollback_to_snap_v3_1760000000",
                   {{"addedRules", Json::array({to_value_json(direct)})},
                    {"changesDirectRoutes", true},
                    {"currentSmartSplit", false},
                    {"removedRules", Json::array({to_value_json(proxied)})},
                    {"targetSmartSplit", true}}}}));

  // The policy moved on after the request was made: restoring no longer does what it was shown.
  world.runtime().policy.with([&](RoutingPolicyState& policy) { ++policy.policy_version; });
  EXPECT_EQ(build_mcp_state(world.env)["approvalPlans"], Json::object());
}

TEST(McpState, NamesTheProgramHoldingThePortWhileTheServiceCannotListen) {
  testing::LoopbackListener squatter = testing::listen_on_loopback();
  ASSERT_TRUE(squatter.fd.valid());
  const std::uint16_t port = squatter.port;

  AgentWorld world;
  world.runtime().settings.with([&](McpSettings& settings) {
    settings.enabled = true;
    settings.port = port;
  });
  const Json holder = build_mcp_state(world.env)["portHolder"];
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(holder, (Json{{"pid", ::getpid()},
                          {"program", std::string(program_invocation_short_name).substr(0, 15)},
                          {"sameUser", true},
                          {"uid", ::geteuid()},
                          {"user", self->pw_name}}));

  // Listening there itself, or with the port free, the service names no one.
  world.runtime().server_port.set(port);
  EXPECT_EQ(build_mcp_state(world.env)["portHolder"], nullptr);
  world.runtime().server_port.set(std::nullopt);
  squatter.fd.reset();
  EXPECT_EQ(build_mcp_state(world.env)["portHolder"], nullptr);
}

}  // namespace
}  // namespace mivra
