#pragma once
// The one gate every outside sing-box outbound passes before it reaches a configuration: it builds
// a new object from the allow-list of keys of its protocol (and of its transport's type), each
// copied only when its value has the allowed type and size. Pure; safe on any thread.

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace mivra {

// The sanitised outbound, or one of four error texts (not an object, protocol not allowed,
// server or port refused, a setting the core does not implement). `chain` is true only for the
// outbounds of a chained node; only then may a "chain-exit" keep its detour through "chain-entry".
// A reality outbound always comes out with uTLS on (default fingerprint "chrome"): the core
// refuses reality without it.
Result<Json> sanitize_outbound_value(const Json& outbound, bool chain);

// Why the core would refuse the outbound for a setting of its protocol that the core does not
// implement (a vless flow, a vmess security, a shadowsocks method or plugin, a transport), as the
// user sees it; nothing when there is none. Such a node cannot work, so it is never stored or run
// without the setting.
std::optional<std::string> core_refusal(const Json& outbound);

}  // namespace mivra
