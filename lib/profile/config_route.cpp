#include "profile/config_builder.h"
#include "profile/config_tags.h"

namespace mivra {
namespace {

Json direct_rule(const char* key, const Json& value) {
  return {{key, value}, {"action", "route"}, {"outbound", config_tags::kDirect}};
}

// This machine's own addresses: loopback, and the unspecified addresses a connection to which
// reaches this machine's listeners too (each also in its IPv4-mapped IPv6 form). No program here
// needs the core to reach them, and the local services there (the agent service among them)
// trust a connection from this machine.
Json this_machine_rule() {
  return {{"ip_cidr", Json::array({"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128",
                                   "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/104"})},
          {"action", "reject"}};
}

}  // namespace

Json build_route(const BuildInput& input) {
  using namespace config_tags;
  Json rules = Json::array({
      {{"action", "sniff"}},
      {{"protocol", "dns"}, {"action", "hijack-dns"}},
      this_machine_rule(),
      direct_rule("ip_is_private", true),
  });
  for (const Json& rule : input.custom.route_rules) rules.push_back(rule);
  Json rule_sets = Json::array();
  if (input.smart_split) {
    const SmartSplitInput& split = *input.smart_split;
    // A rule with an empty list would have no condition and send everything direct.
    if (!split.domain_suffixes.empty())
      rules.push_back(direct_rule("domain_suffix", split.domain_suffixes));
    if (!split.ip_cidrs.empty()) rules.push_back(direct_rule("ip_cidr", split.ip_cidrs));
    if (split.geosite_path) {
      rules.push_back(direct_rule("rule_set", Json::array({kGeositeCn})));
      rule_sets.push_back({{"tag", kGeositeCn},
                           {"type", "local"},
                           {"format", "binary"},
                           {"path", *split.geosite_path}});
    }
  }
  return {{"auto_detect_interface", true},
          {"default_domain_resolver", kLocalDns},
          {"rule_set", std::move(rule_sets)},
          {"rules", std::move(rules)},
          {"final", input.proxy_tag}};
}

}  // namespace mivra
