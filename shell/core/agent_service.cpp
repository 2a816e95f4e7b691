#include "shell/core/agent_service.h"

#include <utility>

#include "mcp/tools/agent_commands.h"
#include "mcp/service/mcp_server.h"
#include "mcp/service/mcp_state.h"
#include "mcp/tools/routing_commands.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_executor.h"
#include "mcp/service/runtime.h"

namespace mivra::shell {

LocalAgentService::LocalAgentService(McpServerControl& server, const EngineSettings& engine,
                                     const AgentEndpoints& endpoints)
    : server_(server), engine_(engine), endpoints_(endpoints) {}

LocalAgentService::LocalAgentService(std::unique_ptr<McpServerControl> server,
                                     const EngineSettings& engine, const AgentEndpoints& endpoints)
    : owned_server_(std::move(server)),
      server_(*owned_server_),
      engine_(engine),
      endpoints_(endpoints) {}

std::unique_ptr<AgentService> make_local_agent_service(const EngineSettings& engine,
                                                       const AgentEndpoints& endpoints) {
  return std::make_unique<LocalAgentService>(
      std::make_unique<HttpServerControl>(mcp_tool_executor(engine, endpoints)), engine, endpoints);
}

void LocalAgentService::remember_runtime(const HostEnv& env) {
  std::lock_guard lock(mutex_);
  runtime_ = env.runtime();
}

void LocalAgentService::start_if_enabled(const HostEnv& env) {
  remember_runtime(env);
  if (!env.runtime()->settings.get().enabled) return;
  autostart_ = std::jthread([this, env] {
    const std::lock_guard switching(switching_);
    // The page may have switched the service off (or on, on another port) meanwhile: the
    // settings are read again now.
    const McpSettings saved = env.runtime()->settings.get();
    if (!saved.enabled) return;
    (void)server_.start(env, saved.port);
  });
}

void LocalAgentService::stop() {
  if (autostart_.joinable()) autostart_.join();
  std::shared_ptr<McpRuntime> runtime;
  {
    std::lock_guard lock(mutex_);
    runtime = runtime_;
  }
  const std::lock_guard switching(switching_);
  if (runtime) server_.stop(*runtime);
}

bool LocalAgentService::wait_for_requests(std::chrono::milliseconds limit) {
  const bool ended = server_.wait_for_requests(limit);
  std::shared_ptr<McpRuntime> runtime;
  {
    std::lock_guard lock(mutex_);
    runtime = runtime_;
  }
  if (runtime) runtime->save_all_waiting_settings();
  return ended;
}

Result<Json> LocalAgentService::get_mcp_state(const HostEnv& env) { return build_mcp_state(env); }

Result<Json> LocalAgentService::set_mcp_enabled(const HostEnv& env, bool enabled,
                                                std::optional<std::uint16_t> port) {
  remember_runtime(env);
  const std::lock_guard switching(switching_);
  return mivra::set_mcp_enabled(env, server_, enabled, port);
}

Result<Json> LocalAgentService::create_mcp_agent(const HostEnv& env, const std::string& name,
                                                 const std::string& client_type,
                                                 const std::vector<std::string>& scopes,
                                                 const Json& permissions) {
  auto flags = read_record_value<AgentPermissions>(permissions);
  if (!flags.ok()) return Error{flags.error()};
  return mivra::create_mcp_agent(env, name, client_type, scopes, flags.value());
}

Result<Json> LocalAgentService::update_mcp_agent(const HostEnv& env, const std::string& agent_id,
                                                 const std::vector<std::string>& scopes,
                                                 const Json& permissions) {
  auto flags = read_record_value<AgentPermissions>(permissions);
  if (!flags.ok()) return Error{flags.error()};
  return mivra::update_mcp_agent(env, agent_id, scopes, flags.value());
}

Result<Json> LocalAgentService::revoke_mcp_agent(const HostEnv& env, const std::string& agent_id) {
  return mivra::revoke_mcp_agent(env, agent_id);
}

Result<Json> LocalAgentService::resolve_mcp_confirmation(const HostEnv& env,
                                                         const std::string& confirmation_id,
                                                         bool approve) {
  return mivra::resolve_mcp_confirmation(env, confirmation_id, approve, engine_);
}

Result<Json> LocalAgentService::preview_custom_routing(const HostEnv& env,
                                                       const std::string& operation,
                                                       const Json::array_t& rules,
                                                       std::optional<bool> smart_split) {
  return mivra::preview_custom_routing(env, engine_.tun_helper, operation, Json(rules),
                                       smart_split);
}

Result<Json> LocalAgentService::apply_custom_routing(const HostEnv& env,
                                                     const std::string& plan_id) {
  return mivra::apply_custom_routing(env, plan_id, engine_, endpoints_);
}

Result<Json> LocalAgentService::rollback_custom_routing(
    const HostEnv& env, const std::optional<std::string>& snapshot_id) {
  return mivra::rollback_custom_routing(env, snapshot_id, engine_, endpoints_);
}

Result<Json> LocalAgentService::remove_custom_rule(const HostEnv& env, const std::string& rule_id) {
  return mivra::remove_custom_rule(env, rule_id, engine_, endpoints_);
}

}  // namespace mivra::shell
