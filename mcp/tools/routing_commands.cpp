#include "mcp/tools/routing_commands.h"

#include <algorithm>

#include "base/time.h"
#include "mcp/service/confirmations.h"
#include "mcp/service/mcp_state.h"
#include "mcp/tools/policy_changes.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/service/runtime.h"

namespace mivra {
namespace {

constexpr std::string_view kUserActor = "user";
constexpr std::string_view kNoSuchRule = "未找到指定的自定义规则。";

// Takes the page's safety snapshot before a change and answers it. The page's changes keep as many
// snapshots as the agents' do, so the policy file stays bounded however often the user applies.
RoutingSnapshot take_safety_snapshot(RoutingPolicyState& policy, std::string reason) {
  const std::uint64_t now = now_secs();
  RoutingSnapshot snapshot = snapshot_of(policy, safety_snapshot_id(policy, now), now_secs(),
                                         std::string(kPageAgentName), std::move(reason));
  policy.snapshots.push_back(snapshot);
  keep_newest_snapshots(policy, kSnapshotLimit);
  return snapshot;
}

// Whether the command's end is announced to the page as a change of the agent service's state.
enum class StateChange { kQuiet, kAnnounce };

Result<Json> audited_state(const HostEnv& env, McpRuntime& runtime, std::string_view command,
                           const std::string& summary, StateChange change) {
  runtime.append_audit(kUserActor, command, "ok", summary, std::nullopt);
  if (change == StateChange::kAnnounce) env.emit_state_changed();
  return build_mcp_state(env);
}

// A change made effective with no target to verify; the policy's smart split went from `before`
// to `after`.
PolicyApplyRequest flag_only(bool before, bool after) {
  PolicyApplyRequest request;
  request.smart_split = after;
  request.smart_split_changed = before != after;
  return request;
}

Result<RoutingPlan> plan_still_valid(const RoutingPolicyState& policy, std::string_view plan_id) {
  const auto found = policy.pending_plans.find(std::string(plan_id));
  if (found == policy.pending_plans.end()) return Error{"未找到该预览方案。"};
  const RoutingPlan& plan = found->second;
  if (plan.expires_at < now_secs()) return Error{"该预览方案已过期，请重新预览后再应用。"};
  if (plan.base_policy_version != policy.policy_version)
    return Error{"分流配置在预览后已被修改，该预览方案已失效，请重新预览后再应用。"};
  return plan;
}

// What the page is told of the VPN when the restore could not be saved.
std::string_view unsaved_restore_vpn_text(TunnelAfterUnsavedRestore tunnel) {
  switch (tunnel) {
    case TunnelAfterUnsavedRestore::kPreviousRules: return "VPN 仍按应用前的规则运行";
    case TunnelAfterUnsavedRestore::kAppliedRules: return "VPN 正按这些规则运行";
    case TunnelAfterUnsavedRestore::kStopped:
    case TunnelAfterUnsavedRestore::kNotConnected: return "VPN 未连接";
  }
  return {};
}

// The apply failed with `failure`: the state before it comes back, saved first, and is made
// effective again with the tunnel a failed restart stopped. When the restore cannot be saved, the
// file and memory keep the applied rules and the answer says so, with the save's error and what
// the VPN runs.
Error restored_after_failed_apply(const HostEnv& env, const RoutingSnapshot& safety,
                                  const std::string& failure, const TunnelBeforeChange& before,
                                  const EngineSettings& engine, const AgentEndpoints& endpoints) {
  const SafetyRestore restored = restore_safety_snapshot(env, safety, engine, endpoints);
  if (restored.version.ok()) return Error{"应用失败，已自动恢复上一份安全配置：" + failure};
  return Error{"应用失败，且未能保存恢复的上一份安全配置（" + restored.version.error() +
               "）；已保存的仍是本次应用的规则，" +
               std::string(unsaved_restore_vpn_text(tunnel_after_unsaved_restore(env, before))) +
               "：" + failure};
}

}  // namespace

Result<Json> apply_custom_routing(const HostEnv& env, std::string_view plan_id,
                                  const EngineSettings& engine, const AgentEndpoints& endpoints) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  const OperationLock::Guard applying = runtime->apply_lock.lock();
  auto plan = runtime->policy.with(
      [&](const RoutingPolicyState& policy) { return plan_still_valid(policy, plan_id); });
  if (!plan.ok()) return Error{plan.error()};

