#include "mcp/tools/tool_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/time.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/tools/agent_commands.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/tools/host_actions.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/fake_app_context.h"
#include "mcp/tools/routing_commands.h"
#include "mcp/tools/routing_preview.h"
#include "testing/refusing_lookup.h"
#include "testing/scripted_lookup.h"
#include "testing/running_platform.h"

namespace mivra {
namespace {

constexpr AgentPermissions kEveryGrant{true, true, true, true, true};

McpAgent agent(std::string name, std::vector<std::string> scopes, AgentPermissions grants = {}) {
  McpAgent made;
  made.id = "agent_" + name;
  made.name = std::move(name);
  made.client_type = "test";
  made.scopes = std::move(scopes);
  made.permissions = grants;
  return made;
}

void switch_on(McpRuntime& runtime, bool enabled = true) {
  runtime.settings.with([&](McpSettings& settings) { settings.enabled = enabled; });
}

Json rules(std::string value, std::string outbound, std::string type = "domain") {
  return Json::array({Json{{"ruleType", type}, {"value", value}, {"outbound", outbound}}});
}

std::size_t state_events(const testing::FakeAppContext& app) {
  std::size_t count = 0;
  for (const auto& event : app.events()) count += event.name == kMcpStateChangedEvent;
  return count;
}

std::vector<AuditLogEntry> audit_log(McpRuntime& runtime) {
  return runtime.settings.get().audit_log;
}

PendingConfirmation request_named(McpRuntime& runtime, const std::string& id) {
  for (const auto& request : runtime.settings.get().pending_confirmations)
    if (request.confirmation_id == id) return request;
  ADD_FAILURE() << "no request " << id;
  return {};
}

class ToolExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { switch_on(runtime()); }

  McpRuntime& runtime() { return *env.runtime(); }
  Result<Json> run(const McpAgent& who, const std::string& tool, Json args = Json::object()) {
    return execute_mcp_tool(env, testing::registered(runtime(), who), tool, args, engine.settings,
                            endpoints);
  }
  Json ok(const McpAgent& who, const std::string& tool, Json args = Json::object()) {
    auto answer = run(who, tool, std::move(args));
    EXPECT_TRUE(answer.ok()) << tool << ": " << answer.error();
    return answer.ok() ? answer.value() : Json();
  }
  // The plan id of the agent's preview of `proposed`.
  std::string previewed(const McpAgent& who, Json proposed) {
    return ok(who, "preview_routing_rules", {{"rules", std::move(proposed)}})["planId"];
  }
  std::string page_previewed(const Json& proposed) {
    return preview_custom_routing(env, engine.settings.tun_helper, "add", proposed, std::nullopt)
        .value()["planId"];
  }
  std::string error(const McpAgent& who, const std::string& tool, Json args = Json::object()) {
    auto answer = run(who, tool, std::move(args));
    EXPECT_FALSE(answer.ok()) << tool << " answered " << to_compact(answer.value());
    return answer.ok() ? std::string() : answer.error();
  }

