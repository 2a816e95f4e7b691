#include "testing/fake_sing_box/option_schema.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

enum class Shape {
  kString,
  kBool,
  kInt,
  kUint8,
  kUint16,
  kUint32,
  kStrings,  // one string or an array of strings
  kPorts,    // one port number or an array of them
  kObject,   // an object of the field's kind
  kObjects,  // an array of objects of the field's kind
  kAny,      // a value the stand-in does not look into
};

struct Field {
  std::string_view name;
  Shape shape;
  std::string_view kind = {};  // kObject / kObjects: a kind, a family or a rule family
};

// Fields sing-box still reads only to refuse them when they are set.
struct Retired {
  std::vector<std::string_view> fields;
  std::string_view message;
  bool at_start = false;  // refused when the services are built, not while decoding
};

struct Kind {
  std::string_view go_type;                // the Go struct sing-box decodes it into
  std::vector<std::string_view> includes;  // option groups embedded in this kind
  std::vector<Field> fields;
  bool lenient = false;  // sing-box decodes it without refusing unknown keys
  std::vector<Retired> retired = {};
};

// Objects whose kind a member chooses: "type" of an outbound, "action" of a rule.
struct Family {
  std::string_view key;
  std::string_view key_struct;   // the Go struct whose field that member is
  std::string_view common;       // kind of the members every variant has ("" : none)
  std::string_view when_absent;  // variant an absent or empty member selects
  std::map<std::string_view, std::string_view> variants;  // value -> kind ("" : known by name only)
  std::map<std::string_view, std::string_view> removed;   // value -> sing-box's refusal
  std::string_view unknown;                               // refusal of any other value, before it
};

// Route and DNS rules: match conditions (plain or logical) joined with an action.
struct RuleFamily {
  std::string_view type_struct;  // the Go struct whose field "type" is
  std::string_view match;
  std::string_view logical;
  std::string_view actions;  // a family keyed by "action"
  std::vector<std::string_view> nested_action_kinds;
  std::string_view nested_refusal;
};

constexpr auto S = Shape::kString;
constexpr auto B = Shape::kBool;
constexpr auto I = Shape::kInt;
constexpr auto U8 = Shape::kUint8;
constexpr auto U16 = Shape::kUint16;
constexpr auto U32 = Shape::kUint32;
constexpr auto L = Shape::kStrings;
constexpr auto P = Shape::kPorts;
constexpr auto O = Shape::kObject;
constexpr auto A = Shape::kObjects;
constexpr auto X = Shape::kAny;

constexpr std::string_view kLegacyInboundFields =
    "legacy inbound fields are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
    "checkout migration: "
    "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-actions";
const std::vector<std::string_view> kLegacyInboundFieldNames = {
    "sniff", "sniff_override_destination", "sniff_timeout", "domain_strategy",
    "udp_disable_domain_unmapping"};

