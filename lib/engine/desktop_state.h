#pragma once
// The one application state: the running core, the recorded connection, and the small protocol
// that orders connects, restarts and disconnects.
//
// Every connect (the page's, an agent's, a restart after a routing change) registers a generation
// with `begin_connect()` before it waits for `operation_lock`; a newer connect or a cancel moves
// the generation on, and a start whose generation moved gives up with "CONNECT_CANCELLED" at its
// next check. `cancel_pending_connect()` also rings `connect_cancel`, so a start waiting between
// its checks wakes at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/background_job.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/once_slot.h"
#include "base/process.h"
#include "base/sync.h"
#include "engine/rule_refresh.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

class McpRuntime;  // the agent service's runtime; only the agent service needs its definition

struct DesktopStateInner {
  Guarded<std::optional<Child>> core_child;         // sing-box, or the tunnel helper in TUN mode
  Guarded<std::optional<PipeWriter>> helper_stdin;  // closing it stops the helper
  Guarded<std::optional<std::string>> active_node_key;  // "<node id>|<chain id or empty>"
  Guarded<std::optional<std::string>> last_node_key;    // the last recorded key, kept after a stop
  Guarded<std::optional<std::uint16_t>> system_proxy_port;  // proxy mode only
  Guarded<std::optional<std::uint16_t>> local_proxy_port;   // local mixed inbound, both modes
  Guarded<std::optional<TunnelMode>> active_mode;
  Guarded<std::optional<Json>> active_node;  // resolved node of the running configuration
  Guarded<bool> active_smart_split{false};
  Guarded<Json::array_t> account_nodes;  // last non-empty list a connect brought
  OnceSlot<McpRuntime> mcp_runtime;      // filled once, by the agent service's handle
  OperationLock operation_lock;
  CancelEpoch connect_cancel;
  std::atomic<std::uint64_t> connect_generation{0};
  // Every recorded start adds one: whether the core that runs was started since a given moment.
  std::atomic<std::uint64_t> tunnels_started{0};
  RuleRefresh rule_refresh;         // smart split's rule sets, refreshed aside
  std::atomic<bool> closed{false};  // the process is ending: no core starts any more
  // Held by a start while it points the system proxy at its core, after a last look at `closed`.
  // An exit that cannot have the operation lock takes it before it puts the proxy back: a start
  // that has not set the proxy by then never will.
  OperationLock system_proxy_change;
  // The clean-up after a core that ended by itself, asked for by the status calls. Declared last:
  // it ends before the fields it uses.
  BackgroundJob ended_core_cleanup;

  // Registers a new connect; every connect registered before it gives up at its next check.
  // Answers the generation the new connect's start checks against.
  std::uint64_t begin_connect() { return connect_generation.fetch_add(1) + 1; }
  // Makes a connect still starting give up: its generation moves on and its waits wake up.
  void cancel_pending_connect() {
    connect_generation.fetch_add(1);
    connect_cancel.notify_all();
  }
  // Whether a newer connect or a cancel came after the connect registered as `generation`, or the
  // process is ending.
  bool connect_superseded(std::uint64_t generation) const {
    return closed.load() || connect_generation.load() != generation;
  }
  // At exit: every connect still starting gives up, and every later one at its first check.
  void close_for_exit() {
    closed.store(true);
    cancel_pending_connect();
  }
};

// The one application state, shared by every command and the agent service.
using DesktopState = std::shared_ptr<DesktopStateInner>;

}  // namespace mivra