  // The stand-in core checks the configurations; no tunnel runs unless a test connects one.
  engine_test::EngineWorld engine;
  const AgentEndpoints endpoints{mivra::testing::refusing_lookup};
  const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  const McpAgent reader = agent("reader", {"read"});
  // May add proxy routes and apply, but not send traffic direct.
  const McpAgent modifier =
      agent("modifier", {"read", "modify"}, AgentPermissions{true, false, true, false, false});
};

TEST_F(ToolExecutorTest, EntryChecksComeFirstWithTheirExactTexts) {
  const McpAgent nobody = agent("nobody", {});
  const struct {
    std::string tool;
    std::string refusal;
  } scopes[] = {
      {"get_capabilities", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。"},
      {"get_vpn_status", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。"},
      {"list_servers", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。"},
      {"connect_vpn", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法连接或切换 VPN。"},
      {"disconnect_vpn", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。"},
      {"diagnose_connection", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'diagnose' 权限。"},
      {"preview_routing_rules", "INSUFFICIENT_SCOPE: 当前 Agent 缺少预览权限。"},
      {"apply_routing_rules",
       "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法应用分流规则。"},
      {"rollback_routing_rules",
       "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法回滚分流配置。"},
  };
  // Without arguments too: the scope refusal wins over a missing argument.
  for (const auto& c : scopes) EXPECT_EQ(error(nobody, c.tool), c.refusal) << c.tool;

  EXPECT_EQ(error(reader, "Get_Capabilities"),
            "UNKNOWN_TOOL: 未知的 MCP 工具 'Get_Capabilities'。");
  EXPECT_EQ(error(agent("diagnoser", {"diagnose"}), "get_vpn_status"),
            "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。");
  EXPECT_EQ(error(agent("diagnoser", {"diagnose"}), "diagnose_connection"),
            "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。");
  // Arguments that are not an object count as none.
  EXPECT_EQ(error(agent("m", {"modify"}), "preview_routing_rules", "rules"),
            "MISSING_RULES: 请提供 rules 数组。");
  EXPECT_EQ(error(modifier, "apply_routing_rules", Json::array({"planId"})),
            "MISSING_PLAN_ID: 请提供 preview_routing_rules 生成的 planId。");
  EXPECT_TRUE(audit_log(runtime()).empty());  // refusals are the dispatcher's to audit

  switch_on(runtime(), false);
  EXPECT_EQ(error(reader, "get_capabilities"), "MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。");
  EXPECT_EQ(error(reader, "no_such_tool"), "MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。");
}

TEST_F(ToolExecutorTest, CapabilitiesFollowTheModeAndNameTheCallersGrants) {
  Json answer = ok(reader, "get_capabilities");
  EXPECT_EQ(
      answer["tunnelMode"],
      (Json{{"activeMode", nullptr}, {"effectiveMode", "proxy"}, {"preferredMode", "proxy"}}));
  EXPECT_EQ(answer["supportedRuleTypes"][4]["supported"], false);
  // The version of the core the build ships.
  EXPECT_EQ(answer["kernel"]["version"], "1.14.1");
  // The platform that runs, not the one the program was first written for.
  EXPECT_EQ(answer["platform"], mivra::testing::running_platform_name());
  EXPECT_EQ(answer["agentAuthorization"]["scopes"], Json::array({"read"}));
  EXPECT_EQ(answer["agentAuthorization"]["permissions"]["allowConnect"], false);
  EXPECT_FALSE(answer["verifiedServicePresets"].empty());

  // A stored "tun" with no helper to run it: the capabilities, the preview and a connect all
  // choose proxy mode (as the page's tunnel mode does), so none offers process rules.
  ASSERT_TRUE(write_file(env.data_dir / "tunnel-mode.json", R"({"mode":"tun"})").ok());
  answer = ok(reader, "get_capabilities");
  EXPECT_EQ(
      answer["tunnelMode"],
      (Json{{"activeMode", nullptr}, {"effectiveMode", "proxy"}, {"preferredMode", "proxy"}}));
  EXPECT_EQ(answer["supportedRuleTypes"][4]["supported"], false);
  EXPECT_THAT(
      error(modifier, "preview_routing_rules",
            {{"rules",
              Json::array(
                  {{{"ruleType", "process_name"}, {"value", "curl"}, {"outbound", "proxy"}}})}}),
      ::testing::StartsWith("PROCESS_RULE_REQUIRES_TUN_MODE: "));

  env.state->active_mode.set(TunnelMode::kTun);
  answer = ok(reader, "get_capabilities");
  EXPECT_EQ(answer["tunnelMode"]["effectiveMode"], "tun");
  EXPECT_EQ(
      answer["supportedRuleTypes"][4],
      (Json{{"reason", "当前处于桌面端 TUN 虚拟网卡模式，支持按可执行文件名（如 curl.exe）分流。"},
            {"ruleType", "process_name"},
            {"supported", true}}));

  const auto log = audit_log(runtime());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].summary, "查询平台、内核与预授权能力边界");
  EXPECT_EQ(log[0].actor, "reader");
  EXPECT_EQ(state_events(engine.app), 0u);  // a read sends no page event
}

TEST_F(ToolExecutorTest, ReadToolsAnswerTheirBodiesAndAuditWhatTheySaw) {
  env.state->account_nodes.set({engine.node("node-a")});
  const Json servers = ok(reader, "list_servers");
  EXPECT_EQ(servers["count"], 1);
  EXPECT_EQ(servers["servers"][0], (Json{{"id", "node-a"},
                                         {"name", "node-a"},
                                         {"protocol", "socks"},
                                         {"region", ""},
                                         {"source", "account"}}));
  EXPECT_EQ(audit_log(runtime())[0].summary, "列出已授权可用节点（共 1 个）");

  // The text "false" is no boolean: the probe stays asked for (nothing runs, so none is sent).
  const Json status = ok(reader, "get_vpn_status", {{"probeExitIp", "false"}});
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(audit_log(runtime())[0].summary, "读取 VPN 状态（connected=false）");
  EXPECT_EQ(audit_log(runtime())[0].policy_version, 1u);
  EXPECT_EQ(state_events(engine.app), 0u);

  // The rate limit comes before the target is looked at.
  const McpAgent diagnoser = agent("diagnoser", {"diagnose"});
  for (int call = 0; call < 15; ++call)
    EXPECT_THAT(error(diagnoser, "diagnose_connection", {{"target", "localhost"}}),
                ::testing::StartsWith("INVALID_TARGET: "));
  EXPECT_THAT(error(diagnoser, "diagnose_connection"),
              ::testing::StartsWith("RATE_LIMIT_EXCEEDED: "));
}

TEST_F(ToolExecutorTest, DisconnectRequestsHaveUniqueIdsAndAnApprovalServesItsOwnAgentOnce) {
  const McpAgent codex = agent("codex", {"modify"});
  const McpAgent other = agent("other", {"modify"});
  const Json first = ok(codex, "disconnect_vpn");
  const Json second = ok(codex, "disconnect_vpn");
  EXPECT_EQ(first["status"], "requires_user_confirmation");
  const std::regex id_form("confirm_disc_[0-9]+_[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(first["confirmationId"].get<std::string>(), id_form));
  // Two requests in the same second are two cards: approving one never approves the other.
  EXPECT_NE(first["confirmationId"], second["confirmationId"]);
  EXPECT_EQ(audit_log(runtime())[0].status, "pending_confirmation");
  EXPECT_EQ(state_events(engine.app), 2u);

  // An approval the user gave (as a redeemable request) is used once, by its own agent only.
  const std::string id = first["confirmationId"];
  runtime().settings.with([&](McpSettings& settings) {
    for (auto& request : settings.pending_confirmations)
      if (request.confirmation_id == id) request.status = "approved";
  });
  EXPECT_EQ(ok(other, "disconnect_vpn", {{"confirmationId", id}})["status"],
            "requires_user_confirmation");
  // Nothing runs: the answer says the tunnel is down already.
  const Json redeemed = ok(codex, "disconnect_vpn", {{"confirmationId", id}});
  EXPECT_EQ(redeemed["status"], "disconnected");
  EXPECT_EQ(redeemed["message"], "VPN 隧道已处于断开状态，无需再次断开。");
  EXPECT_EQ(request_named(runtime(), id).status, "consumed");
  EXPECT_EQ(ok(codex, "disconnect_vpn", {{"confirmationId", id}})["status"],
            "requires_user_confirmation");
}

TEST_F(ToolExecutorTest, PreviewStoresThePlanAndAsksTheUserBeyondTheAgentsGrants) {
  const Json direct =
      ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "direct")}});
  const std::string plan_id = direct["planId"];
  const std::string id = direct["authorization"]["confirmationId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("confirm_" + plan_id.substr(5) + "_[0-9a-f]{8}")));
  EXPECT_EQ(direct["authorization"]["requiresUserConfirmation"], true);
  EXPECT_EQ(direct["impactScope"]["affectedTargets"], Json::array({"domain:web.test -> direct"}));
  const PendingConfirmation request = request_named(runtime(), id);
  EXPECT_EQ(request.plan_id, plan_id);
  EXPECT_EQ(request.action, "apply_routing_rules");
  EXPECT_EQ(request.expires_at, direct["expiresAt"]);

  const Json proxy = ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "proxy")}});
  EXPECT_EQ(proxy["authorization"]["confirmationId"], nullptr);
  EXPECT_EQ(audit_log(runtime())[0].summary,
            "预览分流方案 " + proxy["planId"].get<std::string>() + "（+1 / -0，冲突 0 项）");
  EXPECT_EQ(audit_log(runtime())[0].policy_version, 1u);
  EXPECT_EQ(state_events(engine.app), 2u);

  // A later preview sweeps out plans whose time has passed.
  runtime().policy.with(
      [&](RoutingPolicyState& policy) { policy.pending_plans[plan_id].expires_at = now_secs(); });
  (void)ok(reader, "preview_routing_rules", {{"rules", rules("other.test", "proxy")}});
  EXPECT_EQ(runtime().policy.get().pending_plans.count(plan_id), 0u);

  EXPECT_THAT(error(reader, "preview_routing_rules", {{"rules", nullptr}}),
              ::testing::StartsWith("INVALID_RULES_FORMAT: 规则参数格式无效："));

  // A read-only agent could never apply its plan: its preview asks the user nothing.
  const std::size_t requests = runtime().settings.get().pending_confirmations.size();
  const Json unappliable =
      ok(reader, "preview_routing_rules", {{"rules", rules("lan.test", "direct")}});
  EXPECT_EQ(unappliable["authorization"]["requiresUserConfirmation"], true);
  EXPECT_EQ(unappliable["authorization"]["confirmationId"], nullptr);
  EXPECT_EQ(runtime().settings.get().pending_confirmations.size(), requests);
}

