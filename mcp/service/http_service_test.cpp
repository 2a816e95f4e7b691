#include "mcp/service/http_service.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "mcp/service/jsonrpc_dispatch.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/stand_in_tools.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

// The protocol layer replaced by a table: a message with an id is answered {"echo": message},
// one without is a notification.
std::optional<JsonNode> echo_requests(const McpAgent&, const JsonNode& written) {
  const Json message = written.to_json();
  if (!message.contains("id")) return std::nullopt;
  return json_node_from(Json{{"echo", message}});
}

class McpHttpServiceTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::FakeAppContext app_{temp_.path(), temp_.path()};
  HostEnv env_{&app_, temp_.path(), std::make_shared<DesktopStateInner>()};
  std::string token_ = testing::seed_agent(*env_.runtime(), "Claude");
  std::string session_ = "mivra-session-" + env_.runtime()->settings.get().agents[0].id;
  McpHttpService service_{env_, echo_requests};

  IncomingHttpRequest request(std::string method, std::string path,
                              std::optional<std::string> body = "", HttpHeaders extra = {}) {
    IncomingHttpRequest r{std::move(method),
                          std::move(path),
                          {{"host", "127.0.0.1:38410"}, {"authorization", "Bearer " + token_}},
                          std::move(body)};
    for (auto& [name, value] : extra) r.headers[name] = value;
    return r;
  }
  std::vector<AuditLogEntry> audit() { return env_.runtime()->settings.get().audit_log; }
};

std::string json_answer(std::string_view head, std::string_view body,
                        std::string_view session = "") {
  std::string out =
      "HTTP/1.1 " + std::string(head) + "\r\nContent-Type: application/json; charset=utf-8\r\n";
  if (!session.empty()) out += "Mcp-Session-Id: " + std::string(session) + "\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(McpHttpServiceTest, AnswersEachStepWithItsExactBytes) {
  IncomingHttpRequest no_host = request("POST", "/mcp", std::nullopt);
  no_host.headers.clear();
  IncomingHttpRequest no_token = request("DELETE", "/x");
  no_token.headers.erase("authorization");
  IncomingHttpRequest preflight = request("OPTIONS", "/anything");
  preflight.headers.erase("authorization");
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nMcp-Session-Id: " + session_ +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::pair<IncomingHttpRequest, std::string> cases[] = {
      {no_host,
       json_answer("413 Payload Too Large", R"({"error":"Request payload exceeds 512KB limit"})")},
      {request("GET", "/mcp", "", {{"host", "10.0.0.2"}}),
       json_answer(
           "403 Forbidden",
           R"({"error":{"code":-32003,"message":"FORBIDDEN_HOST: 拒绝非本机 Host 请求头（10.0.0.2），防范 DNS Rebinding 攻击。"},"id":null,"jsonrpc":"2.0"})")},
      {request("OPTIONS", "/", "", {{"origin", "https://evil.example"}}),
       json_answer(
           "403 Forbidden",
           R"({"error":{"code":-32003,"message":"FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://evil.example）的跨站请求。"},"id":null,"jsonrpc":"2.0"})")},
      {preflight, std::string(kPreflightResponse)},
      {no_token,
       json_answer(
           "401 Unauthorized",
           R"({"error":{"code":-32001,"message":"MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。"},"id":null,"jsonrpc":"2.0"})")},
      {request("DELETE", "/whatever"), json_answer("200 OK", R"({"ok":true})")},
      {request("GET", "/sse/x"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
       "Connection: keep-alive\r\nMcp-Session-Id: " +
           session_ + "\r\n\r\nevent: endpoint\ndata: /mcp\n\n"},
      {request("GET", "/"),
       json_answer("404 Not Found", R"({"error":"Use POST /mcp for MCP JSON-RPC 2.0 requests."})")},
      {request("POST", "/message", "{}"),
       json_answer("404 Not Found", R"({"error":"Use POST /mcp for MCP JSON-RPC 2.0 requests."})")},
      {request("POST", "/MCP", "{}"),
       json_answer("404 Not Found", R"({"error":"Use POST /mcp for MCP JSON-RPC 2.0 requests."})")},
      {request("POST", "/", "[]"), accepted},
      {request("POST", "/messages?x", R"({"method":"n"})"), accepted},
      {request("POST", "/mcp", R"({"id":0,"method":"m"})"),
       json_answer("200 OK", R"({"echo":{"id":0,"method":"m"}})", session_)},
      {request("POST", "/mcp/", R"([{"id":"a"},{"method":"n"},1])"),
       json_answer("200 OK", R"([{"echo":{"id":"a"}}])", session_)},
      {request("POST", "/mcp", ""),
       json_answer(
           "400 Bad Request",
           R"({"error":{"code":-32700,"message":"Parse error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},"id":null,"jsonrpc":"2.0"})")},
  };
  for (const auto& [req, expected] : cases) {
    SCOPED_TRACE(req.method + " " + req.path);
    EXPECT_EQ(service_.respond(req), expected);
  }
  EXPECT_EQ(kPreflightResponse.size(), 179u);
}

TEST_F(McpHttpServiceTest, RefusesDeeplyNestedJsonAsAParseError) {
  const std::string deep = "{\"id\":" + std::string(150000, '[') + std::string(150000, ']') + "}";
  const std::string answer = service_.respond(request("POST", "/mcp", deep));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 40);
  EXPECT_NE(answer.find(R"("code":-32700,"message":"Parse error: )"), std::string::npos);
}

TEST_F(McpHttpServiceTest, AuditsRefusalsOncePerActorAndCodeWithARepeatCount) {
  env_.runtime()->append_audit("Claude", "connect_vpn", "ok", "已连接", std::nullopt);
  // More refusals than the log holds entries: the real entry before them survives.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) {
    (void)service_.respond(request("POST", "/mcp", "{}", {{"authorization", "Bearer wrong"}}));
  }
  (void)service_.respond(request("POST", "/mcp", "{}", {{"host", "evil.example"}}));
  (void)service_.respond(request("POST", "/mcp", "{}", {{"authorization", ""}}));

  const std::vector<AuditLogEntry> log = audit();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].summary, "已连接");
  const std::tuple<std::string, std::string, std::string> expected[] = {
      {"unauthorized", "auth", "EMPTY_TOKEN: 访问凭证不能为空。"},
      {"unknown", "http_guard",
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（evil.example），防范 DNS Rebinding 攻击。"},
      {"unauthorized", "auth", "INVALID_TOKEN: 未知的 Agent 访问凭证。（共 150 次）"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(log[i].actor, std::get<0>(expected[i]));
    EXPECT_EQ(log[i].tool, std::get<1>(expected[i]));
    EXPECT_EQ(log[i].status, "rejected");
    EXPECT_EQ(log[i].summary, std::get<2>(expected[i]));
    EXPECT_EQ(log[i].policy_version, std::nullopt);
  }
  // One event per new entry, and at most one per second for the repeats.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_GE(app_.events().size(), 3u);
  EXPECT_LE(app_.events().size(), 3u + static_cast<std::size_t>(seconds) + 1);
  // The 413 and an admitted request write nothing.
  (void)service_.respond(request("POST", "/mcp", std::nullopt));
  (void)service_.respond(request("POST", "/mcp", "{}"));
  EXPECT_EQ(audit().size(), 4u);
}

TEST_F(McpHttpServiceTest, TurnsAwayAnotherUsersProgramAsTheGuardDoes) {
  const std::string message =
      "FORBIDDEN_PEER: 拒绝本机其他系统用户（uid 1001）的程序连接：本地 MCP "
      "服务只接受当前用户自己的程序。";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(service_.refuse_foreign_user(1001),
              json_answer("403 Forbidden", R"({"error":{"code":-32003,"message":")" + message +
                                               R"("},"id":null,"jsonrpc":"2.0"})"));
  }
  // A run of them is one entry with its count, on disk as in memory; the agent was never seen.
  const McpSettings saved =
      read_record_text<McpSettings>(read_file(temp_.path() / "mcp-config.json").value()).value();
  for (const std::vector<AuditLogEntry>& log : {audit(), saved.audit_log}) {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].actor, "unknown");
    EXPECT_EQ(log[0].tool, "http_guard");
    EXPECT_EQ(log[0].status, "rejected");
    EXPECT_EQ(log[0].summary, message + "（共 3 次）");
  }
  EXPECT_EQ(saved.agents[0].last_used_at, std::nullopt);
  EXPECT_GE(app_.events().size(), 1u);
}

