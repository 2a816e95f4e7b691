#include "mcp/service/http_service.h"

#include "base/strict_json.h"
#include "mcp/service/request_guard.h"
#include "mcp/service/runtime.h"

namespace mivra {
namespace {

constexpr std::string_view kSessionPrefix = "mivra-session-";

std::string json_text_response(int status, std::string_view reason, const std::string& text,
                               const std::optional<std::string>& session_id) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  if (session_id) out += "Mcp-Session-Id: " + *session_id + "\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out + text;
}

std::string json_response(int status, std::string_view reason, const Json& body,
                          const std::optional<std::string>& session_id = std::nullopt) {
  return json_text_response(status, reason, to_compact(body), session_id);
}

std::string accepted_response(const std::string& session_id) {
  return "HTTP/1.1 202 Accepted\r\nMcp-Session-Id: " + session_id +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string event_stream_response(const std::string& session_id) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Connection: keep-alive\r\nMcp-Session-Id: " +
         session_id + "\r\n\r\nevent: endpoint\ndata: /mcp\n\n";
}

Json jsonrpc_error_body(int code, std::string_view message) {
  return Json{
      {"error", {{"code", code}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
}

Json error_object(std::string_view text) { return Json{{"error", text}}; }

bool starts_with_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string McpHttpService::refuse(int status, std::string_view reason, int code,
                                   std::string_view actor, std::string_view tool,
                                   const std::string& message) {
  const bool new_entry =
      env_.runtime()->append_refusal_audit(actor, tool, message, kRefusalBurstWindow);
  const std::int64_t now = steady_ms();
  std::int64_t last = last_refusal_event_ms_.load();
  if (new_entry || now - last >= kRefusalEventInterval.count()) {
    last_refusal_event_ms_.store(now);
    env_.emit_state_changed();
  }
  return json_response(status, reason, jsonrpc_error_body(code, message));
}

std::string McpHttpService::respond(const IncomingHttpRequest& request) {
  std::string answer = answer_request(request);
  // What this request changed without changing any state (the agent's last-seen time, the audit
  // entries of a batch however long) reaches the file in one write.
  env_.runtime()->save_waiting_settings();
  return answer;
}

std::string McpHttpService::refuse_foreign_user(uid_t owner) {
  std::string answer = refuse(403, "Forbidden", -32003, "unknown", "http_guard",
                              "FORBIDDEN_PEER: 拒绝本机其他系统用户（uid " + std::to_string(owner) +
                                  "）的程序连接：本地 MCP 服务只接受当前用户自己的程序。");
  env_.runtime()->save_waiting_settings();
  return answer;
}

std::string McpHttpService::answer_request(const IncomingHttpRequest& request) {
  if (!request.body) {
    return json_response(413, "Payload Too Large",
                         error_object("Request payload exceeds 512KB limit"));
  }
  if (Status guard = validate_http_host_and_origin(request.headers); !guard.ok()) {
    return refuse(403, "Forbidden", -32003, "unknown", "http_guard", guard.error());
  }
  if (request.method == "OPTIONS") return std::string(kPreflightResponse);

  Result<McpAgent> agent = authenticate_bearer_token(*env_.runtime(), request.headers);
  if (!agent.ok()) {
    return refuse(401, "Unauthorized", -32001, "unauthorized", "auth", agent.error());
  }
  const std::string& path = request.path;
  if (request.method == "DELETE") return json_response(200, "OK", Json{{"ok", true}});
  if (request.method == "GET" && starts_with_any(path, {"/mcp", "/sse"})) {
    return event_stream_response(std::string(kSessionPrefix) + agent.value().id);
  }
  if (request.method == "POST" && (path == "/" || starts_with_any(path, {"/mcp", "/messages"}))) {
    return serve_post(agent.value(), *request.body);
  }
  return json_response(404, "Not Found",
                       error_object("Use POST /mcp for MCP JSON-RPC 2.0 requests."));
}

std::string McpHttpService::serve_post(const McpAgent& agent, const std::string& body) {
  // The strict reader caps the nesting depth, so a deeply nested id cannot exhaust the stack
  // when it is copied into the reply.
  Result<JsonNode> parsed = parse_json_node(body);
  if (!parsed.ok()) {
    return json_response(400, "Bad Request",
                         jsonrpc_error_body(-32700, "Parse error: " + parsed.error()));
  }
  const JsonNode& message = parsed.value();
  const std::string session_id = std::string(kSessionPrefix) + agent.id;
  if (message.kind != JsonNode::Kind::kArray) {
    std::optional<JsonNode> reply = handler_(agent, message);
    if (!reply) return accepted_response(session_id);
    return json_text_response(200, "OK", to_compact(*reply), session_id);
  }
  JsonNode replies;
  replies.kind = JsonNode::Kind::kArray;
  for (const JsonNode& element : message.items) {
    if (std::optional<JsonNode> reply = handler_(agent, element)) {
      replies.items.push_back(std::move(*reply));
    }
  }
  if (replies.items.empty()) return accepted_response(session_id);
  return json_text_response(200, "OK", to_compact(replies), session_id);
}

}  // namespace mivra