// The user's answer decides: a rejection is final for its plan, and an approval serves once.
TEST_F(ToolExecutorTest, ApplyNeedsAnApprovalThatStandsNowAndUsesItUp) {
  const Json preview =
      ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "direct")}});
  const std::string plan_id = preview["planId"];
  const std::string id = preview["authorization"]["confirmationId"];

  Json needs = ok(modifier, "apply_routing_rules", {{"planId", plan_id}});
  EXPECT_EQ(needs["status"], "requires_user_confirmation");
  EXPECT_EQ(needs["confirmationId"], id);

  // Approved, then rejected: the rejection stands, the plan is gone, and asking again (with the
  // id or without) answers the user's no; no new request is made.
  ASSERT_TRUE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());
  ASSERT_TRUE(resolve_mcp_confirmation(env, id, false, engine.settings).ok());
  EXPECT_EQ(runtime().policy.get().pending_plans.count(plan_id), 0u);
  const std::size_t requests = runtime().settings.get().pending_confirmations.size();
  const std::string rejected = "USER_REJECTED: 用户已在 MIVRA 客户端内拒绝请求 '" + id +
                               "'（rejected by the user），该请求不会被执行；如仍需变更，"
                               "请重新预览并发起新的请求。";
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", plan_id}}), rejected);
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", plan_id}, {"confirmationId", id}}),
            rejected);
  EXPECT_EQ(runtime().settings.get().pending_confirmations.size(), requests);
  EXPECT_EQ(request_named(runtime(), id).status, "rejected");

  // A new preview makes a new request.
  const Json again =
      ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "direct")}});
  const std::string new_plan = again["planId"];
  const std::string new_id = again["authorization"]["confirmationId"];
  EXPECT_NE(new_plan, plan_id);
  EXPECT_EQ(ok(modifier, "apply_routing_rules", {{"planId", new_plan}})["confirmationId"], new_id);
  EXPECT_EQ(runtime().policy.get().policy_version, 1u);

  ASSERT_TRUE(resolve_mcp_confirmation(env, new_id, true, engine.settings).ok());
  // Another agent cannot ride on this agent's approval.
  const McpAgent stranger = agent("stranger", {"modify"}, kEveryGrant);
  const Json strangers = ok(stranger, "apply_routing_rules", {{"planId", new_plan}});
  EXPECT_EQ(strangers["status"], "requires_user_confirmation");
  EXPECT_EQ(request_named(runtime(), strangers["confirmationId"]).agent_id, stranger.id);
  const Json applied = ok(modifier, "apply_routing_rules", {{"planId", new_plan}});
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(applied["policyVersion"], 2);
  EXPECT_EQ(request_named(runtime(), new_id).status, "consumed");
  EXPECT_EQ(audit_log(runtime())[0].summary,
            "已应用分流计划 " + new_plan + " -> 策略版本 v2（安全快照 " +
                applied["safeSnapshotId"].get<std::string>() + "）");
}

