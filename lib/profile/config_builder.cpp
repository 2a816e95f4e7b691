#include "profile/config_builder.h"

#include "adblock/adblock.h"
#include "adblock/adblock_store.h"
#include "profile/config_tags.h"
#include "profile/paths.h"
#include "profile/rules.h"
#include "routing/policy_rules_reader.h"

namespace mivra {
namespace {

struct AdblockChoice {
  bool enabled = true;
  std::vector<std::string> allowlist;
};

// Unreadable or unparsable settings leave ad-block on (the settings reader answers its default);
// a value that is not an object turns it off, and only the JSON value true switches it on.
AdblockChoice read_adblock_choice(const fs::path& data_dir) {
  const Json settings = adblock::adblock_settings(data_dir);
  AdblockChoice choice;
  choice.enabled = settings.is_object() && settings.value("enabled", Json()) == Json(true);
  if (settings.is_object()) {
    const auto it = settings.find("allowlist");
    if (it != settings.end() && it->is_array()) {
      for (const Json& entry : *it) {
        if (entry.is_string()) choice.allowlist.push_back(entry.get<std::string>());
      }
    }
  }
  return choice;
}

// The routing policy's custom rules, compiled for this node. A missing, invalid or empty policy
// adds none.
CustomRuleSet custom_rules_for(const fs::path& data_dir, const std::string& proxy_tag,
                               TunnelMode tunnel_mode) {
  const auto rules = custom_rules_in_force(data_dir / kPolicyFileName);
  return compile_custom_rules_for_singbox(*rules, proxy_tag, tunnel_mode);
}

std::optional<std::string> usable_rule_set(const fs::path& data_dir) {
  const fs::path path = data_dir / "rules" / "geosite-cn.srs";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);  // follows links
  if (ec || size < kMinRuleSetBytes) return std::nullopt;
  return path.string();
}

Result<SmartSplitInput> smart_split_input(const AppContext* app, const fs::path& data_dir) {
  auto domains = local_domains_from_opt(app);
  if (!domains.ok()) return Error{domains.error()};
  auto ranges = local_ip_ranges_from_dir(app, data_dir);
  if (!ranges.ok()) return Error{ranges.error()};
  return SmartSplitInput{std::move(domains).value(), std::move(ranges).value(),
                         usable_rule_set(data_dir)};
}

}  // namespace

Json assemble_config(BuildInput input) {
  return {
      {"log", {{"level", "info"}}},   {"dns", build_dns(input)},
      {"inbounds", build_inbounds()}, {"outbounds", build_outbounds(input)},
      {"route", build_route(input)},  {"experimental", {{"cache_file", {{"enabled", true}}}}},
  };
}

Result<Json> make_config_from_dir(const AppContext* app, const fs::path& data_dir, const Json& node,
                                  bool smart_split, TunnelMode tunnel_mode) {
  auto outbounds = node_outbounds(node);
  if (!outbounds.ok()) return Error{outbounds.error()};
  BuildInput input;
  input.proxy_tag = std::move(outbounds.value().proxy_tag);
  input.outbounds = std::move(outbounds.value().outbounds);

  const AdblockChoice adblock = read_adblock_choice(data_dir);
  if (adblock.enabled) {
    auto rule = adblock::dns_rule_for_hosts(*adblock::adblock_hosts(data_dir), adblock.allowlist);
    if (!rule.ok()) return Error{rule.error()};
    input.adblock_rule = std::move(rule).value();
  }
  input.custom = custom_rules_for(data_dir, input.proxy_tag, tunnel_mode);
  if (smart_split) {
    auto split = smart_split_input(app, data_dir);
    if (!split.ok()) return Error{split.error()};
    input.smart_split = std::move(split).value();
  }
  return assemble_config(std::move(input));
}

Result<Json> make_config(const AppContext& app, const Json& node, bool smart_split,
                         TunnelMode tunnel_mode) {
  auto dir = app_data(app);
  if (!dir.ok()) return Error{dir.error()};
  return make_config_from_dir(&app, dir.value(), node, smart_split, tunnel_mode);
}

}  // namespace mivra
