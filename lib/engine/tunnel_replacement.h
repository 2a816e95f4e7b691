#pragma once
// Replacing the running tunnel, the one sequence behind the page's connect, an agent's connect and
// the restart after a routing change:
//   1. the generation: a connect registers a new one, which cancels every start registered before
//      it; a restart joins the current one, so it never cancels a user's action that came before
//      it, and any later connect, disconnect or the exit cancels it;
//   2. the operation lock, in order of arrival;
//   3. the caller's choice of what to run, made under the lock from the state as it is then;
//   4. everything that can fail for the new tunnel's own reasons (configuration, node server
//      lookups bounded and cancellable, server checks, core path) while the old one still runs: a
//      failure there leaves the running tunnel exactly as it was;
//   5. the old tunnel stopped (the page hears that it restarts, not that it went down) and kept as
//      a choice, so the caller can bring it back;
//   6. the new core started and recorded.
// A start given up because a newer user action or the exit came is said apart from a failure: the
// newer action owns the tunnel from then on.

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "engine/connect_plan.h"
#include "engine/connection.h"
#include "engine/desktop_state.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"

namespace mivra {

// Who replaces the tunnel (see step 1 above).
enum class Replacer { kConnect, kRestart };

// What the caller runs: a target, with the mode to keep (a restart keeps the running one).
struct TunnelChoice {
  ConnectTarget target;
  std::optional<TunnelMode> kept_mode;
};
// Asked under the lock: the tunnel to run, nothing to leave the state as it is, or an error.
using ChooseTunnel = std::function<Result<std::optional<TunnelChoice>>()>;

enum class ReplacementEnd {
  kStarted,     // the new tunnel runs and is recorded
  kLeftAlone,   // the choice asked for nothing
  kSuperseded,  // a newer connect, a disconnect or the exit came: not a failure
  kFailed,      // `error` says why; a tunnel still runs only when it failed before the stop
};

struct TunnelReplacement {
  ReplacementEnd end = ReplacementEnd::kLeftAlone;
  std::optional<StartedConnection> started;  // kStarted
  std::string error;                         // kFailed
  // The tunnel this replacement stopped, when nothing runs in its place (kFailed, kSuperseded).
  std::optional<TunnelChoices> stopped;
  // The generation the replacement ran under: any later connect, disconnect or exit moves it.
  std::uint64_t generation = 0;
  // Still held: the caller's work on the new tunnel (a verification) runs before anyone else's.
  std::optional<OperationLock::Guard> operation;
};

TunnelReplacement replace_tunnel(const AppContext* app, const fs::path& data_dir,
                                 DesktopStateInner& state, Replacer replacer,
                                 const ChooseTunnel& choose, const EngineSettings& settings);

}  // namespace mivra
