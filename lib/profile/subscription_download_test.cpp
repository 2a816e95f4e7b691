/*
 * Tests the subscription download from the host guard up to complete transfers. Tables check the
 * guard and the userinfo parser directly, while the transfer tests run real HTTP requests against
 * a loopback server. FakeDns answers with public-looking addresses and records the lookups, and a
 * connect-to entry diverts the connections, so guard and pinning run as they do in the program. A
 * transfer test has to call serve() before download(), which needs the server's port.
 */
#include "profile/subscription_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/loopback_http_server.h"

namespace mivra {
namespace {

using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::ScriptedResponse;

// Written out again because the originals are local to the implementation file; both copies have
// to change together.
constexpr char kNotPublic[] = "订阅链接必须指向公网服务器。";
constexpr char kBadFormat[] = "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。";

// Aborts on a mistyped address, so a broken fixture cannot pass as an empty answer.
IpAddress ip(const std::string& text) {
  std::optional<IpAddress> parsed = parse_ip_address(text);
  if (!parsed) std::abort();
  return *parsed;
}

// Test names resolve to public-looking addresses (never contacted: every connection is redirected
// to the loopback server); the lookups are counted.
struct FakeDns {
  // Covers the outcomes the guard tells apart: one or several public addresses, a private one, a
  // mix, and a lookup that succeeds with no address. A name not listed here stands for a failed
  // lookup.
  std::map<std::string, std::vector<IpAddress>> table{
      {"sub.example.test", {ip("93.184.216.34")}},
      {"hop.example.test", {ip("93.184.216.35")}},
      {"dual.example.test", {ip("93.184.216.34"), ip("2606:2800:220:1::")}},
      {"private.example.test", {ip("10.0.0.5")}},
      {"mixed.example.test", {ip("93.184.216.34"), ip("192.168.1.1")}},
      {"empty.example.test", {}},
  };
  // Shared, so that the copies held by the resolver functions write to the list the test reads.
  std::shared_ptr<std::vector<std::string>> lookups = std::make_shared<std::vector<std::string>>();

  HostResolver resolver() const {
    return [table = table, lookups = lookups](const std::string& host, std::uint16_t) {
      // Recorded before the table is searched, so a failed lookup counts as well.
      lookups->push_back(host);
      auto it = table.find(host);
      return it == table.end() ? std::nullopt : std::optional<std::vector<IpAddress>>(it->second);
    };
  }
};

// The resolver satisfies the guard and the connect-to entry decides where the connection really
// goes; both are needed to reach the loopback server under a public name.
SubscriptionFetchOptions options_for(const FakeDns& dns, std::uint16_t port) {
  SubscriptionFetchOptions options;
  options.resolver = dns.resolver();
  // Any host and port: connect to the loopback server instead.
  options.connect_to = {"::127.0.0.1:" + std::to_string(port)};
  return options;
}

// ---- host guard ----

struct GuardCase {
  std::string input;
  std::string error;  // empty: accepted
  // The expected normalised URL; compared only when the input is accepted.
  std::string href;
  // Whether the resolver may be asked. It must stay false for inputs refused on syntax, format or
  // local name, and for literal addresses.
  bool looked_up;
};
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.input; }

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

// Checks the lookup flag along with the outcome, which proves that the early refusals happen
// before any name leaves the machine.
TEST_P(GuardTable, ChecksInOrder) {
  const GuardCase& c = GetParam();
  FakeDns dns;
  SubscriptionFetchOptions options;
  options.resolver = dns.resolver();
  Result<GuardedUrl> got = check_subscription_host(c.input, options);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().href, c.href);
    EXPECT_FALSE(got.value().addresses.empty());
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(!dns.lookups->empty(), c.looked_up);
}

