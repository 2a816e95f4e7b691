#pragma once
// What every road into a running core decides the same way. The page's connect, an agent's
// connect and the restart after a routing change all pick the tunnel mode, prepare the rule sets,
// build the configuration and find the core here, so one starting state gives one configuration
// whoever asks; the agents' capabilities and the routing preview judge rules by the same mode.
// The caller holds `operation_lock` for a start and registered its generation before waiting.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "engine/connection.h"
#include "engine/core_launcher.h"
#include "engine/desktop_state.h"
#include "engine/engine_settings.h"
#include "engine/tunnel_mode.h"
#include "profile/app_context.h"

namespace mivra {

namespace fs = std::filesystem;

// The running tunnel's mode, else the one a connect would choose now (`choose_tunnel_mode`).
TunnelMode effective_tunnel_mode(const DesktopStateInner& state, const fs::path& data_dir,
                                 const TunHelperSite& site);

// What a connect runs: the resolved node (its chain applied), its key and smart split.
struct ConnectTarget {
  Json node;
  std::string node_key;  // "<node id>|<chain id or empty>"
  bool smart_split = false;
};

// The choices of the running tunnel (after a stop: of the last one; the mode is then unknown).
struct TunnelChoices {
  ConnectTarget target;
  std::optional<TunnelMode> mode;
};
// Nothing when no connection was ever recorded.
std::optional<TunnelChoices> recorded_tunnel_choices(const DesktopStateInner& state);

// The node id and chain id of a node key.
struct NodeChoice {
  std::string node_id;
  std::optional<std::string> chain_node_id;
};
NodeChoice split_node_key(std::string_view key);

// How long a start waits for the node servers' names to resolve: as long as one connectivity
// probe may take. A resolver that has not answered by then fails the start, which has stopped
// nothing yet.
inline constexpr std::chrono::milliseconds kNodeLookupLimit =
    core_timing::kConnectivityRequestTimeout;

// The node key of a node without a chain: its text id, else "default", followed by "|".
std::string unchained_node_key(const Json& node);

// A start made ready before anything is stopped: the mode settled, the rule sets prepared, the
// configuration built and every node server looked up (bounded by `kNodeLookupLimit`, given up
// when the start is superseded) and checked. A new connect (`kept_mode` empty) runs in the chosen
// mode and, when the tunnel lacks its rights, once more in proxy mode; a restart keeps the mode it
// replaces and fails instead. With smart split, the rule sets on disk (seeded from the shipped
// copies when missing) serve the start at once and a refresh runs beside it. Errors are the texts
// of the builder, the server check and the core lookup, or "CONNECT_CANCELLED".
struct PreparedStart {
  CoreLaunch launch;
  ConnectionRecord record;
};
Result<PreparedStart> prepare_start(const AppContext* app, const fs::path& data_dir,
                                    DesktopStateInner& state, ConnectTarget target,
                                    std::optional<TunnelMode> kept_mode, std::uint64_t generation,
                                    const EngineSettings& settings);

}  // namespace mivra
