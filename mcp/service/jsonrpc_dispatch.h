#pragma once
// The JSON-RPC 2.0 and MCP layer of the agent service: one decoded message of an authenticated
// agent in, one reply (or none) out. It answers the handshake, "ping" and the tool catalogue
// itself and passes tool calls to the tool executor, wrapping the outcome in the MCP tool-result
// envelope. It keeps nothing between messages.

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "mcp/service/host_env.h"
#include "mcp/service/records.h"

namespace mivra {

inline constexpr std::string_view kMcpServerName = "mivra-local-mcp";

// Carries out one tool for an agent: the tool's JSON result, or its error text. It checks the
// agent's scopes itself and writes its own audit entries.
using ToolExecutor = std::function<Result<Json>(const HostEnv& env, const McpAgent& agent,
                                                const std::string& tool, const Json& arguments)>;

// The reply to `message`, or nothing when it needs none (a notification, or a message that is not
// an object). A tool that fails is a successful reply with "isError" true; it is audited here
// with the status "error" and the page is told.
std::optional<Json> dispatch_jsonrpc(const HostEnv& env, const McpAgent& agent, const Json& message,
                                     const ToolExecutor& execute_tool);

// The same for a message as the client wrote it: the reply as it is to be written, with the
// request's id in the very text the client sent. A parsed number would come back changed ("-0"
// as 0, 1.50 as 1.5, integers beyond 64 bits rounded), and a client matches replies to requests
// by their id.
std::optional<JsonNode> dispatch_jsonrpc(const HostEnv& env, const McpAgent& agent,
                                         const JsonNode& message, const ToolExecutor& execute_tool);

}  // namespace mivra
