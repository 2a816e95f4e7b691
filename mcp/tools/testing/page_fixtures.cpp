// Records the agent-service answers the page's tests replay: runs the page commands' own bodies
// on a fresh data directory and writes each answer as a JSON file.
//
//   mivra_agent_page_fixtures write DIR    writes the files into DIR
//   mivra_agent_page_fixtures check DIR    answers 1 when a file in DIR no longer has the shape
//                                          (member names and kinds) of a fresh recording
//
// Tokens, ids and times differ from run to run, so the check compares shapes, not values.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "mcp/tools/agent_commands.h"
#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/confirmations.h"
#include "mcp/service/mcp_state.h"
#include "mcp/tools/routing_commands.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/service/runtime.h"
#include "routing/testing/routing_test_support.h"
#include "testing/refusing_lookup.h"

namespace mivra {
namespace {

// Agent-supplied texts that would run as markup if a page ever rendered them as HTML.
constexpr std::string_view kMarkupName = "<img src=x onerror=\"window.__injected=1\">Evil Agent";
constexpr std::string_view kMarkupSummary = "<b>断开 VPN</b><script>window.__injected=2</script>";

AgentPermissions all_but_direct_and_disconnect() {
  AgentPermissions permissions;
  permissions.allow_connect = true;
  permissions.allow_switch_node = true;
  permissions.allow_add_proxy_rules = true;
  return permissions;
}

std::string agent_id(const Json& created) { return created["agent"]["id"].get<std::string>(); }

CustomRouteRule rule(std::string id, std::string type, std::string value, std::string outbound,
                     std::optional<std::string> preset, std::string by) {
  CustomRouteRule r =
      routing_test::custom_rule(std::move(type), std::move(value), std::move(outbound));
  r.id = std::move(id);
  r.source_preset = std::move(preset);
  r.created_by = std::move(by);
  r.created_at = 1'800'000'000;
  return r;
}

// The routing commands look for the core before anything else; with no node nothing runs it.
void place_core_file(const std::filesystem::path& resources) {
  const std::filesystem::path core = resources / "sing-box" / "sing-box";
  std::filesystem::create_directories(core.parent_path());
  if (!write_file(core, "#!/bin/sh\n").ok()) {
    std::cerr << "cannot write " << core << '\n';
    std::exit(2);
  }
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
}

Json unwrap(const Result<Json>& answer, std::string_view what) {
  if (!answer.ok()) {
    std::cerr << what << ": " << answer.error() << '\n';
    std::exit(2);
  }
  return answer.value();
}

// The answers, by file name.
std::map<std::string, Json> record() {
  mcp_test::AgentWorld world;
  mcp_test::FakeServerControl server;
  const HostEnv& env = world.env;
  std::map<std::string, Json> files;

  files["state-off.json"] = build_mcp_state(env);
  unwrap(set_mcp_enabled(env, server, true, 38410), "switch on");

  const Json cursor = unwrap(create_mcp_agent(env, "Cursor", "custom", {"read"}, {}), "cursor");
  const Json markup = unwrap(create_mcp_agent(env, kMarkupName, "codex", {"read", "diagnose"},
                                              all_but_direct_and_disconnect()),
                             "markup agent");
  const Json claude =
      unwrap(create_mcp_agent(env, "Claude Code", "claude-code", {"read", "diagnose", "modify"},
                              all_but_direct_and_disconnect()),
             "claude");
  files["create-agent.json"] = claude;
  unwrap(revoke_mcp_agent(env, agent_id(cursor)), "revoke cursor");

  McpRuntime& runtime = *env.runtime();
  runtime.settings.with([&](McpSettings& settings) {
    PendingConfirmation confirmation;
    confirmation.confirmation_id = "confirm_0123456789ab";
    confirmation.agent_id = agent_id(markup);
    confirmation.agent_name = std::string(kMarkupName);
    confirmation.action = "disconnect_vpn";
    confirmation.summary = std::string(kMarkupSummary);
    confirmation.status = std::string(kConfirmationPending);
    confirmation.created_at = 1'800'000'000;
    // Open whenever the page's tests run: an expired request reads differently.
    confirmation.expires_at = 4'000'000'000;
    add_pending_confirmation(settings, confirmation, 1'800'000'000);
  });
  runtime.append_audit(kMarkupName, "diagnose_connection", "error", kMarkupSummary, std::nullopt);
  for (int i = 0; runtime.settings.get().audit_log.size() < 100; ++i)
    runtime.append_audit("Claude Code", "get_vpn_status", "ok",
                         "查询 VPN 状态 #" + std::to_string(i), std::nullopt);

  runtime.policy.with([](RoutingPolicyState& policy) {
    const std::string by = "MIVRA App 用户";
    policy.custom_rules = {
        rule("rule_openai", "domain_suffix", "openai.com", "proxy", "openai", by),
        rule("rule_lan", "ip_cidr", "192.168.50.0/24", "direct", std::nullopt, "<i>Evil Agent</i>"),
    };
    RoutingSnapshot snapshot;
    snapshot.snapshot_id = "snap_v2_1800000000";
    snapshot.policy_version = 2;
    snapshot.smart_split = true;
    snapshot.custom_rules = {policy.custom_rules.front()};
    snapshot.created_at = 1'800'000'000;
    snapshot.created_by = by;
    snapshot.reason = "客户端手动应用方案 plan_0123456789ab";
    policy.snapshots.push_back(snapshot);
    policy.policy_version = 3;
  });
  files["state-full.json"] = build_mcp_state(env);

  const Json example = Json::array(
      {{{"ruleType", "domain_suffix"}, {"value", "example.org"}, {"outbound", "proxy"}}});
  files["plan-add.json"] =
      unwrap(preview_custom_routing(env, world.engine.tun_helper, "add", example, std::nullopt),
             "preview add");
  const Json flip = Json::array(
      {{{"ruleType", "domain_suffix"}, {"value", "openai.com"}, {"outbound", "direct"}}});
  files["plan-conflict.json"] =
      unwrap(preview_custom_routing(env, world.engine.tun_helper, "add", flip, std::nullopt),
             "preview conflict");

  // The page's routing commands, with no tunnel and no node: the core's file must be there, the
  // configuration check waits for the next connect.
  place_core_file(world.root.path() / "resources");
  const Json added = files["plan-add.json"];
  const EngineSettings& engine = world.engine;
  const AgentEndpoints endpoints(mivra::testing::refusing_lookup);
  files["apply-answer.json"] = unwrap(
      apply_custom_routing(env, added["planId"].get<std::string>(), engine, endpoints), "apply");
  files["remove-rule-answer.json"] =
      unwrap(remove_custom_rule(env, "rule_lan", engine, endpoints), "remove rule");
  files["rollback-answer.json"] =
      unwrap(rollback_custom_routing(env, std::nullopt, engine, endpoints), "rollback");

  files["revoke-answer.json"] = unwrap(revoke_mcp_agent(env, agent_id(claude)), "revoke claude");
  return files;
}

// Member names and kinds, recursively; every element of an array must share the first's shape.
Json shape(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = shape(member);
    return out;
  }
  if (value.is_array()) return value.empty() ? Json::array() : Json::array({shape(value[0])});
  if (value.is_number()) return "number";
  return value.type_name();
}

int write_all(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, answer] : record()) {
    const Status written = write_file(dir / name, to_pretty(answer) + "\n");
    if (!written.ok()) {
      std::cerr << written.error() << '\n';
      return 2;
    }
  }
  return 0;
}

int check_all(const std::filesystem::path& dir) {
  int stale = 0;
  for (const auto& [name, answer] : record()) {
    const Result<std::string> text = read_file(dir / name);
    const std::optional<Json> stored = text.ok() ? parse_json(text.value()) : std::nullopt;
    if (!stored || shape(*stored) != shape(answer)) {
      std::cerr << name << " no longer matches the core's answer; record it again with: "
                << "mivra_agent_page_fixtures write " << dir.string() << '\n';
      ++stale;
    }
  }
  return stale == 0 ? 0 : 1;
}

}  // namespace
}  // namespace mivra

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "write") return mivra::write_all(argv[2]);
  if (mode == "check") return mivra::check_all(argv[2]);
  std::cerr << "usage: mivra_agent_page_fixtures write|check DIR\n";
  return 2;
}
