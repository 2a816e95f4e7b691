#pragma once
// The step every change of the routing policy shares, whoever makes it (the page or an agent):
// making the saved policy effective. The snapshots taken and put back around it are the routing
// policy's own (routing/policy_snapshots.h).

#include <cstddef>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/tools/apply_verify.h"
#include "mcp/service/host_env.h"
#include "routing/policy_snapshots.h"

namespace mivra {

// The agent tools keep at most this many snapshots (the page's own changes keep every one).
inline constexpr std::size_t kAgentSnapshotLimit = 20;

// Makes the saved policy effective (`apply_and_verify_policy`) with the agent side's authorised
// nodes and its vetting of verify targets.
Result<Json> make_policy_effective(const HostEnv& env, const PolicyApplyRequest& request,
                                   const EngineSettings& engine, const AgentEndpoints& endpoints);

}  // namespace mivra
