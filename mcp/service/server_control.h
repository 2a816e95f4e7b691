#pragma once
// Starting and stopping the agent service's loopback server, as the page's service switch and the
// start-up task need it. The socket layer implements it; the management commands see only this.

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "mcp/service/host_env.h"

namespace mivra {

class McpRuntime;

class McpServerControl {
 public:
  virtual ~McpServerControl() = default;

  // Stops a running server, then listens on 127.0.0.1 at `port` (0: a port the system picks) and
  // answers the port bound, which the runtime's `server_port` then holds; or the start's error
  // text, with no server running.
  virtual Result<std::uint16_t> start(const HostEnv& env, std::uint16_t port) = 0;
  // Stops the runtime's server and clears `server_port`; requests being served finish. Does
  // nothing when none runs.
  virtual void stop(McpRuntime& runtime) = 0;
  // Waits up to `limit` for the requests still being answered by every server this control
  // started, stopped ones included; false when some are. Until then they may use the program's
  // handle and the settings the tools were given.
  virtual bool wait_for_requests(std::chrono::milliseconds limit) = 0;
};

}  // namespace mivra