// An agent's grants count as they stand when it applies, not when it previewed: a grant the user
// took back in between makes the plan wait for the user like any plan beyond the grants, and a
// request the preview made still decides a plan that needed one.
TEST_F(ToolExecutorTest, GrantsAreJudgedWhenThePlanIsApplied) {
  const struct {
    bool grant_at_preview, grant_at_apply;
    std::string outcome;
  } cases[] = {
      {true, true, "applied"},
      {true, false, "requires_user_confirmation"},
      {false, true, "requires_user_confirmation"},
      {false, false, "requires_user_confirmation"},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string name = "grant at preview " + std::to_string(c.grant_at_preview) +
                             ", at apply " + std::to_string(c.grant_at_apply);
    const AgentPermissions at_preview{true, false, true, c.grant_at_preview, false};
    const McpAgent planner = agent("planner" + std::to_string(++row), {"modify"}, at_preview);
    const std::string plan_id =
        previewed(planner, rules("direct" + std::to_string(row) + ".test", "direct"));
    AgentPermissions at_apply = at_preview;
    at_apply.allow_add_direct_rules = c.grant_at_apply;
    ASSERT_TRUE(update_mcp_agent(env, planner.id, planner.scopes, at_apply).ok()) << name;

    const std::uint64_t version = runtime().policy.get().policy_version;
    const Json answer = ok(planner, "apply_routing_rules", {{"planId", plan_id}});
    EXPECT_EQ(answer["status"], c.outcome) << name << ": " << answer;
    if (c.outcome == "applied") {
      EXPECT_EQ(runtime().policy.get().policy_version, version + 1) << name;
      continue;
    }
    EXPECT_EQ(runtime().policy.get().policy_version, version) << name;
    EXPECT_EQ(answer["reason"],
              "该方案包含新增直连规则、移除代理保护规则或更改智能分流开关，超出当前 Agent "
              "预授权范围，需在 MIVRA 客户端内点击确认后方可执行。")
        << name;
    // The card the user answers names the plan; approving it lets the apply through.
    const PendingConfirmation request = request_named(runtime(), answer["confirmationId"]);
    EXPECT_EQ(request.plan_id, plan_id) << name;
    EXPECT_EQ(request.status, "pending") << name;
    ASSERT_TRUE(resolve_mcp_confirmation(env, request.confirmation_id, true, engine.settings).ok());
    EXPECT_EQ(ok(planner, "apply_routing_rules", {{"planId", plan_id}})["status"], "applied")
        << name;
  }
}

// The site an apply will request is shown on the user's card, and an approval serves only an
// apply that checks that site.
TEST_F(ToolExecutorTest, TheApprovedCardNamesTheSiteTheApplyChecks) {
  const Json preview =
      ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "direct")}});
  const std::string plan_id = preview["planId"];
  const std::string id = preview["authorization"]["confirmationId"];
  // Without a target of its own the apply checks the name the plan adds.
  EXPECT_EQ(request_named(runtime(), id).verify_target, "web.test");

  const Json asked = ok(modifier, "apply_routing_rules",
                        {{"planId", plan_id}, {"verifyTarget", "http://web.test:8765/x?q=1"}});
  EXPECT_EQ(asked["confirmationId"], id);
  EXPECT_EQ(request_named(runtime(), id).verify_target, "http://web.test:8765/x?q=1");
  ASSERT_TRUE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());

  // Another target is not what the user approved: a new request shows it.
  const Json other = ok(modifier, "apply_routing_rules",
                        {{"planId", plan_id}, {"verifyTarget", "http://web.test:9999/"}});
  EXPECT_EQ(other["status"], "requires_user_confirmation");
  EXPECT_NE(other["confirmationId"], id);
  EXPECT_EQ(request_named(runtime(), other["confirmationId"]).verify_target,
            "http://web.test:9999/");
  EXPECT_EQ(request_named(runtime(), id).status, "approved");

  const Json applied = ok(modifier, "apply_routing_rules",
                          {{"planId", plan_id}, {"verifyTarget", "http://web.test:8765/x?q=1"}});
  EXPECT_EQ(applied["status"], "applied") << applied;
  EXPECT_EQ(request_named(runtime(), id).status, "consumed");
}

// What the user approved is what is applied: two previews of the same rules in one second, one of
// them switching smart split, are two plans; an approval of the one never applies the other, and
// a plan changed after the user saw it is not applied on that approval.
TEST_F(ToolExecutorTest, AnApprovalAppliesExactlyThePlanTheUserSaw) {
  const Json proxy_rules = rules("github.com", "proxy");
  Json a, b;
  do {
    a = ok(modifier, "preview_routing_rules", {{"rules", proxy_rules}});
    b = ok(modifier, "preview_routing_rules", {{"rules", proxy_rules}, {"smartSplit", false}});
  } while (a["expiresAt"] != b["expiresAt"]);
  const std::string plan_a = a["planId"];
  const std::string plan_b = b["planId"];
  ASSERT_NE(plan_a, plan_b);
  // A keeps smart split and needs no approval; B switches it off, beyond this agent's grants.
  EXPECT_EQ(a["authorization"]["requiresUserConfirmation"], false);
  const std::string b_id = b["authorization"]["confirmationId"];
  EXPECT_EQ(runtime().policy.get().pending_plans.at(plan_b).target_smart_split, false);
  EXPECT_EQ(runtime().policy.get().pending_plans.at(plan_a).target_smart_split, true);

  // The approval of B's request cannot be redeemed for another plan.
  const Json c = ok(modifier, "preview_routing_rules",
                    {{"rules", rules("example.org", "direct")}, {"smartSplit", true}});
  const std::string c_id = c["authorization"]["confirmationId"];
  ASSERT_TRUE(resolve_mcp_confirmation(env, c_id, true, engine.settings).ok());
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", plan_b}, {"confirmationId", c_id}}),
            "CONFIRMATION_MISMATCH: 确认请求 '" + c_id + "' 经用户审阅的内容与分流计划 '" + plan_b +
                "' 不一致，已拒绝应用；请为该计划单独请求用户确认。");
  EXPECT_EQ(request_named(runtime(), c_id).status, "approved");

  // A plan changed in the file after the user approved it is not applied on that approval.
  ASSERT_TRUE(resolve_mcp_confirmation(env, b_id, true, engine.settings).ok());
  runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.pending_plans.at(plan_b).proposed_rules.at(0).outbound = "direct";
  });
  EXPECT_THAT(
      error(modifier, "apply_routing_rules", {{"planId", plan_b}, {"confirmationId", b_id}}),
      ::testing::StartsWith("CONFIRMATION_MISMATCH: "));
  EXPECT_EQ(ok(modifier, "apply_routing_rules", {{"planId", plan_b}})["status"],
            "requires_user_confirmation");
  EXPECT_EQ(runtime().policy.get().policy_version, 1u);

  // A applies A exactly: the rule, with smart split as it was.
  const Json applied = ok(modifier, "apply_routing_rules", {{"planId", plan_a}});
  EXPECT_EQ(applied["status"], "applied");
  const RoutingPolicyState policy = runtime().policy.get();
  EXPECT_TRUE(policy.smart_split);
  ASSERT_EQ(policy.custom_rules.size(), 1u);
  EXPECT_EQ(policy.custom_rules[0].value, "github.com");
  EXPECT_EQ(policy.custom_rules[0].outbound, "proxy");
}

