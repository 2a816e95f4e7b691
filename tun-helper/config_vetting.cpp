#include "config_vetting.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "helper_rules.h"
#include "json_tree.h"
#include "plugin_options.h"

namespace tun_helper {

namespace {

struct Shape;

struct Member {
  std::string_view name;
  const Shape* shape;
};

// One kind of a typed object, chosen by its "type" member.
struct Variant {
  std::string_view type;
  const Shape* shape;
};

enum class Kind {
  kScalar,          // a string, number, bool or null
  kScalarOrList,    // a scalar, or an array of scalars
  kObject,          // only the listed members, each at most once
  kScalarOrObject,  // a scalar, or an object as under kObject
  kArrayOf,         // every element of one shape
  kMapOf,           // an object whose every member, whatever its name, is of one shape
  kTyped,           // an object whose "type" picks its shape
};

struct Shape {
  Kind kind;
  std::span<const Member> members = {};
  const Shape* element = nullptr;
  std::span<const Variant> variants = {};
  // A scalar that must be one of these strings, unescaped.
  std::span<const std::string_view> one_of = {};
  bool (*check)(const JsonTree&, uint32_t) = nullptr;  // a further rule on the value
};

constexpr uint32_t kNone = JsonNode::kNone;

bool plain_string_is(const JsonTree& tree, uint32_t index, std::string_view wanted) {
  std::string_view value;
  return index != kNone && tree.plain_string(index, &value) && value == wanted;
}

bool plain_string_in(const JsonTree& tree, uint32_t index,
                     std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    if (plain_string_is(tree, index, word)) return true;
  }
  return false;
}

// A port no user could listen on without root stays out of reach.
bool unprivileged_port(const JsonTree& tree, uint32_t index) {
  const std::string_view digits = tree.text(index);
  if (digits.size() < 4 || digits.size() > 5) return false;
  uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port >= 1024 && port <= 65535;
}

// The probe inbound serves this machine only, on the port the client picked,
// and leaves the system proxy alone.
bool mixed_on_loopback(const JsonTree& tree, uint32_t inbound) {
  const uint32_t listen = tree.member(inbound, "listen");
  const uint32_t system_proxy = tree.member(inbound, "set_system_proxy");
  return (plain_string_is(tree, listen, "127.0.0.1") || plain_string_is(tree, listen, "::1")) &&
         tree.member(inbound, "listen_port") != kNone &&
         (system_proxy == kNone || tree.text(system_proxy) == "false");
}

// A shadowsocks plugin is one sing-box has built in, run with options that
// choose its mode, host, path, TLS and multiplexing only.
bool plugin_allowed_for(const JsonTree& tree, uint32_t outbound) {
  const uint32_t plugin = tree.member(outbound, "plugin");
  const uint32_t options = tree.member(outbound, "plugin_opts");
  if (plugin == kNone) return options == kNone;
  std::string_view name;
  char text[kMaxPluginOptionsSize];
  size_t length = 0;
  return tree.plain_string(plugin, &name) &&
         (options == kNone || tree.unescaped_string(options, text, sizeof text, &length)) &&
         plugin_allowed(name, std::string_view(text, length));
}

// A user name or password as the client's sanitiser keeps it: at most 512
// bytes with no control character (C0, DEL or C1), which could turn the text
// into commands to whatever service the server is. Only the escapes a
// printable text needs are read; any other (\r, \u0000, ...) refuses it.
bool credential_allowed(const JsonTree& tree, uint32_t index) {
  if (index == kNone) return true;
  char text[512];
  size_t length = 0;
  if (!tree.unescaped_string(index, text, sizeof text, &length)) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < length &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) return false;
  }
  return true;
}

// SOCKS 4 and 4a send the user name before the server has answered anything:
// a SOCKS outbound speaks version 5 (or the default, which is 5).
bool socks_version_allowed(const JsonTree& tree, uint32_t outbound) {
  if (!plain_string_is(tree, tree.member(outbound, "type"), "socks")) return true;
  const uint32_t version = tree.member(outbound, "version");
  return version == kNone || plain_string_is(tree, version, "5") ||
         plain_string_is(tree, version, "");
}

bool proxy_outbound_allowed(const JsonTree& tree, uint32_t outbound) {
  return plugin_allowed_for(tree, outbound) &&
         credential_allowed(tree, tree.member(outbound, "username")) &&
         credential_allowed(tree, tree.member(outbound, "password")) &&
         socks_version_allowed(tree, outbound);
}

