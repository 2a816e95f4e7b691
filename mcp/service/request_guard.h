#pragma once
// What every agent request passes before it is served: the Host and Origin guard, which keeps
// web pages in a browser away from the service (cross-site requests and DNS rebinding), and the
// token check, which finds the agent by the hash of the token it presents.

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/service/http_request.h"
#include "mcp/service/records.h"

namespace mivra {

class McpRuntime;

// The origin of the page in the window shell's web view: its scheme and its fixed host. It is
// the only Origin admitted.
inline constexpr std::string_view kWebViewOrigin = "mivra://app.invalid";

// Success, or the refusal message ("MISSING_HOST: ...", "FORBIDDEN_HOST: ...",
// "FORBIDDEN_ORIGIN: ...").
Status validate_http_host_and_origin(const HttpHeaders& headers);

// A copy of the agent whose token the request carries, with its `lastUsedAt` set to now (written
// to "mcp-config.json" with the request's other changes by `McpRuntime::save_waiting_settings`),
// or the refusal message.
Result<McpAgent> authenticate_bearer_token(McpRuntime& runtime, const HttpHeaders& headers);

// The record of `agent` as it stands now (scopes and grants the user may have narrowed since the
// request was authenticated), or the refusal of a token check made now: the agent revoked or gone.
Result<McpAgent> current_agent_record(McpRuntime& runtime, const McpAgent& agent);

}  // namespace mivra