  // The plan goes, and an agent's request to apply it is settled in the same save, so the user's
  // list never keeps a request for a plan that is gone.
  auto safety = runtime->change_settings_and_policy(
      [&](McpSettings& settings, RoutingPolicyState& policy) -> Result<RoutingSnapshot> {
        RoutingSnapshot snapshot =
            take_safety_snapshot(policy, "客户端手动应用方案 " + std::string(plan_id));
        policy.custom_rules = plan.value().proposed_rules;
        policy.smart_split = plan.value().target_smart_split;
        ++policy.policy_version;
        policy.updated_at = now_secs();
        policy.pending_plans.erase(std::string(plan_id));
        settle_plan_requests(settings, plan_id, now_secs());
        return snapshot;
      });
  if (!safety.ok()) return Error{safety.error()};

  const TunnelBeforeChange before = tunnel_before_change(env);
  auto verified = make_policy_effective(
      env, flag_only(safety.value().smart_split, plan.value().target_smart_split), engine,
      endpoints);
  if (!verified.ok())
    return restored_after_failed_apply(env, safety.value(), verified.error(), before, engine,
                                       endpoints);
  return audited_state(env, *runtime, "apply_custom_routing", "客户端内应用分流变更",
                       StateChange::kQuiet);
}

Result<Json> rollback_custom_routing(const HostEnv& env,
                                     const std::optional<std::string>& snapshot_id,
                                     const EngineSettings& engine,
                                     const AgentEndpoints& endpoints) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  const OperationLock::Guard applying = runtime->apply_lock.lock();
  bool smart_split_before = false;
  auto target = runtime->change_policy([&](RoutingPolicyState& policy) -> Result<RoutingSnapshot> {
    std::optional<RoutingSnapshot> chosen = choose_snapshot(policy, snapshot_id);
    if (!chosen)
      return Error{std::string(snapshot_id ? "未找到指定的快照。" : "当前没有可恢复的快照。")};
    smart_split_before = policy.smart_split;
    put_back(policy, *chosen);
    ++policy.policy_version;
    policy.updated_at = now_secs();
    policy.last_diff_summary =
        rollback_summary(now_secs(), kPageAgentName, chosen->snapshot_id, policy.policy_version);
    return *std::move(chosen);
  });
  if (!target.ok()) return Error{target.error()};

  auto verified = make_policy_effective(
      env, flag_only(smart_split_before, target.value().smart_split), engine, endpoints);
  if (!verified.ok()) return Error{verified.error()};
  return audited_state(env, *runtime, "rollback_custom_routing",
                       "一键恢复至快照 " + target.value().snapshot_id, StateChange::kAnnounce);
}

Result<Json> remove_custom_rule(const HostEnv& env, std::string_view rule_id,
                                const EngineSettings& engine, const AgentEndpoints& endpoints) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  const OperationLock::Guard applying = runtime->apply_lock.lock();
  auto smart_split = runtime->change_policy([&](RoutingPolicyState& policy) -> Result<bool> {
    // An unknown id changes nothing: no snapshot, no new version, no restart.
    if (std::none_of(policy.custom_rules.begin(), policy.custom_rules.end(),
                     [&](const CustomRouteRule& rule) { return rule.id == rule_id; }))
      return Error{std::string(kNoSuchRule)};
    (void)take_safety_snapshot(policy, "移除规则 " + std::string(rule_id));
    std::erase_if(policy.custom_rules,
                  [&](const CustomRouteRule& rule) { return rule.id == rule_id; });
    ++policy.policy_version;
    policy.updated_at = now_secs();
    return policy.smart_split;
  });
  if (!smart_split.ok()) return Error{smart_split.error()};

  auto verified = make_policy_effective(env, flag_only(smart_split.value(), smart_split.value()),
                                        engine, endpoints);
  if (!verified.ok()) return Error{verified.error()};
  return audited_state(env, *runtime, "remove_custom_rule",
                       "移除自定义分流规则 " + std::string(rule_id), StateChange::kAnnounce);
}

}  // namespace mivra
