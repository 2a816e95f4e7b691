#pragma once
// Tags and fixed endpoints of the generated sing-box configuration, shared by the builder, the
// connection engine and the probes.

#include <string_view>

#include "routing/rule_compiler.h"

namespace mivra::config_tags {

inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kChainEntry = "chain-entry";
inline constexpr std::string_view kChainExit = "chain-exit";
inline constexpr std::string_view kDirect = core_rule_tags::kDirectOutbound;
inline constexpr std::string_view kDnsOut = "dns-out";

inline constexpr std::string_view kTunIn = "tun-in";
inline constexpr std::string_view kMixedIn = "mixed-in";
inline constexpr std::string_view kMixedProbeIn = "mixed-probe-in";

inline constexpr std::string_view kLocalDns = "local-dns";
// The addresses of the node's server names as checked before the start (a "hosts" DNS server).
inline constexpr std::string_view kNodeServersDns = "node-servers";
inline constexpr std::string_view kCnDns = core_rule_tags::kDirectDns;
inline constexpr std::string_view kProxyDns = core_rule_tags::kProxyDns;

inline constexpr std::string_view kGeositeCn = "geosite-cn";

}  // namespace mivra::config_tags

namespace mivra::dns_endpoints {

// Domestic DNS-over-HTTPS, reached directly; its name is resolved by the system resolver.
inline constexpr std::string_view kCnDnsHost = "dns.alidns.com";
// Global DNS-over-HTTPS, addressed by IP and reached through the node.
inline constexpr std::string_view kProxyDnsAddress = "1.1.1.1";
inline constexpr std::string_view kProxyDnsServerName = "cloudflare-dns.com";
inline constexpr int kDohPort = 443;
inline constexpr std::string_view kDohPath = "/dns-query";

}  // namespace mivra::dns_endpoints
