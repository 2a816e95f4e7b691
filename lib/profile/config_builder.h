#pragma once
// The sing-box configuration of every core start. `assemble_config` is a pure function of a
// `BuildInput` snapshot; `make_config_from_dir` gathers that snapshot from the data directory
// (files are read afresh on every build; only the policy's rules are kept while its file stays
// the same) and assembles it.
//
// Every object of the document is key-sorted (`Json`), so the text is the same whichever order
// the phases fill it in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/app_context.h"
#include "routing/rule_compiler.h"

namespace mivra {

namespace fs = std::filesystem;

// The rule inputs of smart split.
struct SmartSplitInput {
  std::vector<std::string> domain_suffixes;
  std::vector<std::string> ip_cidrs;
  std::optional<std::string> geosite_path;  // "rules/geosite-cn.srs" when usable
};

struct BuildInput {
  std::string proxy_tag;
  std::vector<Json> outbounds;  // sanitised node outbounds, without "direct"
  std::optional<Json> adblock_rule;
  CustomRuleSet custom;  // placed after the builder's own leading rules, before smart split
  std::optional<SmartSplitInput> smart_split;
};

// The node's proxy tag and its sanitised outbounds, or "线路配置不完整，缺少代理出站。" / the
// sanitiser's text.
struct NodeOutbounds {
  std::string proxy_tag;
  std::vector<Json> outbounds;
};
Result<NodeOutbounds> node_outbounds(const Json& node);

// The phases of the document.
Json build_inbounds();
Json build_outbounds(const BuildInput& input);
// Moves the ad-block rule, by far the largest part, out of `input`.
Json build_dns(BuildInput& input);
Json build_route(const BuildInput& input);
Json assemble_config(BuildInput input);

// A rule-set file smaller than this is taken as a failed download and left out.
inline constexpr std::uintmax_t kMinRuleSetBytes = 2048;

// `tunnel_mode` is the mode the core built from this configuration will run in; process-name
// rules of the routing policy enter only in TUN mode.
Result<Json> make_config_from_dir(const AppContext* app, const fs::path& data_dir, const Json& node,
                                  bool smart_split, TunnelMode tunnel_mode);
Result<Json> make_config(const AppContext& app, const Json& node, bool smart_split,
                         TunnelMode tunnel_mode);

}  // namespace mivra
