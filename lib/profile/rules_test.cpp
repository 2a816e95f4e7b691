/*
 * Runs the rule refresh and its readers against loopback servers and temporary directories, so no
 * public host is contacted. `RuleServer` maps request targets to scripted answers and builds
 * settings whose primaries lie under /cdn and whose mirrors lie under /raw; a target left out of
 * the map gets a 404, which is how tests make a source fail. `RulesTest` adds a data directory, a
 * resource directory and helpers to ship files and start a refresh. The tests then compare the
 * files, the manifest text, the answer and the list of requests received. The last two tests check
 * the real resource files of the source tree.
 */
#include "profile/rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "testing/fake_app_context.h"
#include "testing/loopback_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using mivra::testing::FakeAppContext;
using mivra::testing::LoopbackHttpServer;
using mivra::testing::ReceivedRequest;
using mivra::testing::ScopedEnv;
using mivra::testing::ScriptedResponse;
using mivra::testing::TempDir;

constexpr std::string_view kDownloadFailed = "国内分流规则下载失败，请检查网络后重试。";

// `count` valid route lines, marked with `tag` in a leading comment.
std::string routes(int count, std::string_view tag = "routes") {
  // The tag tells copies apart when files are compared. As a comment line it does not count
  // towards the 1000 routes that a valid list needs.
  std::string text = "# " + std::string(tag) + "\n";
  for (int i = 0; i < count; ++i) {
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  }
  return text;
}

// A rule-set-like body of `size` bytes that starts with `tag`.
std::string geosite(std::string_view tag, std::size_t size = 4096) {
  std::string body = "SRS\x02" + std::string(tag);
  // The result has exactly `size` bytes, header and tag included, which the size limit tests
  // depend on.
  body.resize(size, 'x');
  return body;
}

std::string read_text(const fs::path& path) {
  Result<std::string> text = read_file(path);
  // The marker text makes a comparison fail with a readable message when the file cannot be read.
  return text.ok() ? text.value() : "<missing>";
}

// Answers by path; unknown paths get 404.
class RuleServer {
 public:
  explicit RuleServer(std::map<std::string, ScriptedResponse> routes)
      : routes_(std::move(routes)), server_([this](const ReceivedRequest& request) {
          // The hook runs before the answer is chosen, so a test can look at the disk or set a
          // flag while the client is still waiting. Set it before the refresh starts.
          if (on_request) on_request(request);
          const auto found = routes_.find(request.target);
          return found == routes_.end() ? ScriptedResponse::text(404, "missing") : found->second;
        }) {}

  RuleUpdaterSettings settings() const {
    RuleUpdaterSettings settings;
    settings.geosite_primary_url = server_.url("/cdn/geosite-cn.srs");
    settings.geosite_mirror_url = server_.url("/raw/geosite-cn.srs");
    settings.chnroutes_primary_url = server_.url("/cdn/chnroutes.txt");
    settings.chnroutes_mirror_url = server_.url("/raw/chnroutes.txt");
    // Longer than the 10 second bound in the stop test, so a request that merely timed out could
    // not pass there.
    settings.timeout = std::chrono::milliseconds(20000);
    return settings;
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::string origin() const { return server_.url(""); }

  std::function<void(const ReceivedRequest&)> on_request;

 private:
  std::map<std::string, ScriptedResponse> routes_;
  // Declared last because its handler reads `on_request` and `routes_`: both exist before the
  // server starts and outlive it.
  LoopbackHttpServer server_;
};

class RulesTest : public ::testing::Test {
 protected:
  fs::path rules() const { return data_.path() / "rules"; }
  fs::path manifest() const { return data_.path() / "rules-manifest.json"; }
  // Ships both rule files in the fake resource directory.
  void ship(const std::string& geosite_body, const std::string& routes_body) {
    const fs::path dir = resources_.path() / "route-rules" / "sing-box";
    // A failed assertion in this helper leaves `ship` but not the calling test, which would go on
    // with incomplete resources.
    ASSERT_TRUE(create_dir_all(dir).ok());
    ASSERT_TRUE(write_file(dir / "geosite-cn.srs", geosite_body).ok());
    ASSERT_TRUE(write_file(dir / "chnroutes.txt", routes_body).ok());
  }
  Result<Json> refresh(const RuleServer& server, bool force, std::stop_token stop = {}) {
    return update_rule_sets(&app_, data_.path(), force, server.settings(), std::move(stop));
  }

