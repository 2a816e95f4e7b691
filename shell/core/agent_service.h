#pragma once
// What the shell asks of the local agent service and its routing policy: the ten page commands of
// the agent-service page, the start-up of the service when the user has switched it on, and its
// stop at exit. Every call gets a fresh `HostEnv`. Answers are the JSON objects the page reads, or
// the service's error texts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/engine_settings.h"
#include "mcp/service/host_env.h"
#include "mcp/service/server_control.h"
#include "mcp/tools/agent_endpoints.h"

namespace mivra::shell {

class AgentService {
 public:
  virtual ~AgentService() = default;

  // Starts the HTTP server in the background when the stored settings say it is enabled; never
  // waits for it and ignores its failure.
  virtual void start_if_enabled(const HostEnv& env) = 0;
  // Stops a running server and waits, within a bound, for the requests it is answering. Called
  // first at exit, before the exit waits for the operation lock.
  virtual void stop() = 0;
  // Waits up to `limit` for every request the service's servers are still answering, then writes
  // the audit entries still waiting for their save. False when some request still runs: it may
  // use the program's handle and settings, so the program must then end without freeing them.
  virtual bool wait_for_requests(std::chrono::milliseconds limit) = 0;

  virtual Result<Json> get_mcp_state(const HostEnv& env) = 0;
  virtual Result<Json> set_mcp_enabled(const HostEnv& env, bool enabled,
                                       std::optional<std::uint16_t> port) = 0;
  // `permissions`: the object of the five permission booleans, as checked by the dispatcher.
  virtual Result<Json> create_mcp_agent(const HostEnv& env, const std::string& name,
                                        const std::string& client_type,
                                        const std::vector<std::string>& scopes,
                                        const Json& permissions) = 0;
  virtual Result<Json> update_mcp_agent(const HostEnv& env, const std::string& agent_id,
                                        const std::vector<std::string>& scopes,
                                        const Json& permissions) = 0;
  virtual Result<Json> revoke_mcp_agent(const HostEnv& env, const std::string& agent_id) = 0;
  virtual Result<Json> resolve_mcp_confirmation(const HostEnv& env,
                                                const std::string& confirmation_id,
                                                bool approve) = 0;
  virtual Result<Json> preview_custom_routing(const HostEnv& env, const std::string& operation,
                                              const Json::array_t& rules,
                                              std::optional<bool> smart_split) = 0;
  virtual Result<Json> apply_custom_routing(const HostEnv& env, const std::string& plan_id) = 0;
  virtual Result<Json> rollback_custom_routing(const HostEnv& env,
                                               const std::optional<std::string>& snapshot_id) = 0;
  virtual Result<Json> remove_custom_rule(const HostEnv& env, const std::string& rule_id) = 0;
};

// The local agent service: the agent-service page's commands and the routing policy's page
// commands run against the process's runtime, and its server starts and stops through `server`.
class LocalAgentService final : public AgentService {
 public:
  // `engine` reaches the system proxy and the core when an approved request disconnects or a
  // routing change restarts the core; `endpoints` serve the route check after a routing change.
  LocalAgentService(McpServerControl& server, const EngineSettings& engine,
                    const AgentEndpoints& endpoints);
  // The same over a server the service owns.
  LocalAgentService(std::unique_ptr<McpServerControl> server, const EngineSettings& engine,
                    const AgentEndpoints& endpoints);

  // Starts the server on the saved port on a thread of its own when the saved settings say
  // enabled (and still say so when the thread gets its turn after a switch in the page); a start
  // that fails leaves the service not listening.
  void start_if_enabled(const HostEnv& env) override;
  // Waits for a start-up start still binding, then stops the server.
  void stop() override;
  bool wait_for_requests(std::chrono::milliseconds limit) override;

  Result<Json> get_mcp_state(const HostEnv& env) override;
  Result<Json> set_mcp_enabled(const HostEnv& env, bool enabled,
                               std::optional<std::uint16_t> port) override;
  Result<Json> create_mcp_agent(const HostEnv& env, const std::string& name,
                                const std::string& client_type,
                                const std::vector<std::string>& scopes,
                                const Json& permissions) override;
  Result<Json> update_mcp_agent(const HostEnv& env, const std::string& agent_id,
                                const std::vector<std::string>& scopes,
                                const Json& permissions) override;
  Result<Json> revoke_mcp_agent(const HostEnv& env, const std::string& agent_id) override;
  Result<Json> resolve_mcp_confirmation(const HostEnv& env, const std::string& confirmation_id,
                                        bool approve) override;
  Result<Json> preview_custom_routing(const HostEnv& env, const std::string& operation,
                                      const Json::array_t& rules,
                                      std::optional<bool> smart_split) override;
  Result<Json> apply_custom_routing(const HostEnv& env, const std::string& plan_id) override;
  Result<Json> rollback_custom_routing(const HostEnv& env,
                                       const std::optional<std::string>& snapshot_id) override;
  Result<Json> remove_custom_rule(const HostEnv& env, const std::string& rule_id) override;

 private:
  // The runtime whose server this service may have started, for the stop at exit.
  void remember_runtime(const HostEnv& env);

  std::unique_ptr<McpServerControl> owned_server_;  // null when the server is the caller's
  McpServerControl& server_;
  const EngineSettings& engine_;
  const AgentEndpoints& endpoints_;
  std::mutex mutex_;
  std::shared_ptr<McpRuntime> runtime_;  // guarded by `mutex_`
  // Every start and stop of the server, the start-up's included, one at a time: a switch made in
  // the page while the start-up start is pending is the one that holds.
  std::mutex switching_;
  std::jthread autostart_;  // touched only by start-up and, after it, by exit
};

// The program's agent service: its own HTTP server hands every tool call to the real tools, which
// reach the same engine endpoints and system-proxy seam as the page's commands.
std::unique_ptr<AgentService> make_local_agent_service(const EngineSettings& engine,
                                                       const AgentEndpoints& endpoints);

}  // namespace mivra::shell
