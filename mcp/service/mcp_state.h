#pragma once
// The agent-service state the page shows, assembled afresh from the runtime on every call:
// whether the service is on and listening, its port and endpoint, agents, confirmations, the
// audit log, the routing policy in force, the service presets and the client snippets.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "mcp/service/host_env.h"
#include "mcp/service/records.h"

namespace mivra {

// Where a token goes in the state's snippets when no agent is active.
inline constexpr std::string_view kSnippetTokenPlaceholder = "<在下方创建 Agent 获取专属凭证>";

// The token text of the state's snippets: the preview of the newest agent not revoked, else the
// placeholder. The state never carries a usable token.
std::string snippet_token_text(const std::vector<McpAgent>& agents);

// Who holds 127.0.0.1:`port` while this service is not listening there, as far as the system
// tells: {pid, program, sameUser, uid, user} (unknown parts null), or null when no one listens
// there or the system does not tell. Agents set up with that address would send their tokens to
// that program.
Json port_holder_view(std::uint16_t port);

// `McpState`: {agents, auditLog, clientConfigs, enabled, endpoint, listening,
// pendingConfirmations, policy, port, portHolder, servicePresets}. While a server listens, `port`
// (and every text built on it) is the bound port, else the configured one. Each part is copied
// under its own lock, one lock at a time. Changes nothing.
Json build_mcp_state(const HostEnv& env);

}  // namespace mivra
