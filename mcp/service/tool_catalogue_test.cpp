#include "mcp/service/tool_catalogue.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace mivra {
namespace {

// The catalogue as agents are promised it, written out by hand in tools_list.json.
TEST(ToolCatalogue, IsTheNineToolsExactlyAsPublished) {
  const Json expected =
      parse_json(read_file(fs::path(MIVRA_MCP_TESTDATA) / "tools_list.json").value()).value();
  const Json catalogue = mcp_tools_schema();
  EXPECT_EQ(to_compact(catalogue), to_compact(expected));
  EXPECT_EQ(catalogue, mcp_tools_schema());
  // Key order of the written form: objects come out sorted, enum and required arrays as given.
  EXPECT_TRUE(to_compact(catalogue).starts_with(
      R"([{"description":"Return the current OS platform)"));
  EXPECT_NE(to_compact(catalogue).find(
                R"("inputSchema":{"additionalProperties":false,"properties":{"operation":{"description":"How to apply the proposed rules against existing custom rules (default: 'add').","enum":["add","remove","replace"],"type":"string"})"),
            std::string::npos);
}

}  // namespace
}  // namespace mivra
