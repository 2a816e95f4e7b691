// The agent tools that look at or change the connection.

#include <algorithm>

#include "base/time.h"
#include "mcp/confirmations.h"
#include "mcp/host_actions.h"
#include "mcp/tool_bodies.h"
#include "profile/tunnel_mode_preference.h"
#include "routing/service_presets.h"

namespace mivra {
namespace {

constexpr std::string_view kDisconnectAction = "disconnect_vpn";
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

// Redeems the agent's approved disconnect request `id` (consumed, so it serves once); false when
// there is none that stands now.
bool redeem_disconnect_approval(const ToolCall& call, const std::string& id) {
  const std::uint64_t now = now_secs();
  return call.runtime.settings.with([&](McpSettings& settings) {
    auto& list = settings.pending_confirmations;
    const auto found = std::find_if(list.begin(), list.end(), [&](const PendingConfirmation& c) {
      return c.confirmation_id == id && c.agent_id == call.agent.id &&
             c.action == kDisconnectAction && c.status == kConfirmationApproved &&
             c.expires_at > now;
    });
    if (found == list.end()) return false;
    found->status = kConfirmationConsumed;
    found->resolved_at = now;
    (void)call.runtime.save_settings(settings);
    return true;
  });
}

ToolOutcome request_disconnect_confirmation(const ToolCall& call) {
  const std::uint64_t now = now_secs();
  PendingConfirmation request;
  request.confirmation_id =
      "confirm_disc_" + std::to_string(now) + "_" + confirmation_suffix();
  request.agent_id = call.agent.id;
  request.agent_name = call.agent.name;
  request.action = kDisconnectAction;
  request.summary = "Agent '" + call.agent.name + "' 请求断开当前正在运行的 VPN 隧道连接";
  request.status = kConfirmationPending;
  request.created_at = now;
  request.expires_at = now + kDisconnectRequestLifetimeSecs;
  call.runtime.settings.with([&](McpSettings& settings) {
    add_pending_confirmation(settings, request, now);
    (void)call.runtime.save_settings(settings);
  });
  Json answer{{"confirmationId", request.confirmation_id},
              {"message",
               "断开 VPN 连接属于高风险操作，超出当前 Agent 预授权范围。已在 MIVRA "
               "客户端生成确认请求，请用户在客户端点击『批准并执行』。"},
              {"status", kNeedsConfirmation}};
  return ToolOutcome{std::move(answer),
                     AuditNote{"pending_confirmation",
                               "请求断开 VPN（超出预授权，等待用户在客户端确认）", std::nullopt},
                     true};
}

}  // namespace

Result<ToolOutcome> get_capabilities_tool(const ToolCall& call) {
  const std::optional<std::string> active = call.env.state->active_mode.get();
  const std::string preferred = read_preferred_tunnel_mode_from_dir(call.env.data_dir);
  const std::string effective = active.value_or(preferred);

  Json answer = Json::object();
  answer["platform"] = "macos";
  answer["kernel"] = Json{{"architecture", "single_vpn_exit_plus_direct"},
                          {"multiOutboundSupported", false},
                          {"name", "sing-box"},
                          {"version", "1.14.3"}};
  answer["tunnelMode"] = Json{{"activeMode", active ? Json(*active) : Json(nullptr)},
                              {"effectiveMode", effective},
                              {"preferredMode", preferred}};
  answer["supportedRuleTypes"] = supported_rule_types(effective == "tun");
  answer["verifiedServicePresets"] =
      to_value_json(load_service_presets_from_json(service_preset_manifest()));
  answer["agentAuthorization"] = agent_authorization(call.agent);
  return ToolOutcome{std::move(answer),
                     AuditNote{"ok", "查询平台、内核与预授权能力边界", std::nullopt}, false};
}

Result<ToolOutcome> disconnect_vpn_tool(const ToolCall& call) {
  if (!call.agent.permissions.allow_disconnect) {
    const std::optional<std::string> id = call.text("confirmationId");
    if (!id || !redeem_disconnect_approval(call, *id)) return request_disconnect_confirmation(call);
  }
  auto stopped = host_disconnect(call.env, call.engine);
  if (!stopped.ok()) return Error{stopped.error()};
  return ToolOutcome{std::move(stopped).value(), AuditNote{"ok", "已断开 VPN 连接", std::nullopt},
                     true};
}

}  // namespace mivra