// sing-box 1.14's option structures, by the names this file gives them.
const std::map<std::string_view, Kind>& kinds() {
  static const std::map<std::string_view, Kind> table = {
      {"options",
       {"option._Options",
        {},
        {{"$schema", S},
         {"log", O, "log"},
         {"dns", O, "dns"},
         {"ntp", X},
         {"certificate", X},
         {"certificate_providers", X},
         {"http_clients", X},
         {"network_namespaces", X},
         {"endpoints", X},
         {"inbounds", A, "inbound"},
         {"outbounds", A, "outbound"},
         {"route", O, "route"},
         {"services", X},
         {"experimental", O, "experimental"}}}},
      {"log",
       {"option.LogOptions", {}, {{"disabled", B}, {"level", S}, {"output", S}, {"timestamp", B}}}},
      {"experimental",
       {"option.ExperimentalOptions",
        {},
        {{"cache_file", O, "cache_file"}, {"clash_api", X}, {"v2ray_api", X}, {"debug", X}}}},
      {"cache_file",
       {"option.CacheFileOptions",
        {},
        {{"enabled", B},
         {"path", S},
         {"cache_id", S},
         {"store_fakeip", B},
         {"store_rdrc", B},
         {"rdrc_timeout", S},
         {"store_dns", B}}}},

      // ---- DNS ----
      {"dns",
       {"option.RawDNSOptions",
        {},
        {{"servers", A, "dns_server"},
         {"rules", A, "dns_rule"},
         {"final", S},
         {"reverse_mapping", B},
         {"strategy", S},
         {"timeout", S},
         {"disable_cache", B},
         {"disable_expire", B},
         {"independent_cache", B},
         {"cache_capacity", U32},
         {"optimistic", X},
         {"client_subnet", S},
         {"fakeip", X}},
        false,
        {{{"fakeip"},
          "legacy DNS fakeip options are deprecated in sing-box 1.12.0 and removed in sing-box "
          "1.14.0, checkout "
          "migration: "
          "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"}}}},
      {"dns_server_common", {"option._DNSServerOptions", {}, {{"tag", S}}}},
      {"dns_local",
       {"option.LocalDNSServerOptions", {"dialer"}, {{"prefer_go", B}, {"neighbor_domain", L}}}},
      {"dns_hosts", {"option.HostsDNSServerOptions", {}, {{"path", L}, {"predefined", X}}}},
      {"dns_remote", {"option.RemoteDNSServerOptions", {"dialer", "server"}, {}}},
      {"dns_tls", {"option.RemoteTLSDNSServerOptions", {"dns_remote", "outbound_tls"}, {}}},
      {"dns_https",
       {"option.RemoteHTTPSDNSServerOptions",
        {"dns_tls"},
        {{"path", S}, {"method", S}, {"headers", X}}}},
      {"dns_fakeip",
       {"option.FakeIPDNSServerOptions", {}, {{"inet4_range", S}, {"inet6_range", S}}}},
      {"dns_dhcp", {"option.DHCPDNSServerOptions", {"dns_local"}, {{"interface", S}}}},

      // ---- shared option groups ----
      {"abstract_dialer",
       {"option.AbstractDialerOptions",
        {},
        {{"bind_interface", S},
         {"inet4_bind_address", S},
         {"inet6_bind_address", S},
         {"bind_address_no_port", B},
         {"protect_path", S},
         {"routing_mark", X},
         {"reuse_addr", B},
         {"netns", S},
         {"connect_timeout", S},
         {"tcp_fast_open", B},
         {"tcp_multi_path", B},
         {"disable_tcp_keep_alive", B},
         {"tcp_keep_alive", S},
         {"tcp_keep_alive_interval", S},
         {"udp_fragment", B},
         {"domain_resolver", X},
         {"network_strategy", S},
         {"network_type", L},
         {"fallback_network_type", L},
         {"fallback_delay", S},
         {"domain_strategy", S}}}},
      {"dialer", {"option.DialerOptions", {"abstract_dialer"}, {{"detour", S}}}},
      {"server", {"option.ServerOptions", {}, {{"server", S}, {"server_port", U16}}}},
      {"legacy_inbound",
       {"option.InboundOptions",
        {},
        {{"sniff", B},
         {"sniff_override_destination", B},
         {"sniff_timeout", S},
         {"domain_strategy", S},
         {"udp_disable_domain_unmapping", B}}}},
      {"listen",
       {"option.ListenOptions",
        {"legacy_inbound"},
        {{"listen", S},
         {"listen_port", U16},
         {"bind_interface", S},
         {"routing_mark", X},
         {"reuse_addr", B},
         {"netns", S},
         {"disable_tcp_keep_alive", B},
         {"tcp_keep_alive", S},
         {"tcp_keep_alive_interval", S},
         {"tcp_fast_open", B},
         {"tcp_multi_path", B},
         {"udp_fragment", B},
         {"udp_timeout", X},
         {"detour", S},
         {"proxy_protocol", B},
         {"proxy_protocol_accept_no_header", B}},
        false,
        {{kLegacyInboundFieldNames, kLegacyInboundFields}}}},
      {"outbound_tls", {"option.OutboundTLSOptionsContainer", {}, {{"tls", O, "tls"}}}},
      {"tls",
       {"option.OutboundTLSOptions",
        {},
        {{"enabled", B},
         {"engine", S},
         {"disable_sni", B},
         {"server_name", S},
         {"insecure", B},
         {"alpn", L},
         {"min_version", S},
         {"max_version", S},
         {"cipher_suites", L},
         {"curve_preferences", X},
         {"certificate", L},
         {"certificate_path", S},
         {"certificate_public_key_sha256", X},
         {"client_certificate", L},
         {"client_certificate_path", S},
         {"client_key", L},
         {"client_key_path", S},
         {"fragment", B},
         {"fragment_fallback_delay", S},
         {"record_fragment", B},
         {"spoof", S},
         {"spoof_method", S},
         {"kernel_tx", B},
         {"kernel_rx", B},
         {"handshake_timeout", S},
         {"ech", O, "ech"},
         {"utls", O, "utls"},
         {"reality", O, "reality"}}}},
      {"ech",
       {"option.OutboundECHOptions",
        {},
        {{"enabled", B},
         {"config", L},
         {"config_path", S},
         {"query_server_name", S},
         {"pq_signature_schemes_enabled", B},
         {"dynamic_record_sizing_disabled", B}}}},
      {"utls", {"option.OutboundUTLSOptions", {}, {{"enabled", B}, {"fingerprint", S}}}},
      {"reality",
       {"option.OutboundRealityOptions", {}, {{"enabled", B}, {"public_key", S}, {"short_id", S}}}},
      {"quic",
       {"option.QUICOptions",
        {},
        {{"idle_timeout", S},
         {"keep_alive_period", S},
         {"stream_receive_window", X},
         {"connection_receive_window", X},
         {"max_concurrent_streams", I},
         {"initial_packet_size", I},
         {"disable_path_mtu_discovery", B}}}},
      {"multiplex_container",
       {"option.OutboundMultiplexOptions", {}, {{"multiplex", O, "multiplex"}}}},
      {"multiplex",
       {"option.OutboundMultiplexOptions",
        {},
        {{"enabled", B},
         {"protocol", S},
         {"max_connections", I},
         {"min_streams", I},
         {"max_streams", I},
         {"padding", B},
         {"brutal", O, "brutal"}}}},
      {"brutal", {"option.BrutalOptions", {}, {{"enabled", B}, {"up_mbps", I}, {"down_mbps", I}}}},
      {"transport_container",
       {"option.V2RayTransportOptions", {}, {{"transport", O, "transport"}}}},
      {"transport_http",
       {"option.V2RayHTTPOptions",
        {},
        {{"host", L},
         {"path", S},
         {"method", S},
         {"headers", X},
         {"idle_timeout", S},
         {"ping_timeout", S}}}},
      {"transport_ws",
       {"option.V2RayWebsocketOptions",
        {},
        {{"path", S}, {"headers", X}, {"max_early_data", U32}, {"early_data_header_name", S}}}},
      {"transport_quic", {"option.V2RayQUICOptions", {}, {}}},
      {"transport_grpc",
       {"option.V2RayGRPCOptions",
        {},
        {{"service_name", S},
         {"idle_timeout", S},
         {"ping_timeout", S},
         {"permit_without_stream", B}}}},
      {"transport_httpupgrade",
       {"option.V2RayHTTPUpgradeOptions", {}, {{"host", S}, {"path", S}, {"headers", X}}}},

      // ---- inbounds ----
      {"outbound_common", {"option._Outbound", {}, {{"tag", S}}}},
      {"inbound_common", {"option._Inbound", {}, {{"tag", S}}}},
      {"inbound_tun",
       {"option.TunInboundOptions",
        {"legacy_inbound"},
        {{"interface_name", S},
         {"netns", S},
         {"mtu", U32},
         {"address", L},
         {"dns_mode", S},
         {"dns_address", L},
         {"auto_route", B},
         {"iproute2_table_index", I},
         {"iproute2_rule_index", I},
         {"auto_redirect", B},
         {"auto_redirect_input_mark", X},
         {"auto_redirect_output_mark", X},
         {"auto_redirect_reset_mark", X},
         {"auto_redirect_nfqueue", U16},
         {"auto_redirect_iproute2_fallback_rule_index", I},
         {"exclude_mptcp", B},
         {"loopback_address", L},
         {"strict_route", B},
         {"route_address", L},
         {"route_address_set", L},
         {"route_exclude_address", L},
         {"route_exclude_address_set", L},
         {"include_interface", L},
         {"exclude_interface", L},
         {"include_uid", X},
         {"include_uid_range", L},
         {"exclude_uid", X},
         {"exclude_uid_range", L},
         {"include_android_user", X},
         {"include_package", L},
         {"exclude_package", L},
         {"include_mac_address", L},
         {"exclude_mac_address", L},
         {"udp_timeout", X},
         {"udp_mapping", S},
         {"udp_filtering", S},
         {"udp_nat_max", U32},
         {"stack", S},
         {"platform", X},
         {"gso", B},
         {"inet4_address", L},
         {"inet6_address", L},
         {"inet4_route_address", L},
         {"inet6_route_address", L},
         {"inet4_route_exclude_address", L},
         {"inet6_route_exclude_address", L},
         {"endpoint_independent_nat", B}},
        false,
        {{{"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
           "inet4_route_exclude_address", "inet6_route_exclude_address"},
          "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box "
          "1.12.0",
          true},
         {{"gso"},
          "GSO option in tun is deprecated in sing-box 1.11.0 and removed in sing-box 1.12.0",
          true},
         {kLegacyInboundFieldNames, kLegacyInboundFields, true}}}},
      {"inbound_socks",
       {"option.SocksInboundOptions", {"listen"}, {{"users", X}, {"domain_resolver", X}}}},
      {"inbound_mixed",
       {"option.HTTPMixedInboundOptions",
        {"listen"},
        {{"users", X}, {"domain_resolver", X}, {"set_system_proxy", B}, {"tls", X}}}},
      {"inbound_direct",
       {"option.DirectInboundOptions",
        {"listen"},
        {{"network", L}, {"override_address", S}, {"override_port", U16}}}},

      // ---- outbounds ----
      {"outbound_direct",
       {"option.DirectOutboundOptions",
        {"dialer"},
        {{"override_address", S}, {"override_port", U16}, {"proxy_protocol", U8}},
        false,
        {{{"override_address", "override_port"},
          "destination override fields in direct outbound are deprecated in sing-box 1.11.0 and "
          "removed in "
          "sing-box 1.13.0, use route options instead"}}}},
      {"outbound_block", {"option.StubOptions", {}, {}}},
      {"outbound_socks",
       {"option.SOCKSOutboundOptions",
        {"dialer", "server"},
        {{"version", S}, {"username", S}, {"password", S}, {"network", L}, {"udp_over_tcp", X}}}},
      {"outbound_http",
       {"option.HTTPOutboundOptions",
        {"dialer", "server", "outbound_tls"},
        {{"username", S}, {"password", S}, {"path", S}, {"headers", X}}}},
      {"outbound_shadowsocks",
       {"option.ShadowsocksOutboundOptions",
        {"dialer", "server", "multiplex_container"},
        {{"method", S},
         {"password", S},
         {"plugin", S},
         {"plugin_opts", S},
         {"network", L},
         {"udp_over_tcp", X}}}},
      {"outbound_vmess",
       {"option.VMessOutboundOptions",
        {"dialer", "server", "outbound_tls", "multiplex_container", "transport_container"},
        {{"uuid", S},
         {"security", S},
         {"alter_id", I},
         {"global_padding", B},
         {"authenticated_length", B},
         {"network", L},
         {"packet_encoding", S}}}},
      {"outbound_vless",
       {"option.VLESSOutboundOptions",
        {"dialer", "server", "outbound_tls", "multiplex_container", "transport_container"},
        {{"uuid", S}, {"flow", S}, {"network", L}, {"packet_encoding", S}}}},
      {"outbound_trojan",
       {"option.TrojanOutboundOptions",
        {"dialer", "server", "outbound_tls", "multiplex_container", "transport_container"},
        {{"password", S}, {"network", L}}}},
      {"outbound_anytls",
       {"option.AnyTLSOutboundOptions",
        {"dialer", "server", "outbound_tls"},
        {{"password", S},
         {"idle_session_check_interval", S},
         {"idle_session_timeout", S},
         {"min_idle_session", I},
         {"client_metadata", S}}}},
      {"outbound_hysteria",
       {"option.HysteriaOutboundOptions",
        {"dialer", "server", "outbound_tls", "quic"},
        {{"server_ports", L},
         {"hop_interval", S},
         {"up", X},
         {"up_mbps", I},
         {"down", X},
         {"down_mbps", I},
         {"obfs", S},
         {"auth", X},
         {"auth_str", S},
         {"recv_window_conn", X},
         {"recv_window", X},
         {"disable_mtu_discovery", B},
         {"network", L}}}},
      {"outbound_hysteria2",
       {"option.Hysteria2OutboundOptions",
        {"dialer", "server", "outbound_tls", "quic"},
        {{"server_ports", L},
         {"hop_interval", S},
         {"hop_interval_max", S},
         {"up_mbps", I},
         {"down_mbps", I},
         {"obfs", O, "hysteria2_obfs"},
         {"password", S},
         {"network", L},
         {"bbr_profile", S},
         {"brutal_debug", B},
         {"disable_chrome_parrot", B},
         {"realm", X}}}},
      {"hysteria2_obfs_common", {"option._Hysteria2Obfs", {}, {{"password", S}}}},
      {"hysteria2_obfs_salamander", {"option._Hysteria2Obfs", {}, {}, true}},
      {"hysteria2_obfs_gecko",
       {"option.Hysteria2ObfsGecko", {}, {{"min_packet_size", I}, {"max_packet_size", I}}}},
      {"outbound_tuic",
       {"option.TUICOutboundOptions",
        {"dialer", "server", "outbound_tls", "quic"},
        {{"uuid", S},
         {"password", S},
         {"congestion_control", S},
         {"udp_relay_mode", S},
         {"udp_over_stream", B},
         {"zero_rtt_handshake", B},
         {"heartbeat", S},
         {"network", L}}}},

      // ---- route ----
      {"route",
       {"option.RouteOptions",
        {},
        {{"geoip", X},
         {"geosite", X},
         {"rules", A, "route_rule"},
         {"rule_set", A, "rule_set"},
         {"final", S},
         {"find_process", B},
         {"find_neighbor", B},
         {"dhcp_lease_files", L},
         {"auto_detect_interface", B},
         {"override_android_vpn", B},
         {"default_interface", S},
         {"default_mark", X},
         {"default_domain_resolver", X},
         {"default_network_strategy", S},
         {"default_network_type", L},
         {"default_fallback_network_type", L},
         {"default_fallback_delay", S},
         {"default_http_client", S}}}},
      {"rule_set_common", {"option._RuleSet", {}, {{"tag", L}, {"format", S}}}},
      {"rule_set_inline", {"option.PlainRuleSet", {}, {{"rules", X}}}},
      {"rule_set_local", {"option.LocalRuleSet", {}, {{"path", S}}}},
      {"rule_set_remote",
       {"option.RemoteRuleSet",
        {},
        {{"url", S},
         {"initial_path", S},
         {"http_client", X},
         {"update_interval", S},
         {"download_detour", S}}}},
      // Match conditions shared by route and DNS rules.
      {"rule_match",
       {"option.RawDefaultRule",
        {},
        {{"inbound", L},
         {"ip_version", I},
         {"network", L},
         {"auth_user", L},
         {"protocol", L},
         {"domain", L},
         {"domain_suffix", L},
         {"domain_keyword", L},
         {"domain_regex", L},
         {"geosite", L},
         {"source_geoip", L},
         {"geoip", L},
         {"source_ip_cidr", L},
         {"source_ip_is_private", B},
         {"ip_cidr", L},
         {"ip_is_private", B},
         {"source_port", P},
         {"source_port_range", L},
         {"port", P},
         {"port_range", L},
         {"process_name", L},
         {"process_path", L},
         {"process_path_regex", L},
         {"package_name", L},
         {"package_name_regex", L},
         {"user", L},
         {"user_id", X},
         {"clash_mode", S},
         {"network_type", L},
         {"network_is_expensive", B},
         {"network_is_constrained", B},
         {"wifi_ssid", L},
         {"wifi_bssid", L},
         {"interface_address", X},
         {"network_interface_address", X},
         {"default_interface_address", L},
         {"source_mac_address", L},
         {"source_hostname", L},
         {"preferred_by", L},
         {"rule_set", L},
         {"rule_set_ip_cidr_match_source", B},
         {"rule_set_ipcidr_match_source", B},
         {"invert", B}}}},
      {"route_match", {"option.RawDefaultRule", {"rule_match"}, {{"client", L}}}},
      {"route_logical",
       {"option.RawLogicalRule", {}, {{"mode", S}, {"rules", A, "route_rule"}, {"invert", B}}}},
      {"route_options",
       {"option.RawRouteOptionsActionOptions",
        {},
        {{"override_address", S},
         {"override_port", U16},
         {"network_strategy", S},
         {"fallback_delay", U32},
         {"udp_disable_domain_unmapping", B},
         {"udp_connect", B},
         {"udp_timeout", S},
         {"tls_fragment", B},
         {"tls_fragment_fallback_delay", S},
         {"tls_record_fragment", B},
         {"tls_spoof", S},
         {"tls_spoof_method", S}}}},
      {"route_options_action", {"option.RouteOptionsActionOptions", {"route_options"}, {}, true}},
      {"route_action", {"option.RouteActionOptions", {"route_options"}, {{"outbound", S}}}},
      {"direct_action", {"option.DirectActionOptions", {"abstract_dialer"}, {}}},
      {"reject_action", {"option.RejectActionOptions", {}, {{"method", S}, {"no_drop", B}}, true}},
      {"no_action", {"option._RuleAction", {}, {}}},
      {"sniff_action", {"option.RouteActionSniff", {}, {{"sniffer", L}, {"timeout", S}}}},
      {"resolve_action",
       {"option.RouteActionResolve",
        {},
        {{"server", S},
         {"timeout", S},
         {"strategy", S},
         {"disable_cache", B},
         {"disable_optimistic_cache", B},
         {"rewrite_ttl", U32},
         {"client_subnet", S}}}},
      {"dns_match",
       {"option.RawDefaultDNSRule",
        {"rule_match"},
        {{"query_type", X},
         {"query_client_subnet", L},
         {"query_dnssec", B},
         {"outbound", L},
         {"match_response", X},
         {"ip_accept_any", B},
         {"response_rcode", X},
         {"response_answer", X},
         {"response_ns", X},
         {"response_extra", X},
         {"rule_set_ip_cidr_accept_empty", B}}}},
      {"dns_logical",
       {"option.RawLogicalDNSRule", {}, {{"mode", S}, {"rules", A, "dns_rule"}, {"invert", B}}}},
      {"dns_action_common", {"option._DNSRuleAction", {}, {{"race", B}}}},
      {"dns_action_options",
       {"option.AbstractDNSRouteActionOptions",
        {},
        {{"timeout", S},
         {"strategy", S},
         {"disable_cache", B},
         {"disable_optimistic_cache", B},
         {"rewrite_ttl", U32},
         {"client_subnet", S},
         {"remove_client_subnet", B}}}},
      {"dns_route_action",
       {"option.DNSRouteActionOptions",
        {"dns_action_options"},
        {{"server", S}, {"speculative", B}}}},
      {"dns_evaluate_action",
       {"option.DNSEvaluateActionOptions",
        {"dns_action_options"},
        {{"server", S}, {"tag", S}, {"speculative", B}}}},
      {"dns_route_options_action",
       {"option.DNSRouteOptionsActionOptions", {"dns_action_options"}, {}, true}},
      {"dns_predefined_action",
       {"option.DNSRouteActionPredefined",
        {},
        {{"rcode", S}, {"answer", X}, {"ns", X}, {"extra", X}}}},
  };
  return table;
}

