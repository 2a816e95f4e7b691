/*
 * Decides the route of a host by finding the lowest index among the custom rules that match it.
 * The constructor sorts the rules into lookups by type that hold positions in rules_. An
 * evaluation normalises the target, then passes the best index so far through the name, keyword
 * and network lookups, each of which can only lower it. If no rule matched, the domestic list is
 * tried when smart split is on, and the tunnel is the last resort.
 */
#include "routing/route_evaluation.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.h"

namespace mivra {
namespace {

// The largest index loses every std::min against a real rule, so the lookups can be combined
// without testing for a miss.
constexpr std::size_t kNoRule = std::numeric_limits<std::size_t>::max();

// The casts to unsigned char keep a byte above 127 from being sign-extended over the other half.
// The pair "ab" gives 0x6162.
std::uint16_t two_bytes(char first, char second) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(first) << 8 |
                                    static_cast<unsigned char>(second));
}

// Keeps the earliest index a name is given.
template <typename Index>
void keep_earliest(Index& index, std::string key, std::size_t position) {
  // try_emplace leaves an existing entry alone, and the constructor adds names in rule order, so
  // the first position stays.
  index.try_emplace(std::move(key), position);
}

template <typename Index>
std::size_t find_or_none(const Index& index, std::string_view key) {
  const auto found = index.find(key);
  return found == index.end() ? kNoRule : found->second;
}

// The earliest rule naming the host or a name it lies below: the host itself and every tail
// after one of its dots.
template <typename Index>
std::size_t earliest_suffix(const Index& index, std::string_view host) {
  // For a.b.example this looks up a.b.example, b.example and example, and the lowest position
  // wins, not the longest name.
  std::size_t earliest = find_or_none(index, host);
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    earliest = std::min(earliest, find_or_none(index, host.substr(dot + 1)));
  }
  return earliest;
}

// A missing slash or an unreadable half gives nothing, and the rule then stays out of networks_.
// The prefix is only read as an 8-bit number: 33 on an IPv4 base passes here and is left to
// ip_matches_cidr.
std::optional<std::pair<IpAddress, int>> parse_rule_network(std::string_view network) {
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto base = parse_ip_address(network.substr(0, slash));
  const auto prefix = parse_unsigned_decimal<std::uint8_t>(network.substr(slash + 1));
  if (!base || !prefix) return std::nullopt;
  return std::pair{*base, static_cast<int>(*prefix)};
}

Json custom_rule_evidence(const CustomRouteRule& rule) {
  Json evidence = Json::object();
  evidence["source"] = "custom_rule";
  evidence["rule"] = rule.id;
  evidence["ruleType"] = rule.rule_type;
  evidence["value"] = rule.value;
  evidence["outbound"] = rule.outbound;
  // Null rather than left out, so the evidence of a custom rule has the same keys with or without
  // a preset.
  evidence["preset"] = rule.source_preset ? Json(*rule.source_preset) : Json(nullptr);
  return evidence;
}

// Whether the lower-case host is `name` or lies below it, in any case of `name`.
bool is_name_or_below(std::string_view host, std::string_view name) {
  // This also ensures that both strings have a last byte to read below.
  if (name.empty() || host.size() < name.size()) return false;
  // The last byte first: it tells most names apart without comparing the rest.
  const char last = name.back();
  // Only the name needs folding, as the host is lower-case already: the N of "CN" is compared as
  // n.
  if (host.back() != (last >= 'A' && last <= 'Z' ? last - 'A' + 'a' : last)) return false;
  if (!ascii_iequals(host.substr(host.size() - name.size()), name)) return false;
  // The byte before the tail must be a dot: news.qq.com lies below qq.com, but notexample.com does
  // not lie below example.com. Testing for equal sizes first keeps the index from wrapping below
  // zero.
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

// The first domestic suffix, in list order, that names the host or a name it lies below.
const std::string* first_domestic_suffix(std::string_view host,
                                         const std::vector<std::string>& domestic_suffixes) {
  for (const std::string& suffix : domestic_suffixes) {
    if (is_name_or_below(host, suffix)) return &suffix;
  }
  return nullptr;
}

// " EXACT.example.COM.. " becomes "exact.example.com". White space goes first, as it would hide
// the trailing dots; " . " ends up empty.
std::string normalise_target(std::string_view target) {
  std::string_view host = trim_white_space(target);
  while (host.ends_with('.')) host.remove_suffix(1);
  return ascii_lower(host);
}

}  // namespace

