#include "shell/core/command_bodies.h"

#include <utility>

#include "engine/latency_batch.h"
#include "engine/route_test.h"
#include "engine/tun_helper_install.h"
#include "engine/tunnel_mode.h"
#include "profile/mobile_config.h"
#include "profile/paths.h"
#include "profile/rules.h"
#include "profile/subscription_commands.h"
#include "profile/subscription_store.h"
#include "profile/vault.h"
#include "shell/core/device_fingerprint.h"

namespace mivra::shell {
namespace {

using Answer = Result<Json>;

Answer null_or_error(const Status& status) {
  if (!status.ok()) return Error{status.error()};
  return Json(nullptr);
}

// A record's JSON, or the error.
template <class T>
Answer record_or_error(const Result<T>& result) {
  if (!result.ok()) return Error{result.error()};
  return result.value().to_json();
}

// Runs `body` with the app data directory, or answers why there is none.
template <class Body>
Answer with_data_dir(const ShellServices& s, Body body) {
  auto dir = app_data(s.app);
  if (!dir.ok()) return Error{dir.error()};
  return body(dir.value());
}

// The same with the agent service's handle.
template <class Body>
Answer with_host_env(ShellServices& s, Body body) {
  auto env = make_host_env(s.app, s.state);
  if (!env.ok()) return Error{env.error()};
  return body(s.agent_service, env.value());
}

NodeRequest node_request(const CommandArgs& args) {
  return NodeRequest{args.text("nodeId"), args.flag("smartSplit"), args.optional_text("token"),
                     args.array("nodes"), args.optional_text("chainNodeId")};
}

// --- session, device, account server ---

Answer get_session_body(ShellServices& s, const CommandCall&) {
  const auto token = get_session(app_data(s.app));
  return token ? Json(*token) : Json(nullptr);
}

Answer set_session_body(ShellServices& s, const CommandCall& call) {
  return null_or_error(set_session(app_data(s.app), call.args.text("token")));
}

Answer clear_session_body(ShellServices& s, const CommandCall&) {
  return null_or_error(clear_session(app_data(s.app)));
}

Answer get_device_fingerprint_body(ShellServices& s, const CommandCall&) {
  const auto fingerprint = device_fingerprint(s.settings.tools);
  return fingerprint ? Json(*fingerprint) : Json(nullptr);
}

Answer get_api_base_url_body(ShellServices& s, const CommandCall&) {
  return Json(api_base_from_opt(&s.app));
}

// --- window, tray, login item ---

Answer minimize_body(ShellServices&, const CommandCall& call) {
  return null_or_error(call.window->minimize());
}

Answer close_body(ShellServices&, const CommandCall& call) {
  return null_or_error(call.window->hide());
}

Answer exit_app_body(ShellServices& s, const CommandCall&) {
  s.event_loop.request_exit(0);
  return Json(nullptr);
}

Answer set_mini_mode_body(ShellServices& s, const CommandCall& call) {
  return null_or_error(set_mini_mode_window(*call.window, s.forms, call.args.flag("mini"),
                                            call.args.flag("expanded"),
                                            call.args.flag("alwaysOnTop")));
}

Answer set_tray_language_body(ShellServices& s, const CommandCall& call) {
  set_tray_language(s.tray, call.args.text("lang"));
  return Json(nullptr);
}

Answer get_startup_enabled_body(ShellServices& s, const CommandCall&) {
  return Json(s.login_item.enabled());
}

Answer set_startup_enabled_body(ShellServices& s, const CommandCall& call) {
  return null_or_error(s.login_item.set_enabled(call.args.flag("enabled")));
}

// --- subscription, rule sets, ad block, mobile configuration ---

Answer save_subscription_body(ShellServices& s, const CommandCall& call) {
  return record_or_error(save_subscription(s.app, call.args.text("url"), call.args.array("nodes"),
                                           call.args.optional_value("traffic"),
                                           call.args.optional_u64("expireAt")));
}

Answer get_subscription_body(ShellServices& s, const CommandCall&) {
  return get_subscription(s.app, s.settings.subscription).to_json();
}

Answer fetch_subscription_body(ShellServices& s, const CommandCall& call) {
  return fetch_subscription(call.args.text("url"), s.settings.subscription);
}

Answer remove_subscription_body(ShellServices& s, const CommandCall&) {
  DesktopStateInner& state = *s.state;
  const RunningConnection connection{
      [&state] { return state.active_node_key.get(); },
      [&s, &state] { return disconnect_inner(s.app, state, s.settings.engine); }};
  return remove_subscription(s.app, state.operation_lock, connection);
}

Answer get_rule_status_body(ShellServices& s, const CommandCall&) {
  return with_data_dir(s, [](const fs::path& dir) { return get_rule_status(dir); });
}

Answer update_rules_body(ShellServices& s, const CommandCall&) {
  return with_data_dir(s, [&s](const fs::path& dir) {
    return update_rules(&s.app, dir, s.settings.engine.rule_updater);
  });
}

Answer get_adblock_settings_body(ShellServices& s, const CommandCall&) {
  return with_data_dir(s, [](const fs::path& dir) { return adblock::get_adblock_settings(dir); });
}

Answer set_adblock_settings_body(ShellServices& s, const CommandCall& call) {
  return with_data_dir(s, [&call](const fs::path& dir) {
    return adblock::set_adblock_settings(dir, call.args.flag("enabled"),
                                         call.args.text_array("allowlist"));
  });
}

Answer update_adblock_rules_body(ShellServices& s, const CommandCall&) {
  return with_data_dir(s, [&s](const fs::path& dir) {
    return adblock::update_adblock_rules(dir, s.settings.adblock);
  });
}

Answer build_mobile_config_body(ShellServices& s, const CommandCall& call) {
  auto config = build_mobile_config(s.app, node_request(call.args), s.settings.engine.rule_updater);
  if (!config.ok()) return Error{config.error()};
  return Json(std::move(config).value());
}

// --- tunnel mode, connection, probes ---

Answer get_tunnel_mode_body(ShellServices& s, const CommandCall&) {
  return to_json(get_tunnel_mode(s.app, s.state->active_mode.get(), s.settings.engine.tun_helper),
                 TunnelModeCommand::kGet);
}

Answer set_tunnel_mode_body(ShellServices& s, const CommandCall& call) {
  DesktopStateInner& state = *s.state;
  auto mode = set_tunnel_mode(
      s.app, call.args.text("mode"), state.operation_lock,
      [&state] { return state.active_mode.get(); }, s.settings.engine.tun_helper);
  if (!mode.ok()) return Error{mode.error()};
  return to_json(mode.value(), TunnelModeCommand::kSet);
}

Answer connect_body(ShellServices& s, const CommandCall& call) {
  return record_or_error(connect(s.app, *s.state, node_request(call.args), s.settings.engine));
}

Answer disconnect_body(ShellServices& s, const CommandCall&) {
  return disconnect(s.app, *s.state, s.settings.engine);
}

Answer get_vpn_status_body(ShellServices& s, const CommandCall&) {
  return get_vpn_status(s.app, *s.state, s.settings.engine).to_json();
}

Answer ping_nodes_body(ShellServices& s, const CommandCall& call) {
  const PingRequest request{call.args.text_array("nodeIds"), call.args.optional_text("token"),
                            call.args.array("nodes"), call.args.optional_text("chainNodeId"),
                            call.args.text("runId")};
  return record_or_error(ping_nodes(s.app, *s.state, request, s.settings.engine));
}

Answer test_connection_body(ShellServices& s, const CommandCall& call) {
  return record_or_error(
      test_connection(s.app, *s.state, node_request(call.args), s.settings.engine));
}

Answer measure_download_body(ShellServices& s, const CommandCall&) {
  return record_or_error(measure_download(*s.state, s.settings.engine));
}

// --- agent service and routing policy ---

Answer get_mcp_state_body(ShellServices& s, const CommandCall&) {
  return with_host_env(
      s, [](AgentService& agents, const HostEnv& env) { return agents.get_mcp_state(env); });
}

Answer set_mcp_enabled_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.set_mcp_enabled(env, call.args.flag("enabled"), call.args.optional_u16("port"));
  });
}

