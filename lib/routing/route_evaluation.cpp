#include "routing/route_evaluation.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/ip_address.h"
#include "base/text.h"

namespace mivra {
namespace {

// `host` is lower case already; `name` is compared ignoring ASCII case.
bool is_name_or_below(std::string_view host, std::string_view name) {
  if (host.size() == name.size()) return ascii_iequals(host, name);
  return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - name.size()), name);
}

// `host` is lower case already.
bool contains_ignoring_case(std::string_view host, std::string_view keyword) {
  const auto lowered_equal = [](char h, char k) {
    return h == (k >= 'A' && k <= 'Z' ? static_cast<char>(k - 'A' + 'a') : k);
  };
  return std::search(host.begin(), host.end(), keyword.begin(), keyword.end(), lowered_equal) !=
         host.end();
}

bool address_in_rule_network(const std::optional<IpAddress>& address, std::string_view network) {
  if (!address) return false;
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  const auto base = parse_ip_address(network.substr(0, slash));
  const auto prefix = parse_unsigned_decimal<std::uint8_t>(network.substr(slash + 1));
  return base && prefix && ip_matches_cidr(*address, *base, *prefix);
}

bool rule_matches(const CustomRouteRule& rule, std::string_view host,
                  const std::optional<IpAddress>& address) {
  if (rule.rule_type == "domain") return ascii_iequals(host, rule.value);
  if (rule.rule_type == "domain_suffix") return is_name_or_below(host, rule.value);
  if (rule.rule_type == "domain_keyword") return contains_ignoring_case(host, rule.value);
  if (rule.rule_type == "ip_cidr") return address_in_rule_network(address, rule.value);
  return false;
}

Json custom_rule_evidence(const CustomRouteRule& rule) {
  Json evidence = Json::object();
  evidence["source"] = "custom_rule";
  evidence["rule"] = rule.id;
  evidence["ruleType"] = rule.rule_type;
  evidence["value"] = rule.value;
  evidence["outbound"] = rule.outbound;
  evidence["preset"] = rule.source_preset ? Json(*rule.source_preset) : Json(nullptr);
  return evidence;
}

std::string normalise_target(std::string_view target) {
  std::string_view host = trim_white_space(target);
  while (host.ends_with('.')) host.remove_suffix(1);
  return ascii_lower(host);
}

}  // namespace

RouteEvaluation evaluate_route_for_target(std::string_view target,
                                          const std::vector<CustomRouteRule>& rules,
                                          bool smart_split,
                                          const std::vector<std::string>& domestic_suffixes) {
  const std::string host = normalise_target(target);
  if (!host.empty()) {
    const std::optional<IpAddress> address = parse_ip_address(host);
    for (const CustomRouteRule& rule : rules) {
      if (rule_matches(rule, host, address)) return {rule.outbound, custom_rule_evidence(rule)};
    }
    if (smart_split) {
      for (const std::string& suffix : domestic_suffixes) {
        if (!is_name_or_below(host, suffix)) continue;
        return {"direct", Json{{"source", "smart_split_domestic"},
                               {"ruleType", "domain_suffix"},
                               {"value", suffix},
                               {"outbound", "direct"}}};
      }
    }
  }
  return {"proxy", Json{{"source", "default_final"},
                        {"ruleType", "final"},
                        {"value", "*"},
                        {"outbound", "proxy"}}};
}

bool smart_split_may_send_direct(const RouteEvaluation& route, bool smart_split) {
  return smart_split && route.evidence.value("source", "") == "default_final";
}

}  // namespace mivra
