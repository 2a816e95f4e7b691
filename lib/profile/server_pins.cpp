#include "profile/server_pins.h"

#include "base/text.h"
#include "profile/config_tags.h"
#include "profile/public_host.h"

namespace mivra {
namespace {

// What a missing resolver answers: every name is unresolvable.
constexpr std::string_view kNoResolver = "未配置域名解析";

std::string refusal(std::string_view node_name, std::string_view server, std::string_view what) {
  return "线路「" + std::string(node_name) + "」的服务器 " + std::string(server) +
         std::string(what);
}

// The first address of the answer that is not public, if any.
std::optional<IpAddress> first_non_public(const std::vector<IpAddress>& addresses) {
  for (const IpAddress& address : addresses) {
    if (!is_public(address)) return address;
  }
  return std::nullopt;
}

}  // namespace

std::string node_display_name(const Json& node) {
  for (const char* key : {"name", "id"}) {
    const auto text = json_string_member(node, key);
    if (text && !text->empty()) return *text;
  }
  return "所选线路";
}

Result<ServerPins> resolve_server_pins(const Json& outbounds, std::string_view node_name,
                                       const HostLookup& lookup) {
  ServerPins pins;
  if (!outbounds.is_array()) return pins;
  for (const Json& outbound : outbounds) {
    const std::optional<std::string> server = json_string_member(outbound, "server");
    if (!server) continue;
    const std::string host = ascii_lower(strip_brackets(*server));
    if (const auto literal = parse_ip_address(host)) {
      if (!is_public(*literal))
        return Error{refusal(node_name, *server, " 不是公网地址，已拒绝使用。")};
      continue;
    }
    if (pins.count(host)) continue;
    const Json& port = outbound.value("server_port", Json());
    const bool port_valid = port.is_number_integer() && port.get<std::int64_t>() >= 0 &&
                            port.get<std::int64_t>() <= 65535;
    const std::uint16_t port_number = port_valid ? port.get<std::uint16_t>() : 0;
    Result<std::vector<IpAddress>> found = Error{std::string(kNoResolver)};
    if (lookup) found = lookup(host, port_number);
    if (!found.ok()) return Error{refusal(node_name, *server, " 无法解析：" + found.error())};
    if (found.value().empty()) return Error{refusal(node_name, *server, " 无法解析：没有地址")};
    if (const auto local = first_non_public(found.value())) {
      return Error{refusal(node_name, *server,
                           " 解析到非公网地址 " + address_text(*local) + "，已拒绝使用。")};
    }
    pins.emplace(host, std::move(found).value());
  }
  return pins;
}

void pin_servers(Json& config, const ServerPins& pins) {
  if (pins.empty()) return;
  Json table = Json::object();
  for (const auto& [name, addresses] : pins) {
    Json texts = Json::array();
    for (const IpAddress& address : addresses) texts.push_back(address_text(address));
    table[name] = std::move(texts);
  }
  Json server = Json::object();
  server["type"] = "hosts";
  server["tag"] = config_tags::kNodeServersDns;
  server["predefined"] = std::move(table);
  config["dns"]["servers"].push_back(std::move(server));

  for (Json& outbound : config["outbounds"]) {
    const std::optional<std::string> name = json_string_member(outbound, "server");
    if (name && pins.count(ascii_lower(strip_brackets(*name))))
      outbound["domain_resolver"] = config_tags::kNodeServersDns;
  }
}

Status pin_node_servers(Json& config, const Json& node, const HostLookup& lookup) {
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end()) return Status::success();
  auto pins = resolve_server_pins(*outbounds, node_display_name(node), lookup);
  if (!pins.ok()) return Error{pins.error()};
  pin_servers(config, pins.value());
  return Status::success();
}

}  // namespace mivra