const std::map<std::string_view, Family>& families() {
  static const std::map<std::string_view, Family> table = {
      {"outbound",
       {"type",
        "option._Outbound",
        "outbound_common",
        "",
        {{"direct", "outbound_direct"},
         {"block", "outbound_block"},
         {"socks", "outbound_socks"},
         {"http", "outbound_http"},
         {"shadowsocks", "outbound_shadowsocks"},
         {"vmess", "outbound_vmess"},
         {"vless", "outbound_vless"},
         {"trojan", "outbound_trojan"},
         {"anytls", "outbound_anytls"},
         {"hysteria", "outbound_hysteria"},
         {"hysteria2", "outbound_hysteria2"},
         {"tuic", "outbound_tuic"},
         {"selector", ""},
         {"urltest", ""},
         {"naive", ""},
         {"tor", ""},
         {"ssh", ""},
         {"shadowtls", ""},
         {"snell", ""},
         {"bridge", ""},
         {"wireguard", ""}},
        {{"dns",
          "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule "
          "actions instead"}},
        "unknown outbound type: "}},
      {"inbound",
       {"type",
        "option._Inbound",
        "inbound_common",
        "",
        {{"tun", "inbound_tun"},
         {"mixed", "inbound_mixed"},
         {"http", "inbound_mixed"},
         {"socks", "inbound_socks"},
         {"direct", "inbound_direct"},
         {"redirect", ""},
         {"tproxy", ""},
         {"shadowsocks", ""},
         {"snell", ""},
         {"vmess", ""},
         {"trojan", ""},
         {"naive", ""},
         {"shadowtls", ""},
         {"vless", ""},
         {"anytls", ""},
         {"hysteria", ""},
         {"hysteria2", ""},
         {"tuic", ""},
         {"cloudflared", ""}},
        {},
        "unknown inbound type: "}},
      {"dns_server",
       {"type",
        "option._DNSServerOptions",
        "dns_server_common",
        "legacy",
        {{"local", "dns_local"},
         {"hosts", "dns_hosts"},
         {"tcp", "dns_remote"},
         {"udp", "dns_remote"},
         {"tls", "dns_tls"},
         {"quic", "dns_tls"},
         {"https", "dns_https"},
         {"h3", "dns_https"},
         {"fakeip", "dns_fakeip"},
         {"dhcp", "dns_dhcp"},
         {"mdns", ""},
         {"tailscale", ""},
         {"resolved", ""},
         {"openconnect", ""},
         {"openvpn", ""}},
        {{"legacy",
          "legacy DNS server formats are deprecated in sing-box 1.12.0 and removed in sing-box "
          "1.14.0, checkout "
          "migration: https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats"}},
        "unknown transport type: "}},
      {"transport",
       {"type",
        "option._V2RayTransportOptions",
        "",
        "",
        {{"http", "transport_http"},
         {"ws", "transport_ws"},
         {"quic", "transport_quic"},
         {"grpc", "transport_grpc"},
         {"httpupgrade", "transport_httpupgrade"}},
        {},
        "unknown transport type: "}},
      {"hysteria2_obfs",
       {"type",
        "option._Hysteria2Obfs",
        "hysteria2_obfs_common",
        "",
        {{"salamander", "hysteria2_obfs_salamander"}, {"gecko", "hysteria2_obfs_gecko"}},
        {},
        "unknown obfs type: "}},
      {"rule_set",
       {"type",
        "option._RuleSet",
        "rule_set_common",
        "inline",
        {{"inline", "rule_set_inline"}, {"local", "rule_set_local"}, {"remote", "rule_set_remote"}},
        {},
        "unknown rule-set type: "}},
      {"route_action",
       {"action",
        "option._RuleAction",
        "",
        "route",
        {{"route", "route_action"},
         {"route-options", "route_options_action"},
         {"direct", "direct_action"},
         {"bypass", "route_action"},
         {"reject", "reject_action"},
         {"hijack-dns", "no_action"},
         {"sniff", "sniff_action"},
         {"resolve", "resolve_action"}},
        {},
        "unknown rule action: "}},
      {"dns_action",
       {"action",
        "option._DNSRuleAction",
        "dns_action_common",
        "route",
        {{"route", "dns_route_action"},
         {"evaluate", "dns_evaluate_action"},
         {"respond", "no_action"},
         {"route-options", "dns_route_options_action"},
         {"reject", "reject_action"},
         {"predefined", "dns_predefined_action"}},
        {},
        "unknown DNS rule action: "}},
  };
  return table;
}

