#include "mcp/tools/agent_commands.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "mcp/service/client_configs.h"
#include "mcp/service/confirmations.h"
#include "mcp/tools/host_actions.h"
#include "mcp/service/mcp_state.h"
#include "mcp/service/runtime.h"
#include "mcp/service/tokens.h"
#include "profile/paths.h"
#include "routing/routing_plan.h"

namespace mivra {
namespace {

constexpr std::string_view kUserActor = "user";
constexpr std::string_view kNameRefused = "Agent 名称不能为空且不能超过 64 个字符。";
constexpr std::string_view kAgentNotFound = "未找到指定的 Agent。";
constexpr std::string_view kConfirmationNotFound = "未找到该待确认请求。";
constexpr std::string_view kConfirmationCarriedOut = "该请求已执行完毕，不能再更改决定。";
constexpr std::string_view kConfirmationExpired =
    "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。";

// The user's audit entry of a change, added to the settings the change is saved with, so the
// change never reaches the disk without its record.
void record_user_change(McpSettings& settings, std::string_view tool, std::string_view status,
                        const std::string& summary) {
  add_audit_entry(settings, kUserActor, tool, status, summary, std::nullopt);
}

// The page hears of a saved change and gets the state that follows it.
Json announce_and_answer_state(const HostEnv& env) {
  env.emit_state_changed();
  return build_mcp_state(env);
}

std::vector<McpAgent>::iterator find_agent(McpSettings& settings, std::string_view id) {
  return std::find_if(settings.agents.begin(), settings.agents.end(),
                      [&](const McpAgent& agent) { return agent.id == id; });
}

Result<Json> switch_on(const HostEnv& env, McpRuntime& runtime, McpServerControl& server,
                       std::optional<std::uint16_t> port) {
  auto stored = runtime.change_settings([&](McpSettings& settings) -> Result<std::uint16_t> {
    if (port && *port >= kLowestUserPort) settings.port = *port;
    settings.enabled = true;
    return settings.port;
  });
  if (!stored.ok()) return Error{stored.error()};
  auto bound = server.start(env, stored.value());
  if (!bound.ok()) return Error{bound.error()};
  // The entry names the port bound after the save; it follows the change on its own.
  runtime.append_audit(
      kUserActor, "set_mcp_enabled", "ok",
      "用户在设置中开启本地 MCP 服务（127.0.0.1:" + std::to_string(bound.value()) + "）",
      std::nullopt);
  return announce_and_answer_state(env);
}

Result<Json> switch_off(const HostEnv& env, McpRuntime& runtime, McpServerControl& server) {
  Status saved = runtime.change_settings([](McpSettings& settings) {
    settings.enabled = false;
    record_user_change(settings, "set_mcp_enabled", "ok",
                       "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）");
    return Status::success();
  });
  if (!saved.ok()) return Error{saved.error()};
  server.stop(runtime);
  return announce_and_answer_state(env);
}

// What the page's answer to a request leaves for the steps after the save.
struct Decision {
  std::string action;
  std::optional<std::string> plan_id;
  std::optional<std::string> plan_digest;
  std::string agent_name;
};

Result<Decision> decide(McpSettings& settings, std::string_view confirmation_id, bool approve) {
  auto& list = settings.pending_confirmations;
  const auto found = std::find_if(list.begin(), list.end(), [&](const PendingConfirmation& c) {
    return c.confirmation_id == confirmation_id;
  });
  if (found == list.end()) return Error{std::string(kConfirmationNotFound)};
  if (found->status == kConfirmationConsumed) return Error{std::string(kConfirmationCarriedOut)};
  // An approval past the request's expiry would let nothing through for a plan, yet stop the
  // tunnel at once for a disconnect the agent may no longer want; a rejection stays possible.
  const std::uint64_t now = now_secs();
  if (approve && found->expires_at <= now) return Error{std::string(kConfirmationExpired)};
  // An approved disconnect is carried out right here and stays approved, so the agent that asked
  // may still redeem it once and hear that the tunnel is down.
  found->status = approve ? kConfirmationApproved : kConfirmationRejected;
  found->resolved_at = now;
  return Decision{found->action, found->plan_id, found->plan_digest, found->agent_name};
}

// The plan follows the user's answer. An approval marks the plan the user was shown, and only
// while it still matches what they were shown; a rejected plan leaves the stored plans, so a new
// request needs a new preview.
void apply_decision_to_plan(RoutingPolicyState& policy, const Decision& decided, bool approved) {
  const auto plan = policy.pending_plans.find(*decided.plan_id);
  if (plan == policy.pending_plans.end()) return;
  if (!approved) {
    policy.pending_plans.erase(plan);
    return;
  }
  if (decided.plan_digest == plan_digest(plan->second)) plan->second.user_approved = true;
}

std::string decision_summary(const Decision& decided, std::string_view confirmation_id,
                             bool approve) {
  const std::string request =
      "Agent '" + decided.agent_name + "' 的请求 (" + std::string(confirmation_id) + ")";
  return (approve ? "用户已批准 " : "用户已拒绝 ") + request;
}

}  // namespace

Result<Json> set_mcp_enabled(const HostEnv& env, McpServerControl& server, bool enabled,
                             std::optional<std::uint16_t> port) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  return enabled ? switch_on(env, *runtime, server, port) : switch_off(env, *runtime, server);
}

