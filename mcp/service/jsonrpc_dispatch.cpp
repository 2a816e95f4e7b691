#include "mcp/service/jsonrpc_dispatch.h"

#include <array>
#include <string_view>

#include "mcp/service/runtime.h"
#include "mcp/service/tool_catalogue.h"

#ifndef MIVRA_VERSION
#error "MIVRA_VERSION names the program's version"
#endif

namespace mivra {
namespace {

constexpr std::string_view kInstructions =
    "MIVRA Local MCP Server. Use get_capabilities and get_vpn_status first. Always preview routing "
    "changes with preview_routing_rules before calling apply_routing_rules.";
constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";

// Methods answered even without an id (with the id 1), and those only acknowledged.
constexpr std::array<std::string_view, 4> kRequestMethods = {"ping", "initialize", "tools/list",
                                                             "tools/call"};
constexpr std::array<std::string_view, 3> kAcknowledged = {
    "initialized", "notifications/initialized", "notifications/cancelled"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

Json result_reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string message) {
  return Json{
      {"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json handshake(const Json& params) {
  std::string_view version = kDefaultProtocolVersion;
  if (params.is_object()) {
    const auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string() &&
        (*requested == "2025-03-26" || *requested == "2024-11-05")) {
      version = requested->get_ref<const std::string&>();
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", true}}}}},
              {"serverInfo", {{"name", kMcpServerName}, {"version", MIVRA_VERSION}}},
              {"instructions", kInstructions}};
}

// Whether a tool call answered or failed; a failure's envelope says "isError": true.
enum class ToolCallEnd { kAnswered, kFailed };

Json tool_envelope(Json payload, ToolCallEnd end) {
  Json text_item{{"type", "text"}, {"text", to_pretty(payload)}};
  return Json{{"content", Json::array({std::move(text_item)})},
              {"structuredContent", std::move(payload)},
              {"isError", end == ToolCallEnd::kFailed}};
}

Json call_tool(const HostEnv& env, const McpAgent& agent, const Json& id, const Json& params,
               const ToolExecutor& execute_tool) {
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return error_reply(id, -32602, "Missing tool name in tools/call params.");
  }
  const std::string& tool = name->get_ref<const std::string&>();
  const auto arguments = params.find("arguments");
  Result<Json> outcome =
      execute_tool(env, agent, tool, arguments == params.end() ? Json::object() : *arguments);
  if (outcome.ok())
    return result_reply(id, tool_envelope(std::move(outcome).value(), ToolCallEnd::kAnswered));

  env.runtime()->append_audit(agent.name, tool, "error", outcome.error(), std::nullopt);
  env.emit_state_changed();
  return result_reply(id,
                      tool_envelope(Json{{"error", outcome.error()}, {"ok", false}, {"tool", tool}},
                                    ToolCallEnd::kFailed));
}

}  // namespace

std::optional<Json> dispatch_jsonrpc(const HostEnv& env, const McpAgent& agent, const Json& message,
                                     const ToolExecutor& execute_tool) {
  if (!message.is_object()) return std::nullopt;
  const auto id_member = message.find("id");
  const auto method_member = message.find("method");
  const std::string method = method_member != message.end() && method_member->is_string()
                                 ? method_member->get<std::string>()
                                 : std::string();
  const auto params_member = message.find("params");
  const Json params = params_member == message.end() ? Json::object() : *params_member;

  if (id_member == message.end() && !one_of(kRequestMethods, method)) return std::nullopt;
  const Json id = id_member == message.end() ? Json(1) : *id_member;

  if (method == "ping" || one_of(kAcknowledged, method)) return result_reply(id, Json::object());
  if (method == "initialize") return result_reply(id, handshake(params));
  if (method == "tools/list") return result_reply(id, Json{{"tools", mcp_tools_schema()}});
  if (method == "tools/call") return call_tool(env, agent, id, params, execute_tool);
  return error_reply(id, -32601, "Method not found: " + method);
}

std::optional<JsonNode> dispatch_jsonrpc(const HostEnv& env, const McpAgent& agent,
                                         const JsonNode& message,
                                         const ToolExecutor& execute_tool) {
  std::optional<Json> reply = dispatch_jsonrpc(env, agent, message.to_json(), execute_tool);
  if (!reply) return std::nullopt;
  JsonNode written = json_node_from(*reply);
  if (message.kind != JsonNode::Kind::kObject) return written;
  // Of repeated members the last counts, as it did for the dispatch.
  const JsonNode* id = nullptr;
  for (const JsonNode::Member& member : message.members) {
    if (member.name == "id") id = &member.value;
  }
  if (id == nullptr) return written;
  for (JsonNode::Member& member : written.members) {
    if (member.name == "id") member.value = *id;
  }
  return written;
}

}  // namespace mivra
