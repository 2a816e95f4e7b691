#include "base/http.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/text.h"
#include "testing/loopback_http_server.h"
#include "testing/scoped_env.h"

namespace mivra {
namespace {

using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::ScriptedResponse;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Answers by path from a fixed table; unknown paths get 404.
LoopbackHttpServer::Handler routes(std::map<std::string, ScriptedResponse> table) {
  return [table = std::move(table)](const ReceivedRequest& r) {
    auto it = table.find(r.target);
    return it != table.end() ? it->second : ScriptedResponse::text(404, "no route");
  };
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(20);
  return r;
}

// ---- request_error ----

struct RequestErrorCase {
  std::string name;
  HttpError error;
  std::string expected;
};

class RequestError : public ::testing::TestWithParam<RequestErrorCase> {};

TEST_P(RequestError, JoinsAtMostFourCausesAndCutsByScalars) {
  EXPECT_EQ(request_error(GetParam().error), GetParam().expected);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestError,
    ::testing::Values(
        RequestErrorCase{"message_only", {"m", {}}, "m"},
        RequestErrorCase{"two_causes", {"m", {"c1", "c2"}}, "m：c1：c2"},
        RequestErrorCase{"six_causes_join_five_messages",
                         {"m", {"c1", "c2", "c3", "c4", "c5", "c6"}},
                         "m：c1：c2：c3：c4"},
        // 400 Chinese characters plus separators: cut to 320 characters, not 320 bytes.
        RequestErrorCase{
            "chinese_cut_to_320_scalars",
            {repeat("错", 100), {repeat("误", 100), repeat("连", 100), repeat("接", 100)}},
            repeat("错", 100) + "：" + repeat("误", 100) + "：" + repeat("连", 100) + "：" +
                repeat("接", 17)},
        RequestErrorCase{"exactly_320_kept", {repeat("a", 318), {"b"}}, repeat("a", 318) + "：b"}),
    [](const auto& info) { return info.param.name; });

TEST(RequestError, CutResultHas320Scalars) {
  HttpError e{repeat("错", 400), {"x"}};
  std::string text = request_error(e);
  EXPECT_EQ(scalar_count(text), 320u);
  EXPECT_EQ(text.size(), 960u);
}

// ---- answers ----

TEST(HttpFetch, StatusHeadersAndBodyOfAnyStatus) {
  ScriptedResponse answer = ScriptedResponse::text(404, "not here");
  answer.headers = {{"X-Thing", "first"}, {"X-Thing", "second"}, {"Content-Type", "text/plain"}};
  LoopbackHttpServer server(routes({{"/p?q=1", answer}}));
  auto request = get(server.url("/p?q=1"));
  request.user_agent = "MIVRA/1.0 test";
  request.extra_headers = {"X-Asked: yes"};
  HttpResult result = http_fetch(request);
  ASSERT_TRUE(result.ok()) << request_error(result.error());
  const HttpResponse& r = result.value();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not here");
  EXPECT_EQ(r.headers.at("x-thing"), "second");
  EXPECT_EQ(r.headers.at("content-type"), "text/plain");
  EXPECT_EQ(r.headers.at("content-length"), "8");
  EXPECT_FALSE(r.location.has_value());
  EXPECT_EQ(r.primary_ip, "127.0.0.1");
  EXPECT_EQ(r.effective_url, server.url("/p?q=1"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "MIVRA/1.0 test");
  EXPECT_EQ(seen[0].headers.at("x-asked"), "yes");
}

TEST(HttpFetch, HeadWithoutUserAgent) {
  LoopbackHttpServer server(routes({{"/", ScriptedResponse::text(200, "body")}}));
  auto request = get(server.url("/"));
  request.method = HttpRequest::Method::kHead;
  HttpResult result = http_fetch(request);
  ASSERT_TRUE(result.ok()) << request_error(result.error());
  EXPECT_EQ(result.value().status, 200);
  EXPECT_EQ(result.value().body, "");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
}

// ---- redirects ----

struct RedirectCase {
  std::string name;
  std::string path;
  long max_redirects;
  bool ok;
  long status;
  std::optional<std::string> location;
  std::string body;
  std::string final_path;
};

class Redirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, FollowedOnlyWhenAllowed) {
  const auto& c = GetParam();
  ScriptedResponse hop = ScriptedResponse::redirect(302, "/hop2");
  hop.body = "moved";
  LoopbackHttpServer server(routes({{"/start", hop},
                                    {"/hop2", ScriptedResponse::redirect(301, "/final")},
                                    {"/final", ScriptedResponse::text(200, "done")},
                                    {"/loop", ScriptedResponse::redirect(307, "/loop")}}));
  auto request = get(server.url(c.path));
  request.max_redirects = c.max_redirects;
  HttpResult result = http_fetch(request);
  ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : request_error(result.error()));
  if (!c.ok) {
    EXPECT_EQ(result.error().message, "error sending request for url (" + request.url + ")");
    return;
  }
  EXPECT_EQ(result.value().status, c.status);
  EXPECT_EQ(result.value().location, c.location);
  EXPECT_EQ(result.value().body, c.body);
  EXPECT_EQ(result.value().effective_url, server.url(c.final_path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redirect,
    ::testing::Values(
        RedirectCase{"not_followed", "/start", 0, true, 302, "/hop2", "moved", "/start"},
        RedirectCase{"followed", "/start", 10, true, 200, std::nullopt, "done", "/final"},
        RedirectCase{"limit_exactly_enough", "/start", 2, true, 200, std::nullopt, "done",
                     "/final"},
        RedirectCase{"limit_too_small", "/start", 1, false, 0, std::nullopt, "", ""},
        RedirectCase{"endless", "/loop", 5, false, 0, std::nullopt, "", ""}),
    [](const auto& info) { return info.param.name; });

// ---- body cap ----

struct BodyCapCase {
  std::string name;
  std::size_t body_size;
  std::optional<std::size_t> cap;
  bool too_large;
};

class BodyCap : public ::testing::TestWithParam<BodyCapCase> {};

TEST_P(BodyCap, StopsOneBytePastTheLimit) {
  const auto& c = GetParam();
  std::string body(c.body_size, 'b');
  LoopbackHttpServer server(routes({{"/", ScriptedResponse::text(200, body)}}));
  auto request = get(server.url("/"));
  request.max_body_bytes = c.cap;
  HttpResult result = http_fetch(request);
  ASSERT_EQ(result.ok(), !c.too_large);
  if (c.too_large) {
    EXPECT_TRUE(result.error().body_too_large);
    EXPECT_FALSE(result.error().timed_out);
    EXPECT_FALSE(result.error().cancelled);
  } else {
    EXPECT_EQ(result.value().body, body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyCap,
    ::testing::Values(BodyCapCase{"at_limit", 10, 10, false},
                      BodyCapCase{"one_past_limit", 11, 10, true},
                      BodyCapCase{"empty_with_zero_cap", 0, 0, false},
                      BodyCapCase{"one_byte_zero_cap", 1, 0, true},
                      BodyCapCase{"large_streamed_past_cap", 4 << 20, 100000, true},
                      BodyCapCase{"large_uncapped", 4 << 20, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

TEST(HttpFetch, OnHeadersRefusesADeclaredLengthWithoutReadingTheBody) {
  // A declared gigabyte that never arrives: reading the body would run into the timeout.
  ScriptedResponse huge = ScriptedResponse::text(200, "abc");
  huge.declared_length = 1000000000;
  LoopbackHttpServer server(routes({{"/", huge}}));
  auto request = get(server.url("/"));
  int calls = 0;
  std::string seen_length;
  request.on_headers = [&](long status, const std::map<std::string, std::string>& headers) {
    ++calls;
    EXPECT_EQ(status, 200);
    seen_length = headers.at("content-length");
    return std::stoull(seen_length) <= 2000000;
  };
  HttpResult result = http_fetch(request);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().body_too_large);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_length, "1000000000");
}

TEST(HttpFetch, OnHeadersSeesOnlyTheFinalAnswerOfFollowedRedirects) {
  ScriptedResponse done = ScriptedResponse::text(200, "done");
  done.headers = {{"X-Final", "1"}};
  LoopbackHttpServer server(
      routes({{"/start", ScriptedResponse::redirect(302, "/final")}, {"/final", done}}));
  auto request = get(server.url("/start"));
  request.max_redirects = 3;
  std::vector<long> statuses;
  request.on_headers = [&](long status, const std::map<std::string, std::string>& headers) {
    statuses.push_back(status);
    EXPECT_EQ(headers.count("location"), 0u);
    EXPECT_EQ(headers.count("x-final"), 1u);
    return true;
  };
  HttpResult result = http_fetch(request);
  ASSERT_TRUE(result.ok()) << request_error(result.error());
  EXPECT_EQ(result.value().body, "done");
  EXPECT_EQ(statuses, std::vector<long>{200});
}

// ---- time limit and cancellation ----

TEST(HttpFetch, TimeoutCoversTheWholeRequest) {
  ScriptedResponse slow_body = ScriptedResponse::text(200, "late");
  slow_body.delay = std::chrono::seconds(30);
  ScriptedResponse hang;
  hang.hang = true;
  LoopbackHttpServer server(routes({{"/hang", hang}, {"/slow", slow_body}}));
  for (const char* path : {"/hang", "/slow"}) {
    auto request = get(server.url(path));
    request.timeout = std::chrono::milliseconds(300);
    HttpResult result = http_fetch(request);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_TRUE(result.error().timed_out) << path;
    EXPECT_FALSE(result.error().cancelled) << path;
    ASSERT_FALSE(result.error().causes.empty());
    EXPECT_EQ(result.error().causes[0], "Timeout was reached");
  }
}

TEST(HttpFetch, StopTokenCancelsAHangingRequest) {
  ScriptedResponse hang;
  hang.hang = true;
  LoopbackHttpServer server(routes({{"/", hang}}));
  std::stop_source stop;
  std::jthread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto request = get(server.url("/"));
  request.timeout = std::chrono::seconds(120);
  HttpResult result = http_fetch(request, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_FALSE(result.error().timed_out);
}

TEST(HttpFetch, AlreadyStoppedTokenSendsNothing) {
  LoopbackHttpServer server(routes({}));
  std::stop_source stop;
  stop.request_stop();
  HttpResult result = http_fetch(get(server.url("/")), stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_TRUE(server.requests().empty());
}

// ---- connection errors ----

// A bound socket that does not listen refuses connections for as long as it is held.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(HttpFetch, ConnectionRefusedErrorChain) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), "0");
  const std::string port = refusing.port();
  const std::string url = "http://127.0.0.1:" + port + "/x";
  HttpResult result = http_fetch(get(url));
  ASSERT_FALSE(result.ok());
  const HttpError& e = result.error();
  EXPECT_EQ(e.message, "error sending request for url (" + url + ")");
  ASSERT_EQ(e.causes.size(), 3u);
  EXPECT_EQ(e.causes[0], "Couldn't connect to server");
  EXPECT_TRUE(e.causes[1].starts_with("Failed to connect to 127.0.0.1 port " + port))
      << e.causes[1];
  EXPECT_EQ(e.causes[2], os_error_text(ECONNREFUSED));
  EXPECT_EQ(request_error(e), e.message + "：" + e.causes[0] + "：" + e.causes[1] + "：" +
                                  "Connection refused (os error 111)");
  EXPECT_FALSE(e.timed_out || e.cancelled || e.body_too_large);
}

// ---- every way a fetch ends ----

const char* const kAborted = "Operation was aborted by an application callback";
// The poll slice of a fetch is a second: a stop or a time-out must not wait for its end.
constexpr std::chrono::milliseconds kPrompt{300};

// Requests a stop once the server has `count` requests and curl's one early timer after sending
// (about 200 ms) has passed, so that the stop meets a poll waiting out its slice. Returns when.
Clock::time_point stop_once_asked(const LoopbackHttpServer& server, std::size_t count,
                                  std::stop_source& stop) {
  while (server.requests().size() < count)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Clock::time_point now = Clock::now();
  stop.request_stop();
  return now;
}

enum class StopAt { kNever, kBeforeStart, kOnceAsked };

struct OutcomeCase {
  std::string name;
  ScriptedResponse answer;  // served at "/"
  bool refused = false;     // the port refuses connections instead
  std::optional<std::size_t> cap{};
  std::chrono::milliseconds timeout{20000};
  StopAt stop = StopAt::kNever;
  // The error's flags and causes; each cause is a pattern for the whole text.
  bool timed_out = false;
  bool cancelled = false;
  bool body_too_large = false;
  std::vector<std::string> causes;
  // How soon the error comes after the stop request, or after the start when nothing stops.
  std::chrono::milliseconds within{20000};
};

class FetchOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(FetchOutcome, SameErrorAndPromptness) {
  const auto& c = GetParam();
  LoopbackHttpServer server(routes({{"/", c.answer}}));
  RefusingPort refusing;
  auto request = get(c.refused ? "http://127.0.0.1:" + refusing.port() + "/" : server.url("/"));
  request.max_body_bytes = c.cap;
  request.timeout = c.timeout;

  std::stop_source stop;
  std::atomic<Clock::time_point> trigger = Clock::now();
  if (c.stop == StopAt::kBeforeStart) stop.request_stop();
  std::jthread canceller;
  if (c.stop == StopAt::kOnceAsked) {
    canceller = std::jthread([&] { trigger = stop_once_asked(server, 1, stop); });
  }
  HttpResult result = http_fetch(request, stop.get_token());
  const auto took = Clock::now() - trigger.load();

  ASSERT_FALSE(result.ok());
  const HttpError& e = result.error();
  EXPECT_EQ(e.message, "error sending request for url (" + request.url + ")");
  EXPECT_EQ(e.timed_out, c.timed_out);
  EXPECT_EQ(e.cancelled, c.cancelled);
  EXPECT_EQ(e.body_too_large, c.body_too_large);
  ASSERT_EQ(e.causes.size(), c.causes.size()) << request_error(e);
  for (std::size_t i = 0; i < c.causes.size(); ++i)
    EXPECT_TRUE(std::regex_match(e.causes[i], std::regex(c.causes[i]))) << e.causes[i];
  EXPECT_LT(took, c.within);
  if (c.stop == StopAt::kBeforeStart) {
    EXPECT_TRUE(server.requests().empty());
  }
}

ScriptedResponse hanging() {
  ScriptedResponse r;
  r.hang = true;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchOutcome,
    ::testing::Values(
        OutcomeCase{.name = "stopped_before_start",
                    .answer = ScriptedResponse::text(200, "never asked"),
                    .stop = StopAt::kBeforeStart,
                    .cancelled = true,
                    .causes = {kAborted},
                    .within = kPrompt},
        OutcomeCase{.name = "stopped_while_the_answer_is_awaited",
                    .answer = hanging(),
                    .timeout = std::chrono::seconds(120),
                    .stop = StopAt::kOnceAsked,
                    .cancelled = true,
                    .causes = {kAborted},
                    .within = kPrompt},
        OutcomeCase{.name = "timed_out_before_the_answer",
                    .answer = hanging(),
                    .timeout = kPrompt,
                    .timed_out = true,
                    .causes = {"Timeout was reached",
                               "Operation timed out after \\d+ milliseconds with 0 bytes "
                               "received"},
                    .within = 2 * kPrompt},
        OutcomeCase{.name = "body_past_the_cap",
                    .answer = ScriptedResponse::text(200, std::string(11, 'b')),
                    .cap = 10,
                    .body_too_large = true,
                    .causes = {"response body is larger than 10 bytes"}},
        OutcomeCase{.name = "connection_refused",
                    .answer = ScriptedResponse::text(200, "unreached"),
                    .refused = true,
                    .causes = {"Couldn't connect to server",
                               "Failed to connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: "
                               "Couldn't connect to server",
                               "Connection refused \\(os error 111\\)"}}),
    [](const auto& info) { return info.param.name; });

// ---- where the connection goes ----

struct RouteCase {
  std::string name;
  std::string url_host;  // the name in the URL; PORT is replaced by the server's port
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
};

class Route : public ::testing::TestWithParam<RouteCase> {};

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
    text.replace(at, 4, std::to_string(port));
  return text;
}

TEST_P(Route, TestNamesReachTheLoopbackServer) {
  const auto& c = GetParam();
  LoopbackHttpServer server(routes({{"/x", ScriptedResponse::text(200, "pinned")}}));
  auto request = get("http://" + with_port(c.url_host, server.port()) + "/x");
  for (const auto& r : c.resolve) request.resolve.push_back(with_port(r, server.port()));
  for (const auto& r : c.connect_to) request.connect_to.push_back(with_port(r, server.port()));
  HttpResult result = http_fetch(request);
  ASSERT_TRUE(result.ok()) << request_error(result.error());
  EXPECT_EQ(result.value().body, "pinned");
  EXPECT_EQ(result.value().primary_ip, "127.0.0.1");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("host"), with_port(c.url_host, server.port()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Route,
                         ::testing::Values(RouteCase{"resolve_pins_name",
                                                     "sub.example.test:PORT",
                                                     {"sub.example.test:PORT:127.0.0.1"},
                                                     {}},
                                           RouteCase{"resolve_first_address_of_list",
                                                     "node-a.test:PORT",
                                                     {"node-a.test:PORT:127.0.0.1,127.0.0.2"},
                                                     {}},
                                           RouteCase{"connect_to_redirects_host_and_port",
                                                     "a.test",
                                                     {},
                                                     {"a.test:80:127.0.0.1:PORT"}}),
                         [](const auto& info) { return info.param.name; });

// ---- proxies ----

TEST(HttpFetch, EnvironmentProxyOnlyWhenAskedExplicitProxyUsed) {
  LoopbackHttpServer origin(routes({{"/x", ScriptedResponse::text(200, "origin")}}));
  LoopbackHttpServer proxy(
      [](const ReceivedRequest&) { return ScriptedResponse::text(200, "proxy"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url);
  ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  ScopedEnv all_proxy_lower("all_proxy", proxy_url);

  HttpResult direct = http_fetch(get(origin.url("/x")));
  ASSERT_TRUE(direct.ok()) << request_error(direct.error());
  EXPECT_EQ(direct.value().body, "origin");
  EXPECT_TRUE(proxy.requests().empty());

  auto via = get(origin.url("/x"));
  via.proxy = proxy_url;
  HttpResult proxied = http_fetch(via);
  ASSERT_TRUE(proxied.ok()) << request_error(proxied.error());
  EXPECT_EQ(proxied.value().body, "proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, origin.url("/x"));  // absolute form, as a proxy receives it
  EXPECT_EQ(origin.requests().size(), 1u);

  auto from_environment = get(origin.url("/x"));
  from_environment.proxy_from_environment = true;
  HttpResult environment = http_fetch(from_environment);
  ASSERT_TRUE(environment.ok()) << request_error(environment.error());
  EXPECT_EQ(environment.value().body, "proxy");
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(origin.requests().size(), 1u);
}

// ---- several transfers in one curl multi loop ----

TEST(HttpTransfer, DrivenByACallersMultiLoop) {
  ScriptedResponse slow = ScriptedResponse::text(200, "slow");
  slow.delay = std::chrono::milliseconds(100);
  LoopbackHttpServer server(routes({{"/fast", ScriptedResponse::text(204, "")}, {"/slow", slow}}));
  HttpTransfer fast(get(server.url("/fast")));
  HttpTransfer late(get(server.url("/slow")));
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, static_cast<CURL*>(fast.curl_handle()));
  curl_multi_add_handle(multi, static_cast<CURL*>(late.curl_handle()));
  std::map<void*, int> results;
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued))
      if (m->msg == CURLMSG_DONE) results[m->easy_handle] = m->data.result;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, static_cast<CURL*>(fast.curl_handle()));
  curl_multi_remove_handle(multi, static_cast<CURL*>(late.curl_handle()));
  curl_multi_cleanup(multi);
  ASSERT_EQ(results.size(), 2u);
  HttpResult a = fast.finish(results[fast.curl_handle()]);
  HttpResult b = late.finish(results[late.curl_handle()]);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().status, 204);
  EXPECT_EQ(b.value().body, "slow");
}

TEST(HttpTransfer, AbortedByTheCallerIsCancelled) {
  HttpTransfer t(get("http://127.0.0.1:9/"));
  HttpResult r = t.finish(CURLE_ABORTED_BY_CALLBACK);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().cancelled);
}

// ---- a transfer set ----

// Polls until nothing runs, within a generous bound.
void poll_until_idle(HttpTransferSet& set) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (set.running() > 0 && std::chrono::steady_clock::now() < give_up)
    set.poll(std::chrono::milliseconds(50));
}

TEST(HttpTransferSet, EachRequestEndsOnceInTheOrderItsAnswerCame) {
  ScriptedResponse slow = ScriptedResponse::text(200, "slow");
  slow.delay = std::chrono::milliseconds(150);
  LoopbackHttpServer server(routes({{"/fast", ScriptedResponse::text(204, "")}, {"/slow", slow}}));
  auto set = HttpTransferSet::create();
  ASSERT_TRUE(set.ok());
  std::vector<std::string> ended;
  std::vector<HttpResult> results;
  for (const std::string path : {"/slow", "/fast", "/missing"}) {
    set.value().add(get(server.url(path)), [&, path](HttpResult result) {
      ended.push_back(path);
      results.push_back(std::move(result));
    });
  }
  EXPECT_EQ(set.value().running(), 3u);
  poll_until_idle(set.value());
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended.back(), "/slow");
  ASSERT_TRUE(results[0].ok() && results[1].ok() && results[2].ok());
  EXPECT_EQ(results[2].value().body, "slow");
  std::set<long> statuses = {results[0].value().status, results[1].value().status};
  EXPECT_EQ(statuses, (std::set<long>{204, 404}));
}

TEST(HttpTransferSet, AFailedRequestEndsWithHttpFetchsError) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), "0");
  const std::string url = "http://127.0.0.1:" + refusing.port() + "/x";
  auto set = HttpTransferSet::create();
  ASSERT_TRUE(set.ok());
  std::optional<HttpResult> outcome;
  set.value().add(get(url), [&](HttpResult result) { outcome = std::move(result); });
  poll_until_idle(set.value());
  ASSERT_TRUE(outcome && !outcome->ok());
  const HttpResult fetched = http_fetch(get(url));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(outcome->error().message, fetched.error().message);
  ASSERT_FALSE(outcome->error().causes.empty());
  ASSERT_FALSE(fetched.error().causes.empty());
  EXPECT_EQ(outcome->error().causes.front(), fetched.error().causes.front());
  EXPECT_EQ(outcome->error().causes.back(), fetched.error().causes.back());
}