// Previews are bounded: one agent keeps at most ten plans, the newest.
TEST_F(ToolExecutorTest, OneAgentKeepsAtMostTenPlans) {
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i)
    ids.push_back(previewed(reader, rules("site" + std::to_string(i) + ".test", "proxy")));
  const std::string page_plan = page_previewed(rules("page.test", "proxy"));
  const auto& plans = runtime().policy.get().pending_plans;
  EXPECT_EQ(plans.size(), kMaxPendingPlansPerAgent + 1);
  EXPECT_EQ(plans.count(ids.back()), 1u);
  EXPECT_EQ(plans.count(page_plan), 1u);
}

// Each call of a batch runs on the agent's record as the user leaves it: a revocation or narrowed
// scopes stop the calls that follow.
TEST_F(ToolExecutorTest, EachCallReadsTheAgentsRecordAfresh) {
  const McpAgent& caller = testing::registered(runtime(), modifier);
  EXPECT_TRUE(run(caller, "get_capabilities").ok());
  ASSERT_TRUE(update_mcp_agent(env, caller.id, {"modify"}, caller.permissions).ok());
  EXPECT_EQ(error(caller, "get_capabilities"), "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。");
  ASSERT_TRUE(revoke_mcp_agent(env, caller.id).ok());
  EXPECT_EQ(error(caller, "apply_routing_rules", {{"planId", "plan_x"}}),
            "REVOKED_TOKEN: Agent 'modifier' 的访问凭证已被用户撤销。");
}

TEST_F(ToolExecutorTest, IdempotencyKeysBelongToOneAgentAndOnePlan) {
  const McpAgent other =
      agent("other", {"read", "modify"}, AgentPermissions{true, false, true, false, false});
  const std::string first = previewed(modifier, rules("a.test", "proxy"));
  const Json applied =
      ok(modifier, "apply_routing_rules", {{"planId", first}, {"idempotencyKey", "k1"}});
  ASSERT_EQ(applied["status"], "applied");

  Json replay = ok(modifier, "apply_routing_rules", {{"planId", first}, {"idempotencyKey", "k1"}});
  EXPECT_EQ(replay["idempotentReplay"], true);
  replay["idempotentReplay"] = false;
  EXPECT_EQ(replay, applied);

  const std::string second = previewed(modifier, rules("b.test", "proxy"));
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", second}, {"idempotencyKey", "k1"}}),
            "IDEMPOTENCY_KEY_CONFLICT: 幂等键 'k1' 已用于分流计划 '" + first +
                "'，不能再用于计划 '" + second + "'。");
  EXPECT_EQ(runtime().policy.get().policy_version, 2u);
  // The same key of another agent is that agent's own: its plan is applied, not replayed.
  const std::string theirs = previewed(other, rules("b.test", "proxy"));
  const Json own = ok(other, "apply_routing_rules", {{"planId", theirs}, {"idempotencyKey", "k1"}});
  EXPECT_EQ(own["status"], "applied");
  EXPECT_EQ(own["idempotentReplay"], false);
}

TEST_F(ToolExecutorTest, ApplyRefusesExpiredAndOutdatedPlans) {
  const std::string stale = previewed(modifier, rules("a.test", "proxy"));
  const std::string expired = previewed(modifier, rules("b.test", "proxy"));
  runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.pending_plans[expired].expires_at = now_secs() - 1;
  });
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", expired}}),
            "PLAN_EXPIRED: 分流计划 '" + expired + "' 已过期，请重新预览生成新计划。");
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", "plan_000000000000"}}),
            "PLAN_NOT_FOUND: 未找到分流计划 'plan_000000000000'，请先调用 preview_routing_rules。");

  const std::string fresh = previewed(modifier, rules("c.test", "proxy"));
  ASSERT_EQ(ok(modifier, "apply_routing_rules", {{"planId", fresh}})["status"], "applied");
  EXPECT_EQ(
      error(modifier, "apply_routing_rules", {{"planId", stale}, {"expectedPolicyVersion", 1}}),
      "POLICY_VERSION_CONFLICT (409): 期望策略版本为 v1，但当前实际版本为 "
      "v2。其他操作已修改分流配置，请重新预览。");
  EXPECT_EQ(
      error(modifier, "apply_routing_rules", {{"planId", stale}, {"expectedPolicyVersion", -1}}),
      "POLICY_VERSION_CONFLICT (409): 计划 '" + stale +
          "' 基于旧版本 v1 构建，但当前策略已演进至 v2。为防止相互覆盖，请重新调用 "
          "preview_routing_rules。");
}

