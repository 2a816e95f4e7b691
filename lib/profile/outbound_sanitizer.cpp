#include "profile/outbound_sanitizer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "profile/public_host.h"

namespace mivra {
namespace {

constexpr std::array<std::string_view, 10> kProtocols = {
    "shadowsocks", "vmess", "vless", "trojan", "anytls",
    "hysteria",    "hysteria2", "tuic", "socks", "http"};

constexpr std::array<std::string_view, 17> kPlainStringKeys = {
    "uuid",          "password",          "method",
    "username",      "flow",              "security",
    "network",       "packet_encoding",   "auth_str",
    "congestion_control", "udp_relay_mode", "idle_session_check_interval",
    "idle_session_timeout", "heartbeat",  "hop_interval",
    "version",       "plugin_opts"};

constexpr std::array<std::string_view, 4> kCountKeys = {"alter_id", "up_mbps", "down_mbps",
                                                        "min_idle_session"};
constexpr std::array<std::string_view, 2> kFlagKeys = {"udp_over_stream", "zero_rtt_handshake"};
constexpr std::array<std::string_view, 5> kTransportTypes = {"ws", "grpc", "http", "httpupgrade",
                                                             "quic"};
constexpr std::array<std::string_view, 3> kMultiplexProtocols = {"smux", "yamux", "h2mux"};
constexpr std::array<std::string_view, 3> kMultiplexCounts = {"max_connections", "min_streams",
                                                              "max_streams"};

constexpr std::size_t kMaxListItems = 8;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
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

std::optional<Json> sanitize_obfs(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto type = bounded_string(input, "type", 32);
  auto password = optional_bounded_string(input, "password", 256);
  if (!type || !password) return std::nullopt;
  return Json{{"type", std::move(*type)}, {"password", std::move(*password)}};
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
      tls["utls"] = Json{{"enabled", enabled_unless_false(*utls)},
                         {"fingerprint", std::move(*fingerprint)}};
    }
  }
  if (const Json* reality = member(input, "reality"); reality != nullptr && reality->is_object()) {
    auto public_key = bounded_string(*reality, "public_key", 128);
    auto short_id = optional_bounded_string(*reality, "short_id", 32);
    if (public_key && short_id) {
      tls["reality"] = Json{{"enabled", enabled_unless_false(*reality)},
                            {"public_key", std::move(*public_key)},
                            {"short_id", std::move(*short_id)}};
    }
  }
  return tls;
}

std::optional<Json> sanitize_transport(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  const Json* type_value = member(input, "type");
  if (type_value == nullptr || !type_value->is_string()) return std::nullopt;
  std::string type = ascii_lower(type_value->get_ref<const std::string&>());
  if (!one_of(type, kTransportTypes)) return std::nullopt;

  Json transport = Json::object();
  transport["type"] = std::move(type);
  copy_string(input, transport, "path", 512);
  copy_string(input, transport, "service_name", 256);
  if (const Json* host = member(input, "host"); host != nullptr) {
    if (host->is_string()) {
      copy_string(input, transport, "host", 253);
    } else if (host->is_array()) {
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
  if (const Json* headers = member(input, "headers"); headers != nullptr && headers->is_object()) {
    if (auto host = bounded_string(*headers, "Host", 253)) {
      transport["headers"] = Json{{"Host", std::move(*host)}};
    }
  }
  copy_unsigned(input, transport, "max_early_data", 65536);
  copy_string(input, transport, "early_data_header_name", 64);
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

}  // namespace

Result<Json> sanitize_outbound_value(const Json& outbound, bool chain) {
  if (!outbound.is_object()) return Error{"线路出站配置格式无效。"};

  std::string type = ascii_lower(trim_white_space(string_or_empty(outbound, "type")));
  if (!one_of(type, kProtocols)) return Error{"不支持或不允许的代理出站协议：" + type};

  std::string server(strip_brackets(trim_white_space(string_or_empty(outbound, "server"))));
  const std::uint64_t port = bounded_unsigned(outbound, "server_port", 65535).value_or(0);
  // White space inside the brackets ("[ host ]") would survive into the kept server, where the
  // core cannot resolve it: such a server is refused.
  const bool bare = trim_white_space(server).size() == server.size();
  if (!bare || !is_public_server_host(server) || port == 0) {
    return Error{"线路包含无效或非公网服务器地址。"};
  }

  Json result = Json::object();
  result["type"] = std::move(type);
  result["server"] = std::move(server);
  result["server_port"] = port;

  const std::string input_tag = string_or_empty(outbound, "tag");
  const bool chain_tag = input_tag == "chain-entry" || input_tag == "chain-exit";
  result["tag"] = chain_tag ? input_tag : "proxy";
  if (chain && input_tag == "chain-exit" && string_or_empty(outbound, "detour") == "chain-entry") {
    result["detour"] = "chain-entry";
  }

  for (const auto& key : kPlainStringKeys) copy_string(outbound, result, key, 512);
  if (const auto plugin = bounded_string(outbound, "plugin", 512);
      plugin && (*plugin == "obfs-local" || *plugin == "v2ray-plugin")) {
    result["plugin"] = *plugin;
  }
  for (const auto& key : kCountKeys) copy_unsigned(outbound, result, key, 100000);
  for (const auto& key : kFlagKeys) copy_bool(outbound, result, key);

  if (const Json* ports = member(outbound, "server_ports")) {
    if (auto kept = sanitize_server_ports(*ports)) result["server_ports"] = std::move(*kept);
  }
  if (const Json* obfs = member(outbound, "obfs")) {
    if (auto kept = sanitize_obfs(*obfs)) result["obfs"] = std::move(*kept);
  }
  if (const Json* tls = member(outbound, "tls"); tls != nullptr && tls->is_object()) {
    result["tls"] = sanitize_tls(*tls);
  }
  if (const Json* transport = member(outbound, "transport")) {
    if (auto kept = sanitize_transport(*transport)) result["transport"] = std::move(*kept);
  }
  if (const Json* multiplex = member(outbound, "multiplex")) {
    if (auto kept = sanitize_multiplex(*multiplex)) result["multiplex"] = std::move(*kept);
  }
  return result;
}

}  // namespace mivra
