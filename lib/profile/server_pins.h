#pragma once
// Node servers written as host names are looked up here, once, before any core is started for
// them. A name whose answer holds an address that is not public (this machine, a private network,
// link-local and cloud metadata addresses, ...) refuses the node: a subscription could otherwise
// point a node at a local service and have the core send it the author's bytes.
//
// The addresses checked are the only ones the core may use: the configuration gets them as a
// table of its own (a "hosts" DNS server) and every outbound with a named server resolves it there
// alone. The name itself stays in `server`, so TLS server names, SNI and HTTP Host headers are
// what the node expects, and a DNS answer that changes after the check (rebinding) never reaches
// the core, which asks no other resolver for these names.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_lookup.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "base/result.h"

namespace mivra {

// Lower-case server name -> the public addresses it resolved to, in lookup order.
using ServerPins = std::map<std::string, std::vector<IpAddress>>;

// The display name of a node in messages: its text "name", else its id, else "所选线路".
std::string node_display_name(const Json& node);

// Looks up every server name among `outbounds` (literal addresses need no lookup but must be
// public too). The error names the node, the server and what was wrong:
//   "线路「{node}」的服务器 {server} 解析到非公网地址 {address}，已拒绝使用。"
//   "线路「{node}」的服务器 {server} 无法解析：{resolver's error}"
Result<ServerPins> resolve_server_pins(const Json& outbounds, std::string_view node_name,
                                       const HostLookup& lookup);

// Adds the pinned table to the configuration's DNS servers and points every outbound whose server
// is a pinned name at it. Nothing changes when `pins` is empty.
void pin_servers(Json& config, const ServerPins& pins);

// Both, for the configuration built for `node`.
Status pin_node_servers(Json& config, const Json& node, const HostLookup& lookup);

}  // namespace mivra
