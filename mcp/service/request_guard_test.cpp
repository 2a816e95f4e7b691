#include "mcp/service/request_guard.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

struct GuardCase {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string refusal;  // empty: admitted
};

TEST(RequestGuard, AdmitsOnlyLoopbackHostsAndTheWebViewOrigin) {
  const GuardCase cases[] = {
      {"127.0.0.1:38410", {}, ""},
      {"LOCALHOST", {}, ""},
      {"localhost:1", "   ", ""},
      {"[::1]:38410", {}, ""},
      {" [::1] ", "mivra://app.invalid", ""},
      {{}, {}, "MISSING_HOST: 缺少 Host 请求头。"},
      {"192.168.1.5:38410",
       {},
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（192.168.1.5:38410），防范 DNS Rebinding 攻击。"},
      // Rebinding names: a public name resolving to 127.0.0.1, lookalikes and other spellings.
      {"localhostx:38410",
       {},
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（localhostx:38410），防范 DNS Rebinding 攻击。"},
      {"127.0.0.1.nip.io",
       {},
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（127.0.0.1.nip.io），防范 DNS Rebinding 攻击。"},
      {"localhost.",
       {},
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（localhost.），防范 DNS Rebinding 攻击。"},
      {"127.1", {}, "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（127.1），防范 DNS Rebinding 攻击。"},
      {"[::ffff:127.0.0.1]",
       {},
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（[::ffff:127.0.0.1]），防范 DNS Rebinding 攻击。"},
      {"", {}, "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（），防范 DNS Rebinding 攻击。"},
      {"127.0.0.1", "NULL", "FORBIDDEN_ORIGIN: 拒绝沙箱或文件页面 Origin: null 请求。"},
      {"127.0.0.1", "http://localhost:5173",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（http://localhost:5173）的跨站请求。"},
      {"127.0.0.1", "http://127.0.0.1:38410",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（http://127.0.0.1:38410）的跨站请求。"},
      // The web view's host under another scheme, or as a LAN name, is a web page.
      {"127.0.0.1", "http://app",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（http://app）的跨站请求。"},
      {"127.0.0.1", "https://app:443",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://app:443）的跨站请求。"},
      {"127.0.0.1", "mivra://app",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（mivra://app）的跨站请求。"},
      {"127.0.0.1", "mivra://app.evil.example",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（mivra://app.evil.example）的跨站请求。"},
      {"127.0.0.1", "MIVRA://APP",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（MIVRA://APP）的跨站请求。"},
      {"127.0.0.1", "chrome-extension://abc",
       "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（chrome-extension://abc）的跨站请求。"},
      {"127.0.0.1", "evil", "FORBIDDEN_ORIGIN: 非法的 Origin 请求头（evil）。"},
      // The Host check comes first.
      {"evil.example", "evil",
       "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（evil.example），防范 DNS Rebinding 攻击。"},
  };
  for (const GuardCase& c : cases) {
    HttpHeaders headers;
    if (c.host) headers["host"] = *c.host;
    if (c.origin) headers["origin"] = *c.origin;
    SCOPED_TRACE(c.host.value_or("<none>") + " / " + c.origin.value_or("<none>"));
    const Status status = validate_http_host_and_origin(headers);
    EXPECT_EQ(status.ok() ? "" : status.error(), c.refusal);
  }
}

class TokenCheckTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  std::shared_ptr<McpRuntime> runtime_ = McpRuntime::create(temp_.path());
  std::string token_ = testing::seed_agent(*runtime_, "Claude");

  std::string check(const HttpHeaders& headers) {
    const Result<McpAgent> agent = authenticate_bearer_token(*runtime_, headers);
    return agent.ok() ? "agent " + agent.value().name : agent.error();
  }
};

TEST_F(TokenCheckTest, FindsTheAgentFromEitherHeaderOrRefusesWithTheReason) {
  const std::string revoked = testing::seed_agent(*runtime_, "Old");
  runtime_->settings.with([](McpSettings& s) { s.agents.front().revoked_at = 1; });
  const std::pair<HttpHeaders, std::string> cases[] = {
      {{{"authorization", "Bearer " + token_}}, "agent Claude"},
      {{{"authorization", "bearer  " + token_}}, "agent Claude"},
      {{{"x-mivra-mcp-token", token_}}, "agent Claude"},
      {{{"x-mivra-mcp-token", "Bearer " + token_}}, "agent Claude"},
      {{}, "MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。"},
      {{{"authorization", ""}}, "EMPTY_TOKEN: 访问凭证不能为空。"},
      {{{"authorization", "Bearer"}}, "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
      {{{"authorization", "BEARER " + token_}}, "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
      // "authorization" is the source whenever it is there.
      {{{"authorization", "Basic dXNlcjpwYXNz"}, {"x-mivra-mcp-token", token_}},
       "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
      {{{"authorization", "Bearer " + revoked}},
       "REVOKED_TOKEN: Agent 'Old' 的访问凭证已被用户撤销。"},
  };
  for (const auto& [headers, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(check(headers), expected);
  }
  runtime_->settings.with([](McpSettings& s) { s.enabled = false; });
  EXPECT_EQ(check({{"authorization", "Bearer " + token_}}), "MCP_DISABLED: 本地 MCP 服务未开启。");
}

TEST_F(TokenCheckTest, RecordsTheSecondOfUseInTheSettingsFile) {
  const std::uint64_t before = now_secs();
  ASSERT_EQ(check({{"authorization", "Bearer " + token_}}), "agent Claude");
  const std::uint64_t after = now_secs();
  // Saved with the request's other changes, once per request.
  runtime_->save_waiting_settings();
  const McpSettings saved =
      read_record_text<McpSettings>(read_file(temp_.path() / "mcp-config.json").value()).value();
  ASSERT_TRUE(saved.agents.front().last_used_at);
  EXPECT_GE(*saved.agents.front().last_used_at, before);
  EXPECT_LE(*saved.agents.front().last_used_at, after);
  EXPECT_EQ(saved, runtime_->settings.get());
}

}  // namespace
}  // namespace mivra
