#pragma once
// What the stand-in understands of a sing-box configuration beyond its option names: the checks
// `check` makes after decoding, and the route decision of `run`.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mivra::testing::fake_sing_box {

// What sing-box refuses once the options are decoded (option_schema.h decodes them first): retired
// TUN fields, duplicate tags, and a reference (rule outbound, route final, detour, DNS server, rule
// set) naming nothing. The error text reads like sing-box's own.
Status validate_config(const nlohmann::json& config);

struct RouteDecision {
  bool reject = false;
  std::string outbound;  // when not rejected
  int rule_index = -1;   // -1: the route's final
};

// Decides a TCP connection arriving on `inbound_tag` for `host` (name or IP literal) and `port`,
// opened by the local process `process_name` (empty: unknown, so process rules never match).
// Rules whose conditions the stand-in cannot evaluate (protocol, rule sets, process paths...)
// never match; sniff, hijack-dns, resolve and route-options rules do not end the walk.
RouteDecision decide_route(const nlohmann::json& config, const std::string& inbound_tag, const std::string& host,
                           std::uint16_t port, const std::string& process_name = "");

}  // namespace mivra::testing::fake_sing_box