TEST_F(ToolExecutorTest, AFailedVerificationRollsBackAndIsAuditedAsSuch) {
  const std::string plan = previewed(modifier, rules("a.test", "proxy"));
  runtime().policy.with(
      [&](RoutingPolicyState& policy) { policy.pending_plans[plan].simulate_failure = true; });
  const std::string failed = error(modifier, "apply_routing_rules", {{"planId", plan}});
  EXPECT_THAT(failed,
              ::testing::StartsWith(
                  "AUTO_ROLLBACK_COMPLETED: "
                  "应用分流方案时验证未通过（原因：SIMULATED_KERNEL_VERIFICATION_FAILURE: "));
  const RoutingPolicyState policy = runtime().policy.get();
  EXPECT_EQ(policy.policy_version, 3u);  // the apply and its rollback
  EXPECT_TRUE(policy.custom_rules.empty());
  EXPECT_EQ(policy.pending_plans.count(plan), 1u);
  EXPECT_TRUE(policy.applied_idempotency.empty());
  const auto log = audit_log(runtime());
  EXPECT_EQ(log[0].status, "auto_rollback");
  EXPECT_EQ(log[0].policy_version, 3u);
  EXPECT_EQ(state_events(engine.app), 2u);  // the preview and the rollback
}

// With the VPN never connected nothing was stopped: the answer says the VPN is not connected.
TEST_F(ToolExecutorTest, AFailedApplyWithoutATunnelClaimsNoStoppedTunnel) {
  const std::string plan = previewed(modifier, rules("a.test", "proxy"));
  runtime().policy.with(
      [&](RoutingPolicyState& policy) { policy.pending_plans[plan].simulate_failure = true; });
  const std::string failed = error(modifier, "apply_routing_rules", {{"planId", plan}});
  EXPECT_EQ(failed, "AUTO_ROLLBACK_COMPLETED: 应用分流方案时验证未通过（原因：" +
                        std::string(kSimulatedVerificationFailure) +
                        "）。本地保护机制已自动恢复至上一份安全配置快照 '" +
                        runtime().policy.get().snapshots.back().snapshot_id +
                        "'（当前策略版本 v3；VPN "
                        "当前处于未连接状态，恢复后的配置将在下次连接时生效；恢复验证：通过）。");
}

// Putting a snapshot back is checked like the change it makes.
TEST_F(ToolExecutorTest, ARollbackThatTakesAwayAProxyRouteNeedsTheUsersConfirmation) {
  const std::string plan = previewed(modifier, rules("web.test", "proxy"));
  ASSERT_EQ(ok(modifier, "apply_routing_rules", {{"planId", plan}})["status"], "applied");

  const Json asked = ok(modifier, "rollback_routing_rules");
  EXPECT_EQ(asked["status"], "requires_user_confirmation");
  const std::string id = asked["confirmationId"];
  EXPECT_EQ(ok(modifier, "rollback_routing_rules")["confirmationId"], id);  // the same card
  EXPECT_EQ(runtime().policy.get().policy_version, 2u);
  EXPECT_EQ(audit_log(runtime())[0].status, "pending_confirmation");

  ASSERT_TRUE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());
  const Json rolled = ok(modifier, "rollback_routing_rules");
  EXPECT_EQ(rolled["status"], "rolled_back");
  EXPECT_EQ(rolled["policyVersion"], 3);
  EXPECT_EQ(rolled["activeCustomRules"], Json::array());
  EXPECT_EQ(request_named(runtime(), id).status, "consumed");

  // An agent allowed to send traffic direct rolls back alone.
  const McpAgent trusted = agent("trusted", {"modify"}, kEveryGrant);
  EXPECT_EQ(ok(trusted, "rollback_routing_rules")["status"], "rolled_back");
  EXPECT_EQ(error(trusted, "rollback_routing_rules", {{"snapshotId", "snap_x"}}),
            "SNAPSHOT_NOT_FOUND: 未找到快照 'snap_x'。");
}

// A plan made before the policy moved on, or whose time has passed, is previewed again.
// A rollback's approval holds what the user was shown: the snapshot restored over the policy as it
// stood, and the site its check requests. Once the policy has moved on, the approval no longer
// serves and the agent's next call makes a new request.
TEST_F(ToolExecutorTest, ARollbackApprovalServesOnlyTheRollbackTheUserWasShown) {
  ASSERT_EQ(ok(modifier, "apply_routing_rules",
               {{"planId", previewed(modifier, rules("web.test", "proxy"))}})["status"],
            "applied");
  const std::string snapshot = runtime().policy.get().snapshots.back().snapshot_id;
  const Json rollback{{"snapshotId", snapshot}, {"verifyTarget", "web.test"}};
  const Json asked = ok(modifier, "rollback_routing_rules", rollback);
  ASSERT_EQ(asked["status"], "requires_user_confirmation");
  const std::string id = asked["confirmationId"];
  EXPECT_EQ(request_named(runtime(), id).verify_target, "web.test");
  ASSERT_TRUE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());

  // Another proxy route goes in meanwhile: restoring would now take away more than was shown.
  ASSERT_EQ(ok(modifier, "apply_routing_rules",
               {{"planId", previewed(modifier, rules("other.test", "proxy"))}})["status"],
            "applied");
  const std::uint64_t version = runtime().policy.get().policy_version;
  const Json again = ok(modifier, "rollback_routing_rules", rollback);
  EXPECT_EQ(again["status"], "requires_user_confirmation");
  EXPECT_NE(again["confirmationId"], id);
  EXPECT_EQ(request_named(runtime(), id).status, "approved");
  EXPECT_EQ(runtime().policy.get().policy_version, version);

  // Approved as it now stands, it is carried out.
  const std::string new_id = again["confirmationId"];
  ASSERT_TRUE(resolve_mcp_confirmation(env, new_id, true, engine.settings).ok());
  EXPECT_EQ(ok(modifier, "rollback_routing_rules", rollback)["status"], "rolled_back");
}