INSTANTIATE_TEST_SUITE_P(
    Subscription, GuardTable,
    ::testing::Values(
        GuardCase{"  HTTPS://SUB.Example.TEST:443  ", "", "https://sub.example.test/", true},
        GuardCase{"http://sub.example.test:8080/a?b#c", "", "http://sub.example.test:8080/a?b#c",
                  true},
        GuardCase{"not a url", "请输入有效的订阅链接。", "", false},
        GuardCase{"", "请输入有效的订阅链接。", "", false},
        GuardCase{"http://exa mple.test/", "请输入有效的订阅链接。", "", false},
        GuardCase{"ftp://sub.example.test/", kBadFormat, "", false},
        GuardCase{"wss://sub.example.test/", kBadFormat, "", false},
        GuardCase{"mailto:someone@sub.example.test", kBadFormat, "", false},
        GuardCase{"foo://a b/", "请输入有效的订阅链接。", "", false},
        GuardCase{"foo://sub.example.test:99999/", "请输入有效的订阅链接。", "", false},
        GuardCase{"https://user@sub.example.test/", kBadFormat, "", false},
        GuardCase{"https://:secret@sub.example.test/", kBadFormat, "", false},
        GuardCase{"http://localhost/", kNotPublic, "", false},
        GuardCase{"http://LOCALHOST./", kNotPublic, "", false},
        GuardCase{"http://printer.local./", kNotPublic, "", false},
        GuardCase{"http://x.internal./", kNotPublic, "", false},
        GuardCase{"http://foo.localhost./", kNotPublic, "", false},
        GuardCase{"http://printer.local\u3002/", kNotPublic, "", false},
        GuardCase{"http://printer.local\uff0e/", kNotPublic, "", false},
        GuardCase{"http://printer.local\uff61/", kNotPublic, "", false},
        GuardCase{"http://api.localhost/", kNotPublic, "", false},
        GuardCase{"http://printer.local/", kNotPublic, "", false},
        GuardCase{"http://svc.internal/", kNotPublic, "", false},
        GuardCase{"http://mylocal/", "无法解析订阅服务器地址。", "", true},
        GuardCase{"http://10.1.2.3/", kNotPublic, "", false},
        GuardCase{"http://0x7f.1/", kNotPublic, "", false},
        GuardCase{"http://2130706433/", kNotPublic, "", false},
        GuardCase{"http://[::1]/", kNotPublic, "", false},
        GuardCase{"http://[fd00::1]/", kNotPublic, "", false},
        GuardCase{"http://[::ffff:192.168.1.1]/", kNotPublic, "", false},
        GuardCase{"http://[64:ff9b::7f00:1]/", kNotPublic, "", false},
        GuardCase{"http://[2002:a00:1::]/", kNotPublic, "", false},
        GuardCase{"http://[2001:db8::1]/", kNotPublic, "", false},
        GuardCase{"http://[2606:4700::1111]:8443/x", "", "http://[2606:4700::1111]:8443/x", false},
        GuardCase{"http://93.184.216.34/", "", "http://93.184.216.34/", false},
        GuardCase{"http://private.example.test/", kNotPublic, "", true},
        GuardCase{"http://mixed.example.test/", kNotPublic, "", true},
        GuardCase{"http://empty.example.test/", kNotPublic, "", true},
        GuardCase{"http://unknown.example.test/", "无法解析订阅服务器地址。", "", true}));

// The URL names no port, so 443 comes from the scheme and is attached to both addresses, which
// keep their lookup order.
TEST(SubscriptionGuard, AnswersEveryAddressWithThePort) {
  FakeDns dns;
  SubscriptionFetchOptions options;
  options.resolver = dns.resolver();
  Result<GuardedUrl> got = check_subscription_host("https://Dual.Example.Test/sub", options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().host, "dual.example.test");
  EXPECT_FALSE(got.value().host_is_ip);
  ASSERT_EQ(got.value().addresses.size(), 2u);
  EXPECT_EQ(curl_address_text(got.value().addresses[0].ip), "93.184.216.34");
  EXPECT_EQ(curl_address_text(got.value().addresses[1].ip), "[2606:2800:220:1::]");
  EXPECT_EQ(got.value().addresses[0].port, 443);
  EXPECT_EQ(got.value().addresses[1].port, 443);

  // For a literal, the host is kept in lower case and without brackets, while the explicit port
  // still reaches its single address.
  Result<GuardedUrl> literal = check_subscription_host("http://[2606:4700::ABCD]:8443/", options);
  ASSERT_TRUE(literal.ok()) << literal.error();
  EXPECT_EQ(literal.value().host, "2606:4700::abcd");
  EXPECT_TRUE(literal.value().host_is_ip);
  ASSERT_EQ(literal.value().addresses.size(), 1u);
  EXPECT_EQ(literal.value().addresses[0].port, 8443);
}

