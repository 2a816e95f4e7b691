/*
 * Checks route evaluation with tables of targets and their exact evidence, with a randomised
 * comparison against a plain loop over the rules, and through the rules that GuardedPolicy keeps
 * compiled. In the comparison, decision and decision_of reduce both answers to the same short
 * text. The plain loop uses the same address parsing and matching helpers as the compiled routes,
 * so it tests lookup and order rather than those helpers; the table at the end tests address
 * matching on its own.
 */
#include "routing/route_evaluation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/ip_address.h"
#include "base/text.h"
#include "routing/guarded_policy.h"

namespace mivra {
namespace {

// Sets the fields that an evaluation reads and leaves the others at their defaults.
CustomRouteRule rule(std::string id, std::string type, std::string value, std::string outbound,
                     std::optional<std::string> preset = std::nullopt) {
  CustomRouteRule r;
  r.id = std::move(id);
  r.rule_type = std::move(type);
  r.value = std::move(value);
  r.outbound = std::move(outbound);
  r.source_preset = std::move(preset);
  return r;
}

// The order is the priority. The mixed case in some values shows that matching ignores case while
// the evidence keeps the value as it was written.
const std::vector<CustomRouteRule> kRules = {
    rule("r_domain", "domain", "Exact.Example.com", "direct"),
    rule("r_suffix", "domain_suffix", "example.com", "proxy", "github"),
    rule("r_kw", "domain_keyword", "ABC", "direct"),
    rule("r_proc", "process_name", "curl", "direct"),
    rule("r_no_prefix", "ip_cidr", "9.9.9.9", "direct"),
    rule("r_bad_prefix", "ip_cidr", "9.9.9.0/x", "direct"),
    rule("r_v6", "ip_cidr", "2606:4700::/32", "direct"),
    rule("r_v4", "ip_cidr", "1.2.3.0/+24", "direct"),
    rule("r_late_suffix", "domain_suffix", "baidu.com", "proxy"),
};
// baidu.com is also the last custom rule, so a target below it shows which of the two lists is
// asked first.
const std::vector<std::string> kDomestic = {"CN", "baidu.com", "qq.com"};

TEST(RouteEvaluation, FirstCustomRuleThenDomesticListThenTheTunnel) {
  const struct {
    std::string target;
    bool smart_split;
    std::string evidence;
  } cases[] = {
      {" EXACT.example.COM.. ", true,
       R"({"outbound":"direct","preset":null,"rule":"r_domain","ruleType":"domain","source":"custom_rule","value":"Exact.Example.com"})"},
      // The earlier rule decides, whatever its type.
      {"sub.exact.example.com", true,
       R"({"outbound":"proxy","preset":"github","rule":"r_suffix","ruleType":"domain_suffix","source":"custom_rule","value":"example.com"})"},
      {"example.com", true,
       R"({"outbound":"proxy","preset":"github","rule":"r_suffix","ruleType":"domain_suffix","source":"custom_rule","value":"example.com"})"},
      {"xabcx.org", false,
       R"({"outbound":"direct","preset":null,"rule":"r_kw","ruleType":"domain_keyword","source":"custom_rule","value":"ABC"})"},
      {"1.2.3.200", true,
       R"({"outbound":"direct","preset":null,"rule":"r_v4","ruleType":"ip_cidr","source":"custom_rule","value":"1.2.3.0/+24"})"},
      {"2606:4700:1::1", true,
       R"({"outbound":"direct","preset":null,"rule":"r_v6","ruleType":"ip_cidr","source":"custom_rule","value":"2606:4700::/32"})"},
      // A custom rule outranks the domestic list.
      {"www.baidu.com", true,
       R"({"outbound":"proxy","preset":null,"rule":"r_late_suffix","ruleType":"domain_suffix","source":"custom_rule","value":"baidu.com"})"},
      {"news.qq.com", true,
       R"({"outbound":"direct","ruleType":"domain_suffix","source":"smart_split_domestic","value":"qq.com"})"},
      {"gov.cn.", true,
       R"({"outbound":"direct","ruleType":"domain_suffix","source":"smart_split_domestic","value":"CN"})"},
  };
  for (const auto& c : cases) {
    const RouteEvaluation route =
        evaluate_route_for_target(c.target, kRules, c.smart_split, kDomestic);
    // Compares the whole text, so a missing or additional key fails as well as a wrong value.
    EXPECT_EQ(to_compact(route.evidence), c.evidence) << c.target;
    EXPECT_EQ(route.outbound, route.evidence["outbound"]) << c.target;
  }
}

TEST(RouteEvaluation, FallsThroughToTheTunnel) {
  const std::string final_evidence =
      R"({"outbound":"proxy","ruleType":"final","source":"default_final","value":"*"})";
  const struct {
    std::string target;
    bool smart_split;
  } cases[] = {
      {"notexample.com", true},  // ends in the suffix's letters, not below it
      {"news.qq.com", false},    // smart split off
      {"1.2.4.1", true},
      {"9.9.9.9", true},         // rules without a usable prefix never match
      {"curl", true},            // a host has no process
      {"::ffff:1.2.3.4", true},  // an IPv6 target against an IPv4 network
      {" . ", true},
      {"", true},
  };
  for (const auto& c : cases) {
    const RouteEvaluation route =
        evaluate_route_for_target(c.target, kRules, c.smart_split, kDomestic);
    EXPECT_EQ(route.outbound, "proxy") << c.target;
    EXPECT_EQ(to_compact(route.evidence), final_evidence) << c.target;
  }
}

// The plain evaluation the compiled one must agree with: every rule tried in order.
namespace first_match {

// Equal sizes are settled first, so the index of the byte before the tail cannot wrap. An empty
// name could match only a host that is empty or ends in a dot, and decision lets neither through.
bool is_name_or_below(std::string_view host, std::string_view name) {
  if (host.size() == name.size()) return ascii_iequals(host, name);
  return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - name.size()), name);
}

bool rule_matches(const CustomRouteRule& rule, const std::string& host) {
  if (rule.rule_type == "domain") return ascii_iequals(host, rule.value);
  if (rule.rule_type == "domain_suffix") return is_name_or_below(host, rule.value);
  // An empty keyword is found at position 0 of any host, which empty_keyword_ has to reproduce in
  // the compiled routes.
  if (rule.rule_type == "domain_keyword")
    return host.find(ascii_lower(rule.value)) != std::string::npos;
  // Process names and unknown types match no host.
  if (rule.rule_type != "ip_cidr") return false;
  const auto address = parse_ip_address(host);
  const std::size_t slash = rule.value.find('/');
  if (!address || slash == std::string::npos) return false;
  const auto base = parse_ip_address(std::string_view(rule.value).substr(0, slash));
  const auto prefix =
      parse_unsigned_decimal<std::uint8_t>(std::string_view(rule.value).substr(slash + 1));
  return base && prefix && ip_matches_cidr(*address, *base, *prefix);
}

// The source and value of what decides, or "" for the tunnel's default.
std::string decision(std::string_view target, const std::vector<CustomRouteRule>& rules,
                     const std::vector<std::string>& domestic) {
  std::string_view trimmed = trim_white_space(target);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::string host = ascii_lower(trimmed);
  // Must come before the rules, as an empty keyword would match the empty host and disagree with
  // the compiled routes.
  if (host.empty()) return "";
  for (const CustomRouteRule& rule : rules) {
    if (rule_matches(rule, host)) return "custom_rule " + rule.id;
  }
  for (const std::string& suffix : domestic) {
    if (is_name_or_below(host, suffix)) return "smart_split_domestic " + suffix;
  }
  return "";
}

}  // namespace first_match

