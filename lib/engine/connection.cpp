#include "engine/connection.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "engine/connect_plan.h"
#include "engine/tunnel_replacement.h"
#include "engine/system_proxy.h"
#include "profile/paths.h"
#include "profile/subscription_store.h"

namespace mivra {
namespace {

constexpr std::chrono::milliseconds kCleanupLockSlice{100};

// A process taken out of its field is killed and reaped here, outside every lock.
void stop_child(std::optional<Child>& child) {
  if (!child) return;
  child->kill();
  (void)child->wait();
  child.reset();
}

std::string node_id_in_key(std::string_view node_key) {
  return std::string(node_key.substr(0, node_key.find('|')));
}

void announce(const AppContext* app, bool connected, std::optional<TunnelMode> mode, Json node_id,
              bool restarting) {
  if (app == nullptr) return;
  Json payload = Json::object();
  payload["connected"] = connected;
  payload["mode"] = tunnel_mode_json(mode);
  payload["nodeId"] = std::move(node_id);
  payload["restarting"] = restarting;
  app->emit_event(kVpnStateChangedEvent, payload);
}

// `node_key` names the running connection; without a mode nothing runs.
void announce_connection(const AppContext* app, std::optional<TunnelMode> mode,
                         std::string_view node_key = {}) {
  announce(app, mode.has_value(), mode, mode ? Json(node_id_in_key(node_key)) : Json(nullptr),
           false);
}

// After a core was found ended: closes the tunnel helper's input and, with an application handle,
// restores the system proxy. The node key, both ports and the mode stay.
void release_ended_core(const AppContext* app, DesktopStateInner& state,
                        const EngineSettings& settings) {
  std::optional<PipeWriter> input = state.helper_stdin.take();
  if (input) input->close();
  // Nobody waits for an answer here, so a restore that fails is not told; its backup goes all the
  // same.
  if (app != nullptr) (void)restore_system_proxy(*app, settings.system_proxy());
}

Result<Json> resolve_connect_node(const AppContext& app, const ConnectRequest& request) {
  auto node = resolve_node(app, request.node_id, request.token, request.nodes);
  if (!node.ok()) return node;
  return resolve_chained_node(app, node.value(), request.node_id, request.chain_node_id);
}

}  // namespace

ConnectResult ConnectResult::connected(TunnelMode mode) {
  return ConnectResult{true, false, std::string(kConnectedMessage), mode};
}

ConnectResult ConnectResult::cancelled_by_request() {
  return ConnectResult{false, true, std::string(kCancelledMessage), std::nullopt};
}

Json ConnectResult::to_json() const {
  Json out = Json::object();
  if (cancelled) out["cancelled"] = true;
  out["message"] = message;
  if (mode) out["mode"] = tunnel_mode_name(*mode);
  out["ok"] = ok;
  return out;
}

Json VpnStatus::to_json() const {
  Json out = Json::object();
  out["connected"] = connected;
  out["mode"] = tunnel_mode_json(mode);
  return out;
}

std::string node_key(std::string_view node_id, const std::optional<std::string>& chain_node_id) {
  return std::string(node_id) + "|" + chain_node_id.value_or("");
}

Result<ConnectResult> connect(const AppContext& app, DesktopStateInner& state,
                              const ConnectRequest& request, const EngineSettings& settings) {
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  const std::string key = node_key(request.node_id, request.chain_node_id);
  // A second connect to the running node changes nothing, whatever else it carries.
  std::optional<TunnelMode> already_running;
  const ChooseTunnel choose = [&]() -> Result<std::optional<TunnelChoice>> {
    if (!request.nodes.empty()) state.account_nodes.set(request.nodes);
    const std::optional<std::string> running_key = state.active_node_key.get();
    if (forget_ended_core(state) == CoreState::kRunning && running_key == key) {
      already_running = state.active_mode.get().value_or(TunnelMode::kTun);
      return std::optional<TunnelChoice>{};
    }
    auto node = resolve_connect_node(app, request);
    if (!node.ok()) return Error{node.error()};
    return std::optional<TunnelChoice>{TunnelChoice{
        ConnectTarget{std::move(node).value(), key, request.smart_split}, std::nullopt}};
  };
  const TunnelReplacement replaced =
      replace_tunnel(&app, data_dir.value(), state, Replacer::kConnect, choose, settings);
  switch (replaced.end) {
    case ReplacementEnd::kStarted: return ConnectResult::connected(replaced.started->mode);
    case ReplacementEnd::kLeftAlone:
      return ConnectResult::connected(already_running.value_or(TunnelMode::kTun));
    case ReplacementEnd::kSuperseded: return ConnectResult::cancelled_by_request();
    case ReplacementEnd::kFailed: break;
  }
  return Error{replaced.error};
}

Result<StartedConnection> start_and_record_connection(
    const AppContext* app, const fs::path& data_dir, DesktopStateInner& state,
    const CoreLaunch& launch, ConnectionRecord record, const EngineSettings& settings) {
  auto start = [&](TunnelMode mode) {
    return start_core_with_runner(app, data_dir, launch.config, launch.core_path, state,
                                  launch.generation, mode, launch.runner, settings);
  };
  auto started = start(launch.mode);
  if (!started.ok() && launch.mode == TunnelMode::kTun &&
      launch.without_tun_rights == WithoutTunRights::kRetryInProxyMode &&
      started.error().starts_with(kPrivilegeRequiredPrefix)) {
    // The tunnel could not get its rights: the same configuration once more in proxy mode.
    started = start(TunnelMode::kProxy);
  }
  if (!started.ok()) return Error{started.error()};

  CoreStartResult& result = started.value();
  StartedConnection connection{result.mode, result.system_proxy_port, result.local_port};
  const std::string announced_key = record.node_key;
  state.last_node_key.set(record.node_key);
  state.active_node_key.set(std::move(record.node_key));
  state.system_proxy_port.set(result.system_proxy_port);
  state.local_proxy_port.set(result.local_port);
  state.active_mode.set(result.mode);
  state.active_node.set(std::move(record.node));
  state.active_smart_split.set(record.smart_split);
  state.core_child.set(std::move(result.core));
  state.tunnels_started.fetch_add(1);
  announce_connection(app, connection.mode, announced_key);
  return connection;
}

OperationLock::Guard cancel_connect_and_lock(DesktopStateInner& state) {
  // Cancelled before queueing for the lock: a connect holding it gives up at once.
  state.cancel_pending_connect();
  return state.operation_lock.lock();
}

Result<Json> disconnect(const AppContext& app, DesktopStateInner& state,
                        const EngineSettings& settings) {
  const OperationLock::Guard operation = cancel_connect_and_lock(state);
  if (auto stopped = disconnect_inner(app, state, settings); !stopped.ok())
    return Error{stopped.error()};
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

CoreState forget_ended_core(DesktopStateInner& state) {
  std::optional<Child> gone;
  const CoreState found = state.core_child.with([&](std::optional<Child>& child) {
    if (!child) return CoreState::kNone;
    auto ended = child->try_wait();
    if (ended.ok() && !ended.value()) return CoreState::kRunning;
    gone = std::move(child);
    child.reset();
    return CoreState::kEnded;
  });
  stop_child(gone);
  return found;
}

bool core_running(DesktopStateInner& state) {
  return state.core_child.with([](std::optional<Child>& child) {
    if (!child) return false;
    auto ended = child->try_wait();
    return ended.ok() && !ended.value();
  });
}

Status disconnect_inner(const AppContext& app, DesktopStateInner& state,
                        const EngineSettings& settings) {
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  return disconnect_inner_from_dir(&app, data_dir.value(), state, settings);
}

Status disconnect_inner_from_dir(const AppContext* app, const fs::path& data_dir,
                                 DesktopStateInner& state, const EngineSettings& settings) {
  return stop_tunnel(app, data_dir, state, settings, TunnelStop::kDisconnect);
}

Status stop_tunnel(const AppContext* app, const fs::path& data_dir, DesktopStateInner& state,
                   const EngineSettings& settings, TunnelStop why) {
  const std::optional<std::string> stopped_key = state.active_node_key.get();
  // The system proxy goes back first, so nothing points at a port that is about to close. A
  // failed restore is the answer once the core is stopped all the same.
  Status restored;
  if (app != nullptr) restored = restore_system_proxy(*app, settings.system_proxy());
  // Closing the helper's input tells the tunnel helper to stop the core it runs.
  std::optional<PipeWriter> input = state.helper_stdin.take();
  if (std::optional<Child> core = state.core_child.take()) stop_core(input, *core);
  if (input) input->close();
  state.active_node_key.set(std::nullopt);
  state.system_proxy_port.set(std::nullopt);
  state.local_proxy_port.set(std::nullopt);
  state.active_mode.set(std::nullopt);
  remove_file_quietly(data_dir / kConnectionConfigFile);
  forget_core_process_record(data_dir);
  (void)secure_runtime_dir(data_dir);
  if (why == TunnelStop::kReplace) {
    // The page keeps showing the route, as being restarted rather than disconnected.
    announce(app, false, std::nullopt,
             stopped_key ? Json(node_id_in_key(*stopped_key)) : Json(nullptr), true);
  } else {
    announce_connection(app, std::nullopt);
  }
  return restored;
}

void clean_up_ended_core(const AppContext* app, DesktopStateInner& state,
                         const EngineSettings& settings) {
  // The lock is waited for in slices, so an exit that comes meanwhile (and then holds the lock to
  // the end) is seen: the exit stops and clears everything itself.
  while (!state.closed.load()) {
    const std::optional<OperationLock::Guard> operation =
        state.operation_lock.try_lock_for(kCleanupLockSlice);
    if (!operation) continue;
    if (state.closed.load() || forget_ended_core(state) != CoreState::kEnded) return;
    // Cleaned up as a disconnect would, without killing anything; the node key stays so the page
    // can reconnect.
    release_ended_core(app, state, settings);
    state.system_proxy_port.set(std::nullopt);
    state.local_proxy_port.set(std::nullopt);
    state.active_mode.set(std::nullopt);
    announce_connection(app, std::nullopt);
    return;
  }
}

bool ask_for_ended_core_cleanup(const AppContext* app, DesktopStateInner& state,
                                const EngineSettings& settings) {
  const bool ended = state.core_child.with([](std::optional<Child>& child) {
    if (!child) return false;
    auto exited = child->try_wait();
    return !exited.ok() || exited.value();
  });
  if (!ended) return false;
  try {
    (void)state.ended_core_cleanup.start(
        [app, &state, settings] { clean_up_ended_core(app, state, settings); });
  } catch (const std::system_error&) {
    // No thread to spare: the next status call asks again, and the next connect cleans up.
  }
  return true;
}

void announce_not_connected(const AppContext* app) { announce_connection(app, std::nullopt); }

VpnStatus get_vpn_status(const AppContext& app, DesktopStateInner& state,
                         const EngineSettings& settings) {
  // Running first: a core that has ended stays ended, so the look that asks for its clean-up
  // cannot miss it.
  if (core_running(state)) return VpnStatus{true, state.active_mode.get()};
  (void)ask_for_ended_core_cleanup(&app, state, settings);
  return VpnStatus{};
}

}  // namespace mivra
