// The agent tools that look at or change the connection.

#include "base/time.h"
#include "engine/connect_plan.h"
#include "mcp/service/confirmations.h"
#include "mcp/tools/diagnose.h"
#include "mcp/tools/host_actions.h"
#include "mcp/tools/routing_preview.h"
#include "mcp/tools/tool_bodies.h"
#include "mcp/tools/vpn_status.h"
#include "platform/platform_name.h"
#include "profile/subscription_store.h"
#include "routing/service_presets.h"

namespace mivra {
namespace {

constexpr std::uint64_t kDisconnectRequestLifetimeSecs = 600;

Json rule_type_entry(std::string_view type, std::string_view description) {
  return Json{{"ruleType", type}, {"supported", true}, {"description", description}};
}

Json supported_rule_types(bool tun_mode) {
  Json process_name{{"ruleType", "process_name"}, {"supported", tun_mode}};
  process_name["reason"] =
      tun_mode ? "当前处于桌面端 TUN 虚拟网卡模式，支持按可执行文件名（如 curl.exe）分流。"
               : "当前处于系统代理（proxy）模式或移动平台，内核无法获取套接字所属进程名；"
                 "需切换到桌面端 TUN 模式后方可使用。";
  return Json::array({
      rule_type_entry("domain", "精确域名匹配（如 api.github.com）"),
      rule_type_entry("domain_suffix", "域名及子域名后缀匹配（如 github.com）"),
      rule_type_entry("domain_keyword", "域名关键字匹配（至少 3 个字符）"),
      rule_type_entry("ip_cidr", "公网 IPv4（/8~/32）或 IPv6（/16~/128）CIDR 网段匹配"),
      std::move(process_name),
      rule_type_entry("service_preset", "引用内置已验证的服务域名集，防止模型凭空编造依赖域名。"),
  });
}

Json agent_authorization(const McpAgent& agent) {
  return Json{{"agentId", agent.id},
              {"agentName", agent.name},
              {"clientType", agent.client_type},
              {"permissions", to_value_json(agent.permissions)},
              {"scopes", agent.scopes}};
}

// A request that cannot be saved answers the save's error.
Result<ToolOutcome> request_disconnect_confirmation(const ToolCall& call) {
  const std::uint64_t now = now_secs();
  auto requested = request_user_confirmation(
      call, UserRequest{"confirm_disc_" + std::to_string(now), kDisconnectAction,
                        "Agent '" + call.agent.name + "' 请求断开当前正在运行的 VPN 隧道连接",
                        std::nullopt, now + kDisconnectRequestLifetimeSecs});
  if (!requested.ok()) return Error{requested.error()};
  const std::string& id = requested.value();
  note_disconnect_request(call.env, id);
  Json answer{{"confirmationId", id},
              {"message",
               "断开 VPN 连接属于高风险操作，超出当前 Agent 预授权范围。已在 MIVRA "
               "客户端生成确认请求，请用户在客户端点击" +
                   std::string(kApproveButton) + "。"},
              {"status", kNeedsConfirmation}};
  return ToolOutcome{std::move(answer),
                     AuditNote{"pending_confirmation",
                               "请求断开 VPN（超出预授权，等待用户在客户端确认）", std::nullopt},
                     true};
}

const Json* find_node(const Json::array_t& nodes, std::string_view id) {
  for (const Json& node : nodes) {
    if (node.is_object() && node.contains("id") && node["id"] == id) return &node;
  }
  return nullptr;
}

// What an agent's connect runs, looked up in the authorised list as it is now: the node asked for
// (never with a chain); without one, the running or last connection's node and chain while the
// list still holds the node, else the first authorised node. A node of a subscription since
// replaced is never started again.
Result<ConnectTarget> target_to_connect(const ToolCall& call, const Json::array_t& authorized,
                                        const std::optional<std::string>& node_id,
                                        bool smart_split) {
  if (node_id) {
    const Json* asked = find_node(authorized, *node_id);
    if (asked == nullptr)
      return Error{"NODE_NOT_AUTHORIZED: 节点 '" + *node_id + "' 不存在或不在当前用户授权范围内。"};
    return ConnectTarget{*asked, node_key(*node_id, std::nullopt), smart_split};
  }
  if (const std::optional<std::string> last = call.env.state->last_node_key.get()) {
    const NodeChoice choice = split_node_key(*last);
    if (const Json* again = find_node(authorized, choice.node_id)) {
      if (!choice.chain_node_id || call.env.app == nullptr)
        return ConnectTarget{*again, node_key(choice.node_id, std::nullopt), smart_split};
      auto chained =
          resolve_chained_node(*call.env.app, *again, choice.node_id, choice.chain_node_id);
      if (!chained.ok()) return Error{chained.error()};
      return ConnectTarget{std::move(chained).value(), *last, smart_split};
    }
  }
  const Json& first = authorized.front();
  return ConnectTarget{first,
                       node_key(json_string_member(first, "id").value_or("default"), std::nullopt),
                       smart_split};
}

// The agent's connect under the operation lock, from the node list to the recorded connection.
Result<Json> connect_under_lock(const ToolCall& call, std::uint64_t generation,
                                const std::optional<std::string>& node_id, bool smart_split) {
  const HostEnv& env = call.env;
  // A disconnect or a newer connect (or the exit) came while this one waited for the lock.
  if (env.state->connect_superseded(generation)) return Error{std::string(kConnectCancelled)};
  const Json::array_t authorized = list_authorized_nodes(env);
  if (authorized.empty()) return Error{"NO_AUTHORIZED_NODES: 当前账号没有已授权的可用节点。"};
  auto target = target_to_connect(call, authorized, node_id, smart_split);
  if (!target.ok()) return Error{target.error()};

  if (Status stopped = disconnect_inner_from_dir(env.app, env.data_dir, *env.state, call.engine);
      !stopped.ok())
    return Error{stopped.error()};
  auto started = start_connection(env.app, env.data_dir, *env.state, std::move(target).value(),
                                  std::nullopt, generation, call.engine);
  if (!started.ok()) return Error{started.error()};
  return host_vpn_status(env, ExitProbe::kMeasure, call.engine, call.endpoints);
}

// Redeems the agent's approved request `id` once: the tunnel it was about stops, or is reported
// down already. A tunnel started since the request needs a request of its own.
Result<ToolOutcome> redeem_disconnect_request(const ToolCall& call, const std::string& id) {
  auto carried_out = carry_out_disconnect_request(call.env, id, call.engine);
  if (!carried_out.ok()) return Error{carried_out.error()};
  if (!carried_out.value()) return request_disconnect_confirmation(call);
  Json answer = std::move(*carried_out.value());
  std::string summary = answer.contains("message")
                            ? "VPN 已处于断开状态（已批准的断开请求 " + id + "）"
                            : "已断开 VPN 连接（已批准的断开请求 " + id + "）";
  return ToolOutcome{std::move(answer), AuditNote{"ok", std::move(summary), std::nullopt}, true};
}

}  // namespace

Result<ToolOutcome> get_capabilities_tool(const ToolCall& call) {
  const std::optional<TunnelMode> active = call.env.state->active_mode.get();
  // The mode a connect starts in, and the one the rule checks of a preview use (the running
  // tunnel's, else that one): a stored TUN mode counts only while the helper can run it.
  const TunnelMode preferred = choose_tunnel_mode(call.env.data_dir, call.engine.tun_helper);
  const TunnelMode effective = active.value_or(preferred);

  Json answer = Json::object();
  answer["platform"] = platform::platform_name();
  answer["kernel"] = Json{{"architecture", "single_vpn_exit_plus_direct"},
                          {"multiOutboundSupported", false},
                          {"name", "sing-box"},
                          {"version", MIVRA_SING_BOX_VERSION}};
  answer["tunnelMode"] = Json{{"activeMode", tunnel_mode_json(active)},
                              {"effectiveMode", tunnel_mode_name(effective)},
                              {"preferredMode", tunnel_mode_name(preferred)}};
  answer["supportedRuleTypes"] = supported_rule_types(effective == TunnelMode::kTun);
  answer["verifiedServicePresets"] =
      to_value_json(load_service_presets_from_json(service_preset_manifest()));
  answer["agentAuthorization"] = agent_authorization(call.agent);
  return ToolOutcome{std::move(answer),
                     AuditNote{"ok", "查询平台、内核与预授权能力边界", std::nullopt}, false};
}

Result<ToolOutcome> disconnect_vpn_tool(const ToolCall& call) {
  if (!call.agent.permissions.allow_disconnect) {
    const std::optional<std::string> id = call.text("confirmationId");
    if (id) {
      Status decided = refuse_if_rejected(
          call, [&](const PendingConfirmation& request) { return request.confirmation_id == *id; });
      if (!decided.ok()) return Error{decided.error()};
    }
    const bool approved =
        id && redeem_approval(call, [&](const PendingConfirmation& request) {
          return request.confirmation_id == *id && request.action == kDisconnectAction;
        });
    if (!approved) return request_disconnect_confirmation(call);
    return redeem_disconnect_request(call, *id);
  }
  auto stopped = host_disconnect(call.env, call.engine);
  if (!stopped.ok()) return Error{stopped.error()};
  return ToolOutcome{std::move(stopped).value(), AuditNote{"ok", "已断开 VPN 连接", std::nullopt},
                     true};
}

Result<ToolOutcome> get_vpn_status_tool(const ToolCall& call) {
  const ExitProbe exit_probe =
      call.flag("probeExitIp").value_or(true) ? ExitProbe::kMeasure : ExitProbe::kSkip;
  auto status = host_vpn_status(call.env, exit_probe, call.engine, call.endpoints);
  if (!status.ok()) return Error{status.error()};
  const Json& answer = status.value();
  const bool is_connected =
      answer.is_object() && answer.contains("connected") && answer["connected"] == true;
  std::string summary =
      std::string("读取 VPN 状态（connected=") + (is_connected ? "true" : "false") + "）";
  const std::optional<std::uint64_t> version = answered_policy_version(status.value());
  return ToolOutcome{std::move(status).value(), AuditNote{"ok", std::move(summary), version},
                     false};
}

Result<ToolOutcome> list_servers_tool(const ToolCall& call) {
  Json servers = Json::array();
  for (const Json& node : list_authorized_nodes(call.env))
    servers.push_back(sanitize_node_metadata(node, "account").to_json());
  const std::size_t count = servers.size();
  Json answer{{"count", count},
              {"note", "所有节点私钥、UUID 与订阅链接均已脱敏隐藏。"},
              {"servers", std::move(servers)}};
  return ToolOutcome{
      std::move(answer),
      AuditNote{"ok", "列出已授权可用节点（共 " + std::to_string(count) + " 个）", std::nullopt},
      false};
}

Result<ToolOutcome> diagnose_connection_tool(const ToolCall& call) {
  if (Status allowed = check_diagnose_rate_limit(call.runtime, call.agent.id); !allowed.ok())
    return Error{allowed.error()};
  const std::optional<std::string> target = call.text("target");
  if (!target) return Error{std::string(kMissingDiagnoseTarget)};
  auto diagnosis =
      host_diagnose_connection(call.env, *target, call.endpoints, call.engine.scutil_runner.get());
  if (!diagnosis.ok()) return Error{diagnosis.error()};
  const std::string route =
      json_string_member(diagnosis.value(), "expectedRoute").value_or("unknown");
  const std::optional<std::uint64_t> version = answered_policy_version(diagnosis.value());
  return ToolOutcome{
      std::move(diagnosis).value(),
      AuditNote{"ok", "诊断目标 " + *target + "（匹配出站：" + route + "）", version}, false};
}

Result<ToolOutcome> connect_vpn_tool(const ToolCall& call) {
  const AgentPermissions& grants = call.agent.permissions;
  if (!grants.allow_connect)
    return Error{"PERMISSION_DENIED: 用户未授权此 Agent 自动发起 VPN 连接。"};
  const std::optional<std::string> node_id = call.text("nodeId");
  if (node_id && !grants.allow_switch_node) {
    const std::optional<std::string> key = call.env.state->active_node_key.get();
    if (key && key->substr(0, key->find('|')) != *node_id)
      return Error{"PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。"};
  }
  // Smart split sends domestic traffic around the tunnel. What the user runs is the baseline: the
  // running tunnel's flag, else the last connection's (the page keeps its preference in its own
  // storage and hands it over only with a connect), and off before any connection of this run.
  // An agent connects with the baseline, may ask for it off, and may ask for it on beyond it only
  // with the grant to add direct routes. The flag serves this connection alone; the policy keeps
  // its own, and the status and the diagnosis report the running one.
  const bool baseline = call.env.state->active_smart_split.get();
  const bool smart_split = call.flag("smartSplit").value_or(baseline);
  if (smart_split && !baseline && !grants.allow_add_direct_rules)
    return Error{
        "PERMISSION_DENIED: 用户未授权此 Agent 开启智能分流（开启后国内流量将不经 VPN 直连）。"};

  const std::uint64_t generation = call.env.state->begin_connect();
  Result<Json> status = [&] {
    const OperationLock::Guard operation = call.env.state->operation_lock.lock();
    return connect_under_lock(call, generation, node_id, smart_split);
  }();
  if (!status.ok()) return Error{status.error()};
  std::string node = "default";
  if (status.value().is_object() && status.value().contains("currentNode"))
    node = json_string_member(status.value()["currentNode"], "id").value_or("default");
  const std::optional<std::uint64_t> version = answered_policy_version(status.value());
  return ToolOutcome{std::move(status).value(), AuditNote{"ok", "连接 VPN 节点 " + node, version},
                     true};
}

}  // namespace mivra
