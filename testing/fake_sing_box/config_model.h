#pragma once
// What the stand-in understands of a sing-box configuration beyond its option names: the checks
// `check` makes after decoding, and the route decision of `run`.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mivra::testing::fake_sing_box {

// What sing-box refuses of decoded options (option_schema.h decodes them first), by the stage
// that refuses it. The texts read like sing-box's own, without the stage's prefix.
// Decoding: duplicate inbound, outbound and endpoint tags (after "decode config at <path>: ").
Status decode_refusals(const nlohmann::json& config);
// Building the services, which `check` does too (after "create service: " under `run` only):
// retired TUN fields, malformed rules, rule-set definitions, resolvers of outbounds, rule sets of
// DNS rules.
Status build_refusals(const nlohmann::json& config);
// Starting them, which only `run` does (after "start service: "): detours, the route's final, the
// DNS servers' detours and resolvers, the DNS final and route rules' rule sets that name nothing,
// and circular detours. A rule's outbound or DNS server is looked up only when the rule matches.
Status start_refusals(const nlohmann::json& config);

struct RouteDecision {
  bool reject = false;
  std::string outbound;  // when not rejected
  int rule_index = -1;   // -1: the route's final
};

// Decides a TCP connection arriving on `inbound_tag` for `host` (name or IP literal) and `port`,
// opened by the local process `process_name` (empty: unknown, so process rules never match).
// Rules whose conditions the stand-in cannot evaluate (protocol, rule sets, process paths...)
// never match; sniff, hijack-dns, resolve and route-options rules do not end the walk.
RouteDecision decide_route(const nlohmann::json& config, const std::string& inbound_tag,
                           const std::string& host, std::uint16_t port,
                           const std::string& process_name = "");

}  // namespace mivra::testing::fake_sing_box
