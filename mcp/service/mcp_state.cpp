#include "mcp/service/mcp_state.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "mcp/service/client_configs.h"
#include "mcp/service/runtime.h"
#include "platform/socket_owners.h"
#include "profile/paths.h"
#include "mcp/service/confirmations.h"
#include "routing/policy_snapshots.h"
#include "routing/routing_plan.h"
#include "routing/service_presets.h"

namespace mivra {
namespace {

// The policy as the page sees it: pending plans, idempotency answers and the update time stay out.
Json policy_view(const RoutingPolicyState& policy) {
  Json view = Json::object();
  view["policyVersion"] = policy.policy_version;
  view["smartSplit"] = policy.smart_split;
  view["customRules"] = to_value_json(policy.custom_rules);
  view["snapshots"] = to_value_json(policy.snapshots);
  view["lastDiffSummary"] = policy.last_diff_summary.value_or(Json(nullptr));
  return view;
}

// The card's view of a routing change: the rules it adds and removes with their outbounds, the
// smart-split flag before and after, and whether it changes direct routes.
Json change_view(const std::vector<CustomRouteRule>& added,
                 const std::vector<CustomRouteRule>& removed, bool current_smart_split,
                 bool target_smart_split, bool changes_direct) {
  return Json{{"addedRules", to_value_json(added)},
              {"changesDirectRoutes", changes_direct},
              {"currentSmartSplit", current_smart_split},
              {"removedRules", to_value_json(removed)},
              {"targetSmartSplit", target_smart_split}};
}

constexpr std::string_view kRollbackTargetPrefix = "rollback_to_";

// What an open request to apply a routing plan would do, from the stored plan. None when the plan
// is gone or no longer matches what the request was made for.
std::optional<Json> plan_change(const PendingConfirmation& request,
                                const RoutingPolicyState& policy) {
  const auto found = policy.pending_plans.find(*request.plan_id);
  if (found == policy.pending_plans.end()) return std::nullopt;
  const RoutingPlan& plan = found->second;
  if (request.plan_digest != plan_digest(plan)) return std::nullopt;
  return change_view(plan.added_rules, plan.removed_rules, policy.smart_split,
                     plan.target_smart_split, changes_direct_routes(plan, policy.smart_split));
}

// What an open request to roll back to a snapshot would do to the policy as it is now. None when
// the snapshot is gone or the policy has moved on since the request was made.
std::optional<Json> rollback_change(const PendingConfirmation& request,
                                    const RoutingPolicyState& policy) {
  const std::string& target = *request.plan_id;
  if (!target.starts_with(kRollbackTargetPrefix)) return std::nullopt;
  const std::optional<RoutingSnapshot> snapshot =
      choose_snapshot(policy, target.substr(kRollbackTargetPrefix.size()));
  if (!snapshot || request.plan_digest != restore_digest(policy, *snapshot)) return std::nullopt;
  const RestoreChange change = restore_change(policy, *snapshot);
  return change_view(change.added, change.removed, change.from_smart_split, change.to_smart_split,
                     change.changes_direct_routes);
}

// What each open request to change the routing would do, for the user's card, keyed by the
// request's plan id ("rollback_to_" and the snapshot id for a rollback). A request without an
// entry shows its summary alone.
Json approval_plans(const McpSettings& settings, const RoutingPolicyState& policy) {
  Json plans = Json::object();
  for (const PendingConfirmation& request : settings.pending_confirmations) {
    const bool open =
        request.status == kConfirmationPending || request.status == kConfirmationApproved;
    if (!open || !request.plan_id) continue;
    std::optional<Json> change;
    if (request.action == kApplyRoutingAction) change = plan_change(request, policy);
    if (request.action == kRollbackRoutingAction) change = rollback_change(request, policy);
    if (change) plans[*request.plan_id] = std::move(*change);
  }
  return plans;
}

// A value, or null when it is not known.
template <class Value>
Json known_or_null(const std::optional<Value>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json port_holder_view(std::uint16_t port) {
  if (port == 0) return nullptr;
  const std::optional<std::vector<platform::TcpListener>> listeners =
      platform::tcp_listeners_for(platform::ipv4_endpoint(INADDR_LOOPBACK, port));
  if (!listeners || listeners->empty()) return nullptr;
  // Another user's listener is the one to name: it is the one that would receive tokens.
  const uid_t self = ::geteuid();
  const auto foreign =
      std::find_if(listeners->begin(), listeners->end(),
                   [self](const platform::TcpListener& l) { return l.uid != self; });
  const platform::TcpListener& holder = foreign != listeners->end() ? *foreign : listeners->front();
  const std::optional<platform::SocketProgram> program =
      platform::program_holding_socket(holder.inode);

  Json view = Json::object();
  view["uid"] = holder.uid;
  view["user"] = known_or_null(platform::user_name_of(holder.uid));
  view["sameUser"] = holder.uid == self;
  view["program"] = program ? Json(program->name) : Json(nullptr);
  view["pid"] = program ? Json(program->pid) : Json(nullptr);
  return view;
}

std::string snippet_token_text(const std::vector<McpAgent>& agents) {
  const auto active = std::find_if(agents.begin(), agents.end(),
                                   [](const McpAgent& agent) { return !agent.revoked_at; });
  return active == agents.end() ? std::string(kSnippetTokenPlaceholder) : active->token_preview;
}

Json build_mcp_state(const HostEnv& env) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  const McpSettings settings = runtime->settings.get();
  const std::optional<std::uint16_t> bound = runtime->server_port.get();
  Json approvals;
  const Json policy = runtime->policy.with([&](const RoutingPolicyState& current) {
    approvals = approval_plans(settings, current);
    return policy_view(current);
  });
  const std::uint16_t port = bound.value_or(settings.port);

  Json state = Json::object();
  state["enabled"] = settings.enabled;
  state["listening"] = bound.has_value();
  state["portHolder"] = bound ? Json(nullptr) : port_holder_view(port);
  state["port"] = port;
  state["endpoint"] = mcp_endpoint(port);
  state["agents"] = to_value_json(settings.agents);
  state["pendingConfirmations"] = to_value_json(settings.pending_confirmations);
  state["approvalPlans"] = std::move(approvals);
  state["auditLog"] = to_value_json(settings.audit_log);
  state["policy"] = policy;
  state["servicePresets"] =
      to_value_json(load_service_presets_from_json(service_preset_manifest()));
  state["clientConfigs"] = build_client_configs(port, snippet_token_text(settings.agents),
                                                stdio_script_path_string(env.app));
  return state;
}

}  // namespace mivra