Result<Json> create_mcp_agent(const HostEnv& env, std::string_view name,
                              std::string_view client_type, std::vector<std::string> scopes,
                              const AgentPermissions& permissions, const RandomSource& random) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  const std::string trimmed_name(trim_white_space(name));
  if (trimmed_name.empty() || scalar_count(trimmed_name) > kMaxAgentNameChars)
    return Error{std::string(kNameRefused)};
  auto token = generate_mcp_token(random);
  if (!token.ok()) return Error{token.error()};

  McpAgent agent;
  agent.id = "agent_" + token.value().hash.substr(0, 10);
  agent.name = trimmed_name;
  agent.client_type = trim_white_space(client_type);
  agent.token_hash = token.value().hash;
  agent.token_preview = token.value().preview;
  agent.scopes =
      scopes.empty() ? std::vector<std::string>{std::string(kLeastScope)} : std::move(scopes);
  agent.permissions = permissions;
  agent.created_at = now_secs();

  auto configured_port =
      runtime->change_settings([&](McpSettings& settings) -> Result<std::uint16_t> {
        settings.agents.insert(settings.agents.begin(), agent);
        record_user_change(
            settings, "create_mcp_agent", "ok",
            "创建 Agent 授权凭证 '" + trimmed_name + "' (" + std::string(client_type) + ")");
        return settings.port;
      });
  if (!configured_port.ok()) return Error{configured_port.error()};
  env.emit_state_changed();

  // The snippets name the port a client can reach now: the bound one while a server listens.
  const std::uint16_t port = runtime->server_port.get().value_or(configured_port.value());
  Json answer = Json::object();
  answer["agent"] = to_value_json(agent);
  answer["plainToken"] = token.value().token;
  answer["clientConfigs"] =
      build_client_configs(port, token.value().token, stdio_script_path_string(env.app));
  return answer;
}

Result<Json> update_mcp_agent(const HostEnv& env, std::string_view agent_id,
                              std::vector<std::string> scopes,
                              const AgentPermissions& permissions) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  Status updated = runtime->change_settings([&](McpSettings& settings) -> Status {
    const auto agent = find_agent(settings, agent_id);
    if (agent == settings.agents.end()) return Error{std::string(kAgentNotFound)};
    agent->scopes = std::move(scopes);
    agent->permissions = permissions;
    record_user_change(settings, "update_mcp_agent", "ok",
                       "更新 Agent (" + std::string(agent_id) + ") 的权限范围");
    return Status::success();
  });
  if (!updated.ok()) return Error{updated.error()};
  return announce_and_answer_state(env);
}

Result<Json> revoke_mcp_agent(const HostEnv& env, std::string_view agent_id) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  Status revoked = runtime->change_settings([&](McpSettings& settings) {
    const auto agent = find_agent(settings, agent_id);
    std::string label(agent_id);
    if (agent != settings.agents.end()) {
      agent->revoked_at = now_secs();
      label = agent->name;
    }
    record_user_change(settings, "revoke_mcp_agent", "ok",
                       "已撤销 Agent '" + label + "' 的授权凭证（不影响当前 VPN 连接）");
    return Status::success();
  });
  if (!revoked.ok()) return Error{revoked.error()};
  return announce_and_answer_state(env);
}

Result<Json> resolve_mcp_confirmation(const HostEnv& env, std::string_view confirmation_id,
                                      bool approve, const EngineSettings& engine) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  // The answer, the plan's mark and the audit entry are saved together or not at all.
  auto decision = runtime->change_settings_and_policy(
      [&](McpSettings& settings, RoutingPolicyState& policy) -> Result<Decision> {
        auto decided = decide(settings, confirmation_id, approve);
        if (!decided.ok()) return decided;
        if (decided.value().plan_id && decided.value().action == kApplyRoutingAction)
          apply_decision_to_plan(policy, decided.value(), approve);
        record_user_change(settings, "resolve_confirmation", approve ? "approved" : "rejected",
                           decision_summary(decided.value(), confirmation_id, approve));
        return decided;
      });
  if (!decision.ok()) return Error{decision.error()};
  // The user sees the outcome on the connection page; the answer here is the agent state.
  // A tunnel started after the request was made is not the one the user was asked about.
  if (approve && decision.value().action == kDisconnectAction)
    (void)carry_out_disconnect_request(env, std::string(confirmation_id), engine);
  return announce_and_answer_state(env);
}

}  // namespace mivra