Answer create_mcp_agent_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.create_mcp_agent(env, call.args.text("name"), call.args.text("clientType"),
                                   call.args.text_array("scopes"), call.args.value("permissions"));
  });
}

Answer update_mcp_agent_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.update_mcp_agent(env, call.args.text("agentId"), call.args.text_array("scopes"),
                                   call.args.value("permissions"));
  });
}

Answer revoke_mcp_agent_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.revoke_mcp_agent(env, call.args.text("agentId"));
  });
}

Answer resolve_mcp_confirmation_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.resolve_mcp_confirmation(env, call.args.text("confirmationId"),
                                           call.args.flag("approve"));
  });
}

Answer preview_custom_routing_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.preview_custom_routing(env, call.args.text("operation"), call.args.array("rules"),
                                         call.args.optional_flag("smartSplit"));
  });
}

Answer apply_custom_routing_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.apply_custom_routing(env, call.args.text("planId"));
  });
}

Answer rollback_custom_routing_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.rollback_custom_routing(env, call.args.optional_text("snapshotId"));
  });
}

Answer remove_custom_rule_body(ShellServices& s, const CommandCall& call) {
  return with_host_env(s, [&call](AgentService& agents, const HostEnv& env) {
    return agents.remove_custom_rule(env, call.args.text("ruleId"));
  });
}

