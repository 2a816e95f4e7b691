#pragma once
// The page's commands that run the agent service: the service switch, creating, updating and
// revoking agents, and the user's answer to an agent's request. Each changes the settings under
// their lock and saves them before anything else happens; then, with the lock released, it does
// its own further steps, writes one audit entry with the actor "user", tells the page the state
// changed and answers the new state (creation answers the new agent and its token instead). A
// failed save answers its error text and changes nothing, in memory or on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/service/records.h"
#include "mcp/service/server_control.h"

namespace mivra {

inline constexpr std::size_t kMaxAgentNameChars = 64;
// The scope a new agent gets when none is ticked: reading only, the least there is.
inline constexpr std::string_view kLeastScope = "read";
// A port below this is a system port; the switch keeps the stored port instead.
inline constexpr std::uint16_t kLowestUserPort = 1024;

// Switching on stores `port` when it is 1024 or above, saves `enabled` true, then (re)starts the
// server on the stored port; a failed start answers its text with the service left enabled but
// not listening, unaudited. Switching off saves, then stops the server; the VPN is not touched.
Result<Json> set_mcp_enabled(const HostEnv& env, McpServerControl& server, bool enabled,
                             std::optional<std::uint16_t> port);

// Registers an agent with a new token at the front of the list. Answers {agent, clientConfigs,
// plainToken}: the only time the token is shown, and the only snippets holding it.
Result<Json> create_mcp_agent(const HostEnv& env, std::string_view name,
                              std::string_view client_type, std::vector<std::string> scopes,
                              const AgentPermissions& permissions,
                              const RandomSource& random = system_random());

// Replaces an agent's scopes (an empty list leaves it none) and permissions, revoked or not.
Result<Json> update_mcp_agent(const HostEnv& env, std::string_view agent_id,
                              std::vector<std::string> scopes, const AgentPermissions& permissions);

// Refuses the agent's token from its next request on. An unknown id changes nothing but is
// answered and audited all the same.
Result<Json> revoke_mcp_agent(const HostEnv& env, std::string_view agent_id);

// Approves or rejects a request. Approving a routing plan marks the plan approved (it is applied
// later, by the agent or the page); approving a disconnect disconnects at once and waits for it,
// and the request counts as carried out, so the agent cannot use the approval a second time. A
// request already carried out cannot be decided again.
Result<Json> resolve_mcp_confirmation(const HostEnv& env, std::string_view confirmation_id,
                                      bool approve, const EngineSettings& engine);

}  // namespace mivra
