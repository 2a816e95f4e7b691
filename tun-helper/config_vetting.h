// Which configurations the helper lets root sing-box run: only the shapes the
// client itself sends in TUN mode. The text must pass the lexical key
// deny-list, read as strict JSON, and then match an allow-list of objects,
// member names and types:
//   top level      "log", "dns", "inbounds", "outbounds", "route" only;
//   inbounds       the TUN inbound, and the mixed probe inbound on loopback,
//                  on a port from 1024 up, that never sets the system proxy;
//   outbounds      the client's proxy protocols with the members its
//                  sanitiser emits (a shadowsocks plugin only as
//                  plugin_options.h allows, user names and passwords without
//                  control characters, SOCKS of version 5 only), and the
//                  plain "direct" outbound;
//   DNS servers    "local", DNS over HTTPS, and the addresses the client
//                  checked for the node servers' names ("hosts" with inline
//                  entries only, never a file);
//   rule sets      at most one: the China site list in the client's rules
//                  directory, which the helper reads with the caller's rights
//                  and hands to sing-box as a copy of its own;
//   rules          objects with only the match keys and actions the client's
//                  builder writes: sing-box rules can do more than match and
//                  route (dial in another namespace, bind an interface, send
//                  raw packets), so nothing beyond those passes.
// A text holding more values than the largest configuration the client can
// build is refused before its tree is made.
// A pure function of the bytes, so it is tested (and fuzzed) on its own.
#pragma once

#include <cstddef>

namespace tun_helper {

enum class Verdict { kAccepted, kRefused, kNoMemory };

// Where a value stands in the text: its bytes from `begin` up to `end`.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// With `rule_set_path`, an accepted configuration also tells where the rule
// set's path value stands, quotes included (an empty span when it has none).
Verdict vet_config(const char* text, size_t length, TextSpan* rule_set_path = nullptr);

}  // namespace tun_helper
