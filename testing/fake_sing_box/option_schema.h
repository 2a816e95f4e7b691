#pragma once
// The option names of sing-box 1.14, as its configuration decoder knows them: every object kind
// the program emits (log, DNS servers and rules, inbounds, outbounds with their TLS, transport and
// multiplex parts, route, route rules with their actions, rule sets, experimental) with the keys
// it may hold and the shape of each value. Decoding refuses what sing-box's decoder refuses and
// reports it the way sing-box does, the path first:
//   outbounds[0].tls.fingerprint: json: unknown field "fingerprint"
//   dns.servers[1]: legacy DNS server formats are deprecated in sing-box 1.12.0 and removed ...
// Types the program never emits (wireguard, selector, ...) are known by name only: their own keys
// are not checked.

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mivra::testing::fake_sing_box {

Status decode_options(const nlohmann::json& config);

// What sing-box refuses only once it builds its services from decoded options: retired TUN
// fields, e.g. "initialize inbound[0]: GSO option in tun is deprecated in sing-box 1.11.0 and ...".
Status retired_field_refusals(const nlohmann::json& config);

}  // namespace mivra::testing::fake_sing_box