// How many times "mcp-config.json" of `dir` is put in place (every save renames over it) while
// `act` runs.
std::size_t settings_saves_during(const fs::path& dir, const std::function<void()>& act) {
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_MOVED_TO), 0);
  act();
  std::size_t saves = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      saves += event->len > 0 && std::string_view(event->name) == "mcp-config.json";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return saves;
}

TEST_F(McpHttpServiceTest, ABatchOfFailingCallsWritesTheSettingsOnce) {
  McpHttpService service{env_, [&](const McpAgent& agent, const JsonNode& message) {
                           return dispatch_jsonrpc(env_, agent, message, testing::stand_in_tool);
                         }};
  Json batch = Json::array();
  for (int i = 0; i < 5000; ++i) {
    batch.push_back(
        Json{{"id", i},
             {"method", "tools/call"},
             {"params", {{"name", "t" + std::to_string(i)}, {"arguments", {{"fail", "E"}}}}}});
  }
  std::string answer;
  const std::size_t saves = settings_saves_during(
      temp_.path(), [&] { answer = service.respond(request("POST", "/mcp", to_compact(batch))); });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(saves, 1u);  // the agent's last-seen time and the 100 newest errors, together
  const McpSettings saved =
      read_record_text<McpSettings>(read_file(temp_.path() / "mcp-config.json").value()).value();
  EXPECT_EQ(saved, env_.runtime()->settings.get());
  EXPECT_EQ(saved.audit_log.front().tool, "t4999");
}

}  // namespace
}  // namespace mivra