TEST(SubscriptionGuard, NormalisedLengthLimitIs2048Bytes) {
  FakeDns dns;
  SubscriptionFetchOptions options;
  options.resolver = dns.resolver();
  const std::string prefix = "https://sub.example.test/";
  // The prefix is 25 bytes long, so 2023 letters fill the URL to exactly 2048.
  const std::string longest = prefix + std::string(2048 - prefix.size(), 'a');
  Result<GuardedUrl> accepted = check_subscription_host(longest, options);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted.value().href.size(), 2048u);
  Result<GuardedUrl> refused = check_subscription_host(longest + "a", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kBadFormat);
  // Measured in normalised form: one space becomes "%20".
  Result<GuardedUrl> escaped = check_subscription_host(longest.substr(0, 2046) + " b", options);
  // The raw text has 2048 bytes, but its normalised form has 2046 + 3 + 1 = 2050 and is over the
  // limit.
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error(), kBadFormat);
}

// Inspects the built request without sending it. Default options are used for building, which is
// why connect_to must be empty at the end.
TEST(SubscriptionGuard, RequestIsPinnedToTheCheckedAddresses) {
  FakeDns dns;
  SubscriptionFetchOptions options;
  options.resolver = dns.resolver();
  Result<GuardedUrl> name = check_subscription_host("https://dual.example.test:8443/s", options);
  ASSERT_TRUE(name.ok()) << name.error();
  HttpRequest request = subscription_request(name.value());
  EXPECT_EQ(request.url, "https://dual.example.test:8443/s");
  // Both addresses share one entry, so curl can choose between them without a lookup of its own.
  EXPECT_EQ(request.resolve,
            std::vector<std::string>{"dual.example.test:8443:93.184.216.34,[2606:2800:220:1::]"});
  EXPECT_FALSE(request.proxy.has_value());
  EXPECT_EQ(request.max_redirects, 0);
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(20000));
  EXPECT_EQ(request.user_agent, "MIVRA/1.0 subscription-import");
  EXPECT_EQ(request.max_body_bytes, std::optional<std::size_t>(3145728));
  EXPECT_TRUE(request.connect_to.empty());

  // A literal address leaves curl nothing to resolve, so no entry is made.
  Result<GuardedUrl> literal = check_subscription_host("http://93.184.216.34/", options);
  ASSERT_TRUE(literal.ok()) << literal.error();
  EXPECT_TRUE(subscription_request(literal.value()).resolve.empty());
}

// ---- userinfo header ----

struct UserinfoCase {
  // A full header value as a server would send it; the two fields below are what must come out,
  // nullopt meaning no figure.
  std::string header;
  std::optional<SubscriptionTraffic> traffic;
  std::optional<std::uint64_t> expire;
};
void PrintTo(const UserinfoCase& c, std::ostream* out) { *out << c.header; }

class UserinfoTable : public ::testing::TestWithParam<UserinfoCase> {};

TEST_P(UserinfoTable, Parses) {
  const UserinfoCase& c = GetParam();
  SubscriptionUserinfo got = parse_subscription_userinfo(c.header);
  // An ASSERT, because the comparisons below dereference the parsed traffic.
  ASSERT_EQ(got.traffic.has_value(), c.traffic.has_value());
  if (c.traffic) {
    EXPECT_EQ(got.traffic->upload_bytes, c.traffic->upload_bytes);
    EXPECT_EQ(got.traffic->download_bytes, c.traffic->download_bytes);
    EXPECT_EQ(got.traffic->total_bytes, c.traffic->total_bytes);
  }
  EXPECT_EQ(got.expire_at, c.expire);
}

