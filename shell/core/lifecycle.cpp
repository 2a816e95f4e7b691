#include "shell/core/lifecycle.h"

#include <optional>

#include "base/files.h"
#include "engine/core_launcher.h"
#include "engine/system_proxy.h"
#include "mcp/service/host_env.h"
#include "mcp/tools/apply_verify.h"
#include "profile/paths.h"
#include "profile/rules.h"

namespace mivra::shell {
namespace {

// Removes the regular files of `dir` (not of its folders) whose names end in `suffix`.
void remove_files_ending_in(const fs::path& dir, std::string_view suffix) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec) && entry.path().filename().string().ends_with(suffix))
      remove_file_quietly(entry.path());
  }
}

}  // namespace

void remove_write_leftovers(const fs::path& data_dir) {
  remove_files_ending_in(data_dir, ".tmp");
  remove_files_ending_in(data_dir, ".download");
  remove_files_ending_in(data_dir / kRulesDirName, ".download");
  remove_file_quietly(data_dir / kVerifyCheckFile);
}

void start_up(ShellServices& services) {
  if (auto data_dir = app_data(services.app); data_dir.ok()) {
    remove_write_leftovers(data_dir.value());
    stop_leftover_core(data_dir.value());
  }
  // Before the window opens nobody can be told of a restore that failed; its backup is gone all the
  // same, so it is never written again over what the user sets later.
  (void)restore_system_proxy(services.app, services.settings.engine.system_proxy());
  if (auto env = make_host_env(services.app, services.state); env.ok())
    services.agent_service.start_if_enabled(env.value());
}

bool shut_down(ShellServices& services, CommandDispatcher& dispatcher, ExitLimits limits) {
  DesktopStateInner& state = *services.state;
  // From here on no core starts: a connect still starting gives up at its next check, and one
  // that comes later (a page command, an agent) at its first, instead of recording a core after
  // the clean-up below.
  state.close_for_exit();
  // No agent request is left behind the clean-up: the server stops first and its requests in
  // flight end (a bounded wait).
  services.agent_service.stop();
  state.ended_core_cleanup.wait();
  const std::optional<OperationLock::Guard> operation =
      state.operation_lock.try_lock_for(limits.operation_lock);
  (void)disconnect_inner(services.app, state, services.settings.engine);
  state.rule_refresh.stop();
  return dispatcher.join_workers_for(limits.workers);
}

}  // namespace mivra::shell