TEST(HttpTransferSet, ACancelledRequestNeverEndsAndACallbackMayAddAndCancel) {
  ScriptedResponse slow = ScriptedResponse::text(200, "slow");
  slow.delay = std::chrono::seconds(1);
  LoopbackHttpServer server(
      routes({{"/fast", ScriptedResponse::text(200, "fast")}, {"/slow", slow}}));
  auto created = HttpTransferSet::create();
  ASSERT_TRUE(created.ok());
  HttpTransferSet& set = created.value();
  std::vector<std::string> ended;
  const HttpTransferSet::Id slow_id =
      set.add(get(server.url("/slow")), [&](const HttpResult&) { ended.push_back("slow"); });
  // The first answer cancels the slow request and asks again.
  set.add(get(server.url("/fast")), [&](const HttpResult& first) {
    ended.push_back(first.value().body);
    set.cancel(slow_id);
    set.add(get(server.url("/fast")),
            [&](const HttpResult& again) { ended.push_back(again.value().body + " again"); });
  });
  poll_until_idle(set);
  EXPECT_EQ(ended, (std::vector<std::string>{"fast", "fast again"}));
  set.cancel(slow_id);  // already gone: ignored
  EXPECT_EQ(set.running(), 0u);
}

// The set's own curl calls refuse to run inside one of curl's callbacks, such as a request's
// hook; the requests concerned end with that failure instead of running on unseen.
enum class HookCall { kPoll, kAdd };

