#include "adblock/adblock_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "adblock/adblock.h"
#include "base/files.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace mivra::adblock {
namespace {

using mivra::testing::LoopbackHttpServer;
using mivra::testing::ReceivedRequest;
using mivra::testing::ScriptedResponse;
using mivra::testing::TempDir;

std::string hosts_text(int count, std::string_view zone = "tracker.test") {
  std::string text;
  for (int i = 0; i < count; ++i) text += "0.0.0.0 ads" + std::to_string(i) + "." + std::string(zone) + "\n";
  return text;
}

std::string read_text(const fs::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? text.value() : "<missing>";
}

// Serves a fixed response per path; unknown paths answer 404.
class ListServer {
 public:
  explicit ListServer(std::map<std::string, ScriptedResponse> routes)
      : routes_(std::move(routes)), server_([this](const ReceivedRequest& request) {
          const auto found = routes_.find(request.target);
          return found == routes_.end() ? ScriptedResponse::text(404, "not found") : found->second;
        }) {}

  AdblockUpdaterSettings settings() const {
    AdblockUpdaterSettings settings;
    settings.raw_url = server_.url("/raw/hosts.txt");
    settings.cdn_url = server_.url("/cdn/hosts.txt");
    settings.timeout = std::chrono::milliseconds(10000);
    return settings;
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  std::map<std::string, ScriptedResponse> routes_;
  LoopbackHttpServer server_;
};

TEST(AdblockSettingsFile, DefaultsWithoutAFile) {
  TempDir dir;
  const Result<Json> settings = get_adblock_settings(dir.path());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value()["enabled"], true);
  EXPECT_EQ(settings.value()["allowlist"], Json::array());
  EXPECT_EQ(settings.value()["ruleCount"], parse_hosts(builtin_hosts()).size());
}

TEST(AdblockSettingsFile, ReadsWhatTheFileHolds) {
  struct Case {
    std::string file;
    bool enabled;
    Json allowlist;
  };
  const std::vector<Case> cases = {
      {"[]", false, Json::array()},
      {R"({"allowlist":["a.test",3],"enabled":true})", true, Json::array({"a.test", 3})},
      {R"({"allowlist":"a.test","enabled":"yes"})", false, Json::array()},
      {"not json", true, Json::array()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "adblock-settings.json", c.file).ok());
    const Result<Json> settings = get_adblock_settings(dir.path());
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.value()["enabled"], c.enabled) << c.file;
    EXPECT_EQ(settings.value()["allowlist"], c.allowlist) << c.file;
  }
}

TEST(AdblockSettingsFile, WritesNormalisedCompactBytes) {
  TempDir dir;
  const Result<Json> answer = set_adblock_settings(dir.path(), false, {"  Example.COM ", "", "example.com"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(to_compact(answer.value()), R"({"ok":true})");
  EXPECT_EQ(read_text(dir.path() / "adblock-settings.json"),
            R"({"allowlist":["example.com","example.com"],"enabled":false})");
}

TEST(AdblockSettingsFile, RefusedAllowlistKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(set_adblock_settings(dir.path(), true, {"keep.test"}).ok());
  const Result<Json> refused = set_adblock_settings(dir.path(), true, {"bad_name.test"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "允许名单包含无效域名。");
  EXPECT_EQ(read_text(dir.path() / "adblock-settings.json"), R"({"allowlist":["keep.test"],"enabled":true})");
}

TEST(AdblockHosts, FallsBackPastDamagedLists) {
  TempDir dir;
  const fs::path current = dir.path() / "adblock-hosts.txt";
  const fs::path previous = dir.path() / "adblock-hosts.previous";
  EXPECT_EQ(adblock_hosts(dir.path()), builtin_hosts());
  ASSERT_TRUE(write_file(previous, hosts_text(100, "previous.test")).ok());
  ASSERT_TRUE(write_file(current, hosts_text(99, "current.test")).ok());
  EXPECT_EQ(adblock_hosts(dir.path()), hosts_text(100, "previous.test"));
  ASSERT_TRUE(write_file(current, hosts_text(100, "current.test")).ok());
  EXPECT_EQ(adblock_hosts(dir.path()), hosts_text(100, "current.test"));
  ASSERT_TRUE(write_file(current, hosts_text(120, "current.test") + "\xff").ok());
  EXPECT_EQ(adblock_hosts(dir.path()), hosts_text(100, "previous.test"));
}

TEST(AdblockUpdate, InstallsAndKeepsOnePreviousGeneration) {
  TempDir dir;
  {
    ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(200, hosts_text(150, "first.test"))}});
    const Result<Json> answer = update_adblock_rules(dir.path(), server.settings());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(to_compact(answer.value()), R"({"ruleCount":150})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "MIVRA/1.0 adblock-updater");
  }
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(150, "first.test"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.previous"));

  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(200, hosts_text(120, "second.test"))}});
  ASSERT_TRUE(update_adblock_rules(dir.path(), server.settings()).ok());
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(120, "second.test"));
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.previous"), hosts_text(150, "first.test"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.download"));
}

TEST(AdblockUpdate, NinetyNineNamesMoveOnToTheCdn) {
  TempDir dir;
  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(200, hosts_text(99))},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, hosts_text(100, "cdn.test"))}});
  const Result<Json> answer = update_adblock_rules(dir.path(), server.settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["ruleCount"], 100);
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "cdn.test"));
}

TEST(AdblockUpdate, DeclaredLengthOverTheCapIsSkippedUnread) {
  TempDir dir;
  // The body sent is far shorter than declared: a client that tried to read it would wait
  // for bytes that never come and fail on the time limit instead of moving on at once.
  ScriptedResponse oversized = ScriptedResponse::text(200, hosts_text(150, "oversized.test"));
  oversized.declared_length = 2'000'001;
  ListServer server({{"/raw/hosts.txt", oversized},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, hosts_text(100, "cdn.test"))}});
  AdblockUpdaterSettings settings = server.settings();
  settings.timeout = std::chrono::milliseconds(60000);
  const auto started = std::chrono::steady_clock::now();
  const Result<Json> answer = update_adblock_rules(dir.path(), settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "cdn.test"));
}

TEST(AdblockUpdate, BodyOfExactlyTheCapIsAccepted) {
  TempDir dir;
  std::string body = hosts_text(100);
  const std::string tail = "\n";
  body += "#" + std::string(kMaxDownloadBytes - body.size() - 1 - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kMaxDownloadBytes);
  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(200, body)},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, body + "#")}});
  const Result<Json> accepted = update_adblock_rules(dir.path(), server.settings());
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt").size(), kMaxDownloadBytes);
}

TEST(AdblockUpdate, OversizedBodyWithoutLengthIsRefused) {
  TempDir dir;
  ScriptedResponse big = ScriptedResponse::text(200, hosts_text(100) + std::string(kMaxDownloadBytes, '#'));
  ListServer server({{"/raw/hosts.txt", big}});
  const Result<Json> refused = update_adblock_rules(dir.path(), server.settings());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "广告规则下载失败，继续使用现有规则。");
}

TEST(AdblockUpdate, FailureOnBothUrlsChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "adblock-hosts.txt", hosts_text(100, "kept.test")).ok());
  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(500, hosts_text(150))},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, "\xff" + hosts_text(150))}});
  const Result<Json> refused = update_adblock_rules(dir.path(), server.settings());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "广告规则下载失败，继续使用现有规则。");
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "kept.test"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.previous"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.download"));
}

}  // namespace
}  // namespace mivra::adblock