const std::map<std::string_view, RuleFamily>& rule_families() {
  static const std::map<std::string_view, RuleFamily> table = {
      {"route_rule",
       {"option._Rule",
        "route_match",
        "route_logical",
        "route_action",
        {"route_action"},
        "rule action is not supported in nested rules"}},
      {"dns_rule",
       {"option._DNSRule",
        "dns_match",
        "dns_logical",
        "dns_action",
        {"dns_action_common", "dns_route_action", "dns_evaluate_action"},
        "DNS rule action is not supported in nested rules"}},
  };
  return table;
}

const Kind* kind_named(std::string_view name) {
  auto it = kinds().find(name);
  return it == kinds().end() ? nullptr : &it->second;
}

// The field of that name in the kind or the groups it embeds.
const Field* find_field(const Kind& kind, std::string_view name) {
  for (const auto& field : kind.fields) {
    if (field.name == name) return &field;
  }
  for (auto include : kind.includes) {
    if (const Field* field = find_field(*kind_named(include), name)) return field;
  }
  return nullptr;
}

// A member's text; "" when it is absent or not text.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value other than Go's zero value: what makes a retired field count as used.
bool is_set(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  if (value.is_number()) return value != json(0);
  return false;
}

// The first retired group of the kind (or its groups) that the object uses.
const Retired* used_retirement(const json& object, const Kind& kind, bool at_start) {
  for (const auto& retired : kind.retired) {
    if (retired.at_start != at_start) continue;
    for (auto name : retired.fields) {
      auto it = object.find(std::string(name));
      if (it != object.end() && is_set(*it)) return &retired;
    }
  }
  for (auto include : kind.includes) {
    if (const Retired* retired = used_retirement(object, *kind_named(include), at_start))
      return retired;
  }
  return nullptr;
}

