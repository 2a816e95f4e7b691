/*
 * Checks a parsed sing-box configuration stage by stage and picks the outbound for a connection.
 * Each refusal stage reads sections through small helpers that turn absent or mistyped members
 * into empty values, and returns at its first problem, so the order of the checks decides which
 * message a broken configuration gets. References are compared with tags gathered beforehand from
 * the sections that define them. The route decision is separate: it walks the rules from the top
 * and takes the first that matches, else the final. Nothing is kept between calls but constants.
 */
#include "testing/fake_sing_box/config_model.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "testing/fake_sing_box/option_schema.h"
#include "testing/proxy_wire.h"

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// Keys of a rule that are not match conditions.
const std::set<std::string> kRuleMetaKeys = {"action",
                                             "outbound",
                                             "invert",
                                             "type",
                                             "mode",
                                             "rules",
                                             "server",
                                             "strategy",
                                             "disable_cache",
                                             "rewrite_ttl",
                                             "client_subnet",
                                             "method",
                                             "no_drop",
                                             "sniffer",
                                             "timeout",
                                             "override_address",
                                             "override_port",
                                             "network_strategy",
                                             "fallback_delay",
                                             "udp_disable_domain_unmapping",
                                             "udp_connect",
                                             "udp_timeout",
                                             "tls_fragment",
                                             "tls_record_fragment",
                                             "tls_fragment_fallback_delay"};

// An absent member, a value of another type and an empty string all come back as "", and so does a
// read from a non-object, where find() gives end(). Callers that must tell absence apart ask
// has_member first.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_member(const json& object, const char* key) { return object.find(key) != object.end(); }

// A section that may be absent or null, which sing-box reads as empty.
json object_member(const json& object, const char* key) {
  // value() throws on anything but an object, so a null section becomes {} here and callers can
  // read its keys without a check.
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : json::object();
}

// The member `key`, or `fallback` when there is none.
const json& member_or(const json& object, const char* key, const json& fallback) {
  // The result refers into `object` or to `fallback`, so both must outlive it; a temporary
  // fallback would leave it dangling. A member that is null is returned as null, not replaced.
  auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

// Strings of a member that may be one string or an array of strings.
std::vector<std::string> string_list(const json& value) {
  // Items that are not strings are dropped, and null or a number gives an empty list.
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
  // Any other shape gives "", which callers then look up like a tag.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return text_member(value, "server");
  return {};
}

// sing-box names an untagged outbound or DNS server by its position.
std::string tag_or_position(const json& item, std::size_t i) {
  // Positions count from 0 over the whole list, tagged items included: in [{"tag": "a"}, {}] the
  // second is "1". A tag that is present but not a string reads as "" and is not numbered.
  return has_member(item, "tag") ? text_member(item, "tag") : std::to_string(i);
}

std::set<std::string> tags_of(const json& items) {
  std::set<std::string> tags;
  for (std::size_t i = 0; i < items.size(); ++i) tags.insert(tag_or_position(items[i], i));
  return tags;
}

// Outbounds and endpoints by tag, in the order they are written.
std::vector<std::pair<std::string, json>> outbound_list(const json& config) {
  // A list and not a map, so that checks meet the outbounds in written order. Endpoints follow
  // them and are not numbered; one without a tag is listed under "".
  std::vector<std::pair<std::string, json>> list;
  const json outbounds = config.value("outbounds", json::array());
  for (std::size_t i = 0; i < outbounds.size(); ++i)
    list.emplace_back(tag_or_position(outbounds[i], i), outbounds[i]);
  for (const auto& endpoint : config.value("endpoints", json::array()))
    list.emplace_back(text_member(endpoint, "tag"), endpoint);
  return list;
}

// The first tag that occurs twice among the non-empty tags of `items`.
std::optional<std::string> duplicate_tag(const std::vector<json>& items) {
  // insert() returns false in `second` for a tag already seen, so a, b, a gives a. Untagged items
  // are passed over, as they would all collide on "".
  std::set<std::string> seen;
  for (const auto& item : items) {
    const std::string tag = text_member(item, "tag");
    if (!tag.empty() && !seen.insert(tag).second) return tag;
  }
  return std::nullopt;
}

// A rule's shape as the router parses it: logical modes and non-empty sub-rules, and, for a DNS
// rule that routes, its server. `where` is "rule[i]" or "dns rule[i]" with its sub-rule path.
Status parse_rule(const json& rule, const std::string& where, bool dns, bool nested) {
  if (text_member(rule, "type") == "logical") {
    // The mode is checked before the sub-rules, so mode "xor" with an empty list is refused for
    // its mode.
    const std::string mode = text_member(rule, "mode");
    if (mode != "and" && mode != "or") return Error{where + ": unknown logical mode: " + mode};
    const json inner = rule.value("rules", json::array());
    if (!inner.is_array() || inner.empty()) return Error{where + ": missing conditions"};
    // Each level extends `where`, so the second sub-rule of DNS rule 0 is "dns rule[0]: sub
    // rule[1]". An error from below already has its full path and goes up unchanged.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (auto s = parse_rule(inner[i], where + ": sub rule[" + std::to_string(i) + "]", dns, true);
          !s.ok()) {
        return s;
      }
    }
  }
  // A missing action means route. Only the outermost DNS rule needs a server, since a sub-rule
  // only contributes conditions.
  const std::string action = text_member(rule, "action");
  if (dns && !nested && (action.empty() || action == "route") &&
      text_member(rule, "server").empty()) {
    return Error{where + ": missing server field"};
  }
  return {};
}