TEST_F(ToolExecutorTest, ThePageAppliesOnlyACurrentPlan) {
  const std::string stale = page_previewed(rules("a.test", "proxy"));
  const std::string expired = page_previewed(rules("b.test", "direct"));
  runtime().policy.with([&](RoutingPolicyState& policy) {
    policy.pending_plans[expired].expires_at = now_secs() - 1;
  });
  auto refused = apply_custom_routing(env, expired, engine.settings, endpoints);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "该预览方案已过期，请重新预览后再应用。");

  const std::string fresh = page_previewed(rules("c.test", "proxy"));
  auto applied = apply_custom_routing(env, fresh, engine.settings, endpoints);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied.value()["auditLog"][0]["summary"], "客户端内应用分流变更");
  refused = apply_custom_routing(env, stale, engine.settings, endpoints);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "分流配置在预览后已被修改，该预览方案已失效，请重新预览后再应用。");
  EXPECT_EQ(runtime().policy.get().policy_version, 2u);
  EXPECT_EQ(runtime().policy.get().custom_rules.size(), 1u);
}

// Once the user applied an agent's plan from the page, the agent's request for it is settled.
TEST_F(ToolExecutorTest, ThePagesApplyOfAnAgentsPlanSettlesTheAgentsRequest) {
  const Json preview =
      ok(modifier, "preview_routing_rules", {{"rules", rules("web.test", "direct")}});
  const std::string plan_id = preview["planId"];
  const std::string id = preview["authorization"]["confirmationId"];
  auto applied = apply_custom_routing(env, plan_id, engine.settings, endpoints);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(applied.value()["pendingConfirmations"][0]["status"], "consumed");
  EXPECT_NE(request_named(runtime(), id).resolved_at, std::nullopt);
  EXPECT_FALSE(resolve_mcp_confirmation(env, id, true, engine.settings).ok());
  EXPECT_EQ(error(modifier, "apply_routing_rules", {{"planId", plan_id}}),
            "PLAN_NOT_FOUND: 未找到分流计划 '" + plan_id + "'，请先调用 preview_routing_rules。");
  EXPECT_EQ(runtime().policy.get().policy_version, 2u);
}

// An agent's connect may turn smart split off for itself, never on without the grant to send
// traffic direct, and never writes the flag into the user's policy.
TEST(ToolExecutorConnect, SmartSplitOfAnAgentsConnectStaysWithinItsGrantsAndIsNotSaved) {
  engine_test::EngineWorld engine;
  const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  switch_on(*env.runtime());
  env.state->account_nodes.set({engine.node("node-a")});
  // This machine's resolver knows no name, so nothing is probed outside the tunnel.
  AgentEndpoints endpoints([](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
    return Error{"Name or service not known"};
  });
  // The exit probe after the connect asks a loopback server through the tunnel.
  endpoints.exit_trace_url = engine.check_server.url("/cdn-cgi/trace");
  endpoints.exit_ip_echo_url = engine.check_server.url("/ip");
  const McpAgent connector = agent("connector", {"modify", "diagnose"},
                                   AgentPermissions{true, false, false, false, false});

  env.runtime()->policy.with([](RoutingPolicyState& policy) { policy.smart_split = false; });
  auto refused =
      execute_mcp_tool(env, testing::registered(*env.runtime(), connector), "connect_vpn",
                       {{"smartSplit", true}}, engine.settings, endpoints);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error(),
      "PERMISSION_DENIED: 用户未授权此 Agent 开启智能分流（开启后国内流量将不经 VPN 直连）。");
  EXPECT_TRUE(engine_test::child_pids().empty());

  env.runtime()->policy.with([](RoutingPolicyState& policy) { policy.smart_split = true; });
  auto connected =
      execute_mcp_tool(env, testing::registered(*env.runtime(), connector), "connect_vpn",
                       {{"smartSplit", false}}, engine.settings, endpoints);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(connected.value()["connected"], true);
  EXPECT_EQ(connected.value()["currentNode"]["id"], "node-a");
  EXPECT_FALSE(env.state->active_smart_split.get());
  EXPECT_TRUE(env.runtime()->policy.get().smart_split);
  EXPECT_EQ(env.state->active_node_key.get(), "node-a|");
  EXPECT_EQ(env.runtime()->settings.get().audit_log[0].summary, "连接 VPN 节点 node-a");

  // The status and the diagnosis describe the tunnel that runs: a domestic name goes through it.
  engine.ship_route_rules(engine.check_server);
  EXPECT_EQ(connected.value()["smartSplit"], false);
  auto diagnosis =
      execute_mcp_tool(env, testing::registered(*env.runtime(), connector), "diagnose_connection",
                       {{"target", "www.baidu.com"}}, engine.settings, endpoints);
  ASSERT_TRUE(diagnosis.ok()) << diagnosis.error();
  EXPECT_EQ(diagnosis.value()["expectedRoute"], "proxy");
  EXPECT_EQ(diagnosis.value()["matchedRule"]["source"], "default_final");

  // Reconnecting without a flag keeps the running tunnel's, not the policy's.
  connected = execute_mcp_tool(env, testing::registered(*env.runtime(), connector), "connect_vpn",
                               Json::object(), engine.settings, endpoints);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_FALSE(env.state->active_smart_split.get());
  EXPECT_EQ(connected.value()["smartSplit"], false);

  auto stopped = host_disconnect(env, engine.settings);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(engine_test::child_pids().empty());
}

