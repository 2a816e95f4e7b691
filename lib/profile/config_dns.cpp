#include "profile/config_builder.h"
#include "profile/config_tags.h"

namespace mivra {
namespace {

Json dns_servers(const std::string& proxy_tag) {
  using namespace config_tags;
  using namespace dns_endpoints;
  return Json::array({
      {{"tag", kLocalDns}, {"type", "local"}},
      {{"tag", kCnDns},
       {"type", "https"},
       {"server", kCnDnsHost},
       {"server_port", kDohPort},
       {"path", kDohPath},
       {"tls", {{"enabled", true}, {"server_name", kCnDnsHost}}},
       {"domain_resolver", kLocalDns}},
      {{"tag", kProxyDns},
       {"type", "https"},
       {"server", kProxyDnsAddress},
       {"server_port", kDohPort},
       {"path", kDohPath},
       {"tls", {{"enabled", true}, {"server_name", kProxyDnsServerName}}},
       {"detour", proxy_tag}},
  });
}

}  // namespace

Json build_dns(BuildInput& input) {
  using namespace config_tags;
  Json rules = Json::array();
  if (input.adblock_rule) rules.push_back(std::move(*input.adblock_rule));
  for (Json& rule : input.custom.dns_rules) rules.push_back(std::move(rule));
  if (input.smart_split) {
    // A rule with an empty list would have no condition and match every query.
    if (!input.smart_split->domain_suffixes.empty()) {
      rules.push_back({{"domain_suffix", input.smart_split->domain_suffixes},
                       {"action", "route"},
                       {"server", kCnDns}});
    }
    if (input.smart_split->geosite_path) {
      rules.push_back(
          {{"rule_set", Json::array({kGeositeCn})}, {"action", "route"}, {"server", kCnDns}});
    }
  }
  return {
      {"servers", dns_servers(input.proxy_tag)}, {"rules", std::move(rules)}, {"final", kProxyDns}};
}

}  // namespace mivra