struct BodyEntry {
  std::string_view name;
  CommandBody body;
};

constexpr BodyEntry kBodies[] = {
    {"get_session", get_session_body},
    {"set_session", set_session_body},
    {"clear_session", clear_session_body},
    {"get_device_fingerprint", get_device_fingerprint_body},
    {"get_api_base_url", get_api_base_url_body},
    {"minimize", minimize_body},
    {"close", close_body},
    {"exit_app", exit_app_body},
    {"set_mini_mode", set_mini_mode_body},
    {"set_tray_language", set_tray_language_body},
    {"get_startup_enabled", get_startup_enabled_body},
    {"set_startup_enabled", set_startup_enabled_body},
    {"save_subscription", save_subscription_body},
    {"get_tunnel_mode", get_tunnel_mode_body},
    {"get_vpn_status", get_vpn_status_body},
    {"get_subscription", get_subscription_body},
    {"fetch_subscription", fetch_subscription_body},
    {"remove_subscription", remove_subscription_body},
    {"get_rule_status", get_rule_status_body},
    {"update_rules", update_rules_body},
    {"get_adblock_settings", get_adblock_settings_body},
    {"set_adblock_settings", set_adblock_settings_body},
    {"update_adblock_rules", update_adblock_rules_body},
    {"build_mobile_config", build_mobile_config_body},
    {"set_tunnel_mode", set_tunnel_mode_body},
    {"connect", connect_body},
    {"disconnect", disconnect_body},
    {"ping_nodes", ping_nodes_body},
    {"test_connection", test_connection_body},
    {"measure_download", measure_download_body},
    {"get_mcp_state", get_mcp_state_body},
    {"set_mcp_enabled", set_mcp_enabled_body},
    {"create_mcp_agent", create_mcp_agent_body},
    {"update_mcp_agent", update_mcp_agent_body},
    {"revoke_mcp_agent", revoke_mcp_agent_body},
    {"resolve_mcp_confirmation", resolve_mcp_confirmation_body},
    {"preview_custom_routing", preview_custom_routing_body},
    {"apply_custom_routing", apply_custom_routing_body},
    {"rollback_custom_routing", rollback_custom_routing_body},
    {"remove_custom_rule", remove_custom_rule_body},
};

}  // namespace

CommandBody find_body(std::string_view name) {
  for (const BodyEntry& entry : kBodies) {
    if (entry.name == name) return entry.body;
  }
  return nullptr;
}

std::vector<std::string_view> body_names() {
  std::vector<std::string_view> names;
  for (const BodyEntry& entry : kBodies) names.push_back(entry.name);
  return names;
}

}  // namespace mivra::shell
