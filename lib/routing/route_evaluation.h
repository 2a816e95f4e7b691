#pragma once
// Which way the generated configuration sends traffic for one host name or address, worked out
// without the network or the core: the first custom rule that matches, else smart split's
// domestic list, else the tunnel. The order is the order the compiled rules take.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "routing/policy_records.h"

namespace mivra {

struct RouteEvaluation {
  std::string outbound;  // "proxy" or "direct"
  // What decided it: {"source": "custom_rule", "rule", "ruleType", "value", "outbound",
  // "preset"}, {"source": "smart_split_domestic", "ruleType", "value", "outbound"} or
  // {"source": "default_final", "ruleType": "final", "value": "*", "outbound": "proxy"}.
  Json evidence;
};

// The target is trimmed, loses its trailing dots and is lower-cased. Process-name rules never
// match a host.
RouteEvaluation evaluate_route_for_target(std::string_view target,
                                          const std::vector<CustomRouteRule>& rules,
                                          bool smart_split,
                                          const std::vector<std::string>& domestic_suffixes);

// Whether the core may still send the target direct where the evaluation fell to the default
// route: smart split's China address list and site rule set decide there, and the evaluation does
// not model them.
bool smart_split_may_send_direct(const RouteEvaluation& route, bool smart_split);

}  // namespace mivra
