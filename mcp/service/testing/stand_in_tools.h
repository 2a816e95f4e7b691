#pragma once
// Test helper: a tool executor that acts on nothing. A call succeeds with the tool's name and
// arguments, unless the arguments hold a "fail" text, which becomes the tool's error text.

#include "mcp/service/jsonrpc_dispatch.h"

namespace mivra::testing {

inline Result<Json> stand_in_tool(const HostEnv&, const McpAgent&, const std::string& tool,
                                  const Json& arguments) {
  if (arguments.is_object() && arguments.contains("fail") && arguments["fail"].is_string()) {
    return Error{arguments["fail"].get<std::string>()};
  }
  return Json{{"arguments", arguments}, {"tool", tool}};
}

}  // namespace mivra::testing
