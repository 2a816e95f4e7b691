#include "mcp/tools/agent_commands.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/time.h"
#include "engine/testing/engine_test_support.h"
#include "mcp/service/client_configs.h"
#include "mcp/service/confirmations.h"
#include "mcp/service/mcp_state.h"
#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/tokens.h"
#include "mcp/tools/host_actions.h"
#include "routing/routing_plan.h"

namespace mivra {
namespace {

using mcp_test::AgentWorld;
using mcp_test::FakeServerControl;

constexpr std::string_view kSwitchedOn = "用户在设置中开启本地 MCP 服务（127.0.0.1:";

McpSettings saved_settings(const AgentWorld& world) {
  auto text = read_file(world.data_dir() / "mcp-config.json");
  EXPECT_TRUE(text.ok());
  auto settings = read_record_text<McpSettings>(text.ok() ? text.value() : "");
  EXPECT_TRUE(settings.ok()) << settings.error();
  return settings.ok() ? settings.value() : McpSettings{};
}

std::vector<std::string> audit_summaries(const McpSettings& settings) {
  std::vector<std::string> out;
  for (const AuditLogEntry& entry : settings.audit_log)
    out.push_back(entry.actor + "|" + entry.tool + "|" + entry.status + "|" + entry.summary);
  return out;
}

TEST(McpAgentCommands, SwitchingOnTwiceRestartsOnTheSamePortAndAuditsEach) {
  AgentWorld world;
  FakeServerControl server;
  for (int round = 1; round <= 2; ++round) {
    auto state = set_mcp_enabled(world.env, server, true, 8080);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value()["listening"], true);
    EXPECT_EQ(state.value()["port"], 8080);
    EXPECT_EQ(saved_settings(world).audit_log.size(), static_cast<std::size_t>(round));
  }
  EXPECT_EQ(server.starts(), (std::vector<std::uint16_t>{8080, 8080}));
  const McpSettings saved = saved_settings(world);
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.port, 8080);
  const std::string entry = "user|set_mcp_enabled|ok|" + std::string(kSwitchedOn) + "8080）";
  EXPECT_EQ(audit_summaries(saved), (std::vector<std::string>{entry, entry}));
  EXPECT_EQ(world.app.events().size(), 2u);
  EXPECT_EQ(world.app.events()[0].name, "mcp-state-changed");
}

TEST(McpAgentCommands, TheSwitchKeepsTheStoredPortUnlessGivenAUserPort) {
  struct Case {
    bool enabled;
    std::optional<std::uint16_t> port;
    std::uint16_t stored;
    std::vector<std::uint16_t> starts;
    std::string summary;
  };
  const Case cases[] = {
      {true, 80, 38410, {38410}, std::string(kSwitchedOn) + "38410）"},
      {true, 1023, 38410, {38410}, std::string(kSwitchedOn) + "38410）"},
      {true, 1024, 1024, {1024}, std::string(kSwitchedOn) + "1024）"},
      {true, std::nullopt, 38410, {38410}, std::string(kSwitchedOn) + "38410）"},
      {false, 9000, 38410, {}, "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary + (c.port ? std::to_string(*c.port) : "none"));
    AgentWorld world;
    FakeServerControl server;
    world.runtime().server_port.set(38410);  // a server from before
    auto state = set_mcp_enabled(world.env, server, c.enabled, c.port);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value()["enabled"], c.enabled);
    EXPECT_EQ(state.value()["listening"], c.enabled);
    EXPECT_EQ(server.starts(), c.starts);
    EXPECT_EQ(server.stops(), c.enabled ? 0 : 1);
    const McpSettings saved = saved_settings(world);
    EXPECT_EQ(saved.enabled, c.enabled);
    EXPECT_EQ(saved.port, c.stored);
    EXPECT_EQ(audit_summaries(saved),
              std::vector<std::string>{"user|set_mcp_enabled|ok|" + c.summary});
  }
}

TEST(McpAgentCommands, AFailedStartLeavesTheServiceEnabledButSilent) {
  AgentWorld world;
  FakeServerControl server;
  server.refusal = "无法在 127.0.0.1:8080 启动本地 MCP 服务：Address already in use (os error 98)";
  auto state = set_mcp_enabled(world.env, server, true, 8080);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), *server.refusal);
  const McpSettings saved = saved_settings(world);
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.port, 8080);
  EXPECT_TRUE(saved.audit_log.empty());
  EXPECT_TRUE(world.app.events().empty());
  EXPECT_EQ(build_mcp_state(world.env)["listening"], false);
}

