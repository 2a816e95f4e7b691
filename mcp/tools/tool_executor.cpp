#include "mcp/tools/tool_executor.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/crypto.h"
#include "base/random.h"
#include "base/time.h"
#include "mcp/service/confirmations.h"
#include "mcp/service/request_guard.h"
#include "mcp/service/runtime.h"
#include "mcp/tools/tool_bodies.h"

namespace mivra {
namespace {

using ToolBody = Result<ToolOutcome> (*)(const ToolCall&);

struct ToolEntry {
  std::string_view name;
  // Any one of these scopes admits the call.
  std::array<std::string_view, 2> scopes;
  std::string_view scope_refusal;
  ToolBody body;
};

constexpr std::string_view kReadRefusal = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。";

// The nine tools in catalogue order.
constexpr std::array<ToolEntry, 9> kTools = {{
    {"get_capabilities", {"read", ""}, kReadRefusal, get_capabilities_tool},
    {"get_vpn_status", {"read", ""}, kReadRefusal, get_vpn_status_tool},
    {"list_servers", {"read", ""}, kReadRefusal, list_servers_tool},
    {"connect_vpn",
     {"modify", ""},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法连接或切换 VPN。",
     connect_vpn_tool},
    {"disconnect_vpn",
     {"modify", ""},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。",
     disconnect_vpn_tool},
    {"diagnose_connection",
     {"diagnose", "read"},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'diagnose' 权限。",
     diagnose_connection_tool},
    {"preview_routing_rules",
     {"read", "modify"},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少预览权限。",
     preview_routing_rules_tool},
    {"apply_routing_rules",
     {"modify", ""},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法应用分流规则。",
     apply_routing_rules_tool},
    {"rollback_routing_rules",
     {"modify", ""},
     "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法回滚分流配置。",
     rollback_routing_rules_tool},
}};

bool admitted(const McpAgent& agent, const ToolEntry& tool) {
  return std::any_of(tool.scopes.begin(), tool.scopes.end(), [&](std::string_view scope) {
    return !scope.empty() && has_scope(agent, scope);
  });
}

const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

}  // namespace

bool has_scope(const McpAgent& agent, std::string_view scope) {
  return std::find(agent.scopes.begin(), agent.scopes.end(), scope) != agent.scopes.end();
}

const Json* ToolCall::raw(std::string_view key) const { return member(arguments, key); }

std::optional<std::string> ToolCall::text(std::string_view key) const {
  const Json* value = raw(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> ToolCall::flag(std::string_view key) const {
  const Json* value = raw(key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> ToolCall::count(std::string_view key) const {
  const Json* value = raw(key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return json_unsigned(*value);
}

PendingConfirmation user_request_record(const ToolCall& call, const UserRequest& request,
                                        std::uint64_t now) {
  PendingConfirmation pending;
  pending.confirmation_id = request.id_stem + "_" + unique_id_tail();
  pending.agent_id = call.agent.id;
  pending.agent_name = call.agent.name;
  pending.action = request.action;
  pending.summary = request.summary;
  pending.plan_id = request.plan_id;
  pending.status = kConfirmationPending;
  pending.created_at = now;
  pending.expires_at = request.expires_at;
  pending.plan_digest = request.plan_digest;
  pending.verify_target = request.verify_target;
  return pending;
}

Result<std::string> request_user_confirmation(const ToolCall& call, const UserRequest& request) {
  const std::uint64_t now = now_secs();
  PendingConfirmation pending = user_request_record(call, request, now);
  std::string id = pending.confirmation_id;
  Status saved = call.runtime.change_settings([&](McpSettings& settings) {
    add_pending_confirmation(settings, std::move(pending), now);
    return Status::success();
  });
  if (!saved.ok()) return Error{saved.error()};
  return id;
}

bool redeem_approval(const ToolCall& call,
                     const std::function<bool(const PendingConfirmation&)>& matches) {
  const std::uint64_t now = now_secs();
  // An approval whose use cannot be saved stays unused, so it cannot serve twice after a restart.
  const Status redeemed = call.runtime.change_settings([&](McpSettings& settings) -> Status {
    auto& list = settings.pending_confirmations;
    const auto found = std::find_if(list.begin(), list.end(), [&](const PendingConfirmation& c) {
      return c.agent_id == call.agent.id && c.status == kConfirmationApproved &&
             c.expires_at > now && matches(c);
    });
    if (found == list.end()) return Error{"no approval"};
    found->status = kConfirmationConsumed;
    found->resolved_at = now;
    return Status::success();
  });
  return redeemed.ok();
}

Status refuse_if_rejected(const ToolCall& call,
                          const std::function<bool(const PendingConfirmation&)>& matches) {
  return call.runtime.settings.with([&](const McpSettings& settings) -> Status {
    for (const PendingConfirmation& request : settings.pending_confirmations) {
      if (request.agent_id != call.agent.id || !matches(request)) continue;
      if (request.status != kConfirmationRejected) return Status::success();
      return Error{
          "USER_REJECTED: 用户已在 MIVRA 客户端内拒绝请求 '" + request.confirmation_id +
          "'（rejected by the user），该请求不会被执行；如仍需变更，请重新预览并发起新的请求。"};
    }
    return Status::success();
  });
}

std::optional<std::uint64_t> answered_policy_version(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto found = answer.find("policyVersion");
  if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
  return json_unsigned(*found);
}

Result<Json> execute_mcp_tool(const HostEnv& env, const McpAgent& agent, const std::string& name,
                              const Json& arguments, const EngineSettings& engine,
                              const AgentEndpoints& endpoints) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  // Checked on every call: the page may switch the service off while a request is in flight.
  if (!runtime->settings.with([](const McpSettings& settings) { return settings.enabled; }))
    return Error{"MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。"};

  // The agent as the user leaves it now: a call of a batch that runs after the user revoked the
  // agent or narrowed its grants runs with what is left, or not at all.
  auto current = current_agent_record(*runtime, agent);
  if (!current.ok()) return Error{current.error()};
  const McpAgent& caller = current.value();

  const auto tool = std::find_if(kTools.begin(), kTools.end(),
                                 [&](const ToolEntry& entry) { return entry.name == name; });
  if (tool == kTools.end()) return Error{"UNKNOWN_TOOL: 未知的 MCP 工具 '" + name + "'。"};
  if (!admitted(caller, *tool)) return Error{std::string(tool->scope_refusal)};

  const ToolCall call{env, caller, *runtime, arguments, engine, endpoints};
  Result<ToolOutcome> outcome = tool->body(call);
  if (!outcome.ok()) return Error{outcome.error()};
  ToolOutcome& done = outcome.value();
  if (done.audit) {
    runtime->append_audit(caller.name, name, done.audit->status, done.audit->summary,
                          done.audit->policy_version);
  }
  if (done.announce) env.emit_state_changed();
  if (done.failure) return Error{*done.failure};
  return std::move(done.answer);
}

ToolExecutor mcp_tool_executor(const EngineSettings& engine, const AgentEndpoints& endpoints) {
  return [&engine, &endpoints](const HostEnv& env, const McpAgent& agent, const std::string& tool,
                               const Json& arguments) {
    return execute_mcp_tool(env, agent, tool, arguments, engine, endpoints);
  };
}

}  // namespace mivra
