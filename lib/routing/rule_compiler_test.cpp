/*
 * Sample rules go through the compiler and the resulting JSON is compared with expected values.
 * The first test feeds one rule at a time and compares whole entries as text; the second feeds a
 * mixed list and checks positions, then an empty list. Both build their input with the same
 * helper, and no core is run.
 */
#include "routing/rule_compiler.h"

#include <gtest/gtest.h>

namespace mivra {
namespace {

// The id can be the same for every rule because the compiler does not read it; it looks only at
// type, value and outbound.
CustomRouteRule rule(std::string type, std::string value, std::string outbound) {
  CustomRouteRule r;
  r.id = "rule_x";
  r.rule_type = std::move(type);
  r.value = std::move(value);
  r.outbound = std::move(outbound);
  return r;
}

// Comparing text checks keys and values together, so an extra or missing field fails too. The
// expected texts have their keys in alphabetical order, which is why process_name follows outbound
// there although the compiler writes the type key first.
std::vector<std::string> compact(const std::vector<Json>& rules) {
  std::vector<std::string> texts;
  for (const Json& r : rules) texts.push_back(to_compact(r));
  return texts;
}

TEST(RuleCompiler, CompilesEachTypeToItsSide) {
  using Texts = std::vector<std::string>;
  // Empty braces for route or dns mean that no entry may be produced. The same process_name rule
  // appears in both modes: kTun yields a route rule, kProxy yields nothing.
  const struct {
    CustomRouteRule in;
    TunnelMode mode;
    Texts route, dns;
  } cases[] = {
      {rule("domain_suffix", "example.com", "proxy"),
       TunnelMode::kProxy,
       {R"({"action":"route","domain_suffix":["example.com"],"outbound":"chain-exit"})"},
       {R"({"action":"route","domain_suffix":["example.com"],"server":"proxy-dns"})"}},
      {rule("domain", "a.example.com", "direct"),
       TunnelMode::kProxy,
       {R"({"action":"route","domain":["a.example.com"],"outbound":"direct"})"},
       {R"({"action":"route","domain":["a.example.com"],"server":"cn-dns"})"}},
      {rule("domain_keyword", "tracker", "direct"),
       TunnelMode::kTun,
       {R"({"action":"route","domain_keyword":["tracker"],"outbound":"direct"})"},
       {R"({"action":"route","domain_keyword":["tracker"],"server":"cn-dns"})"}},
      {rule("ip_cidr", "2606:4700::/32", "direct"),
       TunnelMode::kProxy,
       {R"({"action":"route","ip_cidr":["2606:4700::/32"],"outbound":"direct"})"},
       {}},
      {rule("ip_cidr", "1.2.3.0/24", "proxy"),
       TunnelMode::kProxy,
       {R"({"action":"route","ip_cidr":["1.2.3.0/24"],"outbound":"chain-exit"})"},
       {}},
      {rule("process_name", "curl", "direct"),
       TunnelMode::kTun,
       {R"({"action":"route","outbound":"direct","process_name":["curl"]})"},
       {}},
      {rule("process_name", "curl", "direct"), TunnelMode::kProxy, {}, {}},
      {rule("geoip", "cn", "direct"), TunnelMode::kTun, {}, {}},
      // Anything but exactly "direct" takes the tunnel.
      {rule("domain", "b.example.com", "Direct"),
       TunnelMode::kTun,
       {R"({"action":"route","domain":["b.example.com"],"outbound":"chain-exit"})"},
       {R"({"action":"route","domain":["b.example.com"],"server":"proxy-dns"})"}},
  };
  for (const auto& c : cases) {
    const CustomRuleSet compiled = compile_custom_rules_for_singbox({c.in}, "chain-exit", c.mode);
    EXPECT_EQ(compact(compiled.route_rules), c.route)
        << c.in.rule_type << " " << tunnel_mode_name(c.mode);
    EXPECT_EQ(compact(compiled.dns_rules), c.dns)
        << c.in.rule_type << " " << tunnel_mode_name(c.mode);
  }
}

TEST(RuleCompiler, KeepsPolicyOrderInBothLists) {
  const CustomRuleSet compiled = compile_custom_rules_for_singbox(
      {rule("domain", "one.example", "proxy"), rule("ip_cidr", "8.8.8.0/24", "direct"),
       rule("process_name", "curl", "proxy"), rule("domain_keyword", "three", "direct"),
       rule("domain_suffix", "four.example", "proxy")},
      "proxy", TunnelMode::kTun);
  // All five rules compile because the mode is kTun. The size is asserted first so that the
  // indexing below cannot run past the end.
  ASSERT_EQ(compiled.route_rules.size(), 5u);
  EXPECT_EQ(compiled.route_rules[0]["domain"][0], "one.example");
  EXPECT_EQ(compiled.route_rules[1]["ip_cidr"][0], "8.8.8.0/24");
  EXPECT_EQ(compiled.route_rules[2]["process_name"][0], "curl");
  EXPECT_EQ(compiled.route_rules[3]["domain_keyword"][0], "three");
  EXPECT_EQ(compiled.route_rules[4]["domain_suffix"][0], "four.example");
  // Inputs 0, 3 and 4 have domain types, so they become DNS entries 0, 1 and 2; the CIDR and
  // process rules leave no gap.
  ASSERT_EQ(compiled.dns_rules.size(), 3u);
  EXPECT_EQ(compiled.dns_rules[0]["domain"][0], "one.example");
  EXPECT_EQ(compiled.dns_rules[1]["domain_keyword"][0], "three");
  EXPECT_EQ(compiled.dns_rules[2]["domain_suffix"][0], "four.example");

  const CustomRuleSet none = compile_custom_rules_for_singbox({}, "proxy", TunnelMode::kTun);
  EXPECT_TRUE(none.route_rules.empty());
  EXPECT_TRUE(none.dns_rules.empty());
}

}  // namespace
}  // namespace mivra