// The China site list as the client stores it: "rules/geosite-cn.srs" under an
// absolute data directory, without "." or ".." steps or empty ones.
bool client_rule_set_path(const JsonTree& tree, uint32_t index) {
  std::string_view path;
  constexpr std::string_view kSuffix = "/rules/geosite-cn.srs";
  if (!tree.plain_string(index, &path) || !path.starts_with('/') || !path.ends_with(kSuffix)) {
    return false;
  }
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = path.find('/', at);
    const size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view step = path.substr(at, stop - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = stop + 1;
  }
  return true;
}

constexpr Shape kScalar{Kind::kScalar};
constexpr Shape kScalarOrList{Kind::kScalarOrList};
constexpr Shape kScalarList{.kind = Kind::kArrayOf, .element = &kScalar};

// Outbounds: the members the client's sanitiser emits.
constexpr Member kUtlsMembers[] = {{"enabled", &kScalar}, {"fingerprint", &kScalar}};
constexpr Shape kUtls{Kind::kObject, kUtlsMembers};
constexpr Member kRealityMembers[] = {
    {"enabled", &kScalar}, {"public_key", &kScalar}, {"short_id", &kScalar}};
constexpr Shape kReality{Kind::kObject, kRealityMembers};
constexpr Member kTlsMembers[] = {{"enabled", &kScalar},  {"server_name", &kScalar},
                                  {"insecure", &kScalar}, {"alpn", &kScalarList},
                                  {"utls", &kUtls},       {"reality", &kReality}};
constexpr Shape kTls{Kind::kObject, kTlsMembers};
constexpr Member kHeadersMembers[] = {{"Host", &kScalar}};
constexpr Shape kHeaders{Kind::kObject, kHeadersMembers};
constexpr Member kTransportMembers[] = {{"type", &kScalar},
                                        {"path", &kScalar},
                                        {"service_name", &kScalar},
                                        {"host", &kScalarOrList},
                                        {"headers", &kHeaders},
                                        {"max_early_data", &kScalar},
                                        {"early_data_header_name", &kScalar}};
constexpr Shape kTransport{Kind::kObject, kTransportMembers};
constexpr Member kMultiplexMembers[] = {{"enabled", &kScalar},         {"protocol", &kScalar},
                                        {"max_connections", &kScalar}, {"min_streams", &kScalar},
                                        {"max_streams", &kScalar},     {"padding", &kScalar}};
constexpr Shape kMultiplex{Kind::kObject, kMultiplexMembers};
constexpr Member kObfsMembers[] = {{"type", &kScalar}, {"password", &kScalar}};
// hysteria's obfuscation is a password, hysteria2's an object.
constexpr Shape kObfs{Kind::kScalarOrObject, kObfsMembers};
constexpr Member kUdpOverTcpMembers[] = {{"enabled", &kScalar}, {"version", &kScalar}};
// UDP over TCP is a bool, or an object naming its protocol version.
constexpr Shape kUdpOverTcp{Kind::kScalarOrObject, kUdpOverTcpMembers};
constexpr Member kProxyOutboundMembers[] = {
    {"type", &kScalar},
    {"tag", &kScalar},
    {"server", &kScalar},
    {"server_port", &kScalar},
    {"detour", &kScalar},
    {"domain_resolver", &kScalar},
    {"uuid", &kScalar},
    {"password", &kScalar},
    {"method", &kScalar},
    {"username", &kScalar},
    {"flow", &kScalar},
    {"security", &kScalar},
    {"network", &kScalar},
    {"packet_encoding", &kScalar},
    {"auth_str", &kScalar},
    {"congestion_control", &kScalar},
    {"udp_relay_mode", &kScalar},
    {"idle_session_check_interval", &kScalar},
    {"idle_session_timeout", &kScalar},
    {"heartbeat", &kScalar},
    {"hop_interval", &kScalar},
    {"version", &kScalar},
    {"plugin", &kScalar},
    {"plugin_opts", &kScalar},
    {"alter_id", &kScalar},
    {"up_mbps", &kScalar},
    {"down_mbps", &kScalar},
    {"min_idle_session", &kScalar},
    {"udp_over_stream", &kScalar},
    {"zero_rtt_handshake", &kScalar},
    {"udp_over_tcp", &kUdpOverTcp},
    {"server_ports", &kScalarList},
    {"obfs", &kObfs},
    {"tls", &kTls},
    {"transport", &kTransport},
    {"multiplex", &kMultiplex},
};
constexpr Shape kProxyOutbound{
    .kind = Kind::kObject, .members = kProxyOutboundMembers, .check = proxy_outbound_allowed};
