#pragma once
// Test helper: switches the service on and adds one agent with a fresh token.

#include <string>
#include <string_view>

#include "base/time.h"
#include "mcp/service/runtime.h"
#include "mcp/service/tokens.h"

namespace mivra::testing {

// The plain token of the added agent (newest first, like the command that creates agents).
inline std::string seed_agent(McpRuntime& runtime, std::string_view name) {
  const McpToken token = generate_mcp_token().value();
  runtime.settings.with([&](McpSettings& settings) {
    McpAgent agent;
    agent.id = "agent_" + token.hash.substr(0, 10);
    agent.name = name;
    agent.client_type = "test";
    agent.token_hash = token.hash;
    agent.token_preview = token.preview;
    agent.scopes = {"read"};
    agent.created_at = now_secs();
    settings.enabled = true;
    settings.agents.insert(settings.agents.begin(), agent);
    (void)runtime.save_settings(settings);
  });
  return token.token;
}

// `agent` as the service knows it: stored among the agents (once) unless an agent with its id is
// there already, so a tool call, which reads the caller's record afresh, finds it. A copy: the
// argument may be a temporary.
inline McpAgent registered(McpRuntime& runtime, const McpAgent& agent) {
  runtime.settings.with([&](McpSettings& settings) {
    for (const McpAgent& stored : settings.agents)
      if (stored.id == agent.id) return;
    settings.agents.push_back(agent);
  });
  return agent;
}

}  // namespace mivra::testing