// How Go's decoder names a JSON value that does not fit.
std::string describe(const json& value, bool numeric_target) {
  switch (value.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return numeric_target ? "number " + value.dump() : "number";
  }
}

std::string type_error(const json& value, std::string_view go_type, bool numeric_target = false) {
  return "json: cannot unmarshal " + describe(value, numeric_target) + " into Go value of type " +
         std::string(go_type);
}

// Objects sing-box decodes with a decoder of their own: the Go type a field holding one declares,
// and the type that decoder names when the value is not an object.
struct OwnDecoder {
  std::string_view field_type;
  std::string_view value_type;
};

const std::map<std::string_view, OwnDecoder>& own_decoders() {
  static const std::map<std::string_view, OwnDecoder> table = {
      {"dns", {"option.DNSOptions", "option.removedLegacyDNSOptions"}},
      {"outbound", {"option.Outbound", "option._Outbound"}},
      {"inbound", {"option.Inbound", "option._Inbound"}},
      {"dns_server", {"option.DNSServerOptions", "option._DNSServerOptions"}},
      {"transport", {"option.V2RayTransportOptions", "option._V2RayTransportOptions"}},
      {"hysteria2_obfs", {"option.Hysteria2Obfs", "option._Hysteria2Obfs"}},
      {"rule_set", {"option.RuleSet", "option._RuleSet"}},
      {"route_rule", {"option.Rule", "option._Rule"}},
      {"dns_rule", {"option.DNSRule", "option._DNSRule"}},
  };
  return table;
}

