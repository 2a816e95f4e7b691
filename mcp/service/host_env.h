#pragma once
// The agent service's handle on the desktop process: the window shell's application handle, the
// app data directory and the shared desktop state. Built by the shell at start-up and copied to
// every agent entry point.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "engine/connection.h"
#include "profile/app_context.h"

namespace mivra {

class McpRuntime;

inline constexpr std::string_view kMcpStateChangedEvent = "mcp-state-changed";

struct HostEnv {
  const AppContext* app = nullptr;  // null: no page events (tests, tools without a window shell)
  std::filesystem::path data_dir;
  DesktopState state;

  // The process's one runtime, made on the first call from `data_dir`; callers that arrive while
  // it is being made wait and get the same object.
  std::shared_ptr<McpRuntime> runtime() const;
  // Tells the page to ask for the agent-service state again; a failure to send is ignored.
  void emit_state_changed() const;
};

// Resolves (and creates) the app data directory; its error text is answered unchanged. Takes no
// lock; any thread may call it.
Result<HostEnv> make_host_env(const AppContext& app, const DesktopState& state);

}  // namespace mivra
