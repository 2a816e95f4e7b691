#include "routing/routing_plan.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "routing/rule_validation.h"

namespace mivra {
namespace {

constexpr std::string_view kDirectSensitiveReason =
    "该方案包含新增直连规则、移除代理保护规则或更改智能分流开关，超出当前 Agent 预授权范围，需在 "
    "MIVRA 客户端内点击确认后方可执行。";
constexpr std::string_view kProxyRuleReason =
    "当前 Agent 未开启自动添加代理分流规则权限，需在 MIVRA 客户端内确认后执行。";
constexpr std::size_t kPlanIdHexDigits = 12;

// Two rules stand for the same destination: same type, same value ignoring ASCII case.
bool same_identity(const CustomRouteRule& a, const CustomRouteRule& b) {
  return a.rule_type == b.rule_type && ascii_iequals(a.value, b.value);
}

using Rules = std::vector<CustomRouteRule>;

Rules::const_iterator find_identity(const Rules& rules, const CustomRouteRule& rule) {
  return std::find_if(rules.begin(), rules.end(),
                      [&](const CustomRouteRule& r) { return same_identity(r, rule); });
}

bool has_outbound(const Rules& rules, std::string_view outbound) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const CustomRouteRule& r) { return r.outbound == outbound; });
}

// The first domestic suffix that a name sent to the tunnel would otherwise have gone direct by.
std::optional<std::string> domestic_suffix_of(const CustomRouteRule& rule,
                                              const std::vector<std::string>& suffixes) {
  const std::string value = ascii_lower(rule.value);
  for (const std::string& suffix : suffixes) {
    const std::string lowered = ascii_lower(suffix);
    if (value == lowered || value.ends_with("." + lowered)) return suffix;
  }
  return std::nullopt;
}

std::optional<RuleConflict> conflict_of(const CustomRouteRule& rule, const Rules& current,
                                        bool target_smart_split,
                                        const std::vector<std::string>& domestic_suffixes) {
  const auto existing = find_identity(current, rule);
  if (existing != current.end()) {
    if (existing->outbound == rule.outbound) return std::nullopt;
    return RuleConflict{rule.rule_type,
                        rule.value,
                        existing->outbound,
                        rule.outbound,
                        "custom_rule",
                        "现有自定义规则将 " + rule.value + " (" + rule.rule_type + ") 路由至 " +
                            existing->outbound + "，新方案将其改为 " + rule.outbound + "。"};
  }
  const bool names_a_domain = rule.rule_type == "domain" || rule.rule_type == "domain_suffix";
  if (!target_smart_split || !names_a_domain || rule.outbound != "proxy") return std::nullopt;
  const auto suffix = domestic_suffix_of(rule, domestic_suffixes);
  if (!suffix) return std::nullopt;
  return RuleConflict{rule.rule_type,
                      rule.value,
                      "direct",
                      "proxy",
                      "smart_split_domestic",
                      "域名 " + rule.value + " 原本命中内置智能分流国内直连规则（." + *suffix +
                          " -> direct），本规则优先级更高，将强制改为走 VPN 代理（proxy）。"};
}

// Adds or replaces each new rule in `plan.proposed_rules`, noting conflicts with the current rules.
void merge_new_rules(RoutingPlan& plan, const Rules& new_rules, const Rules& current,
                     const std::vector<std::string>& domestic_suffixes) {
  for (const CustomRouteRule& rule : new_rules) {
    if (auto conflict = conflict_of(rule, current, plan.target_smart_split, domestic_suffixes)) {
      plan.conflicts.push_back(std::move(*conflict));
    }
    const auto found =
        std::find_if(plan.proposed_rules.begin(), plan.proposed_rules.end(),
                     [&](const CustomRouteRule& r) { return same_identity(r, rule); });
    if (found == plan.proposed_rules.end()) {
      plan.added_rules.push_back(rule);
      plan.proposed_rules.push_back(rule);
    } else if (found->outbound != rule.outbound || found->note != rule.note) {
      plan.added_rules.push_back(rule);
      *found = rule;
    }
  }
}

