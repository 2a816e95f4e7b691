#include "adblock/adblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mivra::adblock {
namespace {

// A hosts text naming `count` distinct hosts.
std::string hosts_text(int count) {
  std::string text = "# generated\n";
  for (int i = 0; i < count; ++i) text += "0.0.0.0 ads" + std::to_string(i) + ".tracker.test\n";
  return text;
}

struct ParseCase {
  std::string name;
  std::string text;
  std::vector<std::string> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseHostsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHostsTest, FindsTheListedNames) {
  EXPECT_EQ(parse_hosts(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseHostsTest,
    ::testing::Values(
        ParseCase{"MixedCaseWithComment",
                  "0.0.0.0 Ads.Example.COM tracker.Example.net # note\n",
                  {"ads.example.com", "tracker.example.net"}},
        ParseCase{"ThreeAddressForms",
                  "127.0.0.1 a.test\r\n:: b.test\n0.0.0.0\tc.test",
                  {"a.test", "b.test", "c.test"}},
        ParseCase{"OtherFirstTokens",
                  "127.0.0.2 a.test\n0.0.0.0/8 b.test\n::1 c.test\nd.test e.test\n",
                  {}},
        ParseCase{"CommentedOutLine", "# 0.0.0.0 a.test\n   #0.0.0.0 b.test\n", {}},
        ParseCase{"UnicodeSpaceSeparates", "0.0.0.0\u3000a.test\u00a0b.test", {"a.test", "b.test"}},
        ParseCase{"DroppedNames",
                  "0.0.0.0 localhost localhost.localdomain x.localhost -a.test a-.test a_b.test "
                  "a.test. a..test caf\u00e9.test\n",
                  {}},
        ParseCase{
            "AddressCountsAsName", "0.0.0.0 10.0.0.1 10.0.0.1 b.test", {"10.0.0.1", "b.test"}},
        ParseCase{"SortedAndDistinct",
                  "0.0.0.0 b.test a.test\n127.0.0.1 B.TEST\n",
                  {"a.test", "b.test"}}),
    [](const auto& info) { return info.param.name; });

TEST(IsValidHostname, FollowsTheLabelRules) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  for (const std::string& good : {std::string("a.b"), std::string("x-1.example.com"),
                                  std::string("1.2.3.4"), label63 + ".test", name253}) {
    EXPECT_TRUE(is_valid_hostname(good)) << good;
  }
  for (const std::string& bad :
       {std::string("localhost"), std::string(""), std::string("A.test"), std::string("a_b.test"),
        std::string(".a.test"), std::string("a.test."), std::string("a..test"),
        std::string("-a.test"), std::string("a-.test"), std::string("\xc3\xa9.test"),
        label63 + "a.test", name253 + "b"}) {
    EXPECT_FALSE(is_valid_hostname(bad)) << bad;
  }
}

TEST(DnsRule, NeedsOneHundredNames) {
  const Result<Json> refused = dns_rule(hosts_text(99), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "广告规则无效，已保留之前的规则。");
  const Result<Json> accepted = dns_rule(hosts_text(100), {});
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value()["domain"].size(), 100u);
}

TEST(DnsRule, PlainFormWithoutAllowlist) {
  std::string text = hosts_text(100);
  const Result<Json> rule = dns_rule(text, {});
  ASSERT_TRUE(rule.ok());
  std::string expected = R"({"action":"reject","domain":[)";
  const std::vector<std::string> hosts = parse_hosts(text);
  for (std::size_t i = 0; i < hosts.size(); ++i) expected += (i ? ",\"" : "\"") + hosts[i] + "\"";
  expected += "]}";
  EXPECT_EQ(to_compact(rule.value()), expected);
}

TEST(DnsRule, AllowlistFormIsALogicalAnd) {
  std::string text = hosts_text(100);
  const Result<Json> rule = dns_rule(text, {"tracker.test", "b.example"});
  ASSERT_TRUE(rule.ok());
  std::string domains;
  const std::vector<std::string> hosts = parse_hosts(text);
  for (std::size_t i = 0; i < hosts.size(); ++i) domains += (i ? ",\"" : "\"") + hosts[i] + "\"";
  EXPECT_EQ(
      to_compact(rule.value()),
      R"({"action":"reject","mode":"and","rules":[{"domain":[)" + domains +
          R"(]},{"domain_suffix":["tracker.test","b.example"],"invert":true}],"type":"logical"})");
}

TEST(DnsRule, AllowlistLimits) {
  const std::string text = hosts_text(100);
  std::vector<std::string> allowlist;
  for (int i = 0; i < 500; ++i) allowlist.push_back("site" + std::to_string(i) + ".test");
  EXPECT_TRUE(dns_rule(text, allowlist).ok());
  allowlist.push_back("one-more.test");
  const Result<Json> too_many = dns_rule(text, allowlist);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "允许名单包含无效域名。");
  for (const std::string& bad :
       {std::string("Upper.test"), std::string(" a.test"), std::string("a_b.test")}) {
    const Result<Json> refused = dns_rule(text, {bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "允许名单包含无效域名。");
  }
}

TEST(BuiltinHosts, IsAUsableList) {
  const std::vector<std::string> hosts = parse_hosts(builtin_hosts());
  EXPECT_GE(hosts.size(), 400u);
  EXPECT_TRUE(dns_rule(builtin_hosts(), {}).ok());
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "ad.doubleclick.net"), hosts.end());
}

}  // namespace
}  // namespace mivra::adblock
