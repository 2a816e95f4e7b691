#include "shell/core/agent_service.h"

namespace mivra::shell {
namespace {

Error state_unavailable() { return Error{"MCP 配置状态不可用。"}; }
Error settings_unavailable() { return Error{"MCP 配置不可用。"}; }
Error policy_unavailable() { return Error{"策略存储不可用。"}; }

}  // namespace

Result<Json> UnavailableAgentService::get_mcp_state(const HostEnv&) { return state_unavailable(); }

Result<Json> UnavailableAgentService::set_mcp_enabled(const HostEnv&, bool,
                                                      std::optional<std::uint16_t>) {
  return settings_unavailable();
}

Result<Json> UnavailableAgentService::create_mcp_agent(const HostEnv&, const std::string&,
                                                       const std::string&,
                                                       const std::vector<std::string>&,
                                                       const Json&) {
  return settings_unavailable();
}

Result<Json> UnavailableAgentService::update_mcp_agent(const HostEnv&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       const Json&) {
  return settings_unavailable();
}

Result<Json> UnavailableAgentService::revoke_mcp_agent(const HostEnv&, const std::string&) {
  return settings_unavailable();
}

Result<Json> UnavailableAgentService::resolve_mcp_confirmation(const HostEnv&, const std::string&,
                                                               bool) {
  return settings_unavailable();
}

Result<Json> UnavailableAgentService::preview_custom_routing(const HostEnv&, const std::string&,
                                                             const Json::array_t&,
                                                             std::optional<bool>) {
  return policy_unavailable();
}

Result<Json> UnavailableAgentService::apply_custom_routing(const HostEnv&, const std::string&) {
  return policy_unavailable();
}

Result<Json> UnavailableAgentService::rollback_custom_routing(const HostEnv&,
                                                              const std::optional<std::string>&) {
  return policy_unavailable();
}

Result<Json> UnavailableAgentService::remove_custom_rule(const HostEnv&, const std::string&) {
  return policy_unavailable();
}

}  // namespace mivra::shell