// The long figures sit on both sides of the 64-bit limit: 18446744073709551615 is accepted, one
// more is not. Signs other than "+", fractions and exponents make a figure unreadable, and one
// unreadable figure drops all three. An expiry stands by itself, so "expire=99" is kept without
// traffic. In the row starting with a bare "upload", that part has no "=" and is skipped, so the
// later upload=7 counts.
INSTANTIATE_TEST_SUITE_P(
    Subscription, UserinfoTable,
    ::testing::Values(
        UserinfoCase{"upload=1; download=2; total=3; expire=1767225600",
                     SubscriptionTraffic{1, 2, 3}, 1767225600},
        UserinfoCase{"upload=1; download=2", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1; download=2; total=3; expire=0", SubscriptionTraffic{1, 2, 3},
                     std::nullopt},
        UserinfoCase{" UPLOAD = +10 ;Download=20;TOTAL= 30 ", SubscriptionTraffic{10, 20, 30},
                     std::nullopt},
        UserinfoCase{"expire=99", std::nullopt, 99},
        UserinfoCase{"upload=18446744073709551615;download=0;total=1",
                     SubscriptionTraffic{18446744073709551615ull, 0, 1}, std::nullopt},
        UserinfoCase{"upload=18446744073709551616;download=0;total=1", std::nullopt, std::nullopt},
        UserinfoCase{"upload=-1;download=0;total=1", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1.5;download=0;total=1", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1e3;download=0;total=1", std::nullopt, std::nullopt},
        UserinfoCase{"upload=+;download=0;total=1", std::nullopt, std::nullopt},
        // A later part replaces an earlier one, also when it does not parse.
        UserinfoCase{"upload=1;download=2;total=3;total=x", std::nullopt, std::nullopt},
        UserinfoCase{"upload=1;download=2;total=x;total=3", SubscriptionTraffic{1, 2, 3},
                     std::nullopt},
        UserinfoCase{"expire=5;expire=0", std::nullopt, std::nullopt},
        UserinfoCase{"upload;download=2;total=3;upload=7;other=1", SubscriptionTraffic{7, 2, 3},
                     std::nullopt},
        UserinfoCase{"upload=1=2;download=2;total=3", std::nullopt, std::nullopt},
        UserinfoCase{"", std::nullopt, std::nullopt}));

// ---- downloads against a loopback server ----

class SubscriptionDownload : public ::testing::Test {
 protected:
  using Routes = std::map<std::string, ScriptedResponse>;

  // Routes are matched on the whole request target, query included, so "/three?x=1" needs its own
  // entry; anything else gets a 404. The map is captured by value because the handler lives on
  // after this call returns.
  void serve(Routes routes) {
    server_ = std::make_unique<LoopbackHttpServer>([routes](const ReceivedRequest& request) {
      auto it = routes.find(request.target);
      return it == routes.end() ? ScriptedResponse::text(404, "missing") : it->second;
    });
  }
  // Reads the port from server_, so serve() has to come first.
  Result<FetchedSubscription> download(const std::string& url) {
    return download_subscription(url, options_for(dns_, server_->port()));
  }
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

  // Lives as long as the test, so its list gathers the lookups of a whole redirect chain.
  FakeDns dns_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// Walks through the three forms of a target: a full URL on another host, an absolute path, and the
// relative "four", which resolves against /three to /four. That makes four requests, the most
// allowed.
TEST_F(SubscriptionDownload, ThreeRedirectsAreFollowedAndEachTargetIsGuarded) {
  serve({{"/one", ScriptedResponse::redirect(302, "http://hop.example.test/two")},
         {"/two", ScriptedResponse::redirect(301, "/three?x=1")},
         {"/three?x=1", ScriptedResponse::redirect(307, "four")},
         {"/four", ScriptedResponse::text(200, "vmess://node\n")}});
  Result<FetchedSubscription> got = download("HTTP://SUB.example.test/one");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().content, "vmess://node");
  EXPECT_EQ(got.value().url, "http://hop.example.test/four");
  // Four lookups for two names: a redirect that stays on the same host is resolved and checked
  // again, not taken over from the previous step.
  EXPECT_EQ(*dns_.lookups, (std::vector<std::string>{"sub.example.test", "hop.example.test",
                                                     "hop.example.test", "hop.example.test"}));
  const std::vector<ReceivedRequest> seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const ReceivedRequest& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("user-agent"), "MIVRA/1.0 subscription-import");
  }
  // The Host header names the original host without a port, because diverting the connection
  // leaves the URL itself untouched.
  EXPECT_EQ(seen[0].headers.at("host"), "sub.example.test");
  EXPECT_EQ(seen[3].headers.at("host"), "hop.example.test");
}