std::string_view field_type_of(std::string_view name) {
  if (auto it = own_decoders().find(name); it != own_decoders().end()) return it->second.field_type;
  return kind_named(name)->go_type;
}

// "option.TunInboundOptions" -> "TunInboundOptions", as Go names a struct in its errors.
std::string_view struct_name(std::string_view go_type) {
  return go_type.substr(go_type.find('.') + 1);
}

struct Scalar {
  std::string_view go_type;
  json::value_t literal;  // json::value_t::number_integer: any integer within [min, max]
  std::int64_t min = 0, max = 0;
  bool numeric() const { return literal == json::value_t::number_integer; }
};

Scalar scalar_of(Shape shape) {
  constexpr auto kInteger = json::value_t::number_integer;
  switch (shape) {
    case Shape::kBool: return {"bool", json::value_t::boolean};
    case Shape::kInt: return {"int", kInteger, INT64_MIN, INT64_MAX};
    case Shape::kUint8: return {"uint8", kInteger, 0, 0xff};
    case Shape::kUint16:
    case Shape::kPorts: return {"uint16", kInteger, 0, 0xffff};
    case Shape::kUint32: return {"uint32", kInteger, 0, 0xffffffff};
    default: return {"string", json::value_t::string};
  }
}

bool fits(const json& value, const Scalar& scalar) {
  if (!scalar.numeric()) return value.type() == scalar.literal;
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(scalar.max);
  if (!value.is_number_integer()) return false;
  const auto number = value.get<std::int64_t>();
  return number >= scalar.min && number <= scalar.max;
}