// Must build the same text as first_match::decision. A custom rule is known by its id alone, so
// ids have to be unique within a rule set.
std::string decision_of(const RouteEvaluation& route) {
  const std::string source = route.evidence.value("source", "");
  if (source == "custom_rule") return source + " " + route.evidence.value("rule", "");
  if (source == "smart_split_domestic") return source + " " + route.evidence.value("value", "");
  return "";
}

// Names from a tiny alphabet, so that rules and targets often overlap, equal each other in a
// different case or differ only by a dot.
TEST(CompiledRoutes, AgreeWithTryingEveryRuleInOrder) {
  // The fixed seed gives the same sequence of numbers in every run, so a failing rule set can be
  // met again by its number.
  std::mt19937 random(20261217);
  const auto pick = [&](auto const& choices) { return choices[random() % std::size(choices)]; };
  const auto name = [&] {
    // Zero to four pieces are joined, so empty names, leading dots and doubled dots turn up as
    // well as ordinary names.
    const char* pieces[] = {"a", "B", "ab", ".", "c", "Ab.", "b.a", "-"};
    std::string out;
    for (std::size_t n = random() % 5; n > 0; --n) out += pick(pieces);
    return out;
  };
  // Some of these are malformed on purpose: x.1 is no address, and a prefix may be missing or not
  // a number. /33 is too long for IPv4 but fits IPv6.
  const char* addresses[] = {"1.2.3.4", "1.2.0.0", "1.3.3.3", "::1", "2001:db8::", "x.1"};
  const char* prefixes[] = {"", "/0", "/8", "/16", "/24", "/32", "/33", "/+8", "/a", "/128"};
  const char* endings[] = {"", ".", " "};
  const auto value_of = [&](const std::string& type) {
    return type == "ip_cidr" ? std::string(pick(addresses)) + pick(prefixes) : name();
  };
  const std::string types[] = {"domain",  "domain_suffix", "domain_keyword",
                               "ip_cidr", "process_name",  "other"};
  for (int set = 0; set < 300; ++set) {
    std::vector<CustomRouteRule> rules;
    for (std::size_t n = random() % 12; n > 0; --n) {
      const std::string type = pick(types);
      // The size before the push numbers the rules r0, r1 and so on, which keeps the ids unique.
      rules.push_back(rule("r" + std::to_string(rules.size()), type, value_of(type),
                           random() % 2 ? "proxy" : "direct"));
    }
    std::vector<std::string> domestic;
    for (std::size_t n = random() % 4; n > 0; --n) domestic.push_back(name());
    const bool smart_split = random() % 2;
    // Compiled once per set and asked for all 40 targets, as kept rules are; 300 sets make 12000
    // comparisons.
    const CompiledRoutes compiled(rules);
    for (int target = 0; target < 40; ++target) {
      // About one target in four comes from the address list, without an ending; the others are
      // names that may end in a dot or a space, which normalising has to remove.
      const std::string host = random() % 4 ? name() + pick(endings) : pick(addresses);
      EXPECT_EQ(
          decision_of(compiled.evaluate(host, smart_split, domestic)),
          first_match::decision(host, rules, smart_split ? domestic : std::vector<std::string>{}))
          << "target '" << host << "', rule set " << set;
    }
  }
}