constexpr Member kDirectOutboundMembers[] = {{"type", &kScalar}, {"tag", &kScalar}};
constexpr Shape kDirectOutbound{Kind::kObject, kDirectOutboundMembers};
constexpr Variant kOutboundVariants[] = {
    {"shadowsocks", &kProxyOutbound}, {"vmess", &kProxyOutbound},   {"vless", &kProxyOutbound},
    {"trojan", &kProxyOutbound},      {"anytls", &kProxyOutbound},  {"hysteria", &kProxyOutbound},
    {"hysteria2", &kProxyOutbound},   {"tuic", &kProxyOutbound},    {"socks", &kProxyOutbound},
    {"http", &kProxyOutbound},        {"direct", &kDirectOutbound},
};
constexpr Shape kOutbound{.kind = Kind::kTyped, .variants = kOutboundVariants};

// Inbounds: the TUN inbound and the local probe inbound.
constexpr Member kTunMembers[] = {{"type", &kScalar},        {"tag", &kScalar},
                                  {"address", &kScalarList}, {"mtu", &kScalar},
                                  {"dns_mode", &kScalar},    {"auto_route", &kScalar},
                                  {"stack", &kScalar},       {"strict_route", &kScalar}};
constexpr Shape kTunInbound{Kind::kObject, kTunMembers};
constexpr Shape kUnprivilegedPort{.kind = Kind::kScalar, .check = unprivileged_port};
constexpr Member kMixedMembers[] = {{"type", &kScalar},
                                    {"tag", &kScalar},
                                    {"listen", &kScalar},
                                    {"listen_port", &kUnprivilegedPort},
                                    {"set_system_proxy", &kScalar}};
constexpr Shape kMixedInbound{
    .kind = Kind::kObject, .members = kMixedMembers, .check = mixed_on_loopback};
constexpr Variant kInboundVariants[] = {{"tun", &kTunInbound}, {"mixed", &kMixedInbound}};
constexpr Shape kInbound{.kind = Kind::kTyped, .variants = kInboundVariants};

// DNS: the system resolver and DNS over HTTPS.
constexpr Member kDnsTlsMembers[] = {{"enabled", &kScalar}, {"server_name", &kScalar}};
constexpr Shape kDnsTls{Kind::kObject, kDnsTlsMembers};
constexpr Member kLocalDnsMembers[] = {{"type", &kScalar}, {"tag", &kScalar}};
constexpr Shape kLocalDns{Kind::kObject, kLocalDnsMembers};
constexpr Member kHttpsDnsMembers[] = {
    {"type", &kScalar}, {"tag", &kScalar}, {"server", &kScalar}, {"server_port", &kScalar},
    {"path", &kScalar}, {"tls", &kDnsTls}, {"detour", &kScalar}, {"domain_resolver", &kScalar}};
constexpr Shape kHttpsDns{Kind::kObject, kHttpsDnsMembers};
// The addresses the client checked for the node servers' names, given inline: a "hosts" server
// that names a file ("path") would have root read it.
constexpr Shape kAddressTable{.kind = Kind::kMapOf, .element = &kScalarList};
constexpr Member kHostsDnsMembers[] = {
    {"type", &kScalar}, {"tag", &kScalar}, {"predefined", &kAddressTable}};
constexpr Shape kHostsDns{Kind::kObject, kHostsDnsMembers};
constexpr Variant kDnsServerVariants[] = {
    {"local", &kLocalDns}, {"https", &kHttpsDns}, {"hosts", &kHostsDns}};
constexpr Shape kDnsServer{.kind = Kind::kTyped, .variants = kDnsServerVariants};
constexpr Shape kDnsServers{.kind = Kind::kArrayOf, .element = &kDnsServer};
// DNS rules: what the ad-block list, the custom rules and smart split make.
constexpr std::string_view kDnsActions[] = {"route", "reject"};
constexpr Shape kDnsAction{.kind = Kind::kScalar, .one_of = kDnsActions};
constexpr std::string_view kLogicalType[] = {"logical"};
constexpr Shape kLogical{.kind = Kind::kScalar, .one_of = kLogicalType};
constexpr std::string_view kAndMode[] = {"and"};
constexpr Shape kAnd{.kind = Kind::kScalar, .one_of = kAndMode};
// The two halves of the ad-block rule that spares the allowlisted names.
constexpr Member kDnsPartMembers[] = {
    {"domain", &kScalarList}, {"domain_suffix", &kScalarList}, {"invert", &kScalar}};
