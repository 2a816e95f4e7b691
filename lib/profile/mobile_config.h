#pragma once
// The page command that exports the connection's configuration for a mobile client.

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "profile/app_context.h"
#include "profile/node_request.h"
#include "profile/rules.h"

namespace mivra {

using MobileConfigRequest = NodeRequest;

// The configuration as compact JSON text, without the desktop-only TUN settings
// (`interface_name`, `strict_route`). Smart split refreshes stale rule files first; a failed
// refresh is ignored.
Result<std::string> build_mobile_config(const AppContext& app, const MobileConfigRequest& request,
                                        const RuleUpdaterSettings& rule_sources);

}  // namespace mivra
