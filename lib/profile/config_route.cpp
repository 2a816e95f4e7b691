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

// A rule sending its matches direct, behind two rules of the same reach: the first resolves a
// matched name with the system resolver (the direct outbound then dials those addresses, never
// resolving the name again), the second refuses it when any answer is one of this machine's own
// addresses. Names the rules send through the node are never resolved here.
void append_direct_guarded(Json& rules, const Json& direct) {
  Json resolve = direct;
  resolve.erase("outbound");
  resolve["action"] = "resolve";
  resolve["server"] = config_tags::kLocalDns;
  rules.push_back(std::move(resolve));
  rules.push_back(this_machine_rule());
  rules.push_back(direct);
}

// A rule whose every condition is on the destination address matches no name before it is
// resolved, so it never sends a name direct.
bool matches_addresses_only(const Json& rule) {
  for (const auto& [key, value] : rule.items()) {
    if (key != "action" && key != "outbound" && key != "ip_cidr" && key != "ip_is_private") {
      return false;
    }
  }
  return true;
}

bool sends_names_direct(const Json& rule) {
  return rule.value("action", "") == "route" &&
         rule.value("outbound", "") == config_tags::kDirect && !matches_addresses_only(rule);
}

// Every rule of `rules` that can send a name direct is guarded as above; the order is kept.
Json guard_direct_names(const Json& rules) {
  Json guarded = Json::array();
  for (const Json& rule : rules) {
    if (sends_names_direct(rule)) {
      append_direct_guarded(guarded, rule);
    } else {
      guarded.push_back(rule);
    }
  }
  return guarded;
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
          {"rules", guard_direct_names(rules)},
          {"final", input.proxy_tag}};
}

}  // namespace mivra
