/*
 * Stored custom rules are turned into sing-box JSON in a single pass that appends to the route
 * list and, for domain types, to the DNS list, which is how both keep policy order. A rule that
 * cannot be compiled is dropped without an error.
 */
#include "routing/rule_compiler.h"

namespace mivra {
namespace {

bool is_domain_type(std::string_view type) {
  return type == "domain" || type == "domain_suffix" || type == "domain_keyword";
}

}  // namespace

CustomRuleSet compile_custom_rules_for_singbox(const std::vector<CustomRouteRule>& rules,
                                               std::string_view proxy_tag, TunnelMode tunnel_mode) {
  using namespace core_rule_tags;
  CustomRuleSet compiled;
  for (const CustomRouteRule& rule : rules) {
    const bool domain = is_domain_type(rule.rule_type);
    const bool compiles = domain || rule.rule_type == "ip_cidr" ||
                          (rule.rule_type == "process_name" && tunnel_mode == TunnelMode::kTun);
    if (!compiles) continue;
    // The match is exact and case-sensitive: "Direct" counts as proxy and gets proxy_tag and
    // kProxyDns.
    const bool direct = rule.outbound == "direct";
    const Json match = Json::array({rule.value});
    compiled.route_rules.push_back({{rule.rule_type, match},
                                    {"action", "route"},
                                    {"outbound", direct ? kDirectOutbound : proxy_tag}});
    if (domain) {
      compiled.dns_rules.push_back({{rule.rule_type, match},
                                    {"action", "route"},
                                    {"server", direct ? kDirectDns : kProxyDns}});
    }
  }
  return compiled;
}

}  // namespace mivra
