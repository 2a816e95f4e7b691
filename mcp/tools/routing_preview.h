#pragma once
// The page's routing preview: a plan made as the built-in page agent, which holds every grant,
// stored among the policy's pending plans until it is applied.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "engine/tunnel_mode.h"
#include "mcp/service/host_env.h"
#include "routing/routing_plan.h"

namespace mivra {

inline constexpr std::string_view kPageAgentId = "user_ui";
inline constexpr std::string_view kPageAgentName = "MIVRA App 用户";

// What a plan made now is judged against besides the policy: the mode of the next start, the
// domestic suffixes and the presets.
PlanSurroundings plan_surroundings(const HostEnv& env, const TunHelperSite& helper);

// Body of the page command `preview_custom_routing`: the new plan's value form, or the text of
// the rule reader, the plan builder or the policy write.
Result<Json> preview_custom_routing(const HostEnv& env, const TunHelperSite& helper,
                                    std::string_view operation, const Json& rules,
                                    std::optional<bool> smart_split);

}  // namespace mivra
