#include "engine/connect_plan.h"

#include <utility>

#include "engine/core_launcher.h"
#include "profile/config_builder.h"
#include "profile/rules.h"
#include "profile/server_pins.h"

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

std::string node_id_of(const Json& node) {
  const auto id = node.find("id");
  return id != node.end() && id->is_string() ? id->get<std::string>() : "default";
}

}  // namespace

TunnelMode effective_tunnel_mode(const DesktopStateInner& state, const fs::path& data_dir,
                                 const TunHelperSite& site) {
  if (auto running = state.active_mode.get()) return *running;
  return choose_tunnel_mode(data_dir, site);
}

std::optional<TunnelChoices> recorded_tunnel_choices(const DesktopStateInner& state) {
  std::optional<Json> node = state.active_node.get();
  if (!node) return std::nullopt;
  std::string key = state.active_node_key.get().value_or(node_key(node_id_of(*node), std::nullopt));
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

Result<StartedConnection> start_connection(const AppContext* app, const fs::path& data_dir,
                                           DesktopStateInner& state, ConnectTarget target,
                                           std::optional<TunnelMode> kept_mode,
                                           std::uint64_t generation,
                                           const EngineSettings& settings) {
  if (target.smart_split) prepare_rule_sets(app, data_dir, state, settings);
  if (state.connect_superseded(generation)) return Error{std::string(kConnectCancelled)};
  // The mode is settled before the build: process-name rules are only written for a tunnel.
  const TunnelMode mode = kept_mode.value_or(choose_tunnel_mode(data_dir, settings.tun_helper));
  auto config = make_config_from_dir(app, data_dir, target.node, target.smart_split, mode);
  if (!config.ok()) return Error{config.error()};
  // The node's server names reach the core only as the public addresses checked here.
  if (Status pinned = pin_node_servers(config.value(), target.node, settings.server_lookup);
      !pinned.ok())
    return Error{pinned.error()};
  auto core_path = sing_box_path(app);
  if (!core_path.ok()) return Error{core_path.error()};
  if (state.connect_superseded(generation)) return Error{std::string(kConnectCancelled)};

  const CoreLaunch launch{
      std::move(config).value(), core_path.value(), generation, mode,
      kept_mode ? WithoutTunRights::kFail : WithoutTunRights::kRetryInProxyMode};
  return start_and_record_connection(
      app, data_dir, state, launch,
      ConnectionRecord{std::move(target.node_key), std::move(target.node), target.smart_split},
      settings);
}

}  // namespace mivra
