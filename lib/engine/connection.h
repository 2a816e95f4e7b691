#pragma once
// The connection's state and the three page commands that make and break it: `connect`,
// `disconnect`, `get_vpn_status`, plus the stop routines every other path uses.
//
// Concurrency: connect and disconnect run on worker threads and serialise on `operation_lock`
// (first come, first served); `get_vpn_status` runs on the main thread at any time, takes no
// operation lock and changes nothing. Each field has its own mutex, held only for short sections: a
// core is taken out of `core_child` under its lock and killed and reaped outside it, so a slow
// child never blocks the main thread's status call.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "engine/core_launcher.h"
#include "engine/desktop_state.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"
#include "profile/node_request.h"

namespace mivra {

inline constexpr std::string_view kConnectedMessage = "VPN 已连接。";
inline constexpr std::string_view kCancelledMessage = "已取消连接。";
// Sent to the page whenever a connection is recorded or stopped, by whatever path (the page, an
// agent, the tray, a rollback): {"connected": bool, "mode": "tun", "proxy" or null, "nodeId": the
// running node's id (the route the page lists it under) or null, "restarting": bool}. While a
// running tunnel is being replaced (a routing restart, an agent's switch) the stop is sent with
// "restarting" true and the node that was running: the replacement's end follows.
inline constexpr std::string_view kVpnStateChangedEvent = "vpn-state-changed";

// The page's `connect` arguments.
using ConnectRequest = NodeRequest;

struct ConnectResult {
  bool ok = false;
  bool cancelled = false;
  std::string message;
  std::optional<TunnelMode> mode;  // on success

  static ConnectResult connected(TunnelMode mode);
  static ConnectResult cancelled_by_request();
  // Keys in byte order; `cancelled` only when true, `mode` only on success.
  Json to_json() const;
};

struct VpnStatus {
  bool connected = false;
  std::optional<TunnelMode> mode;
  Json to_json() const;  // {"connected": ..., "mode": ... or null}
};

// "<node id>|<chain id>", the chain part empty without a chain.
std::string node_key(std::string_view node_id, const std::optional<std::string>& chain_node_id);

// What a tunnel start that ends for lack of privileges does next: a connect runs once more in
// proxy mode; a routing restart keeps the mode it replaces and fails instead.
enum class WithoutTunRights { kFail, kRetryInProxyMode };

// One core start: the built configuration, the core to run it, the generation the caller
// registered, and the mode.
struct CoreLaunch {
  Json config;
  fs::path core_path;
  std::uint64_t generation = 0;
  TunnelMode mode = TunnelMode::kProxy;
  // Who runs a TUN core, settled with the mode from one look at the helper.
  TunCoreRunner runner = TunCoreRunner::kDirect;
  WithoutTunRights without_tun_rights = WithoutTunRights::kFail;
};

// What a start records beside the core and its ports.
struct ConnectionRecord {
  std::string node_key;  // "<node id>|<chain id or empty>"
  Json node;             // the resolved node the configuration was built for
  bool smart_split = false;
};

// The recorded connection's mode and ports.
struct StartedConnection {
  TunnelMode mode = TunnelMode::kProxy;
  std::optional<std::uint16_t> system_proxy_port;
  std::uint16_t local_port = 0;
};

// Starts the core and records the new connection: the node key, the ports, the mode, the node and
// smart split first and the core last, so whoever finds the core running also finds the local port
// that leads through it. The one road of the page's connect, the agent's connect and the restart
// after a routing change. The caller holds `operation_lock` and registered `launch.generation`
// with `begin_connect()` before anything it waited for; errors are the core start's texts,
// "CONNECT_CANCELLED" included.
Result<StartedConnection> start_and_record_connection(
    const AppContext* app, const fs::path& data_dir, DesktopStateInner& state,
    const CoreLaunch& launch, ConnectionRecord record, const EngineSettings& settings);

Result<ConnectResult> connect(const AppContext& app, DesktopStateInner& state,
                              const ConnectRequest& request, const EngineSettings& settings);

// `cancel_pending_connect()`, then queues for the operation lock: a disconnect holds the answered
// guard while it stops the core.
OperationLock::Guard cancel_connect_and_lock(DesktopStateInner& state);

// Cancels a connect still starting, then stops the core; answers {"ok": true}.
Result<Json> disconnect(const AppContext& app, DesktopStateInner& state,
                        const EngineSettings& settings);

Status disconnect_inner(const AppContext& app, DesktopStateInner& state,
                        const EngineSettings& settings);
// Restores the system proxy (with a handle), stops the core and clears the connection fields;
// `active_node`, `active_smart_split` and `account_nodes` keep their values. The caller holds
// `operation_lock` (except at exit).
Status disconnect_inner_from_dir(const AppContext* app, const fs::path& data_dir,
                                 DesktopStateInner& state, const EngineSettings& settings);

// Why a tunnel is stopped: for good, or to be replaced (the page is then told it restarts).
enum class TunnelStop { kDisconnect, kReplace };
// `disconnect_inner_from_dir` with the stop's reason; the caller holds `operation_lock`.
Status stop_tunnel(const AppContext* app, const fs::path& data_dir, DesktopStateInner& state,
                   const EngineSettings& settings, TunnelStop why);
// Tells the page that no tunnel runs (a replacement that stopped one and started none).
void announce_not_connected(const AppContext* app);

// What a look at `core_child` found.
enum class CoreState { kNone, kRunning, kEnded };

// Forgets a core that has ended (or whose state cannot be read). The lock is held only for the
// non-blocking query; a child whose state could not be read is stopped outside it. Nothing else
// is cleaned up.
CoreState forget_ended_core(DesktopStateInner& state);
// Whether a core is recorded and a non-blocking exit test says it still runs; nothing is cleared.
bool core_running(DesktopStateInner& state);

// The clean-up after a core that ended by itself, an operation like any other: under
// `operation_lock`, a core still found ended is forgotten, the helper's input closed, the system
// proxy restored (with a handle) and the ports and mode cleared; the node key stays so the page
// can reconnect. A core started meanwhile is left alone, and nothing is done once the process is
// ending.
void clean_up_ended_core(const AppContext* app, DesktopStateInner& state,
                         const EngineSettings& settings);
// When the recorded core has ended, starts `clean_up_ended_core` on the state's clean-up thread
// (without waiting for it) and answers true. For the status calls, which only read: they never
// wait for the operation lock nor run the system proxy's tools on their caller's thread.
bool ask_for_ended_core_cleanup(const AppContext* app, DesktopStateInner& state,
                                const EngineSettings& settings);

// Whether the core still runs, and its mode. Reads only: a core found ended answers not
// connected and its clean-up is asked for.
VpnStatus get_vpn_status(const AppContext& app, DesktopStateInner& state,
                         const EngineSettings& settings);

}  // namespace mivra
