#include "mcp/host_actions.h"

#include "mcp/runtime.h"

namespace mivra {

Result<Json> host_disconnect(const HostEnv& env, const EngineSettings& settings) {
  const OperationLock::Guard operation = cancel_connect_and_lock(*env.state);
  if (Status stopped = disconnect_inner_from_dir(env.app, env.data_dir, *env.state, settings);
      !stopped.ok()) {
    return Error{stopped.error()};
  }
  Json out = Json::object();
  out["connected"] = false;
  out["policyVersion"] = env.runtime()->policy.with(
      [](const RoutingPolicyState& policy) { return policy.policy_version; });
  out["status"] = "disconnected";
  return out;
}

}  // namespace mivra