struct SetFailureCase {
  std::string name;
  HookCall call;                             // what the hook of "/hooked" does to its own set
  std::map<std::string, std::string> ended;  // path: its body or the first cause of its error
};

class SetFailure : public ::testing::TestWithParam<SetFailureCase> {};

TEST_P(SetFailure, EndsTheRequestsItConcerns) {
  const auto& c = GetParam();
  LoopbackHttpServer server(routes({{"/hooked", ScriptedResponse::text(200, "hooked")},
                                    {"/added", ScriptedResponse::text(200, "added")},
                                    {"/hanging", hanging()}}));
  auto created = HttpTransferSet::create();
  ASSERT_TRUE(created.ok());
  HttpTransferSet& set = created.value();
  std::map<std::string, std::string> ended;
  auto record = [&](const std::string& path) {
    return [&ended, &server, path](HttpResult result) {
      if (result.ok()) {
        ended[path] = result.value().body;
        return;
      }
      EXPECT_EQ(result.error().message, "error sending request for url (" + server.url(path) + ")");
      ASSERT_FALSE(result.error().causes.empty()) << path;
      ended[path] = result.error().causes.front();
    };
  };
  auto hooked = get(server.url("/hooked"));
  hooked.on_headers = [&](long, const std::map<std::string, std::string>&) {
    if (c.call == HookCall::kPoll) {
      set.poll(std::chrono::milliseconds(0));
    } else {
      set.add(get(server.url("/added")), record("/added"));
    }
    return true;
  };
  set.add(get(server.url("/hanging")), record("/hanging"));
  set.add(hooked, record("/hooked"));
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (ended.size() < c.ended.size() && Clock::now() < give_up)
    set.poll(std::chrono::milliseconds(50));
  EXPECT_EQ(ended, c.ended);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetFailure,
                         ::testing::Values(SetFailureCase{"a_poll_fails_every_request",
                                                          HookCall::kPoll,
                                                          {{"/hooked", "Failed initialization"},
                                                           {"/hanging", "Failed initialization"}}},
                                           SetFailureCase{"an_add_fails_only_its_request",
                                                          HookCall::kAdd,
                                                          {{"/hooked", "hooked"},
                                                           {"/added", "Failed initialization"}}}),
                         [](const auto& info) { return info.param.name; });

TEST(HttpTransferSet, AStopRequestEndsALongWaitAndCancelsEveryRequest) {
  LoopbackHttpServer server(routes({{"/a", hanging()}, {"/b", hanging()}}));
  auto created = HttpTransferSet::create();
  ASSERT_TRUE(created.ok());
  HttpTransferSet& set = created.value();
  std::vector<HttpResult> results;
  for (const char* path : {"/a", "/b"})
    set.add(get(server.url(path)),
            [&](HttpResult result) { results.push_back(std::move(result)); });
  std::stop_source stop;
  std::atomic<Clock::time_point> stopped_at = Clock::time_point::max();
  std::jthread canceller([&] { stopped_at = stop_once_asked(server, 2, stop); });
  while (set.running() > 0) set.poll(std::chrono::seconds(10), stop.get_token());
  EXPECT_LT(Clock::now() - stopped_at.load(), kPrompt);
  ASSERT_EQ(results.size(), 2u);
  for (const HttpResult& result : results) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(result.error().causes, std::vector<std::string>{kAborted});
  }
}

}  // namespace
}  // namespace mivra
