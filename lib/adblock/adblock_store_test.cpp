/*
 * Exercises the settings, the choice of list and the updater on temporary directories, comparing
 * exact file contents and error texts. Downloads go to servers on loopback: ListServer scripts one
 * answer per path for the raw host and the CDN, and StallingServer announces a body it never
 * finishes. Generated lists sit just below or at the minimum of 100 names, and each uses its own
 * zone where a test must tell which list won.
 */
#include "adblock/adblock_store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock.h"
#include "base/files.h"
#include "testing/loopback_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace mivra::adblock {
namespace {

using mivra::testing::LoopbackHttpServer;
using mivra::testing::ReceivedRequest;
using mivra::testing::ScopedEnv;
using mivra::testing::ScriptedResponse;
using mivra::testing::TempDir;

// Each line names a different host, so `count` is also the number of names parse_hosts finds: 99
// falls one short of kMinHostCount and 100 just meets it.
std::string hosts_text(int count, std::string_view zone = "tracker.test") {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "0.0.0.0 ads" + std::to_string(i) + "." + std::string(zone) + "\n";
  return text;
}

// A file that cannot be read yields a marker text, so a comparison fails with a readable
// difference instead of asking a failed result for its value.
std::string read_text(const fs::path& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? text.value() : "<missing>";
}

// Serves a fixed response per path; unknown paths answer 404.
class ListServer {
 public:
  // The handler reads routes_ through `this`, from whatever moment the server starts answering.
  // routes_ is therefore declared before server_, which makes it ready first and destroyed last.
  explicit ListServer(std::map<std::string, ScriptedResponse> routes)
      : routes_(std::move(routes)), server_([this](const ReceivedRequest& request) {
          const auto found = routes_.find(request.target);
          return found == routes_.end() ? ScriptedResponse::text(404, "not found") : found->second;
        }) {}

  // Both sources point at this server under different paths, so a test can script each one
  // separately and leave one out to have it answer 404.
  AdblockUpdaterSettings settings() const {
    AdblockUpdaterSettings settings;
    settings.raw_url = server_.url("/raw/hosts.txt");
    settings.cdn_url = server_.url("/cdn/hosts.txt");
    settings.timeout = std::chrono::milliseconds(10000);
    return settings;
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::string origin() const { return server_.url(""); }

 private:
  std::map<std::string, ScriptedResponse> routes_;
  LoopbackHttpServer server_;
};

// Answers one request with a status line and a Content-Length of 2,000,001, then sends no body
// until it is destroyed: a client that starts reading the body waits for its time limit.
class StallingServer {
 public:
  StallingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then writes the chosen
    // port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and its descriptor no longer changes. A client
    // that connects before accept4 runs waits in the backlog.
    thread_ = std::jthread([this] { serve(); });
  }
  ~StallingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutting the sockets down wakes a thread blocked in accept4 or recv so that join can return.
    // The descriptors are closed only after the join, because the thread may use them until then.
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hosts.txt"; }

