// A test-only agent server for clients written in other languages: it seeds one agent in a fresh
// data directory, serves on 127.0.0.1 at a free port with the stand-in tools, prints
// {"port":...,"token":...} as one line and stops when its standard input closes.

#include <unistd.h>

#include <iostream>

#include "base/process.h"
#include "mcp/service/mcp_server.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/stand_in_tools.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/temp_dir.h"

int main() {
  mivra::ignore_sigpipe();
  const mivra::testing::TempDir data_dir;
  const mivra::HostEnv env{nullptr, data_dir.path(), std::make_shared<mivra::DesktopStateInner>()};
  const std::string token = mivra::testing::seed_agent(*env.runtime(), "Test Agent");
  const mivra::Result<std::uint16_t> port =
      mivra::start_mcp_http_server(env, 0, mivra::testing::stand_in_tool);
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
