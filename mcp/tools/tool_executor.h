#pragma once
// The agent tools: the one entry that turns an agent's "tools/call" into an action on the desktop
// process. It refuses every call while the service is switched off, picks the tool by its exact
// name, checks the agent's scope for it, runs the tool and, for a call that acted, writes the audit
// entry and tells the page. A refusal or failure is answered as its text; the dispatcher audits it.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/service/jsonrpc_dispatch.h"
#include "mcp/service/records.h"
#include "mcp/tools/agent_endpoints.h"

namespace mivra {

// Whether the agent holds the scope (exact comparison).
bool has_scope(const McpAgent& agent, std::string_view scope);

// Runs tool `name` for `agent` with `arguments` (any JSON; a non-object counts as no arguments).
// `engine` reaches the system proxy, the core and the engine's endpoints, `endpoints` the agent
// tools' own.
Result<Json> execute_mcp_tool(const HostEnv& env, const McpAgent& agent, const std::string& name,
                              const Json& arguments, const EngineSettings& engine,
                              const AgentEndpoints& endpoints);

// The executor the server hands every call to; `engine` and `endpoints` must outlive the server.
ToolExecutor mcp_tool_executor(const EngineSettings& engine, const AgentEndpoints& endpoints);

}  // namespace mivra
