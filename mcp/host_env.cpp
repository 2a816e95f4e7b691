#include "mcp/host_env.h"

#include "mcp/runtime.h"

namespace mivra {

std::shared_ptr<McpRuntime> HostEnv::runtime() const {
  return state->mcp_runtime.get_or_create([this] { return McpRuntime::create(data_dir); });
}

void HostEnv::emit_state_changed() const {
  if (app != nullptr) app->emit_event(kMcpStateChangedEvent, nullptr);
}

}  // namespace mivra