 private:
  void serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Atomic because the destructor reads it from another thread before joining; -1 means that no
    // client has connected.
    conn_fd_ = fd;
    std::string request;
    char buffer[4096];
    // The request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The declared length is one byte over kMaxDownloadBytes, while only 15 bytes of body follow.
    // The refusal must therefore come from the header and not from the amount received.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000001\r\n\r\n0.0.0.0 a.test\n";
    // MSG_NOSIGNAL turns a client that has already hung up into an error return; otherwise SIGPIPE
    // could end the whole test process.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    // Keeps the connection open until the client closes it or the destructor shuts it down.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// With no list files in the directory either, the rule count is that of the built-in list.
TEST(AdblockSettingsFile, DefaultsWithoutAFile) {
  TempDir dir;
  const Result<Json> settings = get_adblock_settings(dir.path());
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value()["enabled"], true);
  EXPECT_EQ(settings.value()["allowlist"], Json::array());
  EXPECT_EQ(settings.value()["ruleCount"], parse_hosts(builtin_hosts()).size());
}

// Valid JSON of the wrong shape reads as off with an empty allowlist, while text that is not JSON
// gives the defaults and so reads as on. The elements of an allowlist are passed on unchecked,
// which is why the number 3 survives.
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

// The first entry is trimmed and lower-cased, the empty one is dropped, and the resulting
// duplicate is kept. The comparison is on bytes, so it also fixes the key order and the absence of
// spaces.
TEST(AdblockSettingsFile, WritesNormalisedCompactBytes) {
  TempDir dir;
  const Result<Json> answer =
      set_adblock_settings(dir.path(), false, {"  Example.COM ", "", "example.com"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(to_compact(answer.value()), R"({"ok":true})");
  EXPECT_EQ(read_text(dir.path() / "adblock-settings.json"),
            R"({"allowlist":["example.com","example.com"],"enabled":false})");
}

TEST(AdblockSettingsFile, RefusedAllowlistKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(set_adblock_settings(dir.path(), true, {"keep.test"}).ok());
  // An underscore is not allowed in a host name, so validation fails before the file is written.
  const Result<Json> refused = set_adblock_settings(dir.path(), true, {"bad_name.test"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "允许名单包含无效域名。");
  EXPECT_EQ(read_text(dir.path() / "adblock-settings.json"),
            R"({"allowlist":["keep.test"],"enabled":true})");
}

TEST(AdblockHosts, FallsBackPastDamagedLists) {
  TempDir dir;
  const fs::path current = dir.path() / "adblock-hosts.txt";
  const fs::path previous = dir.path() / "adblock-hosts.previous";
  EXPECT_EQ(*adblock_hosts(dir.path()), parse_hosts(builtin_hosts()));
  ASSERT_TRUE(write_file(previous, hosts_text(100, "previous.test")).ok());
  // With 99 names the current file is one short and is passed over for the previous one, which has
  // exactly 100.
  ASSERT_TRUE(write_file(current, hosts_text(99, "current.test")).ok());
  EXPECT_EQ(*adblock_hosts(dir.path()), parse_hosts(hosts_text(100, "previous.test")));
  // The same path now holds a usable list, so the unusable result seen a moment ago must not be
  // served from the cache.
  ASSERT_TRUE(write_file(current, hosts_text(100, "current.test")).ok());
  EXPECT_EQ(*adblock_hosts(dir.path()), parse_hosts(hosts_text(100, "current.test")));
  // There are names enough, but the byte 0xFF never occurs in UTF-8, so the whole file is refused
  // and not just its last line.
  ASSERT_TRUE(write_file(current, hosts_text(120, "current.test") + "\xff").ok());
  EXPECT_EQ(*adblock_hosts(dir.path()), parse_hosts(hosts_text(100, "previous.test")));
}

// Settings left as built name no host: the update fails as it does offline and keeps the list.
TEST(AdblockUpdate, SourcesNeverGivenFailLikeUnreachableHosts) {
  TempDir dir;
  const Result<Json> answer = update_adblock_rules(dir.path(), AdblockUpdaterSettings{});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "广告规则下载失败，继续使用现有规则。");
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.txt"));
}

TEST(AdblockUpdate, InstallsAndKeepsOnePreviousGeneration) {
  TempDir dir;
  {
    ListServer server(
        {{"/raw/hosts.txt", ScriptedResponse::text(200, hosts_text(150, "first.test"))}});
    const Result<Json> answer = update_adblock_rules(dir.path(), server.settings());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(to_compact(answer.value()), R"({"ruleCount":150})");
    // A usable answer from the raw host ends the search, so the CDN is not contacted.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "MIVRA/1.0 adblock-updater");
  }
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(150, "first.test"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.previous"));

  // The second update moves the 150 names to the previous file and puts the 120 new ones in their
  // place. The rename also uses up the staged file, so no download file remains.
  ListServer server(
      {{"/raw/hosts.txt", ScriptedResponse::text(200, hosts_text(120, "second.test"))}});
  ASSERT_TRUE(update_adblock_rules(dir.path(), server.settings()).ok());
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(120, "second.test"));
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.previous"), hosts_text(150, "first.test"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.download"));
}

// Proxies are left to the environment, as curl handles them by default: a name only the proxy
// knows is fetched through it.
TEST(AdblockUpdate, DownloadsThroughTheEnvironmentsProxy) {
  TempDir dir;
  // A client sends a proxy the full URL as the request target, so the route is keyed by the whole
  // URL instead of a path.
  const std::string raw = "http://lists.test/raw/hosts.txt";
  ListServer proxy({{raw, ScriptedResponse::text(200, hosts_text(100, "proxied.test"))}});
  ScopedEnv http_proxy("http_proxy", proxy.origin());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  AdblockUpdaterSettings settings = proxy.settings();
  settings.raw_url = raw;
  const Result<Json> answer = update_adblock_rules(dir.path(), settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "proxied.test"));
  // A single request shows that the first source succeeded through the proxy, with no fallback to
  // the CDN.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, raw);
}

