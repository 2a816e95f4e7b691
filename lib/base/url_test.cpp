#include "base/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace mivra {
namespace {

// Each case records how node's `new URL()` reads an input; testing/gen_url_cases.mjs writes
// the file and re-checks it against node.
struct NodeCase {
  nlohmann::json record;
};

std::vector<NodeCase> load_cases() {
  std::ifstream file(MIVRA_URL_CASES);
  nlohmann::json all = nlohmann::json::parse(file);
  std::vector<NodeCase> cases;
  for (auto& record : all) cases.push_back({record});
  return cases;
}

bool is_handled_scheme(const std::string& protocol) {
  return protocol == "http:" || protocol == "https:" || protocol == "ws:" || protocol == "wss:" ||
         protocol == "ftp:";
}

std::string kind_name(UrlHostKind kind) {
  switch (kind) {
    case UrlHostKind::kDomain: return "domain";
    case UrlHostKind::kIPv4: return "ipv4";
    case UrlHostKind::kIPv6: return "ipv6";
  }
  return "?";
}

class UrlNodeAgreement : public testing::TestWithParam<NodeCase> {};

TEST_P(UrlNodeAgreement, MatchesNode) {
  const nlohmann::json& want = GetParam().record;
  const std::string input = want["input"];
  SCOPED_TRACE("input: " + nlohmann::json(input).dump());

  UrlParse got;
  if (want.contains("base")) {
    UrlParse base = parse_url(want["base"].get<std::string>());
    ASSERT_TRUE(base.url.has_value());
    got = parse_url(input, *base.url);
  } else {
    got = parse_url(input);
  }

  if (want.contains("failure")) {
    EXPECT_FALSE(got.url.has_value()) << got.url->href();
    EXPECT_EQ(got.unsupported_scheme, "");
    return;
  }
  const std::string protocol = want["protocol"];
  if (!is_handled_scheme(protocol)) {
    EXPECT_FALSE(got.url.has_value());
    EXPECT_EQ(got.unsupported_scheme + ":", protocol);
    return;
  }
  ASSERT_TRUE(got.url.has_value());
  const Url& url = *got.url;
  EXPECT_EQ(url.href(), want["href"]);
  EXPECT_EQ(url.scheme + ":", protocol);
  EXPECT_EQ(url.username, want["username"]);
  EXPECT_EQ(url.password, want["password"]);
  EXPECT_EQ(url.host, want["hostname"]);
  EXPECT_EQ(kind_name(url.host_kind), want["hostKind"]);
  EXPECT_EQ(url.port ? std::to_string(*url.port) : "", want["port"]);
  EXPECT_EQ(url.pathname(), want["pathname"]);
  EXPECT_EQ(url.query && !url.query->empty() ? "?" + *url.query : "", want["search"]);
  EXPECT_EQ(url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "", want["hash"]);
  EXPECT_TRUE(got.unsupported_scheme.empty());

  // The serialised form reads back as itself.
  UrlParse again = parse_url(url.href());
  ASSERT_TRUE(again.url.has_value());
  EXPECT_EQ(again.url->href(), url.href());
}

INSTANTIATE_TEST_SUITE_P(Table, UrlNodeAgreement, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<NodeCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST(Url, PortOrDefaultUsesTheSchemeDefault) {
  struct Case {
    const char* input;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"http://a/", 80},
                                         {"https://a/", 443},
                                         {"https://a:443/", 443},
                                         {"https://a:80/", 80},
                                         {"ws://a/", 80},
                                         {"wss://a/", 443},
                                         {"ftp://a/", 21},
                                         {"http://a:0/", 0}}) {
    UrlParse got = parse_url(c.input);
    ASSERT_TRUE(got.url.has_value()) << c.input;
    EXPECT_EQ(got.url->port_or_default(), c.port) << c.input;
  }
}

// Node 20's own IDNA code skips part of the bidi rule that UTS #46 (CheckBidi) applies to every
// label of a name holding right-to-left text; ICU applies it, as browsers using ICU do.
TEST(Url, BidiRuleCoversEveryLabelOfARightToLeftName) {
  for (const char* input : {"http://a\u05D0/", "http://1.\u05D0/", "http://0a.\u05D0/"}) {
    EXPECT_FALSE(parse_url(input).url.has_value()) << input;
  }
  UrlParse plain = parse_url("http://a.\u05D0/");
  ASSERT_TRUE(plain.url.has_value());
  EXPECT_EQ(plain.url->host, "a.xn--4db");
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
  UrlParse got = parse_url("http://a/\xff\xc3?\xe2\x82#\xed\xa0\x80");
  ASSERT_TRUE(got.url.has_value());
  EXPECT_EQ(got.url->href(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://a\xff.com/").url.has_value());
}

}  // namespace
}  // namespace mivra
