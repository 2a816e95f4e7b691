#include "shell/core/lifecycle.h"

#include <optional>

#include "engine/core_launcher.h"
#include "engine/system_proxy.h"
#include "profile/paths.h"
#include "mcp/host_env.h"

namespace mivra::shell {

void start_up(ShellServices& services) {
  if (auto data_dir = app_data(services.app); data_dir.ok()) stop_leftover_core(data_dir.value());
  restore_system_proxy(services.app, *services.settings.engine.system_proxy_runner);
  if (auto env = make_host_env(services.app, services.state); env.ok())
    services.agent_service.start_if_enabled(env.value());
}

bool shut_down(ShellServices& services, CommandDispatcher& dispatcher, ExitLimits limits) {
  DesktopStateInner& state = *services.state;
  // A connect still starting gives up at its next check instead of recording a core after the
  // clean-up below.
  state.connect_generation.fetch_add(1);
  state.connect_cancel.notify_all();
  const std::optional<OperationLock::Guard> operation =
      state.operation_lock.try_lock_for(limits.operation_lock);
  (void)disconnect_inner(services.app, state, services.settings.engine);
  state.rule_refresh.stop();
  services.agent_service.stop();
  return dispatcher.join_workers_for(limits.workers);
}

}  // namespace mivra::shell
