#include "mcp/service/jsonrpc_dispatch.h"

#include <gtest/gtest.h>

#include "mcp/service/runtime.h"
#include "mcp/service/tool_catalogue.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

struct ToolCall {
  std::string agent;
  std::string tool;
  Json arguments;
};

class JsonRpcDispatchTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::FakeAppContext app_{temp_.path(), temp_.path()};
  HostEnv env_{&app_, temp_.path(), std::make_shared<DesktopStateInner>()};
  McpAgent agent_{.id = "agent_1", .name = "Claude"};
  std::vector<ToolCall> calls_;
  // The tool executor replaced by a table: "echo" answers its arguments, every other tool fails.
  ToolExecutor executor_ = [this](const HostEnv&, const McpAgent& agent, const std::string& tool,
                                  const Json& arguments) -> Result<Json> {
    calls_.push_back({agent.name, tool, arguments});
    if (tool == "echo") return Json{{"arguments", arguments}};
    return Error{"NOT_CONNECTED: VPN 未连接 token mivra_mcp_" + std::string(64, 'a')};
  };

  std::string dispatch(std::string_view message) {
    const std::optional<Json> reply =
        dispatch_jsonrpc(env_, agent_, parse_json(message).value(), executor_);
    return reply ? to_compact(*reply) : "none";
  }
};

TEST_F(JsonRpcDispatchTest, AnswersEachMethodWithItsIdOrOne) {
  const std::string handshake_tail =
      R"(","serverInfo":{"name":"mivra-local-mcp","version":"1.0.6"}}})";
  const std::string handshake_head =
      R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"instructions":"MIVRA Local MCP Server. Use get_capabilities and get_vpn_status first. Always preview routing changes with preview_routing_rules before calling apply_routing_rules.","protocolVersion":")";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})",
       R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"id":0)" + handshake_head + "2025-03-26" + handshake_tail},
      {R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"id":0)" + handshake_head + "2024-11-05" + handshake_tail},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":20250326}})",
       R"({"id":2)" + handshake_head + "2024-11-05" + handshake_tail},
      {R"({"method":"initialize"})", R"({"id":1)" + handshake_head + "2024-11-05" + handshake_tail},
      {R"({"method":"notifications/initialized"})", "none"},
      {R"({"id":7,"method":"notifications/initialized"})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":8,"method":"initialized"})", R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"notifications/cancelled","params":{"requestId":3}})", "none"},
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"resources/list"})", "none"},
      {R"({"id":5})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":4})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":5,"jsonrpc":"2.0"})"},
      {R"("ping")", "none"},
      {R"(42)", "none"},
      {R"({"id":9,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":9,"jsonrpc":"2.0"})"},
      {R"({"method":"tools/call","params":["get_vpn_status"]})",
       R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":7}})",
       R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"echo"}})",
       R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"arguments\": {}\n}","type":"text"}],"isError":false,"structuredContent":{"arguments":{}}}})"},
      {R"({"id":11,"method":"tools/call","params":{"name":"echo","arguments":null,"extra":1}})",
       R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"arguments\": null\n}","type":"text"}],"isError":false,"structuredContent":{"arguments":null}}})"},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(dispatch(message), expected);
  }
  const Json tools_reply{
      {"id", "l"}, {"jsonrpc", "2.0"}, {"result", {{"tools", mcp_tools_schema()}}}};
  EXPECT_EQ(dispatch(R"({"id":"l","method":"tools/list"})"), to_compact(tools_reply));
  // Only the two well-formed tool calls reached the executor; nothing was audited.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].arguments, Json::object());
  EXPECT_EQ(calls_[1].arguments, nullptr);
  EXPECT_TRUE(env_.runtime()->settings.get().audit_log.empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(JsonRpcDispatchTest, AToolFailureIsAnErrorResultAuditedOnceAndToldToThePage) {
  const std::string text = "NOT_CONNECTED: VPN 未连接 token mivra_mcp_" + std::string(64, 'a');
  const Json payload{{"error", text}, {"ok", false}, {"tool", "connect_vpn"}};
  const Json expected{{"id", "c"},
                      {"jsonrpc", "2.0"},
                      {"result",
                       {{"content", {{{"type", "text"}, {"text", to_pretty(payload)}}}},
                        {"isError", true},
                        {"structuredContent", payload}}}};
  EXPECT_EQ(dispatch(R"({"id":"c","method":"tools/call","params":{"name":"connect_vpn"}})"),
            to_compact(expected));
  EXPECT_EQ(calls_.at(0).agent, "Claude");

  const std::vector<AuditLogEntry> log = env_.runtime()->settings.get().audit_log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].actor, "Claude");
  EXPECT_EQ(log[0].tool, "connect_vpn");
  EXPECT_EQ(log[0].status, "error");
  EXPECT_EQ(log[0].summary, "NOT_CONNECTED: VPN 未连接 token mivra_mcp_[REDACTED]");
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "mcp-state-changed");
}

}  // namespace
}  // namespace mivra