// The first rule set a rule (or one of its sub-rules) names that `rule_sets` lacks.
std::optional<std::string> missing_rule_set(const json& rule,
                                            const std::set<std::string>& rule_sets) {
  // The rule's own names come before those of its sub-rules, so the result is the first unknown
  // name met depth first. A rule without rule_set gives null and so an empty list.
  for (const auto& name : string_list(rule.value("rule_set", json()))) {
    if (!rule_sets.count(name)) return name;
  }
  for (const auto& inner : rule.value("rules", json::array())) {
    if (auto name = missing_rule_set(inner, rule_sets)) return name;
  }
  return std::nullopt;
}

std::set<std::string> rule_set_tags(const json& route) {
  std::set<std::string> tags;
  for (const auto& set : route.value("rule_set", json::array()))
    tags.insert(text_member(set, "tag"));
  return tags;
}

Status build_route(const json& route) {
  std::set<std::string> seen;
  const json sets = route.value("rule_set", json::array());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Untagged sets all count as "", so a second one is a duplicate, unlike in duplicate_tag.
    const std::string tag = text_member(sets[i], "tag");
    if (!seen.insert(tag).second) return Error{"initialize router: duplicate rule-set tag: " + tag};
    // An empty path is the working directory, which sing-box cannot read as a file.
    if (text_member(sets[i], "type") == "local" && text_member(sets[i], "path").empty()) {
      return Error{"initialize router: parse rule-set[" + std::to_string(i) + "]: read " +
                   std::filesystem::current_path().string() + ": is a directory"};
    }
  }
  const json rules = route.value("rules", json::array());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto s = parse_rule(rules[i], "rule[" + std::to_string(i) + "]", false, false); !s.ok()) {
      return Error{"initialize router: parse " + s.error()};
    }
  }
  return {};
}

// Each rule's shape is checked before its references, and rule 0 is finished before rule 1 is
// read. DNS rules use the rule sets defined in the route section, so those tags are passed in.
Status build_dns_router(const json& dns, const std::set<std::string>& rule_sets) {
  const json rules = dns.value("rules", json::array());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string where = "dns rule[" + std::to_string(i) + "]";
    if (auto s = parse_rule(rules[i], where, true, false); !s.ok()) {
      return Error{"initialize dns router: parse " + s.error()};
    }
    if (auto name = missing_rule_set(rules[i], rule_sets)) {
      return Error{"initialize dns router: " + where + ": rule-set not found: " + *name};
    }
  }
  return {};
}

// Outbounds that would resolve their server's name through a DNS server that does not exist.
Status build_outbounds(const json& config, const std::set<std::string>& dns_servers) {
  const json outbounds = config.value("outbounds", json::array());
  const json route = object_member(config, "route");
  // Reading a missing key of a const object with [] is undefined, so the default is read only when
  // it is there.
  const bool has_default = has_member(route, "default_domain_resolver");
  const std::string default_resolver =
      has_default ? resolver_reference(route["default_domain_resolver"]) : "";
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    // An outbound whose server is an address never resolves a name of its own.
    if (wire::is_ip_literal(text_member(outbounds[i], "server"))) continue;
    const std::string where = "initialize outbound[" + std::to_string(i) + "]: ";
    // An outbound's own resolver takes the place of the default, so a dangling default does not
    // refuse it. With neither set, the outbound passes.
    if (has_member(outbounds[i], "domain_resolver")) {
      const std::string resolver = resolver_reference(outbounds[i]["domain_resolver"]);
      if (!dns_servers.count(resolver))
        return Error{where + "domain resolver not found: " + resolver};
    } else if (has_default && !dns_servers.count(default_resolver)) {
      return Error{where + "default domain resolver not found: " + default_resolver};
    }
  }
  return {};
}

