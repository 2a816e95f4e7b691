#include "shell/core/lifecycle.h"

#include <algorithm>
#include <chrono>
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

// Whether the exit, which could not have the operation lock, may put the system proxy back all
// the same: its holder does not give way (an administrator prompt, a download test) or is past
// its last cancellation check. Only a start sets the proxy, and it checks `closed` under
// `system_proxy_change`: once the exit has held that lock, no start sets it after the restore.
bool no_start_sets_the_proxy(DesktopStateInner& state, const ExitLimits& limits) {
  return state.system_proxy_change.try_lock_for(limits.proxy_change).has_value();
}

std::chrono::milliseconds time_left_until(std::chrono::steady_clock::time_point due) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace

void remove_write_leftovers(const fs::path& data_dir) {
  remove_files_ending_in(data_dir, ".tmp");
  remove_files_ending_in(data_dir, ".download");
  remove_files_ending_in(data_dir / kRulesDirName, ".download");
  remove_file_quietly(data_dir / kVerifyCheckFile);
  remove_file_quietly(data_dir / kConnectionConfigFile);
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
  // No agent request comes in any more, and those in flight get a bounded time to end before the
  // clean-up: an apply's restart and its rollback give way to the exit at once.
  services.agent_service.stop();
  state.ended_core_cleanup.wait();
  // Held to the end, so no operation queued behind it runs any more.
  const std::optional<OperationLock::Guard> operation =
      state.operation_lock.try_lock_for(limits.operation_lock);
  const bool cleaned_up = operation.has_value() || no_start_sets_the_proxy(state, limits);
  // Left undone, the core still ends with the process and the next start puts the proxy back.
  if (cleaned_up) (void)disconnect_inner(services.app, state, services.settings.engine);
  state.rule_refresh.stop();
  // The command workers and the agent requests share one time limit.
  const auto due = std::chrono::steady_clock::now() + limits.workers;
  const bool workers_ended = dispatcher.join_workers_for(limits.workers);
  const bool requests_ended = services.agent_service.wait_for_requests(time_left_until(due));
  return cleaned_up && workers_ended && requests_ended;
}

}  // namespace mivra::shell
