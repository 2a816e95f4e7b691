#include "profile/outbound_sanitizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "profile/public_host.h"
#include "profile/shadowsocks_plugin.h"

namespace mivra {
namespace {

// The keys sing-box reads for each protocol beside `type`, `tag`, `server`, `server_port` and
// `detour`: it refuses a configuration whose outbound holds a key of another protocol.
constexpr std::string_view kShadowsocksKeys[] = {
    "method", "password", "plugin", "plugin_opts", "network", "udp_over_tcp", "multiplex"};
constexpr std::string_view kVmessKeys[] = {
    "uuid", "security", "alter_id", "network", "packet_encoding", "tls", "transport", "multiplex"};
constexpr std::string_view kVlessKeys[] = {"uuid", "flow",      "network",  "packet_encoding",
                                           "tls",  "transport", "multiplex"};
constexpr std::string_view kTrojanKeys[] = {"password", "network", "tls", "transport", "multiplex"};
constexpr std::string_view kAnytlsKeys[] = {"password", "idle_session_check_interval",
                                            "idle_session_timeout", "min_idle_session", "tls"};
constexpr std::string_view kHysteriaKeys[] = {
    "server_ports", "hop_interval", "up_mbps", "down_mbps", "obfs", "auth_str", "network", "tls"};
constexpr std::string_view kHysteria2Keys[] = {
    "server_ports", "hop_interval", "up_mbps", "down_mbps", "obfs", "password", "network", "tls"};
constexpr std::string_view kTuicKeys[] = {"uuid",           "password",        "congestion_control",
                                          "udp_relay_mode", "udp_over_stream", "zero_rtt_handshake",
                                          "heartbeat",      "network",         "tls"};
constexpr std::string_view kSocksKeys[] = {"version", "username", "password", "network"};
constexpr std::string_view kHttpKeys[] = {"username", "password", "tls"};

// The keys sing-box reads for each transport type beside `type`.
constexpr std::string_view kWsKeys[] = {"path", "headers", "max_early_data",
                                        "early_data_header_name"};
constexpr std::string_view kGrpcKeys[] = {"service_name"};
constexpr std::string_view kHttpTransportKeys[] = {"host", "path", "headers"};

// A kind of object chosen by its `type`, with the keys it may hold.
struct Kind {
  std::string_view type;
  std::span<const std::string_view> keys;

