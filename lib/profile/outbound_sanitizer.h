#pragma once
// The one gate every outside sing-box outbound passes before it reaches a configuration: it builds
// a new object from the allow-list of keys of its protocol (and of its transport's type), each
// copied only when its value has the allowed type and size. Pure; safe on any thread.

#include "base/json.h"
#include "base/result.h"

namespace mivra {

// The sanitised outbound, or one of three error texts (not an object, protocol not allowed,
// server or port refused). `chain` is true only for the outbounds of a chained node; only then may
// a "chain-exit" keep its detour through "chain-entry".
Result<Json> sanitize_outbound_value(const Json& outbound, bool chain);

}  // namespace mivra