// Three redirects are followed, and the answer to the fourth request is one more. The count of 4
// shows that /5 was never requested.
TEST_F(SubscriptionDownload, AFourthRedirectFails) {
  serve({{"/1", ScriptedResponse::redirect(302, "/2")},
         {"/2", ScriptedResponse::redirect(302, "/3")},
         {"/3", ScriptedResponse::redirect(302, "/4")},
         {"/4", ScriptedResponse::redirect(302, "/5")},
         {"/5", ScriptedResponse::text(200, "never")}});
  Result<FetchedSubscription> got = download("http://sub.example.test/1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "订阅链接跳转次数过多或地址无效。");
  EXPECT_EQ(requests().size(), 4u);
}

struct RedirectCase {
  std::string location;  // empty: no Location header
  std::string error;
};
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.location; }

class RedirectRefusal : public SubscriptionDownload,
                        public ::testing::WithParamInterface<RedirectCase> {};

// /target exists on the server, so a redirect followed by mistake would show up as a success or as
// a second request instead of going unnoticed.
TEST_P(RedirectRefusal, StopsBeforeFollowing) {
  ScriptedResponse first;
  first.status = 302;
  if (!GetParam().location.empty()) first.headers.emplace_back("Location", GetParam().location);
  serve({{"/start", first}, {"/target", ScriptedResponse::text(200, "secret")}});
  Result<FetchedSubscription> got = download("http://sub.example.test/start");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), GetParam().error);
  EXPECT_EQ(requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Subscription, RedirectRefusal,
    ::testing::Values(RedirectCase{"http://private.example.test/target", kNotPublic},
                      RedirectCase{"http://127.0.0.1/target", kNotPublic},
                      RedirectCase{"http://[::1]/target", kNotPublic},
                      RedirectCase{"http://router.local/target", kNotPublic},
                      RedirectCase{"http://svc.internal./target", kNotPublic},
                      RedirectCase{"http://[64:ff9b::a00:1]/target", kNotPublic},
                      RedirectCase{"ftp://sub.example.test/target", kBadFormat},
                      RedirectCase{"file:///etc/passwd", kBadFormat},
                      RedirectCase{"http://user@sub.example.test/target", kBadFormat},
                      RedirectCase{"", "订阅链接跳转地址无效。"},
                      RedirectCase{"http://[oops/target", "订阅链接跳转地址无效。"},
                      RedirectCase{"foo://a^b/target", "订阅链接跳转地址无效。"},
                      RedirectCase{"/caf\xC3\xA9", "订阅链接跳转地址无效。"}));

// With no routes at all, each path answers 404, and the number must appear in the message.
TEST_F(SubscriptionDownload, StatusOutsideSuccessIsReported) {
  serve({});
  Result<FetchedSubscription> got = download("http://sub.example.test/absent");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "订阅服务器返回 HTTP 404。");
}

// 3145728 is 3 x 1024 x 1024. The limit is inclusive, so only the body that is one byte longer
// fails.
TEST_F(SubscriptionDownload, BodyCapIsExactlyThreeMebibytes) {
  serve({{"/fits", ScriptedResponse::text(200, std::string(3145728, 'a'))},
         {"/over", ScriptedResponse::text(200, std::string(3145729, 'a'))}});
  Result<FetchedSubscription> fits = download("http://sub.example.test/fits");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits.value().content.size(), 3145728u);
  Result<FetchedSubscription> over = download("http://sub.example.test/over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "订阅文件过大。");
}

// Both large bodies exceed the cap by one byte, so the transfer fails, but the status has already
// been captured from the headers. The 500 is therefore reported as such, not as a file that is too
// large, and the redirect is still followed.
TEST_F(SubscriptionDownload, AnOversizedErrorAnswerIsJudgedByItsStatus) {
  ScriptedResponse big_redirect = ScriptedResponse::redirect(302, "/small");
  big_redirect.body = std::string(3145729, 'r');
  serve({{"/big-error", ScriptedResponse::text(500, std::string(3145729, 'e'))},
         {"/big-redirect", big_redirect},
         {"/small", ScriptedResponse::text(200, "ok")}});
  Result<FetchedSubscription> error = download("http://sub.example.test/big-error");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "订阅服务器返回 HTTP 500。");
  Result<FetchedSubscription> followed = download("http://sub.example.test/big-redirect");
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value().content, "ok");
}