  bool keeps(std::string_view key) const { return std::ranges::find(keys, key) != keys.end(); }
};

constexpr Kind kProtocols[] = {{"shadowsocks", kShadowsocksKeys},
                               {"vmess", kVmessKeys},
                               {"vless", kVlessKeys},
                               {"trojan", kTrojanKeys},
                               {"anytls", kAnytlsKeys},
                               {"hysteria", kHysteriaKeys},
                               {"hysteria2", kHysteria2Keys},
                               {"tuic", kTuicKeys},
                               {"socks", kSocksKeys},
                               {"http", kHttpKeys}};
constexpr Kind kTransports[] = {{"ws", kWsKeys},
                                {"grpc", kGrpcKeys},
                                {"http", kHttpTransportKeys},
                                {"httpupgrade", kHttpTransportKeys},
                                {"quic", {}}};

constexpr std::array<std::string_view, 16> kPlainStringKeys = {"uuid",
                                                               "password",
                                                               "method",
                                                               "username",
                                                               "flow",
                                                               "security",
                                                               "network",
                                                               "packet_encoding",
                                                               "auth_str",
                                                               "congestion_control",
                                                               "udp_relay_mode",
                                                               "idle_session_check_interval",
                                                               "idle_session_timeout",
                                                               "heartbeat",
                                                               "hop_interval",
                                                               "version"};

constexpr std::array<std::string_view, 4> kCountKeys = {"alter_id", "up_mbps", "down_mbps",
                                                        "min_idle_session"};
constexpr std::array<std::string_view, 2> kFlagKeys = {"udp_over_stream", "zero_rtt_handshake"};
constexpr std::array<std::string_view, 3> kMultiplexProtocols = {"smux", "yamux", "h2mux"};
constexpr std::array<std::string_view, 3> kMultiplexCounts = {"max_connections", "min_streams",
                                                              "max_streams"};

constexpr std::size_t kMaxListItems = 8;

constexpr std::string_view kUnsupportedProtocol = "不支持或不允许的代理出站协议：";

// What sing-box implements of the settings that change what goes on the wire. A node that asks
// for anything else cannot work, with the setting or without it.
constexpr std::array<std::string_view, 2> kVlessFlows = {"", "xtls-rprx-vision"};
constexpr std::array<std::string_view, 7> kVmessSecurities = {
    "", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"};
constexpr std::array<std::string_view, 18> kShadowsocksMethods = {"none",
                                                                  "aes-128-gcm",
                                                                  "aes-192-gcm",
                                                                  "aes-256-gcm",
                                                                  "chacha20-ietf-poly1305",
                                                                  "xchacha20-ietf-poly1305",
                                                                  "2022-blake3-aes-128-gcm",
                                                                  "2022-blake3-aes-256-gcm",
                                                                  "2022-blake3-chacha20-poly1305",
                                                                  "aes-128-ctr",
                                                                  "aes-192-ctr",
                                                                  "aes-256-ctr",
                                                                  "aes-128-cfb",
                                                                  "aes-192-cfb",
                                                                  "aes-256-cfb",
                                                                  "rc4-md5",
                                                                  "chacha20-ietf",
                                                                  "xchacha20"};
// Transport types that mean plain TCP: the outbound simply has no transport.
constexpr std::array<std::string_view, 2> kPlainTcpTransports = {"tcp", "raw"};
// uTLS is switched on with this fingerprint for a reality outbound that names none.
constexpr std::string_view kDefaultRealityFingerprint = "chrome";
constexpr std::string_view kUnsupportedSetting = "线路使用了代理核心不支持的设置：";
constexpr std::string_view kControlInCredentials = "线路的用户名或密码包含控制字符。";

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

template <std::size_t N>
const Kind* kind_named(std::string_view type, const Kind (&kinds)[N]) {
  const auto found = std::ranges::find(kinds, type, &Kind::type);
  return found == std::end(kinds) ? nullptr : &*found;
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member when it is a string of at most `max_bytes` bytes.
std::optional<std::string> bounded_string(const Json& object, std::string_view key,
                                          std::size_t max_bytes) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > max_bytes) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> bounded_unsigned(const Json& object, std::string_view key,
                                              std::uint64_t max) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const auto number = json_unsigned(*value);
  if (!number || *number > max) return std::nullopt;
  return number;
}

void copy_string(const Json& from, Json& to, std::string_view key, std::size_t max_bytes) {
  if (auto text = bounded_string(from, key, max_bytes)) to[std::string(key)] = std::move(*text);
}

void copy_unsigned(const Json& from, Json& to, std::string_view key, std::uint64_t max) {
  if (auto number = bounded_unsigned(from, key, max)) to[std::string(key)] = *number;
}

void copy_bool(const Json& from, Json& to, std::string_view key) {
  const Json* value = member(from, key);
  if (value != nullptr && value->is_boolean()) to[std::string(key)] = value->get<bool>();
}

// `enabled` of a nested object: only an explicit false switches it off.
bool enabled_unless_false(const Json& object) {
  const Json* value = member(object, "enabled");
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

// A string that is absent or of another type counts as "".
std::optional<std::string> optional_bounded_string(const Json& object, std::string_view key,
                                                   std::size_t max_bytes) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::string();
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > max_bytes) return std::nullopt;
  return text;
}

std::optional<Json> sanitize_server_ports(const Json& input) {
  if (!input.is_array()) return std::nullopt;
  Json ports = Json::array();
  for (const auto& element : input) {
    if (ports.size() == kMaxListItems) break;
    if (!element.is_string()) continue;
    const auto& text = element.get_ref<const std::string&>();
    if (text.size() > 32) continue;
    if (text.find_first_not_of("0123456789:") != std::string::npos) continue;
    ports.push_back(text);
  }
  if (ports.empty()) return std::nullopt;
  return ports;
}

// hysteria's obfuscation is its password alone; hysteria2's an object naming the method.
std::optional<Json> sanitize_obfs(const Json& input, std::string_view protocol) {
  if (protocol == "hysteria") {
    if (!input.is_string() || input.get_ref<const std::string&>().size() > 256) return std::nullopt;
    return input;
  }
  if (!input.is_object()) return std::nullopt;
  auto type = bounded_string(input, "type", 32);
  auto password = optional_bounded_string(input, "password", 256);
  if (!type || !password) return std::nullopt;
  return Json{{"type", std::move(*type)}, {"password", std::move(*password)}};
}

// UDP over TCP: on or off, or an object that says so, with protocol version 1 or 2.
std::optional<Json> sanitize_udp_over_tcp(const Json& input) {
  if (input.is_boolean()) return input;
  if (!input.is_object()) return std::nullopt;
  const Json* enabled = member(input, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return std::nullopt;
  Json kept{{"enabled", *enabled}};
  if (const Json* version = member(input, "version")) {
    const auto number = json_unsigned(*version);
    if (!number || (*number != 1 && *number != 2)) return std::nullopt;
    kept["version"] = *number;
  }
  return kept;
}

// The core refuses reality without uTLS: uTLS is switched on, with the default fingerprint when
// none is named.
void require_utls(Json& tls) {
  std::string fingerprint;
  if (auto utls = tls.find("utls"); utls != tls.end())
    fingerprint = utls->at("fingerprint").get<std::string>();
  if (fingerprint.empty()) fingerprint = kDefaultRealityFingerprint;
  tls["utls"] = Json{{"enabled", true}, {"fingerprint", std::move(fingerprint)}};
}

Json sanitize_tls(const Json& input) {
  Json tls = Json::object();
  tls["enabled"] = enabled_unless_false(input);
  if (auto name = bounded_string(input, "server_name", 253)) {
    if (!contains_white_space(*name) && name->find_first_of("/\\") == std::string::npos) {
      tls["server_name"] = std::move(*name);
    }
  }
  if (const Json* insecure = member(input, "insecure"); insecure != nullptr && *insecure == true) {
    tls["insecure"] = true;
  }
  if (const Json* alpn = member(input, "alpn"); alpn != nullptr && alpn->is_array()) {
    Json kept = Json::array();
    for (const auto& element : *alpn) {
      if (kept.size() == kMaxListItems) break;
      if (!element.is_string()) continue;
      const auto& text = element.get_ref<const std::string&>();
      if (!text.empty() && text.size() <= 32) kept.push_back(text);
    }
    if (!kept.empty()) tls["alpn"] = std::move(kept);
  }
  if (const Json* utls = member(input, "utls"); utls != nullptr && utls->is_object()) {
    if (auto fingerprint = bounded_string(*utls, "fingerprint", 48)) {
      tls["utls"] =
          Json{{"enabled", enabled_unless_false(*utls)}, {"fingerprint", std::move(*fingerprint)}};
    }
  }
  if (const Json* reality = member(input, "reality"); reality != nullptr && reality->is_object()) {
    auto public_key = bounded_string(*reality, "public_key", 128);
    auto short_id = optional_bounded_string(*reality, "short_id", 32);
    if (public_key && short_id) {
      const bool enabled = enabled_unless_false(*reality);
      tls["reality"] = Json{{"enabled", enabled},
                            {"public_key", std::move(*public_key)},
                            {"short_id", std::move(*short_id)}};
      if (enabled) require_utls(tls);
    }
  }
  return tls;
}

std::optional<Json> sanitize_transport(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  const Json* type_value = member(input, "type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  const Kind* kind =
      kind_named(ascii_lower(type_value->get_ref<const std::string&>()), kTransports);
  if (kind == nullptr) return std::nullopt;

  Json transport = Json::object();
  transport["type"] = kind->type;
  if (kind->keeps("path")) copy_string(input, transport, "path", 512);
  if (kind->keeps("service_name")) copy_string(input, transport, "service_name", 256);
  if (const Json* host = member(input, "host"); host != nullptr && kind->keeps("host")) {
    if (host->is_string()) {
      copy_string(input, transport, "host", 253);
    } else if (host->is_array() && kind->type == "http") {  // only HTTP takes several hosts
      Json hosts = Json::array();
      for (const auto& element : *host) {
        if (hosts.size() == kMaxListItems) break;
        if (element.is_string() && element.get_ref<const std::string&>().size() <= 253) {
          hosts.push_back(element);
        }
      }
      if (!hosts.empty()) transport["host"] = std::move(hosts);
    }
  }
  if (const Json* headers = member(input, "headers");
      headers != nullptr && headers->is_object() && kind->keeps("headers")) {
    if (auto host = bounded_string(*headers, "Host", 253)) {
      transport["headers"] = Json{{"Host", std::move(*host)}};
    }
  }
  if (kind->keeps("max_early_data")) copy_unsigned(input, transport, "max_early_data", 65536);
  if (kind->keeps("early_data_header_name")) {
    copy_string(input, transport, "early_data_header_name", 64);
  }
  return transport;
}

std::optional<Json> sanitize_multiplex(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  Json multiplex = Json::object();
  copy_bool(input, multiplex, "enabled");
  if (const Json* protocol = member(input, "protocol");
      protocol != nullptr && protocol->is_string() &&
      one_of(protocol->get_ref<const std::string&>(), kMultiplexProtocols)) {
    multiplex["protocol"] = *protocol;
  }
  for (const auto& key : kMultiplexCounts) copy_unsigned(input, multiplex, key, 1024);
  copy_bool(input, multiplex, "padding");
  if (multiplex.empty()) return std::nullopt;
  return multiplex;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A shadowsocks plugin other than sing-box's own refuses the outbound (it could not work
// without it); a supported one keeps only its allowed options.
Status copy_plugin(const Json& from, Json& to) {
  const Json* plugin = member(from, "plugin");
  if (plugin == nullptr || plugin->is_null() || *plugin == "") return {};
  const std::string name = string_or_empty(from, "plugin");
  if (!is_supported_plugin(name)) return Error{std::string(kUnsupportedProtocol) + name};
  to["plugin"] = name;
  if (auto options = bounded_string(from, "plugin_opts", 512)) {
    if (auto kept = kept_plugin_options(name, *options)) to["plugin_opts"] = std::move(*kept);
  }
  return {};
}

std::string normalized_type(const Json& outbound) {
  return ascii_lower(trim_white_space(string_or_empty(outbound, "type")));
}

// "key value" when the outbound's text `key` is not one of `supported`; a missing key or one of
// another type is not looked at.
template <std::size_t N>
std::optional<std::string> unsupported_text(const Json& outbound, std::string_view key,
                                            const std::array<std::string_view, N>& supported) {
  const Json* value = member(outbound, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (one_of(text, supported)) return std::nullopt;
  return std::string(key) + " " + text;
}

// "plugin NAME" for a shadowsocks plugin sing-box does not have built in.
std::optional<std::string> unsupported_plugin(const Json& outbound) {
  const Json* plugin = member(outbound, "plugin");
  if (plugin == nullptr || !plugin->is_string()) return std::nullopt;
  const auto& name = plugin->get_ref<const std::string&>();
  if (name.empty() || is_supported_plugin(name)) return std::nullopt;
  return "plugin " + name;
}

// "transport TYPE" for a transport whose type the core lacks; a transport that means plain TCP,
// or that names no type, is dropped instead.
std::optional<std::string> unsupported_transport(const Json& outbound) {
  const Json* transport = member(outbound, "transport");
  if (transport == nullptr || !transport->is_object()) return std::nullopt;
  const Json* type = member(*transport, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string lowered = ascii_lower(type->get_ref<const std::string&>());
  if (lowered.empty() || one_of(lowered, kPlainTcpTransports) ||
      kind_named(lowered, kTransports) != nullptr) {
    return std::nullopt;
  }
  return "transport " + type->get<std::string>();
}

}  // namespace

std::optional<std::string> core_refusal(const Json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  const std::string type = normalized_type(outbound);
  std::optional<std::string> setting;
  if (type == "vless") {
    setting = unsupported_text(outbound, "flow", kVlessFlows);
  } else if (type == "vmess") {
    setting = unsupported_text(outbound, "security", kVmessSecurities);
  } else if (type == "shadowsocks") {
    setting = unsupported_text(outbound, "method", kShadowsocksMethods);
    if (!setting) setting = unsupported_plugin(outbound);
  }
  const Kind* protocol = kind_named(type, kProtocols);
  if (!setting && protocol != nullptr && protocol->keeps("transport")) {
    setting = unsupported_transport(outbound);
  }
  if (!setting) return std::nullopt;
  return std::string(kUnsupportedSetting) + *setting;
}

namespace {

// A user name or password is sent to the server as written; a control character in one (a line
// break, say) could make it a command to whatever service the server turns out to be.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;  // U+0080..U+009F
    if (byte < 0x20 || byte == 0x7F || c1) return true;
  }
  return false;
}

// Why the credentials or the SOCKS version refuse the outbound. SOCKS 4 and 4a send the user name
// before the server has answered anything, so only SOCKS 5 is spoken.
std::optional<std::string> credentials_refusal(const Json& outbound, std::string_view type) {
  for (const char* key : {"username", "password"}) {
    const Json* value = member(outbound, key);
    if (value != nullptr && value->is_string() &&
        holds_control_character(value->get_ref<const std::string&>())) {
      return std::string(kControlInCredentials);
    }
  }
  const Json* version = member(outbound, "version");
  // An empty version is the core's default, 5.
  if (type == "socks" && version != nullptr && version->is_string() && *version != "5" &&
      *version != "")
    return std::string(kUnsupportedProtocol) + "socks" + version->get<std::string>();
  return std::nullopt;
}

}  // namespace

Result<Json> sanitize_outbound_value(const Json& outbound, bool chain) {
  if (!outbound.is_object()) return Error{"线路出站配置格式无效。"};

  const std::string type = normalized_type(outbound);
  const Kind* protocol = kind_named(type, kProtocols);
  if (protocol == nullptr) return Error{std::string(kUnsupportedProtocol) + type};

  std::string server(strip_brackets(trim_white_space(string_or_empty(outbound, "server"))));
  const std::uint64_t port = bounded_unsigned(outbound, "server_port", 65535).value_or(0);
  // White space inside the brackets ("[ host ]") would survive into the kept server, where the
  // core cannot resolve it: such a server is refused.
  const bool bare = trim_white_space(server).size() == server.size();
  if (!bare || !is_public_server_host(server) || port == 0) {
    return Error{"线路包含无效或非公网服务器地址。"};
  }
  if (auto refusal = core_refusal(outbound)) return Error{std::move(*refusal)};
  if (auto refusal = credentials_refusal(outbound, protocol->type))
    return Error{std::move(*refusal)};

  Json result = Json::object();
  result["type"] = protocol->type;
  result["server"] = std::move(server);
  result["server_port"] = port;

  const std::string input_tag = string_or_empty(outbound, "tag");
  const bool chain_tag = input_tag == "chain-entry" || input_tag == "chain-exit";
  result["tag"] = chain_tag ? input_tag : "proxy";
  if (chain && input_tag == "chain-exit" && string_or_empty(outbound, "detour") == "chain-entry") {
    result["detour"] = "chain-entry";
  }

  // The protocol's own keys only; a key it does not read is dropped like an unknown one.
  const auto own = [&](std::string_view key) {
    return protocol->keeps(key) ? member(outbound, key) : nullptr;
  };
  for (const auto& key : kPlainStringKeys) {
    if (protocol->keeps(key)) copy_string(outbound, result, key, 512);
  }
  if (protocol->keeps("plugin")) {
    if (Status plugin = copy_plugin(outbound, result); !plugin.ok()) return Error{plugin.error()};
  }
  for (const auto& key : kCountKeys) {
    if (protocol->keeps(key)) copy_unsigned(outbound, result, key, 100000);
  }
  for (const auto& key : kFlagKeys) {
    if (protocol->keeps(key)) copy_bool(outbound, result, key);
  }
  // sing-box refuses a TUIC outbound that asks for UDP over a stream and a relay mode at once;
  // the relay mode is TUIC's own setting, so it is the one kept.
  if (result.value("udp_over_stream", false) && result.contains("udp_relay_mode")) {
    result.erase("udp_over_stream");
  }

  if (const Json* ports = own("server_ports")) {
    if (auto kept = sanitize_server_ports(*ports)) result["server_ports"] = std::move(*kept);
  }
  if (const Json* udp_over_tcp = own("udp_over_tcp")) {
    if (auto kept = sanitize_udp_over_tcp(*udp_over_tcp)) {
      result["udp_over_tcp"] = std::move(*kept);
    }
  }
  if (const Json* obfs = own("obfs")) {
    if (auto kept = sanitize_obfs(*obfs, protocol->type)) result["obfs"] = std::move(*kept);
  }
  if (const Json* tls = own("tls"); tls != nullptr && tls->is_object()) {
    result["tls"] = sanitize_tls(*tls);
  }
  if (const Json* transport = own("transport")) {
    if (auto kept = sanitize_transport(*transport)) result["transport"] = std::move(*kept);
  }
  if (const Json* multiplex = own("multiplex")) {
    if (auto kept = sanitize_multiplex(*multiplex)) result["multiplex"] = std::move(*kept);
  }
  return result;
}

}  // namespace mivra