// The smart split an agent's connect starts from is the one the user runs: the running tunnel's,
// else the last connection's, else off; the routing policy's flag (on by default) plays no part.
// Only the grant to add direct routes lets an agent turn it on beyond that.
TEST(ToolExecutorConnect, TurningSmartSplitOnBeyondWhatTheUserRunsNeedsTheDirectGrant) {
  engine_test::EngineWorld engine;
  engine.ship_route_rules(engine.check_server);
  AgentEndpoints endpoints(testing::refusing_lookup);
  endpoints.exit_trace_url = engine.check_server.url("/cdn-cgi/trace");
  endpoints.exit_ip_echo_url = engine.check_server.url("/ip");
  enum class Before { kNeverConnected, kRunning, kStopped };
  const char* const before_names[] = {"never connected", "running", "stopped"};
  const std::string refused =
      "PERMISSION_DENIED: 用户未授权此 Agent 开启智能分流（开启后国内流量将不经 VPN 直连）。";
  const struct {
    Before before;
    bool user_flag;  // the flag the user's connect ran with (none before any connect)
    std::optional<bool> asked;
    bool direct_grant;
    std::optional<bool> runs;  // the flag the agent's tunnel runs with; none: refused
  } cases[] = {
      {Before::kNeverConnected, false, std::nullopt, false, false},
      {Before::kNeverConnected, false, true, false, std::nullopt},
      {Before::kNeverConnected, false, true, true, true},
      {Before::kRunning, false, std::nullopt, false, false},
      {Before::kRunning, false, true, false, std::nullopt},
      {Before::kRunning, false, true, true, true},
      {Before::kRunning, true, std::nullopt, false, true},
      {Before::kRunning, true, false, false, false},
      {Before::kStopped, true, std::nullopt, false, true},
      {Before::kStopped, false, true, false, std::nullopt},
  };
  int row = 0;
  for (const auto& c : cases) {
    ++row;
    const std::string name = std::string(before_names[static_cast<int>(c.before)]) + ", user " +
                             std::to_string(c.user_flag) + ", asked " +
                             (c.asked ? std::to_string(*c.asked) : "none") + ", grant " +
                             std::to_string(c.direct_grant);
    const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
    switch_on(*env.runtime());
    // The policy's flag is on, as it is by default, whatever the user runs.
    env.runtime()->policy.with([](RoutingPolicyState& policy) { policy.smart_split = true; });
    env.state->account_nodes.set({engine.node("node-a")});
    if (c.before != Before::kNeverConnected) {
      ConnectRequest user = engine.request();
      user.smart_split = c.user_flag;
      auto made = connect(engine.app, *env.state, user, engine.settings);
      ASSERT_TRUE(made.ok() && made.value().ok) << name;
      if (c.before == Before::kStopped)
        ASSERT_TRUE(disconnect(engine.app, *env.state, engine.settings).ok()) << name;
    }
    // An agent of its own per row: the agents are kept in the data directory the rows share.
    const McpAgent connector = agent("connector" + std::to_string(row), {"modify"},
                                     AgentPermissions{true, true, false, c.direct_grant, false});
    Json args = Json::object();
    if (c.asked) args["smartSplit"] = *c.asked;
    auto answer = execute_mcp_tool(env, testing::registered(*env.runtime(), connector),
                                   "connect_vpn", args, engine.settings, endpoints);
    if (!c.runs) {
      ASSERT_FALSE(answer.ok()) << name;
      EXPECT_EQ(answer.error(), refused) << name;
      EXPECT_EQ(core_running(*env.state), c.before == Before::kRunning) << name;
      EXPECT_EQ(env.state->active_smart_split.get(), c.user_flag) << name;
    } else {
      ASSERT_TRUE(answer.ok()) << name << ": " << answer.error();
      EXPECT_EQ(env.state->active_smart_split.get(), *c.runs) << name;
      EXPECT_EQ(answer.value()["smartSplit"], *c.runs) << name;
    }
    EXPECT_TRUE(env.runtime()->policy.get().smart_split) << name;
    ASSERT_TRUE(disconnect(engine.app, *env.state, engine.settings).ok()) << name;
    EXPECT_TRUE(engine_test::child_pids().empty()) << name;
  }
}

// An agent's connect goes the connect's own way to a core: a node whose server name leads to this
// machine is refused before any core starts, naming the node.
TEST(ToolExecutorConnect, ANodeWhoseNameLeadsHomeIsRefusedBeforeAnyCoreStarts) {
  engine_test::EngineWorld engine;
  engine.settings.server_lookup = testing::scripted_lookup({{"node-a.test", {"169.254.169.254"}}});
  const HostEnv env{&engine.app, engine.data_dir(), std::make_shared<DesktopStateInner>()};
  switch_on(*env.runtime());
  env.state->account_nodes.set({engine.node("node-a")});
  const AgentEndpoints endpoints(testing::refusing_lookup);
  const McpAgent connector =
      agent("connector", {"modify"}, AgentPermissions{true, false, false, false, false});

  auto refused =
      execute_mcp_tool(env, testing::registered(*env.runtime(), connector), "connect_vpn",
                       {{"smartSplit", false}}, engine.settings, endpoints);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "线路「node-a」的服务器 node-a.test 解析到非公网地址 169.254.169.254，已拒绝使用。");
  EXPECT_TRUE(testing::fake_sing_box_invocations(engine.record_dir().string()).empty());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

}  // namespace
}  // namespace mivra