// The rules kept compiled with the policy follow every change made through it, and only a read
// keeps them.
TEST(GuardedPolicy, EvaluatesWithTheRulesOfThePolicyAsItIsNow) {
  GuardedPolicy policy(RoutingPolicyState::defaults(1));
  const auto decided_by = [&] {
    return policy.with_routes([](const RoutingPolicyState& current, const CompiledRoutes& routes) {
      // The domestic suffix, a suffix rule and an exact domain rule can each decide this host, so
      // the answer shows which rules the policy used.
      return decision_of(routes.evaluate("a.example.com", current.smart_split, {"example.com"}));
    });
  };
  // Relies on smart split being on in the defaults. Reading here, before any change, also gives
  // the policy compiled rules that the next change must make void.
  EXPECT_EQ(decided_by(), "smart_split_domestic example.com");
  policy.with([](RoutingPolicyState& current) {
    current.custom_rules.push_back(rule("r_suffix", "domain_suffix", "example.com", "proxy"));
  });
  EXPECT_EQ(decided_by(), "custom_rule r_suffix");
  policy.with([](RoutingPolicyState& current) {
    // Goes in front of r_suffix, which matches the same host, so a correct answer needs the new
    // order and not just the new rule.
    current.custom_rules.insert(current.custom_rules.begin(),
                                rule("r_domain", "domain", "a.example.com", "direct"));
  });
  EXPECT_EQ(decided_by(), "custom_rule r_domain");
  policy.with([](RoutingPolicyState& current) {
    // The rules and the flag both have to go: with smart split still on, the domestic suffix would
    // decide again.
    current.custom_rules.clear();
    current.smart_split = false;
  });
  EXPECT_EQ(decided_by(), "");
}

TEST(IpMatchesCidr, ComparesTheLeadingBitsOfOneFamily) {
  // Dereferenced unchecked, so each text in the table must be a valid address.
  const auto ip = [](const char* text) { return *parse_ip_address(text); };
  const struct {
    const char* address;
    const char* network;
    int prefix;
    bool matches;
  } cases[] = {
      {"1.2.3.200", "1.2.3.77", 24, true},  // host bits of the network ignored
      {"1.2.4.1", "1.2.3.0", 24, false},        {"1.2.3.4", "1.2.3.5", 31, true},
      {"1.2.3.4", "1.2.3.5", 32, false},        {"200.1.1.1", "1.1.1.1", 0, true},
      {"1.2.3.4", "1.2.3.4", 33, false},        {"2001:db8::1", "2001:db8::", 128, false},
      {"2001:db8::1", "2001:db8::", 127, true}, {"2001:db8::1", "2001:db8::1", 129, false},
      {"::ffff:1.2.3.4", "1.2.3.0", 0, false},  {"1.2.3.4", "::", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_matches_cidr(ip(c.address), ip(c.network), c.prefix), c.matches)
        << c.address << " in " << c.network << "/" << c.prefix;
  }
}

}  // namespace
}  // namespace mivra