// The position i is both a rule's priority and its index into rules_, so rules_ must keep its
// order from here on. Rules of a type not named below enter no lookup and so never match.
CompiledRoutes::CompiledRoutes(std::vector<CustomRouteRule> rules)
    : rules_(std::move(rules)), empty_keyword_(kNoRule) {
  // A slot left at zero would name the first rule as a match.
  one_byte_keywords_.fill(kNoRule);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const CustomRouteRule& rule = rules_[i];
    if (rule.rule_type == "domain") {
      keep_earliest(domains_, ascii_lower(rule.value), i);
    } else if (rule.rule_type == "domain_suffix") {
      keep_earliest(suffixes_, ascii_lower(rule.value), i);
    } else if (rule.rule_type == "domain_keyword") {
      std::string lowered = ascii_lower(rule.value);
      if (lowered.empty()) {
        empty_keyword_ = std::min(empty_keyword_, i);
      } else if (lowered.size() == 1) {
        std::size_t& slot = one_byte_keywords_[static_cast<unsigned char>(lowered[0])];
        slot = std::min(slot, i);
      } else {
        // The object expression is evaluated before the arguments of push_back, so the two bytes
        // are read before the string is moved away.
        keywords_by_first_two_[two_bytes(lowered[0], lowered[1])].push_back(
            {i, std::move(lowered)});
      }
    } else if (rule.rule_type == "ip_cidr") {
      if (const auto network = parse_rule_network(rule.value)) {
        networks_.push_back({i, network->first, network->second});
      }
    }
  }
}

std::size_t CompiledRoutes::earliest_name_rule(std::string_view host, std::size_t before) const {
  return std::min({before, find_or_none(domains_, host), earliest_suffix(suffixes_, host)});
}

std::size_t CompiledRoutes::earliest_keyword_rule(std::string_view host, std::size_t before) const {
  std::size_t earliest = std::min(before, empty_keyword_);
  for (std::size_t at = 0; at < host.size(); ++at) {
    earliest = std::min(earliest, one_byte_keywords_[static_cast<unsigned char>(host[at])]);
    // The last byte starts no pair, so only a one-byte keyword can begin there.
    if (at + 1 == host.size()) break;
    const auto bucket = keywords_by_first_two_.find(two_bytes(host[at], host[at + 1]));
    if (bucket == keywords_by_first_two_.end()) continue;
    // Each bucket is in rule order: the first keyword found here is its earliest.
    for (const Keyword& keyword : bucket->second) {
      // Positions only rise within a bucket, so once one is no better than the best so far, the
      // rest are not either.
      if (keyword.rule >= earliest) break;
      if (host.substr(at).starts_with(keyword.lowered)) {
        earliest = keyword.rule;
        break;
      }
    }
  }
  return earliest;
}

std::size_t CompiledRoutes::earliest_network_rule(const IpAddress& address,
                                                  std::size_t before) const {
  for (const Network& network : networks_) {
    // networks_ is in rule order, so no better match can follow from here.
    if (network.rule >= before) break;
    if (ip_matches_cidr(address, network.base, network.prefix)) return network.rule;
  }
  return before;
}

RouteEvaluation CompiledRoutes::evaluate(std::string_view target, bool smart_split,
                                         const std::vector<std::string>& domestic_suffixes) const {
  const std::string host = normalise_target(target);
  if (!host.empty()) {
    std::size_t earliest = earliest_name_rule(host, kNoRule);
    earliest = earliest_keyword_rule(host, earliest);
    // An address has been through the name and keyword lookups too, so a keyword can match its
    // digits. A network rule decides only if it stands earlier than those.
    if (const std::optional<IpAddress> address = parse_ip_address(host)) {
      earliest = earliest_network_rule(*address, earliest);
    }
    if (earliest != kNoRule) {
      const CustomRouteRule& rule = rules_[earliest];
      return {rule.outbound, custom_rule_evidence(rule)};
    }
    const std::string* domestic =
        smart_split ? first_domestic_suffix(host, domestic_suffixes) : nullptr;
    if (domestic) {
      return {"direct", Json{{"source", "smart_split_domestic"},
                             {"ruleType", "domain_suffix"},
                             {"value", *domestic},
                             {"outbound", "direct"}}};
    }
  }
  // An empty host comes straight here, past even an empty keyword, which matches any other host.
  return {"proxy", Json{{"source", "default_final"},
                        {"ruleType", "final"},
                        {"value", "*"},
                        {"outbound", "proxy"}}};
}

RouteEvaluation evaluate_route_for_target(std::string_view target,
                                          const std::vector<CustomRouteRule>& rules,
                                          bool smart_split,
                                          const std::vector<std::string>& domestic_suffixes) {
  // The compiled copy of the rules dies with this statement; the result holds its own strings and
  // outlives it.
  return CompiledRoutes(rules).evaluate(target, smart_split, domestic_suffixes);
}

bool smart_split_may_send_direct(const RouteEvaluation& route, bool smart_split) {
  // A custom rule or a domestic suffix has settled the route already, so only the default leaves
  // it open.
  return smart_split && route.evidence.value("source", "") == "default_final";
}

}  // namespace mivra
