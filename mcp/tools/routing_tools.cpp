// The agent tool that previews a routing change: a dry run stored as a plan, with a request for
// the user's confirmation when the change goes beyond the agent's grants.

#include "base/time.h"
#include "mcp/service/confirmations.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_bodies.h"
#include "mcp/tools/tool_executor.h"
#include "routing/routing_plan.h"

namespace mivra {
namespace {

// "confirm_" and the plan id without its "plan_": the stem of a plan's confirmation ids.
std::string plan_confirmation_id(std::string_view plan_id) {
  constexpr std::string_view kPlanPrefix = "plan_";
  if (plan_id.starts_with(kPlanPrefix)) plan_id.remove_prefix(kPlanPrefix.size());
  return "confirm_" + std::string(plan_id);
}

std::string rule_summary(const CustomRouteRule& rule) {
  return rule.rule_type + ":" + rule.value + " -> " + rule.outbound;
}

Json preview_answer(const RoutingPlan& plan, const std::optional<std::string>& confirmation_id) {
  Json targets = Json::array();
  for (const CustomRouteRule& rule : plan.added_rules) targets.push_back(rule_summary(rule));
  Json answer = Json::object();
  answer["authorization"] =
      Json{{"confirmationId", confirmation_id ? Json(*confirmation_id) : Json(nullptr)},
           {"confirmationReason",
            plan.confirmation_reason ? Json(*plan.confirmation_reason) : Json(nullptr)},
           {"requiresUserConfirmation", plan.requires_user_confirmation},
           {"userApproved", plan.user_approved}};
  answer["basePolicyVersion"] = plan.base_policy_version;
  answer["changes"] = Json{{"added", to_value_json(plan.added_rules)},
                           {"removed", to_value_json(plan.removed_rules)},
                           {"targetSmartSplit", plan.target_smart_split},
                           {"totalCustomRulesAfterApply", plan.proposed_rules.size()},
                           {"unchangedCount", plan.unchanged_count}};
  answer["conflicts"] = to_value_json(plan.conflicts);
  answer["expiresAt"] = plan.expires_at;
  answer["impactScope"] = Json{{"affectedTargets", std::move(targets)},
                               {"existingConnectionsNote",
                                "应用新分流规则时会平滑重载本地 sing-box "
                                "核心，新建连接立即按新规则分流，已有长连接会重新握手建立。"},
                               {"reconnectRequired", plan.reconnect_required}};
  answer["networkModified"] = false;
  answer["operation"] = plan.operation;
  answer["planId"] = plan.plan_id;
  return answer;
}

}  // namespace

std::optional<std::string> default_verify_target(const RoutingPlan& plan) {
  for (const CustomRouteRule& rule : plan.added_rules) {
    if (rule.rule_type == "domain" || rule.rule_type == "domain_suffix") return rule.value;
  }
  return std::nullopt;
}

UserRequest plan_user_request(const ToolCall& call, const RoutingPlan& plan,
                              std::optional<std::string> verify_target) {
  return UserRequest{plan_confirmation_id(plan.plan_id),
                     kApplyRoutingAction,
                     "Agent '" + call.agent.name + "' 请求应用分流计划 " + plan.plan_id +
                         "（新增 " + std::to_string(plan.added_rules.size()) + " 条，移除 " +
                         std::to_string(plan.removed_rules.size()) + " 条，含直连范围变更）",
                     plan.plan_id,
                     plan.expires_at,
                     plan_digest(plan),
                     std::move(verify_target)};
}

Result<ToolOutcome> preview_routing_rules_tool(const ToolCall& call) {
  const std::string operation = call.text("operation").value_or("add");
  const std::optional<bool> smart_split = call.flag("smartSplit");
  const Json* rules = call.raw("rules");
  if (rules == nullptr) return Error{"MISSING_RULES: 请提供 rules 数组。"};
  auto proposed = read_record_list_value<ProposedRuleInput>(*rules);
  if (!proposed.ok()) return Error{"INVALID_RULES_FORMAT: 规则参数格式无效：" + proposed.error()};

  const PlanSurroundings surroundings = plan_surroundings(call.env, call.engine.tun_helper);
  const PlanRequest request{operation,
                            std::move(proposed).value(),
                            smart_split,
                            call.agent.id,
                            call.agent.name,
                            PlanPermissions{call.agent.permissions.allow_add_proxy_rules,
                                            call.agent.permissions.allow_add_direct_rules}};
  auto built = call.runtime.policy.with([&](const RoutingPolicyState& policy) {
    return build_routing_plan(policy, request, surroundings);
  });
  if (!built.ok()) return Error{built.error()};
  const RoutingPlan& plan = built.value();

  // Only an agent that may apply plans asks the user to allow one: without the scope to apply,
  // an approval could never be used and would only crowd the user's list. The plan and the
  // request are saved together, so neither is left without the other.
  const std::uint64_t now = now_secs();
  std::optional<PendingConfirmation> request_to_user;
  if (plan.requires_user_confirmation && has_scope(call.agent, "modify"))
    request_to_user =
        user_request_record(call, plan_user_request(call, plan, default_verify_target(plan)), now);

  Status stored = call.runtime.change_settings_and_policy(
      [&](McpSettings& settings, RoutingPolicyState& policy) {
        Status stored_plan = store_new_plan(policy, plan, now);
        if (stored_plan.ok() && request_to_user)
          add_pending_confirmation(settings, *request_to_user, now);
        return stored_plan;
      });
  if (!stored.ok()) return Error{stored.error()};
  std::optional<std::string> confirmation_id;
  if (request_to_user) confirmation_id = request_to_user->confirmation_id;

  std::string summary = "预览分流方案 " + plan.plan_id + "（+" +
                        std::to_string(plan.added_rules.size()) + " / -" +
                        std::to_string(plan.removed_rules.size()) + "，冲突 " +
                        std::to_string(plan.conflicts.size()) + " 项）";
  return ToolOutcome{preview_answer(plan, confirmation_id),
                     AuditNote{"ok", std::move(summary), plan.base_policy_version}, true};
}

}  // namespace mivra