TEST(McpAgentCommands, AFailedSaveAnswersItsTextAndAnnouncesNothing) {
  AgentWorld world;
  FakeServerControl server;
  world.runtime();  // loads the files before the directory goes
  fs::remove_all(world.data_dir());
  std::ofstream(world.data_dir()) << "a file where the directory was";
  auto state = set_mcp_enabled(world.env, server, true, 8080);
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().find("os error"), std::string::npos) << state.error();
  EXPECT_TRUE(server.starts().empty());
  EXPECT_TRUE(world.app.events().empty());
  EXPECT_FALSE(world.runtime().settings.get().enabled);  // nothing changed, in memory either
}

TEST(McpAgentCommands, ANewAgentShowsItsTokenOnceAndGetsTheLeastScopeByDefault) {
  AgentWorld world;
  const AgentPermissions permissions{true, false, true, false, false};
  auto created = create_mcp_agent(world.env, "  Claude Code \t", " claude-code", {}, permissions);
  ASSERT_TRUE(created.ok()) << created.error();
  const Json& answer = created.value();
  const std::string token = answer["plainToken"];
  const Json& agent = answer["agent"];

  EXPECT_EQ(agent["name"], "Claude Code");
  EXPECT_EQ(agent["clientType"], "claude-code");
  EXPECT_EQ(agent["scopes"], Json::array({"read"}));
  EXPECT_EQ(agent["permissions"], to_value_json(permissions));
  EXPECT_EQ(agent["tokenHash"], hash_token(token));
  EXPECT_EQ(agent["id"], "agent_" + hash_token(token).substr(0, 10));
  EXPECT_EQ(agent["tokenPreview"], token.substr(0, 14) + "...");
  EXPECT_EQ(agent["revokedAt"], nullptr);
  EXPECT_EQ(answer["clientConfigs"]["codex"]["configToml"],
            std::string(kSnippetTokenNotice) +
                "[mcp_servers.mivra]\nurl = \"http://127.0.0.1:38410/mcp\"\n"
                "http_headers = { \"Authorization\" = \"Bearer " +
                token + "\" }\n");

  const McpSettings saved = saved_settings(world);
  ASSERT_EQ(saved.agents.size(), 1u);
  EXPECT_EQ(to_value_json(saved.agents[0]), agent);
  EXPECT_EQ(audit_summaries(saved),
            std::vector<std::string>{
                "user|create_mcp_agent|ok|创建 Agent 授权凭证 'Claude Code' ( claude-code)"});
  EXPECT_EQ(world.app.events().size(), 1u);
  // The token is nowhere else: not in the file, not in the state.
  EXPECT_EQ(read_file(world.data_dir() / "mcp-config.json").value().find(token), std::string::npos);
  EXPECT_EQ(to_compact(build_mcp_state(world.env)).find(token), std::string::npos);

  // Scopes as given are kept as they are, and the newer agent comes first.
  auto second =
      create_mcp_agent(world.env, "Claude Code", "x", {"modify", "modify", "sudo"}, permissions);
  ASSERT_TRUE(second.ok()) << second.error();
  const McpSettings both = saved_settings(world);
  ASSERT_EQ(both.agents.size(), 2u);
  EXPECT_EQ(both.agents[0].scopes, (std::vector<std::string>{"modify", "modify", "sudo"}));
  EXPECT_NE(both.agents[0].id, both.agents[1].id);
}

TEST(McpAgentCommands, WithPortZeroTheSnippetsNameThePortTheSystemPicked) {
  AgentWorld world;
  FakeServerControl server;
  world.runtime().settings.with([](McpSettings& settings) { settings.port = 0; });
  auto state = set_mcp_enabled(world.env, server, true, std::nullopt);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state.value()["port"], server.picked_port);
  EXPECT_EQ(state.value()["endpoint"], mcp_endpoint(server.picked_port));
  EXPECT_EQ(saved_settings(world).audit_log[0].summary,
            std::string(kSwitchedOn) + std::to_string(server.picked_port) + "）");

  auto created = create_mcp_agent(world.env, "Codex", "codex", {"read"}, {});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created.value()["clientConfigs"]["endpoint"], mcp_endpoint(server.picked_port));
}

TEST(McpAgentCommands, AgentNamesAreOneTo64CharactersAfterTrimming) {
  std::string chinese_64;
  for (int i = 0; i < 64; ++i) chinese_64 += "名";
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"", false},
      {" \t\u3000", false},
      {chinese_64, true},
      {chinese_64 + "名", false},
      {"  " + chinese_64 + "  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    auto created = create_mcp_agent(world.env, c.name, "codex", {"read"}, {});
    EXPECT_EQ(created.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(created.error(), "Agent 名称不能为空且不能超过 64 个字符。");
      EXPECT_FALSE(fs::exists(world.data_dir() / "mcp-config.json"));
    }
  }
}

