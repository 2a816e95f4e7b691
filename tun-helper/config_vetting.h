// Which configurations the helper lets root sing-box run: only the shapes the
// client itself sends in TUN mode. The text must pass the lexical key
// deny-list, read as strict JSON, and then match an allow-list of objects,
// member names and types:
//   top level      "log", "dns", "inbounds", "outbounds", "route" only;
//   inbounds       the TUN inbound, and the mixed probe inbound on loopback
//                  that never sets the system proxy;
//   outbounds      the client's proxy protocols with the members its
//                  sanitiser emits, and the plain "direct" outbound;
//   DNS servers    "local" and DNS over HTTPS;
//   rule sets      only the China site list in the client's rules directory;
//   rules          any rule (rules only match and route traffic).
// A pure function of the bytes, so it is tested (and fuzzed) on its own.
#pragma once

#include <cstddef>

namespace tun_helper {

enum class Verdict { kAccepted, kRefused, kNoMemory };

Verdict vet_config(const char* text, size_t length);

}  // namespace tun_helper
