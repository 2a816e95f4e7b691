// A test-only agent server for clients written in other languages: it seeds one agent in a fresh
// data directory, serves on 127.0.0.1 at a free port with the stand-in tools, prints
// {"port":...,"token":...} as one line and stops when its standard input closes. With
// MIVRA_MCP_TEST_TOOL_LOG set, the name of every tool it runs is appended to that file, a line
// each.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/process.h"
#include "mcp/service/mcp_server.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/stand_in_tools.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/temp_dir.h"

namespace {

// The stand-in tools, each run noted in the log file when one is named.
mivra::ToolExecutor logged_stand_in_tools() {
  const char* log_path = std::getenv("MIVRA_MCP_TEST_TOOL_LOG");
  if (log_path == nullptr) return mivra::testing::stand_in_tool;
  auto mutex = std::make_shared<std::mutex>();
  return
      [path = std::string(log_path), mutex](const mivra::HostEnv& env, const mivra::McpAgent& agent,
                                            const std::string& tool, const mivra::Json& args) {
        {
          std::lock_guard lock(*mutex);
          std::ofstream(path, std::ios::app) << tool << '\n';
        }
        return mivra::testing::stand_in_tool(env, agent, tool, args);
      };
}

}  // namespace

int main() {
  mivra::ignore_sigpipe();
  const mivra::testing::TempDir data_dir;
  const mivra::HostEnv env{nullptr, data_dir.path(), std::make_shared<mivra::DesktopStateInner>()};
  const std::string token = mivra::testing::seed_agent(*env.runtime(), "Test Agent");
  const mivra::Result<std::uint16_t> port =
      mivra::start_mcp_http_server(env, 0, logged_stand_in_tools());
  if (!port.ok()) {
    std::cerr << port.error() << '\n';
    return 1;
  }
  std::cout << mivra::to_compact(mivra::Json{{"port", port.value()}, {"token", token}})
            << std::endl;
  char ignored[256];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  mivra::stop_mcp_http_server(*env.runtime());
  return 0;
}
