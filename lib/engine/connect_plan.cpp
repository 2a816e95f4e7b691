#include "engine/connect_plan.h"

#include <utility>

#include "engine/core_launcher.h"
#include "profile/config_builder.h"
#include "profile/rules.h"
#include "profile/server_pins.h"
#include "profile/tunnel_mode_preference.h"

namespace mivra {
namespace {

// The rule sets a smart-split start builds from: those on disk at once (seeded when missing),
// refreshed beside the connection, never waited for.
void prepare_rule_sets(const AppContext* app, const fs::path& data_dir, DesktopStateInner& state,
                       const EngineSettings& settings) {
  (void)seed_rule_sets(app, data_dir);
  state.rule_refresh.start_if_due(app, data_dir, settings.rule_updater,
                                  settings.rule_refresh_clock);
}

// The configuration's node servers looked up within `kNodeLookupLimit`; a lookup given up because
// the start was superseded answers "CONNECT_CANCELLED".
HostLookup bounded_server_lookup(const DesktopStateInner& state, std::uint64_t generation,
                                 const HostLookup& lookup) {
  if (!lookup) return lookup;
  return [&state, generation, lookup](const std::string& host,
                                      std::uint16_t port) -> Result<std::vector<IpAddress>> {
    auto answered = lookup_within(lookup, host, port, kNodeLookupLimit,
                                  [&] { return state.connect_superseded(generation); });
    if (!answered) return Error{std::string(kConnectCancelled)};
    return std::move(*answered);
  };
}

// The mode and who runs a TUN core, from one look at the helper: a stored proxy mode asks nothing;
// otherwise a ready helper runs the tunnel, and without one a new connect falls to proxy mode. A
// restart keeps its mode and only asks who runs it.
struct StartMode {
  TunnelMode mode = TunnelMode::kProxy;
  TunCoreRunner runner = TunCoreRunner::kDirect;
};
StartMode settle_start_mode(const fs::path& data_dir, const TunHelperSite& site,
                            std::optional<TunnelMode> kept_mode) {
  if (kept_mode == TunnelMode::kProxy) return StartMode{};
  if (!kept_mode && stored_tunnel_mode(data_dir) == TunnelMode::kProxy) return StartMode{};
  if (macos_tun_helper_ready(site)) return StartMode{TunnelMode::kTun, TunCoreRunner::kHelper};
  return StartMode{kept_mode.value_or(TunnelMode::kProxy), TunCoreRunner::kDirect};
}

}  // namespace

std::string unchained_node_key(const Json& node) {
  const auto id = node.find("id");
  return node_key(id != node.end() && id->is_string() ? id->get<std::string>() : "default",
                  std::nullopt);
}

TunnelMode effective_tunnel_mode(const DesktopStateInner& state, const fs::path& data_dir,
                                 const TunHelperSite& site) {
  if (auto running = state.active_mode.get()) return *running;
  return choose_tunnel_mode(data_dir, site);
}

std::optional<TunnelChoices> recorded_tunnel_choices(const DesktopStateInner& state) {
  std::optional<Json> node = state.active_node.get();
  if (!node) return std::nullopt;
  std::string key = state.active_node_key.get().value_or(unchained_node_key(*node));
  return TunnelChoices{
      ConnectTarget{*std::move(node), std::move(key), state.active_smart_split.get()},
      state.active_mode.get()};
}

NodeChoice split_node_key(std::string_view key) {
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return NodeChoice{std::string(key), std::nullopt};
  const std::string_view chain = key.substr(bar + 1);
  return NodeChoice{std::string(key.substr(0, bar)),
                    chain.empty() ? std::nullopt : std::optional<std::string>(chain)};
}

Result<PreparedStart> prepare_start(const AppContext* app, const fs::path& data_dir,
                                    DesktopStateInner& state, ConnectTarget target,
                                    std::optional<TunnelMode> kept_mode, std::uint64_t generation,
                                    const EngineSettings& settings) {
  if (target.smart_split) prepare_rule_sets(app, data_dir, state, settings);
  if (state.connect_superseded(generation)) return Error{std::string(kConnectCancelled)};
  // The mode is settled before the build: process-name rules are only written for a tunnel.
  const StartMode start_mode = settle_start_mode(data_dir, settings.tun_helper, kept_mode);
  const TunnelMode mode = start_mode.mode;
  auto config = make_config_from_dir(app, data_dir, target.node, target.smart_split, mode);
  if (!config.ok()) return Error{config.error()};
  // The node's server names reach the core only as the public addresses checked here.
  if (Status pinned =
          pin_node_servers(config.value(), target.node,
                           bounded_server_lookup(state, generation, settings.server_lookup));
      !pinned.ok()) {
    if (state.connect_superseded(generation)) return Error{std::string(kConnectCancelled)};
    return Error{pinned.error()};
  }
  auto core_path = sing_box_path(app);
  if (!core_path.ok()) return Error{core_path.error()};
  if (state.connect_superseded(generation)) return Error{std::string(kConnectCancelled)};

  return PreparedStart{
      CoreLaunch{std::move(config).value(), core_path.value(), generation, mode, start_mode.runner,
                 kept_mode ? WithoutTunRights::kFail : WithoutTunRights::kRetryInProxyMode},
      ConnectionRecord{std::move(target.node_key), std::move(target.node), target.smart_split}};
}

}  // namespace mivra
