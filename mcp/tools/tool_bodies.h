#pragma once
// The bodies of the agent tools, behind the executor's entry checks (service on, scope held).
// Each makes its own permission checks and answers its value with its audit note, or an error.

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/tools/tool_call.h"
#include "routing/policy_records.h"

namespace mivra {

// Connection tools.
Result<ToolOutcome> get_capabilities_tool(const ToolCall& call);
Result<ToolOutcome> get_vpn_status_tool(const ToolCall& call);
Result<ToolOutcome> list_servers_tool(const ToolCall& call);
Result<ToolOutcome> connect_vpn_tool(const ToolCall& call);
Result<ToolOutcome> diagnose_connection_tool(const ToolCall& call);
Result<ToolOutcome> disconnect_vpn_tool(const ToolCall& call);

// Routing tools.
// What an apply of `plan` checks when the agent names nothing: the first name the plan adds.
std::optional<std::string> default_verify_target(const RoutingPlan& plan);
// The calling agent's request that the user allow `plan`, whose check requests `verify_target`.
UserRequest plan_user_request(const ToolCall& call, const RoutingPlan& plan,
                              std::optional<std::string> verify_target);
Result<ToolOutcome> preview_routing_rules_tool(const ToolCall& call);
Result<ToolOutcome> apply_routing_rules_tool(const ToolCall& call);
Result<ToolOutcome> rollback_routing_rules_tool(const ToolCall& call);

}  // namespace mivra