constexpr Shape kDnsPart{Kind::kObject, kDnsPartMembers};
constexpr Shape kDnsParts{.kind = Kind::kArrayOf, .element = &kDnsPart};
constexpr Member kDnsRuleMembers[] = {{"action", &kDnsAction},
                                      {"server", &kScalar},
                                      {"domain", &kScalarList},
                                      {"domain_suffix", &kScalarList},
                                      {"domain_keyword", &kScalarList},
                                      {"rule_set", &kScalarList},
                                      {"type", &kLogical},
                                      {"mode", &kAnd},
                                      {"rules", &kDnsParts}};
constexpr Shape kDnsRule{Kind::kObject, kDnsRuleMembers};
constexpr Shape kDnsRules{.kind = Kind::kArrayOf, .element = &kDnsRule};
constexpr Member kDnsMembers[] = {
    {"servers", &kDnsServers}, {"rules", &kDnsRules}, {"final", &kScalar}};
constexpr Shape kDns{Kind::kObject, kDnsMembers};

// Route: the client's one local rule set.
constexpr std::string_view kGeositeCn[] = {"geosite-cn"};
constexpr Shape kGeositeTag{.kind = Kind::kScalar, .one_of = kGeositeCn};
constexpr std::string_view kLocal[] = {"local"};
constexpr Shape kLocalType{.kind = Kind::kScalar, .one_of = kLocal};
constexpr std::string_view kBinary[] = {"binary"};
constexpr Shape kBinaryFormat{.kind = Kind::kScalar, .one_of = kBinary};
constexpr Shape kGeositePath{.kind = Kind::kScalar, .check = client_rule_set_path};
constexpr Member kRuleSetMembers[] = {{"tag", &kGeositeTag},
                                      {"type", &kLocalType},
                                      {"format", &kBinaryFormat},
                                      {"path", &kGeositePath}};
constexpr Shape kRuleSet{Kind::kObject, kRuleSetMembers};
bool at_most_one(const JsonTree& tree, uint32_t array) {
  const uint32_t first = tree.first_child(array);
  return first == kNone || tree.node(first).next == kNone;
}
constexpr Shape kRuleSets{.kind = Kind::kArrayOf, .element = &kRuleSet, .check = at_most_one};
// Route rules: the sniffing and DNS rules every configuration starts with and
// the refusal of this machine's own addresses, then the custom rules and smart
// split, each sending matches to an outbound; a rule sending names direct
// follows one resolving them with a configured DNS server.
// Nothing else: sing-box 1.14 rules can also carry dial options (another
// network namespace, a bound interface, a routing mark) and route options
// that send raw packets.
constexpr std::string_view kRouteActions[] = {"route", "sniff", "hijack-dns", "reject", "resolve"};
constexpr Shape kRouteAction{.kind = Kind::kScalar, .one_of = kRouteActions};
constexpr Member kRouteRuleMembers[] = {
    {"action", &kRouteAction},       {"outbound", &kScalar},           {"server", &kScalar},
    {"protocol", &kScalar},          {"ip_is_private", &kScalar},      {"domain", &kScalarList},
    {"domain_suffix", &kScalarList}, {"domain_keyword", &kScalarList}, {"ip_cidr", &kScalarList},
    {"process_name", &kScalarList},  {"rule_set", &kScalarList}};
constexpr Shape kRouteRule{Kind::kObject, kRouteRuleMembers};
constexpr Shape kRouteRules{.kind = Kind::kArrayOf, .element = &kRouteRule};
constexpr Member kRouteMembers[] = {{"auto_detect_interface", &kScalar},
                                    {"default_domain_resolver", &kScalar},
                                    {"rule_set", &kRuleSets},
                                    {"rules", &kRouteRules},
                                    {"final", &kScalar}};
constexpr Shape kRoute{Kind::kObject, kRouteMembers};