  TempDir data_;
  TempDir resources_;
  // Must follow the two directories, since its initializer uses their paths.
  FakeAppContext app_{data_.path(), resources_.path()};
};

TEST(IpRulesValid, LineRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // One line short of the minimum, so the appended text decides each case: one valid line brings
  // the count to 1000, while blank and comment lines add nothing.
  const std::string base = routes(999);
  // Cases cover a last line without a newline, host bits set, a plus sign before the prefix, and
  // prefixes that are too large or empty. The final case puts the bad line first, where 1200 valid
  // lines after it must not make up for it.
  const std::vector<Case> cases = {
      {base, false},
      {base + "1.0.1.0/24\n", true},
      {base + "\n  \n# comment\n   1.0.1.0/24   \r\n", true},
      {base + "10.0.0.1/8", true},
      {base + "10.0.0.0/+8", true},
      {base + "10.0.0.01/8", false},
      {base + "10.0.0.0/33", false},
      {base + "10.0.0.0/", false},
      {base + "10.0.0.0/+", false},
      {base + "10.0.0.0", false},
      {base + "10.0.0/8", false},
      {base + "256.0.0.0/8", false},
      {base + "10.0.0.0/ 8", false},
      {base + "10.0.0.0/256", false},
      {base + "::/0", false},
      {"10.0.0.01/8\n" + routes(1200), false},
  };
  for (const Case& c : cases) {
    // Prints just the last 40 characters, where most cases differ, instead of about a thousand
    // lines.
    EXPECT_EQ(ip_rules_valid(c.text), c.valid)
        << c.text.substr(c.text.size() > 40 ? c.text.size() - 40 : 0);
  }
}

// Proxies are left to the environment, as curl handles them by default: names only the proxy
// knows are fetched through it.
TEST_F(RulesTest, DownloadsThroughTheEnvironmentsProxy) {
  // Names under ".test" are reserved and do not resolve publicly, so these downloads can succeed
  // only through the proxy. A proxied plain HTTP request carries the full URL as its target, hence
  // the full URLs as keys in the map.
  const std::string geosite_url = "http://rules.test/cdn/geosite-cn.srs";
  const std::string routes_url = "http://rules.test/cdn/chnroutes.txt";
  RuleServer proxy({{geosite_url, ScriptedResponse::text(200, geosite("proxied"))},
                    {routes_url, ScriptedResponse::text(200, routes(1000, "proxied"))}});
  // Lower case matters: curl ignores an upper-case HTTP_PROXY for plain HTTP.
  ScopedEnv http_proxy("http_proxy", proxy.origin());
  // Both spellings are overridden so that an exemption in the developer's own environment cannot
  // bypass the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  RuleUpdaterSettings settings = proxy.settings();
  settings.geosite_primary_url = geosite_url;
  settings.chnroutes_primary_url = routes_url;
  const Result<Json> answer = update_rule_sets(&app_, data_.path(), /*force=*/true, settings, {});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["reusedCache"], false);
  EXPECT_EQ(read_text(rules() / "chnroutes.txt"), routes(1000, "proxied"));
  std::vector<std::string> targets;
  for (const ReceivedRequest& request : proxy.requests()) targets.push_back(request.target);
  // Exactly two requests in table order: both primaries were accepted and no mirror was asked.
  EXPECT_EQ(targets, (std::vector<std::string>{geosite_url, routes_url}));
}