// A body of nothing but a mark and blanks is a valid, empty subscription and not an error. Two
// marks in a row are both removed, along with the blanks behind them. The byte 0xFF cannot occur
// in UTF-8, so that body is refused.
TEST_F(SubscriptionDownload, ByteOrderMarksAndBlanksAreRemoved) {
  serve({{"/bom-only", ScriptedResponse::text(200, "\xEF\xBB\xBF\r\n\n  \n")},
         {"/content", ScriptedResponse::text(200, "\xEF\xBB\xBF\xEF\xBB\xBF\n trojan://a\n")},
         {"/binary", ScriptedResponse::text(200, "ok\xFF")}});
  Result<FetchedSubscription> empty = download("http://sub.example.test/bom-only");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value().content, "");
  Result<FetchedSubscription> content = download("http://sub.example.test/content");
  ASSERT_TRUE(content.ok()) << content.error();
  EXPECT_EQ(content.value().content, "trojan://a");
  Result<FetchedSubscription> binary = download("http://sub.example.test/binary");
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error(), "订阅内容不是有效的 UTF-8 文本。");
}

TEST_F(SubscriptionDownload, UserinfoHeaderGivesTheFigures) {
  ScriptedResponse with_figures = ScriptedResponse::text(200, "x");
  // Spelled with capitals on purpose: the code looks the header up in lower case, so the name must
  // match regardless of case.
  with_figures.headers.emplace_back("Subscription-Userinfo",
                                    "upload=1; download=2; total=30; expire=1767225600");
  ScriptedResponse non_ascii = ScriptedResponse::text(200, "x");
  // The three figures would parse by themselves, but one byte outside visible ASCII discards the
  // whole value.
  non_ascii.headers.emplace_back("subscription-userinfo", "upload=1;download=2;total=3;x=\xC3\xA9");
  serve({{"/figures", with_figures},
         {"/non-ascii", non_ascii},
         {"/none", ScriptedResponse::text(200, "x")}});

  Result<Json> figures =
      fetch_subscription("http://sub.example.test/figures", options_for(dns_, server_->port()));
  ASSERT_TRUE(figures.ok()) << figures.error();
  // Compares the serialised text, which pins key names, key order and the figures being numbers
  // rather than strings.
  EXPECT_EQ(to_compact(figures.value()),
            R"({"content":"x","expireAt":1767225600,)"
            R"("traffic":{"downloadBytes":2,"totalBytes":30,"uploadBytes":1},)"
            R"("url":"http://sub.example.test/figures"})");
  // A rejected header and an absent one must look the same to the page: a successful answer with
  // both figures null.
  for (const char* path : {"/non-ascii", "/none"}) {
    Result<Json> plain = fetch_subscription(std::string("http://sub.example.test") + path,
                                            options_for(dns_, server_->port()));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_TRUE(plain.value().at("traffic").is_null()) << path;
    EXPECT_TRUE(plain.value().at("expireAt").is_null()) << path;
  }
}

// curl reads these variables by itself unless told otherwise, and a proxy would do its own name
// lookup, past the pinned addresses.
TEST_F(SubscriptionDownload, ProxyVariablesOfTheEnvironmentAreNotUsed) {
  serve({{"/sub", ScriptedResponse::text(200, "direct")}});
  // A proxy that does not exist: a download through it would fail.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  Result<FetchedSubscription> got = download("http://sub.example.test/sub");
  // Cleared before the first ASSERT, since a failing one returns at once and would leave the
  // variables set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().content, "direct");
}

TEST_F(SubscriptionDownload, AnUnreachableServerCannotBeConnected) {
  serve({});
  // The port has to be read before the server is destroyed. Afterwards nothing listens on it, so
  // no status arrives and the connection message is expected. download() cannot be used here
  // because it reads the port from server_.
  const std::uint16_t closed_port = server_->port();
  server_.reset();
  Result<FetchedSubscription> got =
      download_subscription("http://sub.example.test/", options_for(dns_, closed_port));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "无法连接订阅服务器。");
}

}  // namespace
}  // namespace mivra
