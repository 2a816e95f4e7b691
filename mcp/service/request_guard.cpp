#include "mcp/service/request_guard.h"

#include <array>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "mcp/service/runtime.h"
#include "mcp/service/tokens.h"

namespace mivra {
namespace {

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  const auto found = headers.find(std::string(name));
  return found == headers.end() ? nullptr : &found->second;
}

// The host part of a Host header: a bracketed IPv6 literal with its brackets, else the text
// before the first ":", in lower case.
std::string host_part(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    return ascii_lower(close == std::string_view::npos ? value : value.substr(0, close + 1));
  }
  return ascii_lower(value.substr(0, value.find(':')));
}

Status validate_host(const std::string* host) {
  static constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost",
                                                                     "[::1]"};
  if (host == nullptr) return Error{"MISSING_HOST: 缺少 Host 请求头。"};
  const std::string part = host_part(trim_white_space(*host));
  for (const std::string_view allowed : kLoopbackHosts) {
    if (part == allowed) return {};
  }
  return Error{"FORBIDDEN_HOST: 拒绝非本机 Host 请求头（" + *host +
               "），防范 DNS Rebinding 攻击。"};
}

// Only the web view's own origin passes. Every other origin is a web page (a URL of any scheme,
// localhost and LAN names included) or not an origin at all.
Status validate_origin(const std::string* origin) {
  if (origin == nullptr) return {};
  const std::string value(trim_white_space(*origin));
  if (value.empty() || value == kWebViewOrigin) return {};
  if (ascii_iequals(value, "null")) {
    return Error{"FORBIDDEN_ORIGIN: 拒绝沙箱或文件页面 Origin: null 请求。"};
  }
  const UrlParse parsed = parse_url(value);
  if (!parsed.url && parsed.unsupported_scheme.empty()) {
    return Error{"FORBIDDEN_ORIGIN: 非法的 Origin 请求头（" + value + "）。"};
  }
  return Error{"FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（" + value + "）的跨站请求。"};
}

// The presented token: "authorization" when present, else "x-mivra-mcp-token"; one leading
// "Bearer " or "bearer " dropped; trimmed.
Result<std::string> presented_token(const HttpHeaders& headers) {
  const std::string* value = find_header(headers, "authorization");
  if (value == nullptr) value = find_header(headers, "x-mivra-mcp-token");
  if (value == nullptr) return Error{"MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。"};
  std::string_view token = *value;
  if (token.starts_with("Bearer ") || token.starts_with("bearer ")) token.remove_prefix(7);
  token = trim_white_space(token);
  if (token.empty()) return Error{"EMPTY_TOKEN: 访问凭证不能为空。"};
  return std::string(token);
}

constexpr std::string_view kServiceOff = "MCP_DISABLED: 本地 MCP 服务未开启。";
constexpr std::string_view kUnknownToken = "INVALID_TOKEN: 未知的 Agent 访问凭证。";

std::string revoked_text(const McpAgent& agent) {
  return "REVOKED_TOKEN: Agent '" + agent.name + "' 的访问凭证已被用户撤销。";
}

}  // namespace

Status validate_http_host_and_origin(const HttpHeaders& headers) {
  if (Status host = validate_host(find_header(headers, "host")); !host.ok()) return host;
  return validate_origin(find_header(headers, "origin"));
}

Result<McpAgent> authenticate_bearer_token(McpRuntime& runtime, const HttpHeaders& headers) {
  Result<std::string> token = presented_token(headers);
  if (!token.ok()) return Error{token.error()};
  const std::string hash = hash_token(token.value());
  return runtime.settings.with([&](McpSettings& settings) -> Result<McpAgent> {
    if (!settings.enabled) return Error{std::string(kServiceOff)};
    for (McpAgent& agent : settings.agents) {
      if (!token_hash_matches(agent.token_hash, hash)) continue;
      if (agent.revoked_at) return Error{revoked_text(agent)};
      const std::uint64_t now = now_secs();
      if (agent.last_used_at != now) {
        agent.last_used_at = now;
        runtime.save_settings_later();
      }
      return agent;
    }
    return Error{std::string(kUnknownToken)};
  });
}

Result<McpAgent> current_agent_record(McpRuntime& runtime, const McpAgent& agent) {
  return runtime.settings.with([&](const McpSettings& settings) -> Result<McpAgent> {
    for (const McpAgent& stored : settings.agents) {
      if (stored.id != agent.id || stored.token_hash != agent.token_hash) continue;
      if (stored.revoked_at) return Error{revoked_text(stored)};
      return stored;
    }
    return Error{std::string(kUnknownToken)};
  });
}

}  // namespace mivra