TEST_F(RulesTest, PrimaryMissingMirrorServesAndManifestListsPrimaries) {
  // Neither /cdn path is in the map, so each primary answers 404 and each row moves on to its
  // mirror.
  RuleServer server({{"/raw/geosite-cn.srs", ScriptedResponse::text(200, geosite("mirror"))},
                     {"/raw/chnroutes.txt", ScriptedResponse::text(200, routes(1000, "mirror"))}});
  const Result<Json> answer = refresh(server, /*force=*/true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["reusedCache"], false);
  EXPECT_EQ(read_text(rules() / "geosite-cn.srs"), geosite("mirror"));
  EXPECT_EQ(read_text(rules() / "chnroutes.txt"), routes(1000, "mirror"));
  const std::string updated_at = answer.value()["updatedAt"].get<std::string>();
  const RuleUpdaterSettings urls = server.settings();
  // Compares the whole manifest text, which shows that the primaries are recorded although the
  // mirrors delivered both bodies.
  EXPECT_EQ(read_text(manifest()), R"({"sources":[")" + urls.geosite_primary_url + R"(",")" +
                                       urls.chnroutes_primary_url + R"("],"updatedAt":")" +
                                       updated_at + "\"}");
  for (const ReceivedRequest& request : server.requests()) {
    EXPECT_EQ(request.headers.at("user-agent"), "MIVRA/1.0 rule-updater");
  }
  // The temporary names must be gone, because each download is renamed over its target.
  EXPECT_FALSE(fs::exists(rules() / "geosite-cn.srs.download"));
  EXPECT_FALSE(fs::exists(rules() / "chnroutes.txt.download"));
}

TEST_F(RulesTest, FailureOnBothUrlsWritesNothing) {
  // The route list fails in two different ways: the primary has a valid body but status 500, and
  // the mirror has status 200 but 999 lines, one too few.
  RuleServer server({{"/cdn/geosite-cn.srs", ScriptedResponse::text(200, geosite("fresh"))},
                     {"/cdn/chnroutes.txt", ScriptedResponse::text(500, routes(1000))},
                     {"/raw/chnroutes.txt", ScriptedResponse::text(200, routes(999))}});
  const Result<Json> answer = refresh(server, /*force=*/true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kDownloadFailed);
  // The site rule set was accepted first, yet nothing of it reaches the disk, because installing
  // waits for both rows. The directory itself exists, as the refresh creates it at the start.
  EXPECT_TRUE(fs::is_empty(rules()));
  EXPECT_FALSE(fs::exists(manifest()));
}

