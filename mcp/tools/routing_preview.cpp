#include "mcp/tools/routing_preview.h"

#include "base/time.h"
#include "engine/connect_plan.h"
#include "mcp/service/runtime.h"
#include "platform/platform_name.h"
#include "profile/rules.h"
#include "routing/routing_plan.h"
#include "routing/service_presets.h"

namespace mivra {

PlanSurroundings plan_surroundings(const HostEnv& env, const TunHelperSite& helper) {
  PlanSurroundings surroundings;
  surroundings.tunnel_mode = effective_tunnel_mode(*env.state, env.data_dir, helper);
  surroundings.platform = platform::platform_name();
  surroundings.domestic_suffixes = local_domains_from_opt(env.app).value_or({});
  surroundings.presets = load_service_presets_from_json(service_preset_manifest());
  return surroundings;
}

Result<Json> preview_custom_routing(const HostEnv& env, const TunHelperSite& helper,
                                    std::string_view operation, const Json& rules,
                                    std::optional<bool> smart_split) {
  auto proposed = read_record_list_value<ProposedRuleInput>(rules);
  if (!proposed.ok()) return Error{proposed.error()};
  const std::shared_ptr<McpRuntime> runtime = env.runtime();

  const PlanSurroundings surroundings = plan_surroundings(env, helper);
  const PlanRequest request{
      std::string(operation),    std::move(proposed).value(), smart_split,
      std::string(kPageAgentId), std::string(kPageAgentName), PlanPermissions{true, true}};

  return runtime->change_policy([&](RoutingPolicyState& policy) -> Result<Json> {
    auto plan = build_routing_plan(policy, request, surroundings);
    if (!plan.ok()) return Error{plan.error()};
    if (Status stored = store_new_plan(policy, plan.value(), now_secs()); !stored.ok())
      return Error{stored.error()};
    return to_value_json(plan.value());
  });
}

}  // namespace mivra