// Detours must name an outbound and must not lead back to where they start; the route's final
// must name an outbound.
Status start_outbounds(const json& config) {
  const auto outbounds = outbound_list(config);
  const auto exists = [&](const std::string& tag) {
    return std::any_of(outbounds.begin(), outbounds.end(),
                       [&](const auto& o) { return o.first == tag; });
  };
  // Targets are all checked before any chain is walked, so a missing detour is reported ahead of a
  // circle.
  std::map<std::string, std::string> detour_of;
  for (const auto& [tag, outbound] : outbounds) {
    const std::string detour = text_member(outbound, "detour");
    if (detour.empty()) continue;
    if (!exists(detour))
      return Error{"dependency[" + detour + "] not found for outbound[" + tag + "]"};
    detour_of[tag] = detour;
  }
  for (const auto& [tag, outbound] : outbounds) {
    // Follows the detours until they return to the start: for a -> b -> a the second hop equals
    // the tag and ends the chain text. A chain that runs into a circle it is not part of never
    // returns, so the hop limit stops it; that circle is found when the walk starts at one of its
    // members. A circle has no more hops than there are outbounds, so the limit cannot hide one.
    std::string chain = tag;
    std::size_t steps = 0;
    for (auto next = detour_of.find(tag); next != detour_of.end() && steps < outbounds.size();
         next = detour_of.find(next->second), ++steps) {
      chain += " -> " + next->second;
      if (next->second == tag) return Error{"circular outbound dependency: " + chain};
    }
  }
  const json route = object_member(config, "route");
  if (has_member(route, "final") && !exists(text_member(route, "final"))) {
    return Error{"default outbound not found: " + text_member(route, "final")};
  }
  return {};
}

Status start_dns(const json& dns, const std::set<std::string>& outbound_tags) {
  const json servers = dns.value("servers", json::array());
  // Collected in full first, so a server may name a resolver written after it. All resolvers are
  // checked before any detour: a bad resolver in the last server is reported ahead of a bad detour
  // in the first.
  const std::set<std::string> server_tags = tags_of(servers);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!has_member(servers[i], "domain_resolver")) continue;
    const std::string resolver = resolver_reference(servers[i]["domain_resolver"]);
    if (!server_tags.count(resolver)) {
      return Error{"dependency[" + resolver + "] not found for server[" +
                   tag_or_position(servers[i], i) + "]"};
    }
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string detour = text_member(servers[i], "detour");
    if (!detour.empty() && !outbound_tags.count(detour)) {
      return Error{"start dns/" + text_member(servers[i], "type") + "[" +
                   tag_or_position(servers[i], i) + "]: outbound detour not found: " + detour};
    }
  }
  if (has_member(dns, "final") && !server_tags.count(text_member(dns, "final"))) {
    return Error{"default DNS server not found: " + text_member(dns, "final")};
  }
  return {};
}

// ---- route matching ----

bool domain_suffix_matches(const std::string& host, const std::string& suffix) {
  // Without a leading dot the suffix covers the name itself and everything below it, but only at a
  // label boundary: "b.test" matches "b.test" and "x.b.test", not "xb.test". With the dot,
  // ".b.test" matches only "x.b.test" of these.
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return host.size() > suffix.size() && host.ends_with(suffix);
  return host == suffix || (host.size() > suffix.size() && host.ends_with("." + suffix));
}

// Holds references to decide_route's arguments, so it must not outlive that call.
struct Connection {
  const std::string& inbound;
  const std::string& host;
  std::uint16_t port;
  bool is_ip;
  const std::string& process_name;  // empty: unknown
};

bool rule_matches(const json& rule, const Connection& c);