// Settings left as built name no host: the refresh fails as it does offline, and writes nothing.
TEST_F(RulesTest, SourcesNeverGivenFailLikeUnreachableHosts) {
  const Result<Json> answer = update_rule_sets(&app_, data_.path(), /*force=*/true, {}, {});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kDownloadFailed);
  EXPECT_TRUE(fs::is_empty(rules()));
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(RulesTest, OfflineFreshInstallReusesTheShippedCopies) {
  ship(geosite("shipped"), routes(1000, "shipped"));
  // With no routes at all, every request gets a 404, which stands for being offline.
  RuleServer server({});
  // The two clock readings bracket the seeded stamp, so the check holds even if a second passes
  // during the refresh.
  const std::uint64_t before = unix_stamp();
  const Result<Json> answer = refresh(server, /*force=*/false);
  const std::uint64_t after = unix_stamp();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["reusedCache"], true);
  const std::uint64_t seeded = answer.value()["updatedAt"].get<std::uint64_t>();
  EXPECT_GE(seeded, before);
  EXPECT_LE(seeded, after);
  EXPECT_EQ(read_text(manifest()),
            R"({"source":"bundled","updatedAt":)" + std::to_string(seeded) + "}");
  EXPECT_EQ(read_text(rules() / "geosite-cn.srs"), geosite("shipped"));
  EXPECT_EQ(read_text(rules() / "chnroutes.txt"), routes(1000, "shipped"));
  // The seeded manifest never counts as fresh: the refresh tried the network.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RulesTest, FreshnessOfTheManifest) {
  struct Case {
    Json updated_at;
    bool force;
    bool reused;
  };
  const std::uint64_t now = unix_stamp();
  // The offset cases take the UTC clock digits from 20 hours ago and attach another zone. With
  // +08:00 they name an instant 28 hours ago, which is stale; with -08:00, one 12 hours ago, which
  // is fresh. The numeric case is 60 seconds old but stale, because it is not text.
  const std::vector<Case> cases = {
      {chrono_free_now(), false, true},
      {chrono_free_now(), true, false},
      {std::to_string(now - 60), false, true},
      {"+" + std::to_string(now - 60), false, true},
      {now - 60, false, false},
      {std::to_string(now + 100000), false, true},
      {rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(20)).substr(0, 19) +
           "+08:00",
       false, false},
      {rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(20)).substr(0, 19) +
           "-08:00",
       false, true},
      {std::to_string(now - kRulesFreshSeconds), false, false},
      {"0", false, false},
      {"yesterday", false, false},
  };
  for (const Case& c : cases) {
    TempDir data;
    ASSERT_TRUE(create_dir_all(data.path() / "rules").ok());
    ASSERT_TRUE(write_file(data.path() / "rules" / "geosite-cn.srs", geosite("old")).ok());
    ASSERT_TRUE(write_file(data.path() / "rules" / "chnroutes.txt", routes(1000, "old")).ok());
    Json manifest = Json::object();
    manifest["updatedAt"] = c.updated_at;
    ASSERT_TRUE(write_file(data.path() / "rules-manifest.json", to_compact(manifest)).ok());
    RuleServer server({{"/cdn/geosite-cn.srs", ScriptedResponse::text(200, geosite("new"))},
                       {"/cdn/chnroutes.txt", ScriptedResponse::text(200, routes(1000, "new"))}});
    // A null context is enough: both files are ready, so seeding returns before it would use one.
    const Result<Json> answer = update_rule_sets(nullptr, data.path(), c.force, server.settings());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value()["reusedCache"], c.reused) << c.updated_at << " force " << c.force;
    if (c.reused) {
      // The stored form must come back unchanged, including a leading plus sign or an offset.
      EXPECT_EQ(answer.value()["updatedAt"], c.updated_at);
      // A fresh manifest must avoid the network entirely, not merely discard a download.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(RulesTest, BodySizeLimits) {
  struct Case {
    std::size_t geosite_size;
    bool accepted;
  };
  // Tests both edges of the accepted range: 52428800 and 2048 bytes pass, and one byte more or one
  // byte less fails.
  for (const Case& c : {Case{kMaxRuleFileBytes, true}, Case{kMaxRuleFileBytes + 1, false},
                        Case{2048, true}, Case{2047, false}}) {
    TempDir data;
    // The mirrors have no entry and answer 404, so refusing the primary's body makes the whole
    // refresh fail.
    RuleServer server(
        {{"/cdn/geosite-cn.srs", ScriptedResponse::text(200, geosite("sized", c.geosite_size))},
         {"/cdn/chnroutes.txt", ScriptedResponse::text(200, routes(1000))}});
    const Result<Json> answer = update_rule_sets(nullptr, data.path(), true, server.settings());
    EXPECT_EQ(answer.ok(), c.accepted) << c.geosite_size;
    EXPECT_EQ(fs::exists(data.path() / "rules" / "geosite-cn.srs"), c.accepted);
  }
}