TEST(McpAgentCommands, UpdateAndRevokeFindTheAgentByItsId) {
  AgentWorld world;
  auto created = create_mcp_agent(world.env, "Codex", "codex", {"read", "modify"}, {});
  ASSERT_TRUE(created.ok()) << created.error();
  const std::string id = created.value()["agent"]["id"];
  const AgentPermissions all{true, true, true, true, true};

  auto unknown = update_mcp_agent(world.env, "agent_nobody", {"read"}, all);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "未找到指定的 Agent。");
  EXPECT_EQ(saved_settings(world).audit_log.size(), 1u);

  auto revoked = revoke_mcp_agent(world.env, id);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_NE(revoked.value()["agents"][0]["revokedAt"], nullptr);
  auto missing = revoke_mcp_agent(world.env, "agent_nobody");
  ASSERT_TRUE(missing.ok()) << missing.error();

  // A revoked agent is updated like any other and stays revoked; no scope is no scope.
  auto updated = update_mcp_agent(world.env, id, {}, all);
  ASSERT_TRUE(updated.ok()) << updated.error();
  const Json& agent = updated.value()["agents"][0];
  EXPECT_EQ(agent["scopes"], Json::array());
  EXPECT_EQ(agent["permissions"], to_value_json(all));
  EXPECT_NE(agent["revokedAt"], nullptr);

  EXPECT_EQ(
      audit_summaries(saved_settings(world)),
      (std::vector<std::string>{
          "user|update_mcp_agent|ok|更新 Agent (" + id + ") 的权限范围",
          "user|revoke_mcp_agent|ok|已撤销 Agent 'agent_nobody' 的授权凭证（不影响当前 VPN 连接）",
          "user|revoke_mcp_agent|ok|已撤销 Agent 'Codex' 的授权凭证（不影响当前 VPN 连接）",
          "user|create_mcp_agent|ok|创建 Agent 授权凭证 'Codex' (codex)"}));
}

PendingConfirmation confirmation(std::string id, std::string action, std::string status,
                                 std::uint64_t expires_at = 4'000'000'000) {
  PendingConfirmation made;
  made.confirmation_id = std::move(id);
  made.agent_id = "agent_0123456789";
  made.agent_name = "Codex";
  made.action = std::move(action);
  made.summary = "Agent 请求";
  made.status = std::move(status);
  made.expires_at = expires_at;
  if (made.action == "apply_routing_rules") made.plan_id = "plan_" + made.confirmation_id;
  return made;
}

TEST(McpAgentCommands, DecidingAPlanRequestFromAnyStatusButCarriedOut) {
  const struct {
    std::string status;
    bool approve;
    std::optional<std::string> after;  // nothing: refused
    bool plan_approved;
  } cases[] = {
      {"pending", true, "approved", true},     {"pending", false, "rejected", false},
      {"rejected", true, "approved", true},    {"approved", false, "rejected", false},
      {"consumed", true, std::nullopt, false}, {"consumed", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.approve ? " approved" : " rejected"));
    AgentWorld world;
    RoutingPlan plan;
    plan.plan_id = "plan_c1";
    world.runtime().settings.with([&](McpSettings& settings) {
      PendingConfirmation request = confirmation("c1", "apply_routing_rules", c.status);
      request.plan_digest = plan_digest(plan);
      settings.pending_confirmations = {request};
    });
    world.runtime().policy.with(
        [&](RoutingPolicyState& policy) { policy.pending_plans["plan_c1"] = plan; });

    auto state = resolve_mcp_confirmation(world.env, "c1", c.approve, world.engine);
    const RoutingPolicyState policy = world.runtime().policy.get();
    const auto stored = policy.pending_plans.find("plan_c1");
    // A rejected plan leaves the stored plans; a new request needs a new preview.
    EXPECT_EQ(stored != policy.pending_plans.end(), !(c.after && *c.after == "rejected"));
    EXPECT_EQ(stored != policy.pending_plans.end() && stored->second.user_approved,
              c.plan_approved);
    if (!c.after) {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error(), "该请求已执行完毕，不能再更改决定。");
      EXPECT_FALSE(fs::exists(world.data_dir() / "mcp-config.json"));
      continue;
    }
    ASSERT_TRUE(state.ok()) << state.error();
    const Json& decided = state.value()["pendingConfirmations"][0];
    EXPECT_EQ(decided["status"], *c.after);
    EXPECT_NE(decided["resolvedAt"], nullptr);
    const std::string verb = c.approve ? "批准" : "拒绝";
    EXPECT_EQ(audit_summaries(saved_settings(world)),
              std::vector<std::string>{"user|resolve_confirmation|" + *c.after + "|用户已" + verb +
                                       " Agent 'Codex' 的请求 (c1)"});
    if (c.approve) {
      auto file = read_record_text<RoutingPolicyState>(
          read_file(world.data_dir() / "custom-routing.json").value());
      EXPECT_TRUE(file.value().pending_plans["plan_c1"].user_approved);
    }
  }

  AgentWorld world;
  auto unknown = resolve_mcp_confirmation(world.env, "c404", true, world.engine);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "未找到该待确认请求。");
  EXPECT_FALSE(fs::exists(world.data_dir() / "mcp-config.json"));
}

