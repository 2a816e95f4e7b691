#pragma once
// The custom rules in force as sing-box rules: each sends matching connections to the tunnel's
// outbound or to "direct", and a domain-type rule also sends the name's DNS queries to the
// resolver of the same side, so a name routed through the tunnel is resolved through it.

#include <string_view>
#include <vector>

#include "base/json.h"
#include "routing/policy_records.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

// The tags the compiled rules name; the configuration builder defines what they stand for.
namespace core_rule_tags {
inline constexpr std::string_view kDirectOutbound = "direct";
inline constexpr std::string_view kProxyDns = "proxy-dns";  // resolves through the tunnel
inline constexpr std::string_view kDirectDns = "cn-dns";    // the domestic resolver
}  // namespace core_rule_tags

// Compiled custom rules, each list in policy order.
struct CustomRuleSet {
  std::vector<Json> route_rules;
  std::vector<Json> dns_rules;  // the domain-type rules only
};

// A "proxy" rule goes to `proxy_tag`. Process-name rules are compiled only in TUN mode (a
// system-proxy core cannot tell which process opened a connection); unknown types are
// skipped. Values are written as stored.
CustomRuleSet compile_custom_rules_for_singbox(const std::vector<CustomRouteRule>& rules,
                                               std::string_view proxy_tag, TunnelMode tunnel_mode);

}  // namespace mivra