TEST_F(RulesTest, StopRequestAbortsAHangingDownload) {
  ship(geosite("shipped"), routes(1000, "shipped"));
  ScriptedResponse hang;
  hang.hang = true;
  RuleServer server({{"/cdn/geosite-cn.srs", hang}});
  std::stop_source stop;
  std::atomic<bool> asked{false};
  server.on_request = [&](const ReceivedRequest&) { asked = true; };
  // Waits until the server has received the request, so the stop arrives during the transfer and
  // not before it. The flag is atomic because it is shared between threads.
  std::jthread disconnect([&] {
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Not forced, yet it still reaches the network: the manifest seeded from the shipped files does
  // not count as fresh.
  const Result<Json> answer = refresh(server, /*force=*/false, stop.get_token());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Well below the 20 second request timeout, so passing shows that the stop ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(answer.value()["reusedCache"], true);
  EXPECT_EQ(server.requests().size(), 1u);  // the mirror was not tried
  EXPECT_EQ(read_text(rules() / "geosite-cn.srs"), geosite("shipped"));
}

TEST_F(RulesTest, ConcurrentRefreshesNeverMixFiles) {
  // The first refresh is slow; the second may only start downloading once the first has
  // installed both of its files and its manifest.
  ScriptedResponse slow_routes = ScriptedResponse::text(200, routes(1000, "first"));
  // Keeps the first refresh inside the gate long enough for the second to arrive and wait.
  slow_routes.delay = std::chrono::milliseconds(400);
  RuleServer first({{"/cdn/geosite-cn.srs", ScriptedResponse::text(200, geosite("first"))},
                    {"/cdn/chnroutes.txt", slow_routes}});
  RuleServer second({{"/cdn/geosite-cn.srs", ScriptedResponse::text(200, geosite("second"))},
                     {"/cdn/chnroutes.txt", ScriptedResponse::text(200, routes(1000, "second"))}});
  std::atomic<bool> first_started{false};
  std::string manifest_seen_by_second;
  // The first request is sent after the gate is taken, so once this flag is set the second refresh
  // is sure to find the gate busy.
  first.on_request = [&](const ReceivedRequest&) { first_started = true; };
  second.on_request = [&](const ReceivedRequest& request) {
    // This is the second refresh's first download. The manifest read at that moment shows how far
    // the first refresh had come.
    if (request.target == "/cdn/geosite-cn.srs") manifest_seen_by_second = read_text(manifest());
  };
  // Only a placeholder, overwritten by the thread. Reading it is valid after the join below.
  Result<Json> first_answer = Error{""};
  std::jthread first_thread(
      [&] { first_answer = update_rules(&app_, data_.path(), first.settings()); });
  while (!first_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Result<Json> second_answer = update_rules(&app_, data_.path(), second.settings());
  first_thread.join();
  ASSERT_TRUE(first_answer.ok()) << first_answer.error();
  ASSERT_TRUE(second_answer.ok()) << second_answer.error();
  // The two servers have different origins, so finding the first one's URL proves that its
  // manifest was already written when the second began to download.
  EXPECT_NE(manifest_seen_by_second.find(first.settings().geosite_primary_url), std::string::npos)
      << manifest_seen_by_second;
  // Both files and the manifest must come from the refresh that ran last. One file from each
  // server would mean the two runs had overlapped.
  EXPECT_EQ(read_text(rules() / "geosite-cn.srs"), geosite("second"));
  EXPECT_EQ(read_text(rules() / "chnroutes.txt"), routes(1000, "second"));
  EXPECT_NE(read_text(manifest()).find(second.settings().chnroutes_primary_url), std::string::npos);
}

TEST_F(RulesTest, RuleStatus) {
  const Result<Json> fresh = get_rule_status(data_.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(to_compact(fresh.value()), R"({"ready":false,"updatedAt":null})");
  // Asking for the status creates the directory even though nothing is ready yet.
  EXPECT_TRUE(fs::is_directory(rules()));

  ASSERT_TRUE(write_file(rules() / "geosite-cn.srs", geosite("x", 2048)).ok());
  // Exactly the minimum size and without a single route: readiness is judged by size, and the
  // lines are checked when the list is read.
  ASSERT_TRUE(write_file(rules() / "chnroutes.txt", std::string(1024, '#')).ok());
  ASSERT_TRUE(write_file(manifest(), R"({"source":"bundled","updatedAt":1700000000})").ok());
  EXPECT_EQ(to_compact(get_rule_status(data_.path()).value()),
            R"({"ready":true,"updatedAt":1700000000})");
  // One byte below the minimum is enough to lose readiness.
  ASSERT_TRUE(write_file(rules() / "chnroutes.txt", std::string(1023, '#')).ok());
  // Valid JSON that is not an object must give a null date, not an error.
  ASSERT_TRUE(write_file(manifest(), "[]").ok());
  EXPECT_EQ(to_compact(get_rule_status(data_.path()).value()),
            R"({"ready":false,"updatedAt":null})");
}

TEST_F(RulesTest, RouteListPrefersTheDownloadedCopy) {
  // One padded route, a comment and a blank line precede the 1000 generated routes, so the result
  // should hold 1001 trimmed entries with the padded one first.
  ship(geosite("shipped"), "# shipped\n  1.0.1.0/24  \n\n" + routes(1000));
  const Result<std::vector<std::string>> shipped = local_ip_ranges_from_dir(&app_, data_.path());
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  ASSERT_EQ(shipped.value().size(), 1001u);
  EXPECT_EQ(shipped.value()[0], "1.0.1.0/24");
  EXPECT_EQ(shipped.value()[1], "10.0.0.0/24");

  // The first call created this directory. The list is one route short but it exists, so it is
  // chosen over the valid shipped copy and the call must fail.
  ASSERT_TRUE(write_file(rules() / "chnroutes.txt", routes(999)).ok());
  const Result<std::vector<std::string>> damaged = local_ip_ranges_from_dir(&app_, data_.path());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "内置国内 IP 路由表缺失或格式无效。");
}

TEST(LocalDomains, ReadsTheStringsOnceAndKeepsThem) {
  TempDir data;
  TempDir resources;
  FakeAppContext app(data.path(), resources.path());
  const fs::path file = resources.path() / "route-rules" / "domestic-domains.json";
  ASSERT_TRUE(create_dir_all(file.parent_path()).ok());

  // Failures are not kept: each call reads the file again.
  for (std::string_view malformed : {R"([])", R"({"domainSuffix":"cn"})", R"({"other":[]})"}) {
    ASSERT_TRUE(write_file(file, malformed).ok());
    const Result<std::vector<std::string>> refused = local_domains_from_opt(&app);
    ASSERT_FALSE(refused.ok()) << malformed;
    EXPECT_EQ(refused.error(), "内置国内域名规则格式无效。");
  }
  // Broken JSON takes another path than a wrong shape: the parser's own message is passed on, so
  // the test looks for a part of it instead of the fixed text.
  ASSERT_TRUE(write_file(file, "{not json").ok());
  const Result<std::vector<std::string>> unparsable = local_domains_from_opt(&app);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_NE(unparsable.error().find("parse error"), std::string::npos) << unparsable.error();

  // The number is dropped, while the capitals, the spaces and the repeated entry must survive.
  ASSERT_TRUE(write_file(file, R"({"domainSuffix":[" Baidu.COM ",7,"cn","cn"]})").ok());
  const std::vector<std::string> expected = {" Baidu.COM ", "cn", "cn"};
  const Result<std::vector<std::string>> loaded = local_domains_from_opt(&app);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), expected);
  // The file now differs, so getting the old list back shows that the second call did not use the
  // new contents.
  ASSERT_TRUE(write_file(file, R"({"domainSuffix":["changed"]})").ok());
  EXPECT_EQ(local_domains_from_opt(&app).value(), expected);
}

TEST(ShippedRuleData, SeedsAReadyRuleDirectoryOffline) {
  TempDir data;
  // Uses the real resource directory of the source tree, so this fails if a shipped file is
  // absent, too small or malformed.
  FakeAppContext app(data.path(), MIVRA_SOURCE_RESOURCES_DIR);
  // Answers 404 to everything, so the files that end up in place can come only from the shipped
  // copies.
  RuleServer server({});
  const Result<Json> answer = update_rule_sets(&app, data.path(), false, server.settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["reusedCache"], true);
  EXPECT_TRUE(rules_ready(data.path() / "rules"));
  const Result<std::vector<std::string>> ranges = local_ip_ranges_from_dir(&app, data.path());
  ASSERT_TRUE(ranges.ok()) << ranges.error();
  EXPECT_GE(ranges.value().size(), 1000u);
  EXPECT_EQ(read_text(data.path() / "rules" / "geosite-cn.srs").substr(0, 3), "SRS");
}

TEST(ShippedRuleData, DomesticListHoldsLowerCaseSuffixes) {
  const Result<std::string> text =
      read_file(fs::path(MIVRA_SOURCE_RESOURCES_DIR) / "route-rules/domestic-domains.json");
  ASSERT_TRUE(text.ok()) << text.error();
  const std::optional<Json> document = parse_json(text.value());
  ASSERT_TRUE(document && document->contains("domainSuffix"));
  const Json& suffixes = (*document)["domainSuffix"];
  EXPECT_GE(suffixes.size(), 100u);
  for (const Json& suffix : suffixes) {
    ASSERT_TRUE(suffix.is_string());
    const std::string name = suffix.get<std::string>();
    // The loader returns entries exactly as stored, without lowering case or trimming, so the data
    // file itself has to be in this form.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace mivra
