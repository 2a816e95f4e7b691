// The agent tools that change the routing policy: apply a previewed plan under a safety snapshot
// (verified, rolled back automatically when the verification fails) and roll back to a snapshot.
// Both hold the runtime's apply lock from start to end, so one routing change runs at a time.


#include "base/time.h"
#include "mcp/service/confirmations.h"
#include "mcp/tools/diagnose.h"
#include "mcp/tools/policy_changes.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_bodies.h"
#include "routing/routing_plan.h"

namespace mivra {
namespace {

constexpr std::uint64_t kRollbackRequestLifetimeSecs = 600;

// Where an agent's idempotency key keeps the answer it was first given: keys of different agents
// never meet.
std::string idempotency_slot(const McpAgent& agent, std::string_view key) {
  return "key:" + agent.id + ":" + std::string(key);
}
std::string plan_slot(std::string_view plan_id) { return "plan:" + std::string(plan_id); }

Json replayed(Json answer) {
  if (answer.is_object()) answer["idempotentReplay"] = true;
  return answer;
}

// The answer of an earlier apply of the same plan (or under the same key), if there is one. A key
// the agent already used for another plan is refused: answering that plan's result would tell
// the agent its change was applied when it was not.
Result<std::optional<Json>> earlier_answer(const ToolCall& call, const std::string& plan_id,
                                           const std::optional<std::string>& key) {
  return call.runtime.policy.with(
      [&](const RoutingPolicyState& policy) -> Result<std::optional<Json>> {
        const auto& stored = policy.applied_idempotency;
        if (key) {
          if (const auto found = stored.find(idempotency_slot(call.agent, *key));
              found != stored.end()) {
            const std::string first_plan = json_string_member(found->second, "planId").value_or("");
            if (first_plan != plan_id) {
              return Error{"IDEMPOTENCY_KEY_CONFLICT: 幂等键 '" + *key + "' 已用于分流计划 '" +
                           first_plan + "'，不能再用于计划 '" + plan_id + "'。"};
            }
            return std::optional<Json>(replayed(found->second));
          }
        }
        if (const auto found = stored.find(plan_slot(plan_id)); found != stored.end())
          return std::optional<Json>(replayed(found->second));
        return std::optional<Json>();
      });
}

// A copy of the plan when it may still be applied to the policy as it is now.
Result<RoutingPlan> plan_to_apply(const ToolCall& call, const std::string& plan_id,
                                  std::optional<std::uint64_t> expected_version) {
  const std::uint64_t now = now_secs();
  return call.runtime.policy.with([&](const RoutingPolicyState& policy) -> Result<RoutingPlan> {
    const auto found = policy.pending_plans.find(plan_id);
    if (found == policy.pending_plans.end())
      return Error{"PLAN_NOT_FOUND: 未找到分流计划 '" + plan_id +
                   "'，请先调用 preview_routing_rules。"};
    const RoutingPlan& plan = found->second;
    if (plan.expires_at < now)
      return Error{"PLAN_EXPIRED: 分流计划 '" + plan_id + "' 已过期，请重新预览生成新计划。"};
    const std::string current = std::to_string(policy.policy_version);
    if (expected_version && *expected_version != policy.policy_version) {
      return Error{"POLICY_VERSION_CONFLICT (409): 期望策略版本为 v" +
                   std::to_string(*expected_version) + "，但当前实际版本为 v" + current +
                   "。其他操作已修改分流配置，请重新预览。"};
    }
    if (plan.base_policy_version != policy.policy_version) {
      return Error{"POLICY_VERSION_CONFLICT (409): 计划 '" + plan_id + "' 基于旧版本 v" +
                   std::to_string(plan.base_policy_version) + " 构建，但当前策略已演进至 v" +
                   current + "。为防止相互覆盖，请重新调用 preview_routing_rules。"};
    }
    return plan;
  });
}

// Whether one of the agent's requests concerns the plan `plan_id`: the one it names, or any made
// for that plan.
auto concerns_plan(const std::string& plan_id, const std::optional<std::string>& confirmation_id) {
  return [&plan_id, &confirmation_id](const PendingConfirmation& request) {
    return request.action == kApplyRoutingAction &&
           (confirmation_id ? request.confirmation_id == *confirmation_id
                            : request.plan_id == plan_id);
  };
}

// The request the agent names must be one for this very plan as the user was shown it: an
// approval of one plan never serves another.
Status named_request_matches(const ToolCall& call, const RoutingPlan& plan,
                             const std::string& digest,
                             const std::optional<std::string>& confirmation_id) {
  if (!confirmation_id) return Status::success();
  return call.runtime.settings.with([&](const McpSettings& settings) -> Status {
    for (const PendingConfirmation& request : settings.pending_confirmations) {
      if (request.agent_id != call.agent.id || request.confirmation_id != *confirmation_id)
        continue;
      if (request.plan_id == plan.plan_id && request.plan_digest == digest)
        return Status::success();
      return Error{"CONFIRMATION_MISMATCH: 确认请求 '" + *confirmation_id +
                   "' 经用户审阅的内容与分流计划 '" + plan.plan_id +
                   "' 不一致，已拒绝应用；请为该计划单独请求用户确认。"};
    }
    return Status::success();
  });
}

// The grants that decide whether the calling agent may change the routing alone, as the user
// leaves them now.
PlanPermissions routing_grants(const ToolCall& call) {
  return PlanPermissions{call.agent.permissions.allow_add_proxy_rules,
                         call.agent.permissions.allow_add_direct_rules};
}

// Why the plan needs the user's approval: the reason it was previewed with, else the one the
// agent's grants as they stand now give it (a grant taken back since the preview counts).
std::optional<std::string> approval_reason(const ToolCall& call, const RoutingPlan& plan) {
  if (plan.confirmation_reason) return plan.confirmation_reason;
  return call.runtime.policy.with([&](const RoutingPolicyState& policy) {
    return plan_confirmation_reason(plan, policy.smart_split, routing_grants(call));
  });
}

// A plan that needs no confirmation is the previewing agent's to apply; any other needs an
// approval the user gave for exactly this plan (the digest it was shown) and the target its check
// requests, and has not taken back, and applying uses it up.
bool approval_stands(const ToolCall& call, const RoutingPlan& plan, const std::string& digest,
                     const std::optional<std::string>& confirmation_id,
                     const std::optional<std::string>& reason,
                     const std::optional<std::string>& verify_target) {
  if (!reason && plan.user_approved && plan.agent_id == call.agent.id) return true;
  return redeem_approval(call, [&](const PendingConfirmation& request) {
    return concerns_plan(plan.plan_id, confirmation_id)(request) &&
           request.plan_id == plan.plan_id && request.plan_digest == digest &&
           request.verify_target == verify_target;
  });
}

// The id of the agent's request still waiting for the user over `target` (a plan id, or the
// rollback's "rollback_to_" id) as `digest` describes it, newest first.
std::optional<std::string> waiting_request(const ToolCall& call, std::string_view target,
                                           const std::string& digest) {
  const std::uint64_t now = now_secs();
  return call.runtime.settings.with([&](const McpSettings& settings) -> std::optional<std::string> {
    for (const PendingConfirmation& request : settings.pending_confirmations) {
      if (request.agent_id == call.agent.id && request.plan_id == target &&
          request.plan_digest == digest && request.status == kConfirmationPending &&
          request.expires_at > now)
        return request.confirmation_id;
    }
    return std::nullopt;
  });
}

// Shows the user the target the agent's change will check on its request `id` that still waits
// for them (an answer already given is never moved to another target). Answers whether the
// request changed, so the page hears of it.
Result<bool> show_verify_target(const ToolCall& call, const std::string& id,
                                const std::optional<std::string>& verify_target) {
  bool changed = false;
  Status shown = call.runtime.change_settings([&](McpSettings& settings) -> Status {
    for (PendingConfirmation& request : settings.pending_confirmations) {
      if (request.confirmation_id != id || request.status != kConfirmationPending) continue;
      changed = request.verify_target != verify_target;
      request.verify_target = verify_target;
    }
    return Status::success();
  });
  if (!shown.ok()) return Error{shown.error()};
  return changed;
}

// The answer naming the request `id` that already waits for the user, now showing the target.
Result<ToolOutcome> waiting_answer(const ToolCall& call, Json answer, const std::string& id,
                                   const std::optional<std::string>& verify_target) {
  auto shown = show_verify_target(call, id, verify_target);
  if (!shown.ok()) return Error{shown.error()};
  answer["confirmationId"] = id;
  return ToolOutcome{std::move(answer), std::nullopt, shown.value()};
}

// Names the request that waits for the user: the agent's own for the plan, showing the target
// this apply checks, else a new one (another agent previewed the plan, the agent could not ask
// when it previewed, or its grants no longer cover the plan), so the id always leads somewhere.
// A request that cannot be saved answers the save's error.
Result<ToolOutcome> needs_approval(const ToolCall& call, const RoutingPlan& plan,
                                   const std::optional<std::string>& reason,
                                   const std::optional<std::string>& verify_target) {
  Json answer{{"message",
               "该分流计划包含超出 Agent 预授权范围的变更（如扩大直连范围），需用户在 MIVRA "
               "客户端内点击" +
                   std::string(kApproveButton) + "后方可应用。"},
              {"planId", plan.plan_id},
              {"reason", reason ? Json(*reason) : Json(nullptr)},
              {"status", kNeedsConfirmation}};
  if (std::optional<std::string> waiting = waiting_request(call, plan.plan_id, plan_digest(plan)))
    return waiting_answer(call, std::move(answer), *waiting, verify_target);
  auto requested = request_user_confirmation(call, plan_user_request(call, plan, verify_target));
  if (!requested.ok()) return Error{requested.error()};
  answer["confirmationId"] = std::move(requested).value();
  return ToolOutcome{
      std::move(answer),
      AuditNote{"pending_confirmation",
                "请求应用分流计划 " + plan.plan_id + "（等待用户在客户端确认）", std::nullopt},
      true};
}

struct InForce {
  RoutingSnapshot safety;
  std::uint64_t previous_version = 0;
  std::uint64_t version = 0;
};

// Takes the safety snapshot and puts the plan's rules and flag in force, saved.
Result<InForce> put_plan_in_force(const ToolCall& call, const RoutingPlan& plan) {
  return call.runtime.change_policy([&](RoutingPolicyState& policy) -> Result<InForce> {
    const std::uint64_t now = now_secs();
    InForce change;
    change.safety = snapshot_of(policy, safety_snapshot_id(policy, now), now, call.agent.name,
                                "应用计划 " + plan.plan_id + " 前的自动安全快照");
    change.previous_version = policy.policy_version;
    policy.snapshots.push_back(change.safety);
    keep_newest_snapshots(policy, kSnapshotLimit);
    policy.custom_rules = plan.proposed_rules;
    policy.smart_split = plan.target_smart_split;
    change.version = ++policy.policy_version;
    policy.updated_at = now;
    return change;
  });
}

// A rule the change adds for the verify target must be the one that decides it; a target the
// diagnosis refuses is reported as not probed by the verification itself.
Status added_rule_decides(const ToolCall& call, const std::string& verify_target,
                          const RoutingPlan& plan) {
  auto vetted = extract_target_host_and_url(verify_target);
  if (!vetted.ok()) return Status::success();
  auto expected = expect_target_route(call.env, vetted.value().host, plan.proposed_rules,
                                      plan.added_rules, plan.target_smart_split);
  if (!expected.ok()) return Error{expected.error()};
  return Status::success();
}

// What an apply makes effective and verifies: the plan's rules and flag, and a target (the
// agent's, else the first name the plan adds). Refused when the rule the plan adds for the target
// would never decide it.
Result<PolicyApplyRequest> apply_request(const ToolCall& call, const RoutingPlan& plan) {
  PolicyApplyRequest request;
  request.rules = plan.proposed_rules;
  request.smart_split = plan.target_smart_split;
  request.simulate_failure = plan.simulate_failure;
  request.verify_target = call.text("verifyTarget");
  if (!request.verify_target) request.verify_target = default_verify_target(plan);
  if (request.verify_target) {
    if (Status decides = added_rule_decides(call, *request.verify_target, plan); !decides.ok())
      return Error{decides.error()};
  }
  return request;
}

Result<ToolOutcome> record_applied(const ToolCall& call, const RoutingPlan& plan,
                                   const InForce& change, Json verification,
                                   const std::optional<std::string>& key) {
  auto answer = call.runtime.change_policy([&](RoutingPolicyState& policy) -> Result<Json> {
    Json diff{{"added", to_value_json(plan.added_rules)},
              {"appliedAt", now_secs()},
              {"appliedBy", call.agent.name},
              {"planId", plan.plan_id},
              {"policyVersion", change.version},
              {"previousPolicyVersion", change.previous_version},
              {"removed", to_value_json(plan.removed_rules)},
              {"snapshotId", change.safety.snapshot_id}};
    policy.last_diff_summary = diff;
    policy.pending_plans.erase(plan.plan_id);
    Json applied{{"activeCustomRuleCount", policy.custom_rules.size()},
                 {"diff", std::move(diff)},
                 {"idempotentReplay", false},
                 {"planId", plan.plan_id},
                 {"policyVersion", change.version},
                 {"previousPolicyVersion", change.previous_version},
                 {"safeSnapshotId", change.safety.snapshot_id},
                 {"status", "applied"},
                 {"verification", std::move(verification)}};
    policy.applied_idempotency[plan_slot(plan.plan_id)] = applied;
    if (key) policy.applied_idempotency[idempotency_slot(call.agent, *key)] = applied;
    return applied;
  });
  if (!answer.ok()) return Error{answer.error()};
  return ToolOutcome{std::move(answer).value(),
                     AuditNote{"ok",
                               "已应用分流计划 " + plan.plan_id + " -> 策略版本 v" +
                                   std::to_string(change.version) + "（安全快照 " +
                                   change.safety.snapshot_id + "）",
                               change.version},
                     true};
}

// What the agent is told of the tunnel when the restore could not be saved.
std::string_view unsaved_restore_tunnel_text(TunnelAfterUnsavedRestore tunnel) {
  switch (tunnel) {
    case TunnelAfterUnsavedRestore::kPreviousRules:
      return "隧道仍按应用前的规则运行，重新连接后将使用本次应用的规则";
    case TunnelAfterUnsavedRestore::kAppliedRules: return "隧道正按本次应用的规则运行";
    case TunnelAfterUnsavedRestore::kStopped: return kTunnelStoppedNotRestored;
    case TunnelAfterUnsavedRestore::kNotConnected:
      return "VPN 当前处于未连接状态，本次应用的规则将在下次连接时生效";
  }
  return {};
}

// The verification failed with `failure` and putting the safety snapshot back could not be saved
// (`save_error`): the applied rules stay in force, in the file and in memory alike, and the answer
// says so, with what the tunnel runs.
ToolOutcome unsaved_rollback(const ToolCall& call, const RoutingPlan& plan, const InForce& change,
                             const std::string& failure, const std::string& save_error,
                             const TunnelBeforeChange& before) {
  const std::string version = std::to_string(change.version);
  const std::string_view tunnel =
      unsaved_restore_tunnel_text(tunnel_after_unsaved_restore(call.env, before));
  ToolOutcome outcome;
  outcome.audit = AuditNote{"auto_rollback_not_saved",
                            "应用计划 " + plan.plan_id + " 验证失败（" + failure +
                                "），回滚至安全快照 " + change.safety.snapshot_id + " 未能保存（" +
                                save_error + "），仍为策略版本 v" + version,
                            change.version};
  outcome.announce = true;
  outcome.failure = "AUTO_ROLLBACK_NOT_SAVED: 应用分流方案时验证未通过（原因：" + failure +
                    "）。恢复上一份安全配置快照 '" + change.safety.snapshot_id + "' 时保存失败（" +
                    save_error + "），已保存的仍是本次应用的规则（当前策略版本 v" + version +
                    "）；" + std::string(tunnel) +
                    "。该快照仍保存在策略中，排除保存失败的原因后可回滚至该快照。";
  return outcome;
}

// The verification failed with `failure`: the safety snapshot goes back in force and is made
// effective again; the tunnel is never left without the protection it had. A restore that cannot
// be saved changes nothing further and is answered as such.
ToolOutcome roll_back_automatically(const ToolCall& call, const RoutingPlan& plan,
                                    const InForce& change, const std::string& failure,
                                    const TunnelBeforeChange& before) {
  const SafetyRestore restored =
      restore_safety_snapshot(call.env, change.safety, call.engine, call.endpoints);
  if (!restored.version.ok())
    return unsaved_rollback(call, plan, change, failure, restored.version.error(), before);
  const std::uint64_t version = restored.version.value();
  ToolOutcome outcome;
  outcome.audit = AuditNote{"auto_rollback",
                            "应用计划 " + plan.plan_id + " 验证失败（" + failure +
                                "），本地已自动回滚至安全快照 " + change.safety.snapshot_id +
                                "（v" + std::to_string(version) + "）",
                            version};
  outcome.announce = true;
  outcome.failure =
      auto_rollback_completed_message(call.env, failure, change.safety.snapshot_id, version,
                                      restored.made_effective, before.running);
  return outcome;
}

// The snapshot a rollback restores, why the user must allow it first, if they must, and the
// digest of the rollback the user is shown.
struct RollbackChoice {
  RoutingSnapshot snapshot;
  std::optional<std::string> reason;
  std::string digest;
};

Result<RollbackChoice> choose_rollback(const ToolCall& call,
                                       const std::optional<std::string>& snapshot_id) {
  const PlanPermissions grants = routing_grants(call);
  return call.runtime.policy.with([&](const RoutingPolicyState& policy) -> Result<RollbackChoice> {
    std::optional<RoutingSnapshot> chosen = choose_snapshot(policy, snapshot_id);
    if (!chosen) {
      if (snapshot_id) return Error{"SNAPSHOT_NOT_FOUND: 未找到快照 '" + *snapshot_id + "'。"};
      return Error{std::string("SNAPSHOT_EMPTY: 当前没有可恢复的历史快照。")};
    }
    std::optional<std::string> reason = restore_confirmation_reason(policy, *chosen, grants);
    std::string digest = restore_digest(policy, *chosen);
    return RollbackChoice{std::move(*chosen), std::move(reason), std::move(digest)};
  });
}

// Asks the user to allow a rollback beyond the agent's grants. A request already waiting for the
// same snapshot is answered again instead of adding another; a new one that cannot be saved
// answers the save's error.
Result<ToolOutcome> request_rollback_confirmation(const ToolCall& call,
                                                  const RollbackChoice& choice,
                                                  const std::optional<std::string>& verify_target) {
  const std::string target = "rollback_to_" + choice.snapshot.snapshot_id;
  Json answer{{"message",
               "回滚至该快照会扩大直连范围、移除代理保护规则或更改智能分流开关，超出当前 Agent "
               "预授权范围，需用户在 MIVRA 客户端内点击" +
                   std::string(kApproveButton) + "后方可执行。"},
              {"reason", *choice.reason},
              {"snapshotId", choice.snapshot.snapshot_id},
              {"status", kNeedsConfirmation}};
  if (std::optional<std::string> waiting = waiting_request(call, target, choice.digest))
    return waiting_answer(call, std::move(answer), *waiting, verify_target);
  const std::uint64_t now = now_secs();
  auto requested = request_user_confirmation(
      call, UserRequest{"confirm_rb_" + std::to_string(now), kRollbackRoutingAction,
                        "Agent '" + call.agent.name + "' 请求回滚分流配置至快照 " +
                            choice.snapshot.snapshot_id + "（含直连范围或智能分流变更）",
                        target, now + kRollbackRequestLifetimeSecs, choice.digest, verify_target});
  if (!requested.ok()) return Error{requested.error()};
  answer["confirmationId"] = std::move(requested).value();
  return ToolOutcome{std::move(answer),
                     AuditNote{"pending_confirmation",
                               "请求回滚分流配置至快照 " + choice.snapshot.snapshot_id +
                                   "（超出预授权，等待用户在客户端确认）",
                               std::nullopt},
                     true};
}

}  // namespace

Result<ToolOutcome> apply_routing_rules_tool(const ToolCall& call) {
  const OperationLock::Guard applying = call.runtime.apply_lock.lock();
  const std::optional<std::string> plan_id = call.text("planId");
  if (!plan_id) return Error{"MISSING_PLAN_ID: 请提供 preview_routing_rules 生成的 planId。"};
  const std::optional<std::uint64_t> expected_version = call.count("expectedPolicyVersion");
  const std::optional<std::string> key = call.text("idempotencyKey");

  const std::optional<std::string> confirmation_id = call.text("confirmationId");

  auto earlier = earlier_answer(call, *plan_id, key);
  if (!earlier.ok()) return Error{earlier.error()};
  if (earlier.value()) return ToolOutcome{std::move(*earlier.value()), std::nullopt, false};
  // A rejected plan leaves the stored plans; the agent hears the user's no, not "not found".
  if (Status decided = refuse_if_rejected(call, concerns_plan(*plan_id, confirmation_id));
      !decided.ok())
    return Error{decided.error()};

  auto plan = plan_to_apply(call, *plan_id, expected_version);
  if (!plan.ok()) return Error{plan.error()};
  const std::string digest = plan_digest(plan.value());
  if (Status named = named_request_matches(call, plan.value(), digest, confirmation_id);
      !named.ok())
    return Error{named.error()};
  // Judged before an approval is used up: a plan refused here may be previewed again.
  auto request = apply_request(call, plan.value());
  if (!request.ok()) return Error{request.error()};
  const std::optional<std::string> reason = approval_reason(call, plan.value());
  if (!approval_stands(call, plan.value(), digest, confirmation_id, reason,
                       request.value().verify_target))
    return needs_approval(call, plan.value(), reason, request.value().verify_target);

  auto change = put_plan_in_force(call, plan.value());
  if (!change.ok()) return Error{change.error()};
  request.value().smart_split_changed =
      change.value().safety.smart_split != plan.value().target_smart_split;
  const TunnelBeforeChange before = tunnel_before_change(call.env);
  auto verification = make_policy_effective(call.env, request.value(), call.engine, call.endpoints);
  if (!verification.ok())
    return roll_back_automatically(call, plan.value(), change.value(), verification.error(),
                                   before);
  return record_applied(call, plan.value(), change.value(), std::move(verification).value(), key);
}

Result<ToolOutcome> rollback_routing_rules_tool(const ToolCall& call) {
  const OperationLock::Guard applying = call.runtime.apply_lock.lock();
  const std::optional<std::string> snapshot_id = call.text("snapshotId");
  const std::optional<std::string> verify_target = call.text("verifyTarget");

  auto choice = choose_rollback(call, snapshot_id);
  if (!choice.ok()) return Error{choice.error()};
  const RoutingSnapshot& snapshot = choice.value().snapshot;
  if (choice.value().reason) {
    const std::string target = "rollback_to_" + snapshot.snapshot_id;
    if (Status decided = refuse_if_rejected(call,
                                            [&](const PendingConfirmation& request) {
                                              return request.action == kRollbackRoutingAction &&
                                                     request.plan_id == target;
                                            });
        !decided.ok())
      return Error{decided.error()};
    // The approval serves the rollback the user was shown, checking the site shown.
    const bool approved = redeem_approval(call, [&](const PendingConfirmation& request) {
      return request.plan_id == target && request.plan_digest == choice.value().digest &&
             request.verify_target == verify_target;
    });
    if (!approved) return request_rollback_confirmation(call, choice.value(), verify_target);
  }

  bool smart_split_before = false;
  auto version =
      call.runtime.change_policy([&](RoutingPolicyState& policy) -> Result<std::uint64_t> {
        const std::uint64_t now = now_secs();
        smart_split_before = policy.smart_split;
        const std::string backup_id =
            "snap_pre_rb_v" + std::to_string(policy.policy_version) + "_" + std::to_string(now);
        policy.snapshots.push_back(snapshot_of(policy, backup_id, now, call.agent.name,
                                               "回滚至 " + snapshot.snapshot_id + " 前的备份"));
        keep_newest_snapshots(policy, kSnapshotLimit);
        put_back(policy, snapshot);
        ++policy.policy_version;
        policy.updated_at = now;
        policy.last_diff_summary =
            rollback_summary(now, call.agent.name, snapshot.snapshot_id, policy.policy_version);
        return policy.policy_version;
      });
  if (!version.ok()) return Error{version.error()};

  PolicyApplyRequest request;
  request.verify_target = verify_target;
  request.rules = snapshot.custom_rules;
  request.smart_split = snapshot.smart_split;
  request.smart_split_changed = smart_split_before != snapshot.smart_split;
  auto verification = make_policy_effective(call.env, request, call.engine, call.endpoints);
  if (!verification.ok()) return Error{verification.error()};
  Json answer{{"activeCustomRules", to_value_json(snapshot.custom_rules)},
              {"policyVersion", version.value()},
              {"restoredFromPolicyVersion", snapshot.policy_version},
              {"restoredSnapshotId", snapshot.snapshot_id},
              {"smartSplit", snapshot.smart_split},
              {"status", "rolled_back"},
              {"verification", std::move(verification).value()}};
  return ToolOutcome{std::move(answer),
                     AuditNote{"ok",
                               "已回滚至安全快照 " + snapshot.snapshot_id + " -> 当前策略版本 v" +
                                   std::to_string(version.value()),
                               version.value()},
                     true};
}

}  // namespace mivra