// The raw host answers 200 with a well-formed list, so the name count alone, 99 against a minimum
// of 100, sends the updater on to the CDN.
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
  StallingServer stalling;
  ListServer server({{"/cdn/hosts.txt", ScriptedResponse::text(200, hosts_text(100, "cdn.test"))}});
  AdblockUpdaterSettings settings = server.settings();
  settings.raw_url = stalling.url();
  settings.timeout = std::chrono::milliseconds(20000);
  const auto started = std::chrono::steady_clock::now();
  const Result<Json> answer = update_adblock_rules(dir.path(), settings);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Waiting for the stalled body would take the full 20-second timeout, so finishing within 10
  // seconds shows that the headers alone settled it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "cdn.test"));
}

TEST(AdblockUpdate, BodyOfExactlyTheCapIsAccepted) {
  TempDir dir;
  std::string body = hosts_text(100);
  const std::string tail = "\n";
  // Pads the list with one comment line, which adds no names. The 100 lines take 2,690 bytes, so
  // 1,997,308 "x" characters plus the "#" and the line break make exactly 2,000,000.
  body += "#" + std::string(kMaxDownloadBytes - body.size() - 1 - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kMaxDownloadBytes);
  // The CDN's copy is one byte over the cap, so it could not rescue the update if the raw host's
  // body were refused.
  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(200, body)},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, body + "#")}});
  const Result<Json> accepted = update_adblock_rules(dir.path(), server.settings());
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt").size(), kMaxDownloadBytes);
}

TEST(AdblockUpdate, OversizedBodyWithoutLengthIsRefused) {
  TempDir dir;
  // The 100 good names come first and the padding is a comment, so a body merely cut off at the
  // cap would still look like a usable list. The update has to refuse it outright.
  ScriptedResponse big =
      ScriptedResponse::text(200, hosts_text(100) + std::string(kMaxDownloadBytes, '#'));
  ListServer server({{"/raw/hosts.txt", big}});
  const Result<Json> refused = update_adblock_rules(dir.path(), server.settings());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "广告规则下载失败，继续使用现有规则。");
}

TEST(AdblockUpdate, FailureOnBothUrlsChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "adblock-hosts.txt", hosts_text(100, "kept.test")).ok());
  // Both bodies name 150 hosts, so the count is not what fails: the first is refused for its
  // status 500, the second for its invalid first byte.
  ListServer server({{"/raw/hosts.txt", ScriptedResponse::text(500, hosts_text(150))},
                     {"/cdn/hosts.txt", ScriptedResponse::text(200, "\xff" + hosts_text(150))}});
  const Result<Json> refused = update_adblock_rules(dir.path(), server.settings());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "广告规则下载失败，继续使用现有规则。");
  EXPECT_EQ(read_text(dir.path() / "adblock-hosts.txt"), hosts_text(100, "kept.test"));
  // The backup and the staged file are made only after a successful download, so neither may
  // appear here.
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.previous"));
  EXPECT_FALSE(fs::exists(dir.path() / "adblock-hosts.download"));
}

}  // namespace
}  // namespace mivra::adblock
