#include "testing/fake_sing_box/config_model.h"

#include <algorithm>
#include <regex>
#include <set>

#include "testing/fake_sing_box/option_schema.h"
#include "testing/proxy_wire.h"

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// Keys of a rule that are not match conditions.
const std::set<std::string> kRuleMetaKeys = {
    "action",    "outbound", "invert",        "type",      "mode",          "rules",
    "server",    "strategy", "disable_cache", "rewrite_ttl", "client_subnet", "method",
    "no_drop",   "sniffer",  "timeout",       "override_address", "override_port", "network_strategy",
    "fallback_delay", "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment",
    "tls_record_fragment", "tls_fragment_fallback_delay"};

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_member(const json& object, const char* key) { return object.find(key) != object.end(); }

// A section that may be absent or null, which sing-box reads as empty.
json object_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : json::object();
}

// The member `key`, or `fallback` when there is none.
const json& member_or(const json& object, const char* key, const json& fallback) {
  auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

// Strings of a member that may be one string or an array of strings.
std::vector<std::string> string_list(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// A resolver reference is a server tag or {"server": tag}.
std::string resolver_reference(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return text_member(value, "server");
  return {};
}

struct Tags {
  std::map<std::string, json> outbounds;
  std::set<std::string> dns_servers;
  std::set<std::string> rule_sets;
};

Status check_rule(const json& rule, const std::string& where, const Tags& tags, bool dns, bool nested) {
  for (const auto& name : string_list(rule.value("rule_set", json()))) {
    if (!tags.rule_sets.count(name)) return Error{where + ": rule-set not found: " + name};
  }
  if (text_member(rule, "type") == "logical") {
    std::string mode = text_member(rule, "mode");
    if (mode != "and" && mode != "or") return Error{where + ": unknown logical mode: " + mode};
    auto inner = rule.find("rules");
    if (inner == rule.end() || !inner->is_array() || inner->empty()) return Error{where + ": missing rules"};
    for (std::size_t i = 0; i < inner->size(); ++i) {
      if (auto s = check_rule((*inner)[i], where + ".rules[" + std::to_string(i) + "]", tags, dns, true); !s.ok()) {
        return s;
      }
    }
  }
  const std::string action = text_member(rule, "action");
  if (nested || !(action.empty() || action == "route")) return {};
  if (dns) {
    std::string server = text_member(rule, "server");
    if (server.empty()) return Error{where + ": missing server"};
    if (!tags.dns_servers.count(server)) return Error{where + ": DNS server not found: " + server};
  } else {
    std::string outbound = text_member(rule, "outbound");
    if (outbound.empty()) return Error{where + ": missing outbound"};
    if (!tags.outbounds.count(outbound)) return Error{where + ": outbound not found: " + outbound};
  }
  return {};
}

Status check_detours(const Tags& tags) {
  for (const auto& [tag, outbound] : tags.outbounds) {
    std::set<std::string> seen{tag};
    std::string current = tag;
    for (;;) {
      std::string detour = text_member(tags.outbounds.at(current), "detour");
      if (detour.empty()) break;
      if (!tags.outbounds.count(detour)) {
        return Error{"initialize outbound[" + current + "]: detour outbound not found: " + detour};
      }
      if (!seen.insert(detour).second) return Error{"initialize outbound[" + tag + "]: circular detour"};
      current = detour;
    }
  }
  return {};
}

// ---- route matching ----

bool domain_suffix_matches(const std::string& host, const std::string& suffix) {
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return host.size() > suffix.size() && host.ends_with(suffix);
  return host == suffix || (host.size() > suffix.size() && host.ends_with("." + suffix));
}

struct Connection {
  const std::string& inbound;
  const std::string& host;
  std::uint16_t port;
  bool is_ip;
  const std::string& process_name;  // empty: unknown
};

bool rule_matches(const json& rule, const Connection& c);

bool regex_search_safe(const std::string& text, const std::string& pattern) {
  try {
    return std::regex_search(text, std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool default_rule_matches(const json& rule, const Connection& c) {
  bool has_destination_items = false, destination_matched = false;
  for (const auto& [key, value] : rule.items()) {
    if (kRuleMetaKeys.count(key)) continue;
    if (key == "inbound" || key == "process_name") {
      const std::string& actual = key == "inbound" ? c.inbound : c.process_name;
      auto names = string_list(value);
      if (actual.empty() || std::find(names.begin(), names.end(), actual) == names.end()) return false;
    } else if (key == "network") {
      auto names = string_list(value);
      if (std::find(names.begin(), names.end(), "tcp") == names.end()) return false;
    } else if (key == "port") {
      bool any = false;
      for (const auto& p : value.is_array() ? value : json::array({value})) {
        any = any || (p.is_number_unsigned() && p.get<unsigned>() == c.port);
      }
      if (!any) return false;
    } else if (key == "domain" || key == "domain_suffix" || key == "domain_keyword" || key == "domain_regex") {
      has_destination_items = true;
      if (c.is_ip) continue;
      for (const auto& item : string_list(value)) {
        bool hit = key == "domain"           ? c.host == item
                   : key == "domain_suffix"  ? domain_suffix_matches(c.host, item)
                   : key == "domain_keyword" ? c.host.find(item) != std::string::npos
                                             : regex_search_safe(c.host, item);
        destination_matched = destination_matched || hit;
      }
    } else if (key == "ip_cidr") {
      has_destination_items = true;
      if (!c.is_ip) continue;
      for (const auto& cidr : string_list(value)) destination_matched = destination_matched || wire::ip_in_cidr(c.host, cidr);
    } else if (key == "ip_is_private") {
      has_destination_items = true;
      if (c.is_ip && value == json(true) && wire::is_private_ip(c.host)) destination_matched = true;
    } else {
      // A condition the stand-in cannot evaluate (protocol, rule_set, process, ...).
      return false;
    }
  }
  return !has_destination_items || destination_matched;
}

bool rule_matches(const json& rule, const Connection& c) {
  bool matched;
  if (text_member(rule, "type") == "logical") {
    bool all = text_member(rule, "mode") == "and";
    matched = all;
    for (const auto& inner : rule.value("rules", json::array())) {
      bool hit = inner.is_object() && rule_matches(inner, c);
      matched = all ? matched && hit : matched || hit;
    }
  } else {
    matched = default_rule_matches(rule, c);
  }
  return rule.contains("invert") && rule["invert"] == json(true) ? !matched : matched;
}

}  // namespace

Status validate_config(const json& config) {
  if (auto s = start_refusals(config); !s.ok()) return s;
  Tags tags;
  std::set<std::string> inbound_tags;
  const json inbounds = config.value("inbounds", json::array());
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    std::string where = "inbounds[" + std::to_string(i) + "]";
    std::string tag = text_member(inbounds[i], "tag");
    if (!tag.empty() && !inbound_tags.insert(tag).second) return Error{where + ": duplicate inbound tag: " + tag};
  }
  const json outbounds = config.value("outbounds", json::array());
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    std::string where = "outbounds[" + std::to_string(i) + "]";
    std::string type = text_member(outbounds[i], "type");
    // sing-box names an untagged outbound by its position.
    std::string tag = has_member(outbounds[i], "tag") ? text_member(outbounds[i], "tag") : std::to_string(i);
    if (!tags.outbounds.emplace(tag, outbounds[i]).second) return Error{where + ": duplicate outbound tag: " + tag};
    if (type == "socks" || type == "http") {
      if (text_member(outbounds[i], "server").empty()) return Error{where + ": missing server address"};
      auto port = outbounds[i].find("server_port");
      if (port == outbounds[i].end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
          port->get<std::uint64_t>() > 65535) {
        return Error{where + ": missing server port"};
      }
    }
  }
  for (const auto& endpoint : config.value("endpoints", json::array())) {
    std::string tag = text_member(endpoint, "tag");
    if (!tag.empty() && !tags.outbounds.emplace(tag, endpoint).second) {
      return Error{"endpoints: duplicate outbound tag: " + tag};
    }
  }
  if (auto s = check_detours(tags); !s.ok()) return s;

  const json dns = object_member(config, "dns");
  const json servers = dns.value("servers", json::array());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string where = "dns.servers[" + std::to_string(i) + "]";
    std::string tag = has_member(servers[i], "tag") ? text_member(servers[i], "tag") : std::to_string(i);
    if (!tags.dns_servers.insert(tag).second) return Error{where + ": duplicate DNS server tag: " + tag};
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string where = "dns.servers[" + std::to_string(i) + "]";
    std::string detour = text_member(servers[i], "detour");
    if (!detour.empty() && !tags.outbounds.count(detour)) return Error{where + ": detour outbound not found: " + detour};
    if (has_member(servers[i], "domain_resolver")) {
      std::string resolver = resolver_reference(servers[i]["domain_resolver"]);
      if (!tags.dns_servers.count(resolver)) return Error{where + ".domain_resolver: DNS server not found: " + resolver};
    }
  }
  for (const auto& [tag, outbound] : tags.outbounds) {
    if (has_member(outbound, "domain_resolver")) {
      std::string resolver = resolver_reference(outbound["domain_resolver"]);
      if (!tags.dns_servers.count(resolver)) {
        return Error{"outbound[" + tag + "].domain_resolver: DNS server not found: " + resolver};
      }
    }
  }

  const json route = object_member(config, "route");
  for (const auto& set : route.value("rule_set", json::array())) {
    std::string tag = text_member(set, "tag");
    if (text_member(set, "type") == "local" && text_member(set, "path").empty()) return Error{"route.rule_set[" + tag + "]: missing path"};
    if (!tags.rule_sets.insert(tag).second) return Error{"route.rule_set: duplicate rule-set tag: " + tag};
  }
  const json route_rules = route.value("rules", json::array());
  for (std::size_t i = 0; i < route_rules.size(); ++i) {
    if (auto s = check_rule(route_rules[i], "route.rules[" + std::to_string(i) + "]", tags, false, false); !s.ok()) {
      return s;
    }
  }
  const json dns_rules = dns.value("rules", json::array());
  for (std::size_t i = 0; i < dns_rules.size(); ++i) {
    if (auto s = check_rule(dns_rules[i], "dns.rules[" + std::to_string(i) + "]", tags, true, false); !s.ok()) {
      return s;
    }
  }
  if (has_member(route, "final") && !tags.outbounds.count(text_member(route, "final"))) {
    return Error{"route.final: outbound not found: " + text_member(route, "final")};
  }
  if (has_member(route, "default_domain_resolver")) {
    std::string resolver = resolver_reference(route["default_domain_resolver"]);
    if (!tags.dns_servers.count(resolver)) {
      return Error{"route.default_domain_resolver: DNS server not found: " + resolver};
    }
  }
  if (has_member(dns, "final") && !tags.dns_servers.count(text_member(dns, "final"))) {
    return Error{"dns.final: DNS server not found: " + text_member(dns, "final")};
  }
  return {};
}

RouteDecision decide_route(const json& config, const std::string& inbound_tag, const std::string& host,
                           std::uint16_t port, const std::string& process_name) {
  // Read in place: this runs for every connection, and a large route is costly to copy.
  static const json kNoObject = json::object();
  static const json kNoArray = json::array();
  const json& route = member_or(config, "route", kNoObject);
  Connection c{inbound_tag, host, port, wire::is_ip_literal(host), process_name};
  const json& rules = member_or(route, "rules", kNoArray);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json& rule = rules[i];
    std::string action = text_member(rule, "action");
    if (action.empty()) action = "route";
    if (action != "route" && action != "reject") continue;
    if (!rule_matches(rule, c)) continue;
    RouteDecision decision;
    decision.rule_index = static_cast<int>(i);
    decision.reject = action == "reject";
    decision.outbound = text_member(rule, "outbound");
    return decision;
  }
  RouteDecision decision;
  decision.outbound = text_member(route, "final");
  if (decision.outbound.empty()) {
    // Without a final, sing-box uses the first outbound.
    const json& outbounds = member_or(config, "outbounds", kNoArray);
    if (!outbounds.empty()) decision.outbound = has_member(outbounds[0], "tag") ? text_member(outbounds[0], "tag") : "0";
  }
  return decision;
}

}  // namespace mivra::testing::fake_sing_box