void remove_rules(RoutingPlan& plan, const Rules& new_rules) {
  for (const CustomRouteRule& rule : new_rules) {
    const auto found = find_identity(plan.proposed_rules, rule);
    if (found == plan.proposed_rules.end()) continue;
    plan.removed_rules.push_back(*found);
    plan.proposed_rules.erase(found);
  }
}

// A change that sends routes direct, takes routes off the tunnel or switches smart split.
bool direct_sensitive(const Rules& added, const Rules& removed, bool from_smart_split,
                      bool to_smart_split) {
  return has_outbound(added, "direct") || has_outbound(removed, "proxy") ||
         to_smart_split != from_smart_split;
}

std::optional<std::string> change_reason(const Rules& added, const Rules& removed,
                                         bool from_smart_split, bool to_smart_split,
                                         const PlanPermissions& permissions) {
  if (direct_sensitive(added, removed, from_smart_split, to_smart_split) &&
      !permissions.allow_add_direct_rules) {
    return std::string(kDirectSensitiveReason);
  }
  if (has_outbound(added, "proxy") && !permissions.allow_add_proxy_rules) {
    return std::string(kProxyRuleReason);
  }
  return std::nullopt;
}

// The rules of `to` that `from` lacks with the same outbound.
Rules routes_missing_from(const Rules& from, const Rules& to) {
  Rules missing;
  for (const CustomRouteRule& rule : to) {
    const bool kept = std::any_of(from.begin(), from.end(), [&](const CustomRouteRule& r) {
      return same_identity(r, rule) && r.outbound == rule.outbound;
    });
    if (!kept) missing.push_back(rule);
  }
  return missing;
}

// Every preview gets an id of its own: two previews of the same rules in the same second (with
// another smart-split flag, say) must never share an id, or approving one would approve the other.
std::string plan_id(const RoutingPlan& plan, std::uint64_t policy_version) {
  const std::string identity = plan.agent_id + ":" + std::to_string(policy_version) + ":" +
                               std::to_string(plan.created_at) + ":" +
                               debug_text(plan.proposed_rules) + ":" + unique_id_tail();
  return "plan_" + sha256_hex(identity).substr(0, kPlanIdHexDigits);
}

}  // namespace

Result<RoutingPlan> build_routing_plan(const RoutingPolicyState& policy, const PlanRequest& request,
                                       const PlanSurroundings& surroundings) {
  RoutingPlan plan;
  plan.operation = ascii_lower(trim_white_space(request.operation));
  const bool remove = plan.operation == "remove";
  if (!remove && plan.operation != "add" && plan.operation != "replace") {
    return Error{"INVALID_OPERATION: 不支持的操作类型 '" + request.operation +
                 "'，仅支持 'add'、'remove' 或 'replace'。"};
  }
  // Taking a rule away never needs the core to see processes, so a process rule can be removed
  // in any mode.
  auto new_rules =
      validate_and_expand_rules(request.rules, remove ? TunnelMode::kTun : surroundings.tunnel_mode,
                                surroundings.platform, request.agent_name, surroundings.presets);
  if (!new_rules.ok()) return Error{new_rules.error()};

  const Rules& current = policy.custom_rules;
  // The policy's flag is the baseline whatever a running connection uses, so a plan that does not
  // ask for another flag never changes it.
  plan.target_smart_split = request.smart_split.value_or(policy.smart_split);
  if (remove) {
    plan.proposed_rules = current;
    remove_rules(plan, new_rules.value());
  } else {
    if (plan.operation == "replace") {
      for (const CustomRouteRule& rule : current) {
        if (find_identity(new_rules.value(), rule) == new_rules.value().end()) {
          plan.removed_rules.push_back(rule);
        }
      }
    } else {
      plan.proposed_rules = current;
    }
    merge_new_rules(plan, new_rules.value(), current, surroundings.domestic_suffixes);
  }
  plan.unchanged_count =
      plan.proposed_rules.size() - std::min(plan.added_rules.size(), plan.proposed_rules.size());
  plan.confirmation_reason =
      plan_confirmation_reason(plan, policy.smart_split, request.permissions);
  plan.requires_user_confirmation = plan.confirmation_reason.has_value();
  plan.user_approved = !plan.requires_user_confirmation;
  plan.reconnect_required = true;
  plan.simulate_failure = false;
  plan.agent_id = request.agent_id;
  plan.agent_name = request.agent_name;
  plan.base_policy_version = policy.policy_version;
  plan.created_at = now_secs();
  plan.expires_at = plan.created_at + kPlanLifetimeSecs;
  plan.plan_id = plan_id(plan, policy.policy_version);
  return plan;
}

