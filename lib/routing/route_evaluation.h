#pragma once
// Which way the generated configuration sends traffic for one host name or address, worked out
// without the network or the core: the first custom rule that matches, else smart split's
// domestic list, else the tunnel. The order is the order the compiled rules take.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip_address.h"
#include "base/json.h"
#include "routing/policy_records.h"

namespace mivra {

struct RouteEvaluation {
  std::string outbound;  // "proxy" or "direct"
  // What decided it: {"source": "custom_rule", "rule", "ruleType", "value", "outbound",
  // "preset"}, {"source": "smart_split_domestic", "ruleType", "value", "outbound"} or
  // {"source": "default_final", "ruleType": "final", "value": "*", "outbound": "proxy"}.
  Json evidence;
};

// Custom rules compiled once into lookups by type, so that one evaluation costs a few hash lookups
// per label and position of the target instead of a comparison per rule. It answers exactly as
// trying the rules in order would: of all the rules that match, the earliest decides; without a
// matching rule, the first of smart split's domestic suffixes that names the target or a name it
// lies below.
class CompiledRoutes {
 public:
  explicit CompiledRoutes(std::vector<CustomRouteRule> rules);

  // The target is trimmed, loses its trailing dots and is lower-cased. Process-name rules never
  // match a host.
  RouteEvaluation evaluate(std::string_view target, bool smart_split,
                           const std::vector<std::string>& domestic_suffixes) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  // Lower-cased name -> the earliest rule naming it.
  using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;
  struct Keyword {
    std::size_t rule;
    std::string lowered;
  };
  struct Network {
    std::size_t rule;
    IpAddress base;
    int prefix;
  };

  std::size_t earliest_name_rule(std::string_view host, std::size_t before) const;
  std::size_t earliest_keyword_rule(std::string_view host, std::size_t before) const;
  std::size_t earliest_network_rule(const IpAddress& address, std::size_t before) const;

  std::vector<CustomRouteRule> rules_;
  NameIndex domains_;
  NameIndex suffixes_;
  // Keywords by length: the empty one matches every host, one byte is a table, longer ones are
  // found by their first two bytes at each position of the host.
  std::size_t empty_keyword_;
  std::array<std::size_t, 256> one_byte_keywords_;
  std::unordered_map<std::uint16_t, std::vector<Keyword>> keywords_by_first_two_;
  std::vector<Network>
      networks_;  // in rule order; malformed ones are left out, as they never match
};

// The same evaluation for one target, compiling the rules for it. Rules kept for many
// evaluations (those of the policy in force) are compiled once with it instead.
RouteEvaluation evaluate_route_for_target(std::string_view target,
                                          const std::vector<CustomRouteRule>& rules,
                                          bool smart_split,
                                          const std::vector<std::string>& domestic_suffixes);

// Whether the core may still send the target direct where the evaluation fell to the default
// route: smart split's China address list and site rule set decide there, and the evaluation does
// not model them.
bool smart_split_may_send_direct(const RouteEvaluation& route, bool smart_split);

}  // namespace mivra