// A request past its expiry can only be rejected: approving it is refused before anything is
// written, so neither the plan's mark nor a disconnect follows.
TEST(McpAgentCommands, AnExpiredRequestCanBeRejectedButNotApproved) {
  const std::uint64_t now = now_secs();
  const struct {
    std::string action;
    std::uint64_t expires_at;
    bool approve;
    std::optional<std::string> after;  // nothing: refused
  } cases[] = {
      {"apply_routing_rules", now - 1, true, std::nullopt},
      {"disconnect_vpn", now - 1, true, std::nullopt},
      {"disconnect_vpn", now, true, std::nullopt},
      {"apply_routing_rules", now - 1, false, "rejected"},
      {"disconnect_vpn", now - 1, false, "rejected"},
      {"apply_routing_rules", now + 600, true, "approved"},
  };
  for (const auto& c : cases) {
    const auto offset = static_cast<std::int64_t>(c.expires_at) - static_cast<std::int64_t>(now);
    SCOPED_TRACE(c.action + " expiring at now" + (offset < 0 ? "" : "+") + std::to_string(offset) +
                 (c.approve ? ", approved" : ", rejected"));
    AgentWorld world;
    world.runtime().settings.with([&](McpSettings& settings) {
      settings.pending_confirmations = {confirmation("c1", c.action, "pending", c.expires_at)};
    });
    RoutingPlan plan;
    plan.plan_id = "plan_c1";
    world.runtime().policy.with(
        [&](RoutingPolicyState& policy) { policy.pending_plans["plan_c1"] = plan; });

    auto state = resolve_mcp_confirmation(world.env, "c1", c.approve, world.engine);
    if (!c.after) {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error(), "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。");
      EXPECT_FALSE(fs::exists(world.data_dir() / "mcp-config.json"));
      EXPECT_EQ(world.runtime().settings.get().pending_confirmations[0].status, "pending");
      EXPECT_FALSE(world.runtime().policy.get().pending_plans["plan_c1"].user_approved);
      continue;
    }
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value()["pendingConfirmations"][0]["status"], *c.after);
  }
}

