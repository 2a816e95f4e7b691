#pragma once
// The page's commands that change the routing policy on the user's behalf: apply a previewed plan,
// roll back to a snapshot, remove one rule. Each runs under the runtime's apply lock, saves the
// policy, makes it effective on the core, writes an audit entry with the actor "user" and answers
// the agent-service state. The page shows an error text unchanged.

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/tools/agent_endpoints.h"

namespace mivra {

// Applies a stored plan, whoever previewed it (the user's apply is the approval). A plan whose
// time has passed or that was made on an older policy is refused with a request to preview again,
// so a change made meanwhile is never overwritten unseen. A failed verification puts the
// snapshot taken before back in force.
Result<Json> apply_custom_routing(const HostEnv& env, std::string_view plan_id,
                                  const EngineSettings& engine, const AgentEndpoints& endpoints);

// Puts back the rules and smart-split flag of the snapshot with `snapshot_id`, or of the newest.
Result<Json> rollback_custom_routing(const HostEnv& env,
                                     const std::optional<std::string>& snapshot_id,
                                     const EngineSettings& engine, const AgentEndpoints& endpoints);

// Removes every rule whose id is `rule_id` (none matching still counts as a change).
Result<Json> remove_custom_rule(const HostEnv& env, std::string_view rule_id,
                                const EngineSettings& engine, const AgentEndpoints& endpoints);

}  // namespace mivra