bool regex_search_safe(const std::string& text, const std::string& pattern) {
  // std::regex throws on a malformed pattern such as "(", which counts as a miss here so that one
  // bad pattern does not end the decision. A search may hit anywhere in the host; covering all of
  // it takes ^ and $.
  try {
    return std::regex_search(text, std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool default_rule_matches(const json& rule, const Connection& c) {
  // Inbound, process, network and port must all hold, and each fails the rule at once. The
  // destination keys are alternatives: one hit among them is enough, so they are gathered here and
  // judged after the loop. A rule with both a domain and an ip_cidr thus takes an address in the
  // range although its domain cannot hit.
  bool has_destination_items = false, destination_matched = false;
  for (const auto& [key, value] : rule.items()) {
    // Without this skip, keys such as "outbound" would fall through to the last branch and fail
    // the rule.
    if (kRuleMetaKeys.count(key)) continue;
    if (key == "inbound" || key == "process_name") {
      const std::string& actual = key == "inbound" ? c.inbound : c.process_name;
      auto names = string_list(value);
      if (actual.empty() || std::find(names.begin(), names.end(), actual) == names.end())
        return false;
    } else if (key == "network") {
      // The decision is for TCP connections, so the list has to name "tcp"; "udp" alone fails the
      // rule.
      auto names = string_list(value);
      if (std::find(names.begin(), names.end(), "tcp") == names.end()) return false;
    } else if (key == "port") {
      // A single port is wrapped in an array so that both forms share the loop. Strings and
      // negative numbers never equal the port.
      bool any = false;
      for (const auto& p : value.is_array() ? value : json::array({value})) {
        any = any || (p.is_number_unsigned() && p.get<unsigned>() == c.port);
      }
      if (!any) return false;
    } else if (key == "domain" || key == "domain_suffix" || key == "domain_keyword" ||
               key == "domain_regex") {
      // Set before the address check: for an IP host, a rule with only domain keys must fail, and
      // without the flag it would pass as one with no destination.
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
      for (const auto& cidr : string_list(value))
        destination_matched = destination_matched || wire::ip_in_cidr(c.host, cidr);
    } else if (key == "ip_is_private") {
      has_destination_items = true;
      if (c.is_ip && value == json(true) && wire::is_private_ip(c.host)) destination_matched = true;
    } else {
      // A condition the stand-in cannot evaluate (protocol, rule_set, process, ...).
      return false;
    }
  }
  // With no destination keys, the conditions passed above are enough, so a rule with no conditions
  // at all matches every connection.
  return !has_destination_items || destination_matched;
}

bool rule_matches(const json& rule, const Connection& c) {
  bool matched;
  if (text_member(rule, "type") == "logical") {
    // Starts from the neutral value, true for "and" and false for "or", then folds in each
    // sub-rule; one that is not an object counts as a miss. Conditions written beside the
    // sub-rules are not read.
    bool all = text_member(rule, "mode") == "and";
    matched = all;
    for (const auto& inner : rule.value("rules", json::array())) {
      bool hit = inner.is_object() && rule_matches(inner, c);
      matched = all ? matched && hit : matched || hit;
    }
  } else {
    matched = default_rule_matches(rule, c);
  }
  // Inverts the finished result; sub-rules have applied their own invert by then. contains() must
  // come first, as in build_outbounds.
  return rule.contains("invert") && rule["invert"] == json(true) ? !matched : matched;
}

}  // namespace

Status decode_refusals(const json& config) {
  const json inbounds = config.value("inbounds", json::array());
  if (auto tag = duplicate_tag(inbounds)) return Error{"duplicate inbound tag: " + *tag};
  // Outbounds and endpoints share one space of tags, so they are joined before the search.
  std::vector<json> outbounds = config.value("outbounds", json::array());
  for (const auto& endpoint : config.value("endpoints", json::array()))
    outbounds.push_back(endpoint);
  if (auto tag = duplicate_tag(outbounds)) return Error{"duplicate outbound/endpoint tag: " + *tag};
  return {};
}

Status build_refusals(const json& config) {
  // With faults in several sections, the message comes from the first in this order: retired
  // fields, outbounds, DNS rules, route.
  if (auto s = retired_field_refusals(config); !s.ok()) return s;
  const json dns = object_member(config, "dns");
  const json route = object_member(config, "route");
  if (auto s = build_outbounds(config, tags_of(dns.value("servers", json::array()))); !s.ok())
    return s;
  if (auto s = build_dns_router(dns, rule_set_tags(route)); !s.ok()) return s;
  return build_route(route);
}

Status start_refusals(const json& config) {
  const json dns = object_member(config, "dns");
  const json route = object_member(config, "route");
  if (auto s = start_outbounds(config); !s.ok()) return s;
  // Taken from outbound_list, so a DNS server's detour may name an endpoint too.
  std::set<std::string> outbound_tags;
  for (const auto& [tag, outbound] : outbound_list(config)) outbound_tags.insert(tag);
  if (auto s = start_dns(dns, outbound_tags); !s.ok()) return s;
  const std::set<std::string> rule_sets = rule_set_tags(route);
  const json rules = route.value("rules", json::array());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto name = missing_rule_set(rules[i], rule_sets)) {
      return Error{"initialize rule[" + std::to_string(i) + "]: rule-set not found: " + *name};
    }
  }
  return {};
}

RouteDecision decide_route(const json& config, const std::string& inbound_tag,
                           const std::string& host, std::uint16_t port,
                           const std::string& process_name) {
  // Read in place: this runs for every connection, and a large route is costly to copy.
  static const json kNoObject = json::object();
  static const json kNoArray = json::array();
  const json& route = member_or(config, "route", kNoObject);
  Connection c{inbound_tag, host, port, wire::is_ip_literal(host), process_name};
  const json& rules = member_or(route, "rules", kNoArray);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json& rule = rules[i];
    // A missing action means route. Skipped rules such as sniff keep their place in the count, so
    // rule_index is the position in the written list.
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
    // With no outbounds either, the name stays empty. "0" is what tag_or_position calls an
    // untagged first outbound.
    if (!outbounds.empty())
      decision.outbound = has_member(outbounds[0], "tag") ? text_member(outbounds[0], "tag") : "0";
  }
  return decision;
}

}  // namespace mivra::testing::fake_sing_box