constexpr Member kLogMembers[] = {{"level", &kScalar}};
constexpr Shape kLog{Kind::kObject, kLogMembers};
constexpr Shape kInbounds{.kind = Kind::kArrayOf, .element = &kInbound};
constexpr Shape kOutbounds{.kind = Kind::kArrayOf, .element = &kOutbound};
constexpr Member kTopMembers[] = {{"log", &kLog},
                                  {"dns", &kDns},
                                  {"inbounds", &kInbounds},
                                  {"outbounds", &kOutbounds},
                                  {"route", &kRoute}};
constexpr Shape kConfiguration{Kind::kObject, kTopMembers};

bool matches(const JsonTree& tree, uint32_t index, const Shape& shape);

bool elements_match(const JsonTree& tree, uint32_t array, const Shape& element) {
  for (uint32_t child = tree.first_child(array); child != kNone; child = tree.node(child).next) {
    if (!matches(tree, child, element)) return false;
  }
  return true;
}

// Every member is listed, and none appears twice (sing-box would take the
// last of two, which this check might not have looked at).
bool members_match(const JsonTree& tree, uint32_t object, std::span<const Member> members) {
  uint64_t seen = 0;
  static_assert(std::size(kProxyOutboundMembers) <= 64, "one bit per member");
  for (uint32_t child = tree.first_child(object); child != kNone; child = tree.node(child).next) {
    const std::string_view name = tree.name(child);
    size_t i = 0;
    while (i < members.size() && members[i].name != name) ++i;
    if (i == members.size() || (seen & (uint64_t{1} << i)) != 0) return false;
    seen |= uint64_t{1} << i;
    if (!matches(tree, child, *members[i].shape)) return false;
  }
  return true;
}

const Shape* variant_for(const JsonTree& tree, uint32_t object, std::span<const Variant> variants) {
  const uint32_t type = tree.member(object, "type");
  for (const Variant& variant : variants) {
    if (plain_string_is(tree, type, variant.type)) return variant.shape;
  }
  return nullptr;
}

bool matches(const JsonTree& tree, uint32_t index, const Shape& shape) {
  bool ok = false;
  switch (shape.kind) {
    case Kind::kScalar:
      ok = !tree.is_container(index) &&
           (shape.one_of.empty() || plain_string_in(tree, index, shape.one_of));
      break;
    case Kind::kScalarOrList:
      ok = !tree.is_container(index) ||
           (tree.is_array(index) && elements_match(tree, index, kScalar));
      break;
    case Kind::kObject:
      ok = tree.is_object(index) && members_match(tree, index, shape.members);
      break;
    case Kind::kScalarOrObject:
      ok = !tree.is_container(index) ||
           (tree.is_object(index) && members_match(tree, index, shape.members));
      break;
    case Kind::kArrayOf:
      ok = tree.is_array(index) && elements_match(tree, index, *shape.element);
      break;
    case Kind::kMapOf:
      ok = tree.is_object(index) && elements_match(tree, index, *shape.element);
      break;
    case Kind::kTyped:
      if (tree.is_object(index)) {
        const Shape* chosen = variant_for(tree, index, shape.variants);
        ok = chosen != nullptr && matches(tree, index, *chosen);
      }
      break;
  }
  return ok && (shape.check == nullptr || shape.check(tree, index));
}

// The path of the one rule set a matching configuration may hold.
TextSpan find_rule_set_path(const JsonTree& tree) {
  uint32_t at = tree.member(0, "route");
  if (at != kNone) at = tree.member(at, "rule_set");
  if (at != kNone) at = tree.first_child(at);
  if (at != kNone) at = tree.member(at, "path");
  if (at == kNone) return {};
  return {tree.node(at).begin, tree.node(at).end};
}

}  // namespace

Verdict vet_config(const char* text, size_t length, TextSpan* rule_set_path) {
  if (json_config_safe(text, length) != 0) return Verdict::kRefused;
  JsonTree tree;
  switch (tree.parse(text, length, kMaxConfigValues)) {
    case JsonParse::kOk: break;
    case JsonParse::kMalformed:
    case JsonParse::kTooManyValues: return Verdict::kRefused;
    case JsonParse::kNoMemory: return Verdict::kNoMemory;
  }
  if (!matches(tree, 0, kConfiguration)) return Verdict::kRefused;
  if (rule_set_path != nullptr) *rule_set_path = find_rule_set_path(tree);
  return Verdict::kAccepted;
}

}  // namespace tun_helper
