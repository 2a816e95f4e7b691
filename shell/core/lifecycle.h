#pragma once
// The toolkit-free halves of start-up and exit. The Qt program calls `start_up` from its set-up
// hook and `shut_down` when its event loop has ended, before the process ends.

#include <chrono>

#include "shell/core/dispatcher.h"
#include "shell/core/shell_services.h"

namespace mivra::shell {

// Stops a core an earlier run left running and puts back a system proxy it left pointing at the
// client, then starts the agent service when its settings say so (without waiting for it; a
// failure leaves it off).
void start_up(ShellServices& services);

struct ExitLimits {
  // An administrator prompt of the helper installation may hold the operation lock for long.
  std::chrono::milliseconds operation_lock{5000};
  std::chrono::milliseconds workers{3000};
};

// Stops everything the process started: cancels a connect still starting, waits a bounded time
// for the operation in progress, stops the core and restores the system proxy whatever happened,
// stops the rule-set refresh and the agent service and waits a bounded time for the command
// workers. The operation lock, when it was obtained, is held to the end, so no queued command
// starts a core after the clean-up. False when some worker was still running at the end.
bool shut_down(ShellServices& services, CommandDispatcher& dispatcher, ExitLimits limits = {});

}  // namespace mivra::shell
