#include "mcp/service/host_env.h"

#include "mcp/service/runtime.h"
#include "profile/paths.h"

namespace mivra {

std::shared_ptr<McpRuntime> HostEnv::runtime() const {
  return state->mcp_runtime.get_or_create([this] { return McpRuntime::create(data_dir); });
}

Result<HostEnv> make_host_env(const AppContext& app, const DesktopState& state) {
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  return HostEnv{&app, std::move(data_dir).value(), state};
}

void HostEnv::emit_state_changed() const {
  if (app != nullptr) app->emit_event(kMcpStateChangedEvent, nullptr);
}

}  // namespace mivra