const json kEmptyObject = json::object();

class Decoder {
 public:
  Status options(const json& config) {
    if (!config.is_object()) return Error{type_error(config, "option._Options")};
    return members(config, {"options"}, {});
  }

 private:
  // One step of sing-box's path form, outbounds[0].tls["odd.key"]: ".key", "[\"odd.key\"]" or
  // "[0]".
  struct Scope {
    Decoder& decoder;
    std::size_t before;
    Scope(Decoder& d, const std::string& key) : decoder(d), before(d.path_.size()) {
      const bool simple = !key.empty() && key.find_first_of(".[]") == std::string::npos;
      decoder.path_ += simple ? "." + key : "[" + json(key).dump() + "]";
    }
    Scope(Decoder& d, std::size_t index) : decoder(d), before(d.path_.size()) {
      decoder.path_ += "[" + std::to_string(index) + "]";
    }
    ~Scope() { decoder.path_.resize(before); }
  };

  // Inside a field of a Go struct, as Go's decoder names it in a type error.
  struct FieldScope {
    Decoder& decoder;
    std::string_view saved_struct;
    FieldScope(Decoder& d, std::string_view owner, const std::string& key)
        : decoder(d), saved_struct(d.struct_) {
      decoder.struct_ = struct_name(owner);
      decoder.fields_.push_back(key);
    }
    ~FieldScope() {
      decoder.fields_.pop_back();
      decoder.struct_ = saved_struct;
    }
  };

  // A decoder of its own: its type errors name fields from its root.
  struct RootScope {
    Decoder& decoder;
    std::string_view saved_struct;
    std::vector<std::string> saved_fields;
    explicit RootScope(Decoder& d)
        : decoder(d), saved_struct(d.struct_), saved_fields(std::move(d.fields_)) {
      decoder.struct_ = {};
      decoder.fields_.clear();
    }
    ~RootScope() {
      decoder.struct_ = saved_struct;
      decoder.fields_ = std::move(saved_fields);
    }
  };

  // A value of the wrong shape for the field being decoded.
  Error shape_error(const json& value, std::string_view go_type,
                    bool numeric_target = false) const {
    if (struct_.empty()) return fail(type_error(value, go_type, numeric_target));
    std::string field;
    for (const auto& name : fields_) field += (field.empty() ? "" : ".") + name;
    return fail("json: cannot unmarshal " + describe(value, numeric_target) +
                " into Go struct field " + std::string(struct_) + "." + field + " of type " +
                std::string(go_type));
  }

  std::string where() const { return path_.starts_with('.') ? path_.substr(1) : path_; }

  Error fail(std::string_view message) const {
    std::string at = where();
    return Error{at.empty() ? std::string(message) : at + ": " + std::string(message)};
  }

  // Members of an object made of the given kinds; `handled` keys were looked at by the caller.
  Status members(const json& object, const std::vector<std::string_view>& parts,
                 const std::vector<std::string_view>& handled) {
    bool lenient = false;
    for (auto part : parts) lenient = lenient || kind_named(part)->lenient;
    for (const auto& [key, value] : object.items()) {
      if (std::find(handled.begin(), handled.end(), key) != handled.end()) continue;
      const Field* field = nullptr;
      std::string_view owner;
      for (auto part : parts) {
        if (field) break;
        field = find_field(*kind_named(part), key);
        owner = kind_named(part)->go_type;
      }
      Scope scope(*this, key);
      if (!field) {
        if (lenient) continue;
        return fail("json: unknown field " + json(key).dump());
      }
      FieldScope in_field(*this, owner, key);
      if (auto status = member(value, *field); !status.ok()) return status;
    }
    for (auto part : parts) {
      if (const Retired* retired = used_retirement(object, *kind_named(part), false))
        return fail(retired->message);
    }
    return {};
  }

  Status member(const json& value, const Field& field) {
    if (value.is_null()) return {};  // Go leaves the zero value
    switch (field.shape) {
      case Shape::kAny: return {};
      case Shape::kStrings:
      case Shape::kPorts: return listable(value, scalar_of(field.shape));
      case Shape::kObject: return object_of(value, field.kind);
      case Shape::kObjects: {
        if (!value.is_array())
          return shape_error(value, "[]" + std::string(field_type_of(field.kind)));
        for (std::size_t i = 0; i < value.size(); ++i) {
          Scope scope(*this, i);
          if (auto status = object_of(value[i], field.kind); !status.ok()) return status;
        }
        return {};
      }
      default: {
        const Scalar scalar = scalar_of(field.shape);
        if (!fits(value, scalar)) return shape_error(value, scalar.go_type, scalar.numeric());
        return {};
      }
    }
  }

