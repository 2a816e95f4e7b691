#include "mcp/service/mcp_state.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "mcp/service/client_configs.h"
#include "mcp/service/runtime.h"
#include "platform/socket_owners.h"
#include "profile/paths.h"
#include "mcp/service/confirmations.h"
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

// What each open request to apply a routing plan would do, from the stored plan, for the user's
// card: the rules it adds and removes with their outbounds, the smart-split flag before and
// after, and whether it changes direct routes. A request whose plan is gone, or no longer matches
// what the request was made for, has no entry (its card shows the request's summary alone).
Json approval_plans(const McpSettings& settings, const RoutingPolicyState& policy) {
  Json plans = Json::object();
  for (const PendingConfirmation& request : settings.pending_confirmations) {
    const bool open =
        request.status == kConfirmationPending || request.status == kConfirmationApproved;
    if (!open || request.action != kApplyRoutingAction || !request.plan_id) continue;
    const auto found = policy.pending_plans.find(*request.plan_id);
    if (found == policy.pending_plans.end()) continue;
    const RoutingPlan& plan = found->second;
    if (request.plan_digest != plan_digest(plan)) continue;
    plans[plan.plan_id] =
        Json{{"addedRules", to_value_json(plan.added_rules)},
             {"changesDirectRoutes", changes_direct_routes(plan, policy.smart_split)},
             {"currentSmartSplit", policy.smart_split},
             {"removedRules", to_value_json(plan.removed_rules)},
             {"targetSmartSplit", plan.target_smart_split}};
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
