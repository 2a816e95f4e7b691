#include "mcp/service/tool_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivra {
namespace {

TEST(ToolCatalogue, IsTheNineToolsInTheirFixedOrder) {
  const Json catalogue = mcp_tools_schema();
  std::vector<std::string> names;
  for (const Json& tool : catalogue) {
    names.push_back(tool.value("name", ""));
    EXPECT_TRUE(tool.at("description").is_string()) << names.back();
    const Json& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object") << names.back();
    EXPECT_EQ(schema.at("additionalProperties"), false) << names.back();
    EXPECT_TRUE(schema.at("properties").is_object()) << names.back();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_capabilities", "get_vpn_status", "list_servers",
                                             "connect_vpn", "disconnect_vpn", "diagnose_connection",
                                             "preview_routing_rules", "apply_routing_rules",
                                             "rollback_routing_rules"}));
  EXPECT_EQ(catalogue, mcp_tools_schema());
}

TEST(ToolCatalogue, WrittenFormSortsObjectKeysAndKeepsArraysAsGiven) {
  const std::string compact = to_compact(mcp_tools_schema());
  EXPECT_TRUE(compact.starts_with(R"([{"description":"Return the current OS platform)"));
  EXPECT_NE(
      compact.find(
          R"("inputSchema":{"additionalProperties":false,"properties":{"operation":{"description":"How to apply the proposed rules against existing custom rules (default: 'add').","enum":["add","remove","replace"],"type":"string"})"),
      std::string::npos);
}

}  // namespace
}  // namespace mivra