  // One value or an array of them; sing-box tries both and reports both failures.
  Status listable(const json& value, const Scalar& scalar) {
    const std::string single = scalar.numeric() && value.is_number()
                                   ? type_error(value, scalar.go_type, true)
                                   : type_error(value, scalar.go_type);
    if (!value.is_array()) {
      if (fits(value, scalar)) return {};
      return fail("(" + single + " | " + type_error(value, "[]" + std::string(scalar.go_type)) +
                  ")");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i].is_null() || fits(value[i], scalar)) continue;
      return fail("(" + single + " | [" + std::to_string(i) +
                  "]: " + type_error(value[i], scalar.go_type, scalar.numeric()) + ")");
    }
    return {};
  }

  Status object_of(const json& value, std::string_view name) {
    auto own = own_decoders().find(name);
    if (own == own_decoders().end()) {
      if (!value.is_object()) return shape_error(value, kind_named(name)->go_type);
      return members(value, {name}, {});
    }
    RootScope root(*this);
    // Its own decoder reads null as an empty object.
    const json& object = value.is_null() ? kEmptyObject : value;
    if (!object.is_object()) return fail(type_error(object, own->second.value_type));
    if (auto family = families().find(name); family != families().end()) {
      if (auto status = variant_object(object, family->second); !status.ok()) return status;
      return name == "rule_set" ? rule_set_details(object) : Status{};
    }
    if (auto rules = rule_families().find(name); rules != rule_families().end())
      return rule(object, rules->second);
    return members(object, {name}, {});
  }

  // A member of the Go struct `owner` that must be text when present; absent or null reads as "".
  Result<std::string> text_member(const json& object, std::string_view key,
                                  std::string_view owner) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    Scope scope(*this, std::string(key));
    FieldScope in_field(*this, owner, std::string(key));
    return shape_error(*it, "string");
  }

  // The variant the family's member selects, or sing-box's refusal of it.
  Result<std::string_view> select(const json& object, const Family& family) {
    auto chosen = text_member(object, family.key, family.key_struct);
    if (!chosen.ok()) return Error{chosen.error()};
    std::string value = chosen.value().empty() ? std::string(family.when_absent) : chosen.value();
    if (auto removed = family.removed.find(value); removed != family.removed.end())
      return fail(removed->second);
    auto variant = family.variants.find(value);
    if (variant == family.variants.end()) return fail(std::string(family.unknown) + value);
    return variant->second;
  }

  Status variant_object(const json& object, const Family& family) {
    auto variant = select(object, family);
    if (!variant.ok()) return Error{variant.error()};
    if (variant.value().empty()) return {};  // known by name only
    std::vector<std::string_view> parts = {variant.value()};
    if (!family.common.empty()) parts.insert(parts.begin(), family.common);
    return members(object, parts, {family.key});
  }

  // What sing-box checks of a rule set once its members are read: every tag named, and a format
  // given or told by the file's extension.
  Status rule_set_details(const json& set) {
    const json tag = set.contains("tag") ? set.at("tag") : json();
    const json tags = tag.is_array() ? tag : json::array({tag});
    bool missing = tags.empty();
    for (const auto& each : tags)
      missing = missing || !each.is_string() || each.get_ref<const std::string&>().empty();
    if (missing) return fail("missing tag");
    const std::string type = text_of(set, "type");
    if (type.empty() || type == "inline") return {};
    std::string format = text_of(set, "format");
    if (format.empty()) {
      const std::string source = text_of(set, type == "local" ? "path" : "url");
      if (source.ends_with(".json")) format = "source";
      if (source.ends_with(".srs")) format = "binary";
    }
    if (format.empty()) return fail("missing format");
    if (format != "source" && format != "binary") return fail("unknown rule-set format: " + format);
    return {};
  }

  Status rule(const json& object, const RuleFamily& family) {
    auto type = text_member(object, "type", family.type_struct);
    if (!type.ok()) return Error{type.error()};
    const bool logical = type.value() == "logical";
    if (!logical && !type.value().empty() && type.value() != "default") {
      return fail("unknown rule type: " + type.value());
    }
    const Family& actions = families().at(family.actions);
    if (depth_ > 0) {
      for (const auto& [key, value] : object.items()) {
        bool action_key = key == actions.key;
        for (auto kind : family.nested_action_kinds)
          action_key = action_key || find_field(*kind_named(kind), key);
        if (action_key) return fail(family.nested_refusal);
      }
    }
    auto action = select(object, actions);
    if (!action.ok()) return Error{action.error()};
    std::vector<std::string_view> parts = {logical ? family.logical : family.match, action.value()};
    if (!actions.common.empty()) parts.push_back(actions.common);
    ++depth_;
    Status status = members(object, parts, {"type", actions.key});
    --depth_;
    return status;
  }

  std::string path_;
  int depth_ = 0;  // how deep inside logical rules the decoder is
  // The Go struct being decoded and the field names from the current decoder's root to the field.
  std::string_view struct_;
  std::vector<std::string> fields_;
};

}  // namespace

Status decode_options(const json& config) { return Decoder().options(config); }

Status retired_field_refusals(const json& config) {
  const json inbounds = config.value("inbounds", json::array());
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    const std::string type = text_of(inbounds[i], "type");
    auto variant = families().at("inbound").variants.find(type);
    if (variant == families().at("inbound").variants.end() || variant->second.empty()) continue;
    if (const Retired* retired = used_retirement(inbounds[i], *kind_named(variant->second), true)) {
      return Error{"initialize inbound[" + std::to_string(i) +
                   "]: " + std::string(retired->message)};
    }
  }
  return {};
}

}  // namespace mivra::testing::fake_sing_box