Status store_new_plan(RoutingPolicyState& policy, const RoutingPlan& plan, std::uint64_t now) {
  auto& plans = policy.pending_plans;
  std::erase_if(plans, [&](const auto& entry) { return entry.second.expires_at <= now; });
  if (!plans.emplace(plan.plan_id, plan).second)
    return Error{"PLAN_ID_CONFLICT: 分流计划 '" + plan.plan_id + "' 已存在，请重新预览。"};
  std::vector<const RoutingPlan*> older;
  for (const auto& [id, stored] : plans) {
    if (stored.agent_id == plan.agent_id && id != plan.plan_id) older.push_back(&stored);
  }
  if (older.size() < kMaxPendingPlansPerAgent) return Status::success();
  std::sort(older.begin(), older.end(), [](const RoutingPlan* a, const RoutingPlan* b) {
    return a->created_at > b->created_at;
  });
  std::vector<std::string> dropped;
  for (std::size_t i = kMaxPendingPlansPerAgent - 1; i < older.size(); ++i)
    dropped.push_back(older[i]->plan_id);
  for (const std::string& id : dropped) plans.erase(id);
  return Status::success();
}

std::string plan_digest(const RoutingPlan& plan) {
  const Json applied{{"addedRules", to_value_json(plan.added_rules)},
                     {"agentId", plan.agent_id},
                     {"basePolicyVersion", plan.base_policy_version},
                     {"operation", plan.operation},
                     {"planId", plan.plan_id},
                     {"proposedRules", to_value_json(plan.proposed_rules)},
                     {"removedRules", to_value_json(plan.removed_rules)},
                     {"simulateFailure", plan.simulate_failure},
                     {"targetSmartSplit", plan.target_smart_split}};
  return sha256_hex(to_compact(applied));
}

bool changes_direct_routes(const RoutingPlan& plan, bool current_smart_split) {
  return direct_sensitive(plan.added_rules, plan.removed_rules, current_smart_split,
                          plan.target_smart_split);
}

std::optional<std::string> plan_confirmation_reason(const RoutingPlan& plan,
                                                    bool current_smart_split,
                                                    const PlanPermissions& permissions) {
  return change_reason(plan.added_rules, plan.removed_rules, current_smart_split,
                       plan.target_smart_split, permissions);
}

RestoreChange restore_change(const RoutingPolicyState& policy, const RoutingSnapshot& snapshot) {
  RestoreChange change;
  change.added = routes_missing_from(policy.custom_rules, snapshot.custom_rules);
  change.removed = routes_missing_from(snapshot.custom_rules, policy.custom_rules);
  change.from_smart_split = policy.smart_split;
  change.to_smart_split = snapshot.smart_split;
  change.changes_direct_routes = direct_sensitive(change.added, change.removed,
                                                  change.from_smart_split, change.to_smart_split);
  return change;
}

std::string restore_digest(const RoutingPolicyState& policy, const RoutingSnapshot& snapshot) {
  const RestoreChange change = restore_change(policy, snapshot);
  const Json restored{{"addedRules", to_value_json(change.added)},
                      {"policyVersion", policy.policy_version},
                      {"removedRules", to_value_json(change.removed)},
                      {"snapshotId", snapshot.snapshot_id},
                      {"targetSmartSplit", change.to_smart_split}};
  return sha256_hex(to_compact(restored));
}

std::optional<std::string> restore_confirmation_reason(const RoutingPolicyState& policy,
                                                       const RoutingSnapshot& snapshot,
                                                       const PlanPermissions& permissions) {
  const RestoreChange change = restore_change(policy, snapshot);
  return change_reason(change.added, change.removed, change.from_smart_split, change.to_smart_split,
                       permissions);
}

}  // namespace mivra