TEST(McpAgentCommands, ApprovingADisconnectStopsTheTunnelItWasAskedAbout) {
  engine_test::EngineWorld engine;
  const DesktopState state = std::make_shared<DesktopStateInner>();
  const HostEnv env{&engine.app, engine.data_dir(), state};
  const auto connect_now = [&] {
    auto connected = connect(engine.app, *state, engine.request(), engine.settings);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_FALSE(engine_test::child_pids().empty());
  };
  const auto request = [&](const std::string& id) {
    env.runtime()->settings.with([&](McpSettings& settings) {
      settings.pending_confirmations.insert(settings.pending_confirmations.begin(),
                                            confirmation(id, "disconnect_vpn", "pending"));
    });
    note_disconnect_request(env, id);
  };

  connect_now();
  request("confirm_disc_1");
  auto answered = resolve_mcp_confirmation(env, "confirm_disc_1", true, engine.settings);
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_TRUE(engine_test::child_pids().empty());
  EXPECT_FALSE(
      state->core_child.with([](const std::optional<Child>& core) { return core.has_value(); }));
  EXPECT_FALSE(state->active_mode.get().has_value());
  EXPECT_EQ(engine.networksetup.web_proxy(), std::nullopt);
  // Still approved: the agent that asked may redeem it once.
  EXPECT_EQ(answered.value()["pendingConfirmations"][0]["status"], "approved");
  EXPECT_EQ(answered.value()["auditLog"][0]["status"], "approved");

  // A request made before the user connected again never stops the new tunnel, and neither does
  // one made before this run of the program (its generation is not known).
  request("confirm_disc_2");
  connect_now();
  for (const std::string id : {"confirm_disc_1", "confirm_disc_2", "confirm_disc_0"}) {
    if (id == "confirm_disc_0") {
      env.runtime()->settings.with([&](McpSettings& settings) {
        settings.pending_confirmations.push_back(confirmation(id, "disconnect_vpn", "pending"));
      });
    }
    auto late = resolve_mcp_confirmation(env, id, true, engine.settings);
    ASSERT_TRUE(late.ok()) << id << ": " << late.error();
    EXPECT_TRUE(core_running(*state)) << id;
  }
  ASSERT_TRUE(host_disconnect(env, engine.settings).ok());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

// A rejection stays listed until it is long expired, so the agent that asked hears of it.
TEST(McpConfirmations, TheListDropsCarriedOutAndLongExpiredRequestsAndStaysBounded) {
  constexpr std::uint64_t now = 1'000'000;
  McpSettings settings;
  settings.pending_confirmations = {
      confirmation("pending", "disconnect_vpn", "pending", now - 10),
      confirmation("approved", "disconnect_vpn", "approved", now + 100),
      confirmation("rejected", "disconnect_vpn", "rejected", now + 100),
      confirmation("consumed", "disconnect_vpn", "consumed", now + 100),
      confirmation("stale", "disconnect_vpn", "pending", now - 3600),
      confirmation("stale-approved", "disconnect_vpn", "approved", now - 4000),
  };
  add_pending_confirmation(settings, confirmation("new", "disconnect_vpn", "pending"), now);
  std::vector<std::string> ids;
  for (const auto& kept : settings.pending_confirmations) ids.push_back(kept.confirmation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "pending", "approved", "rejected"}));

  // Requests of many agents, one each: the list keeps the newest 50.
  for (std::size_t i = 0; i < 2 * kMaxPendingConfirmations; ++i) {
    PendingConfirmation request =
        confirmation("c" + std::to_string(i), "disconnect_vpn", "pending");
    request.agent_id = "agent_" + std::to_string(i);
    add_pending_confirmation(settings, request, now);
  }
  ASSERT_EQ(settings.pending_confirmations.size(), kMaxPendingConfirmations);
  EXPECT_EQ(settings.pending_confirmations.front().confirmation_id,
            "c" + std::to_string(2 * kMaxPendingConfirmations - 1));
}

// The ids of `agent`'s requests in the list, newest first.
std::vector<std::string> requests_of(const McpSettings& settings, std::string_view agent) {
  std::vector<std::string> ids;
  for (const auto& request : settings.pending_confirmations)
    if (request.agent_id == agent) ids.push_back(request.confirmation_id);
  return ids;
}

TEST(McpConfirmations, AnAgentsRequestsPushOutOnlyItsOwnOlderOnes) {
  constexpr std::uint64_t now = 1'000'000;
  const auto request_by = [](std::string agent, std::string id) {
    PendingConfirmation made = confirmation(std::move(id), "apply_routing_rules", "pending");
    made.agent_id = std::move(agent);
    return made;
  };
  McpSettings settings;
  add_pending_confirmation(settings, request_by("agent_user", "waiting"), now);
  // One agent's 60 previews: it keeps its newest 10, the other agent's request stays.
  for (int i = 0; i < 60; ++i)
    add_pending_confirmation(settings, request_by("agent_flood", "f" + std::to_string(i)), now);
  EXPECT_EQ(requests_of(settings, "agent_user"), std::vector<std::string>{"waiting"});
  const std::vector<std::string> flood = requests_of(settings, "agent_flood");
  ASSERT_EQ(flood.size(), kMaxConfirmationsPerAgent);
  EXPECT_EQ(flood.front(), "f59");
  EXPECT_EQ(flood.back(), "f50");

  // Another agent's requests up to its share leave both alone.
  for (int i = 0; i < 10; ++i)
    add_pending_confirmation(settings, request_by("agent_other", "o" + std::to_string(i)), now);
  EXPECT_EQ(requests_of(settings, "agent_user"), std::vector<std::string>{"waiting"});
  EXPECT_EQ(requests_of(settings, "agent_flood").size(), kMaxConfirmationsPerAgent);
  EXPECT_EQ(settings.pending_confirmations.size(), 2 * kMaxConfirmationsPerAgent + 1);
}

}  // namespace
}  // namespace mivra
