#include "mcp/tools/policy_changes.h"

#include "mcp/tools/diagnose.h"
#include "mcp/tools/host_actions.h"

namespace mivra {

Result<Json> make_policy_effective(const HostEnv& env, const PolicyApplyRequest& request,
                                   const EngineSettings& engine, const AgentEndpoints& endpoints) {
  const ApplyHostActions host{list_authorized_nodes, extract_target_host_and_url};
  return apply_and_verify_policy(env, request, host, engine, endpoints);
}

}  // namespace mivra
