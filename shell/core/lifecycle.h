#pragma once
// The toolkit-free halves of start-up and exit. The Qt program runs `start_up` on a thread of its
// own while its page loads, holding the page's commands until it has finished, and calls
// `shut_down` when its event loop has ended and start-up has finished, before the process ends.

#include <chrono>

#include "shell/core/dispatcher.h"
#include "shell/core/shell_services.h"

namespace mivra::shell {

// Removes what an earlier run killed in the middle of a write left in the app data directory:
// the atomic writer's "*.tmp" siblings, downloads not yet moved into place (there and in
// "rules"), and the configuration check file of the agent service and the core's configuration,
// which hold a node's credentials.
// Only before anything of this run writes there: the single running instance owns the folder.
void remove_write_leftovers(const fs::path& data_dir);

// Clears an earlier run's write leftovers, stops a core it left running and puts back a system
// proxy it left pointing at the client, then starts the agent service when its settings say so
// (without waiting for it; a failure leaves it off).
void start_up(ShellServices& services);

struct ExitLimits {
  // An administrator prompt of the helper installation may hold the operation lock for long.
  std::chrono::milliseconds operation_lock{5000};
  // The command workers and the agent requests together.
  std::chrono::milliseconds workers{3000};
  // A start pointing the system proxy at its core, when the exit runs without the operation lock.
  std::chrono::milliseconds proxy_change{2000};
};

// Stops everything the process started: keeps every new core start out from here on (a connect
// still starting gives up), stops the agent service (no new request; those in flight get a bounded
// time), waits a bounded time for the operation in progress, stops the core and restores the
// system proxy where no start can set it again afterwards, stops the rule-set refresh, waits a
// bounded time for the command workers and the agent requests and writes the audit entries still
// waiting. False when the clean-up could not be made or some worker or request was still running
// at the end: the caller then ends the process at once, without freeing what they use.
bool shut_down(ShellServices& services, CommandDispatcher& dispatcher, ExitLimits limits = {});

}  // namespace mivra::shell
