#include "routing/route_evaluation.h"

#include <gtest/gtest.h>

#include "base/ip_address.h"

namespace mivra {
namespace {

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
    const RouteEvaluation route = evaluate_route_for_target(c.target, kRules, c.smart_split, kDomestic);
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
    const RouteEvaluation route = evaluate_route_for_target(c.target, kRules, c.smart_split, kDomestic);
    EXPECT_EQ(route.outbound, "proxy") << c.target;
    EXPECT_EQ(to_compact(route.evidence), final_evidence) << c.target;
  }
}

TEST(IpMatchesCidr, ComparesTheLeadingBitsOfOneFamily) {
  const auto ip = [](const char* text) { return *parse_ip_address(text); };
  const struct {
    const char* address;
    const char* network;
    int prefix;
    bool matches;
  } cases[] = {
      {"1.2.3.200", "1.2.3.77", 24, true},  // host bits of the network ignored
      {"1.2.4.1", "1.2.3.0", 24, false},
      {"1.2.3.4", "1.2.3.5", 31, true},
      {"1.2.3.4", "1.2.3.5", 32, false},
      {"200.1.1.1", "1.1.1.1", 0, true},
      {"1.2.3.4", "1.2.3.4", 33, false},
      {"2001:db8::1", "2001:db8::", 128, false},
      {"2001:db8::1", "2001:db8::", 127, true},
      {"2001:db8::1", "2001:db8::1", 129, false},
      {"::ffff:1.2.3.4", "1.2.3.0", 0, false},
      {"1.2.3.4", "::", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_matches_cidr(ip(c.address), ip(c.network), c.prefix), c.matches)
        << c.address << " in " << c.network << "/" << c.prefix;
  }
}

}  // namespace
}  // namespace mivra
