#include "mcp/tools/policy_changes.h"

#include "base/time.h"
#include "engine/connection.h"
#include "mcp/service/runtime.h"
#include "mcp/tools/diagnose.h"
#include "mcp/tools/host_actions.h"

namespace mivra {

Result<Json> make_policy_effective(const HostEnv& env, const PolicyApplyRequest& request,
                                   const EngineSettings& engine, const AgentEndpoints& endpoints) {
  const ApplyHostActions host{list_authorized_nodes, extract_target_host_and_url};
  return apply_and_verify_policy(env, request, host, engine, endpoints);
}

TunnelBeforeChange tunnel_before_change(const HostEnv& env) {
  return {core_running(*env.state), env.state->tunnels_started.load()};
}

TunnelAfterUnsavedRestore tunnel_after_unsaved_restore(const HostEnv& env,
                                                       const TunnelBeforeChange& before) {
  if (core_running(*env.state)) {
    return env.state->tunnels_started.load() != before.tunnels_started
               ? TunnelAfterUnsavedRestore::kAppliedRules
               : TunnelAfterUnsavedRestore::kPreviousRules;
  }
  return before.running ? TunnelAfterUnsavedRestore::kStopped
                        : TunnelAfterUnsavedRestore::kNotConnected;
}

SafetyRestore restore_safety_snapshot(const HostEnv& env, const RoutingSnapshot& safety,
                                      const EngineSettings& engine,
                                      const AgentEndpoints& endpoints) {
  bool smart_split_before = false;
  auto version =
      env.runtime()->change_policy([&](RoutingPolicyState& policy) -> Result<std::uint64_t> {
        smart_split_before = policy.smart_split;
        put_back(policy, safety);
        ++policy.policy_version;
        policy.updated_at = now_secs();
        return policy.policy_version;
      });
  if (!version.ok()) return {std::move(version), false};
  PolicyApplyRequest restore;
  restore.smart_split = safety.smart_split;
  restore.smart_split_changed = smart_split_before != safety.smart_split;
  restore.restore_interrupted_tunnel = true;
  const bool made_effective = make_policy_effective(env, restore, engine, endpoints).ok();
  return {std::move(version), made_effective};
}

}  // namespace mivra
