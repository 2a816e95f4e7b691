import type { Translate } from "../i18n/types.ts";
import { PATTERNS } from "../i18n/patterns.ts";

// Texts the local agent service writes (snapshot reasons, audit lines, confirmation summaries,
// its answers to the page's commands) are Chinese; the known ones are shown in the page's
// language, any other as it came.
const known = (zh: string, en: string): readonly [string, string] => [zh, en];
const FIXED_TEXTS = [
  known("初始安全基线配置", "Initial safe baseline"),
  known("查询平台、内核与预授权能力边界", "Queried platform, core and pre-authorized capabilities"),
  known("已断开 VPN 连接", "Disconnected the VPN"),
  known("客户端内应用分流变更", "Applied routing change in the app"),
  known(
    "请求断开 VPN（超出预授权，等待用户在客户端确认）",
    "Requested a VPN disconnect (beyond pre-authorization, awaiting confirmation in the app)",
  ),
  known(
    "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）",
    "Turned off the local MCP service in settings (the VPN tunnel stays up)",
  ),
  known("未找到该预览方案。", "The previewed plan was not found."),
  known(
    "该预览方案已过期，请重新预览后再应用。",
    "The previewed plan has expired. Preview it again before applying it.",
  ),
  known(
    "分流配置在预览后已被修改，该预览方案已失效，请重新预览后再应用。",
    "The routing changed after the preview, so the plan no longer holds. Preview it again before applying it.",
  ),
  known("未找到指定的快照。", "The snapshot was not found."),
  known("当前没有可恢复的快照。", "There is no snapshot to restore."),
  known("未找到指定的 Agent。", "The agent was not found."),
  known("未找到该待确认请求。", "The request awaiting confirmation was not found."),
  known(
    "该请求已执行完毕，不能再更改决定。",
    "The request has already been carried out; the decision can no longer be changed.",
  ),
  known("Agent 名称不能为空且不能超过 64 个字符。", "The agent name must not be empty or longer than 64 characters."),
  known("MIVRA App 用户", "MIVRA app user"),
];

const notRestored = (error: string) =>
  `Applying failed, and the restored previous safe configuration could not be saved (${error}); the applied rules stay saved`;

// English of the agent service's built texts, by the id of the pattern (i18n/patterns.ts) that
// reads their parts; the other languages take the pattern's template.
const BUILT_TEXTS: Partial<Record<string, (parts: string[]) => string>> = {
  mcpAuditStatus: ([connected]) => `Read VPN status (connected=${connected})`,
  mcpAuditConnect: ([route]) => `Connected VPN route ${route}`,
  mcpAuditListed: ([count]) => `Listed authorized routes (${count})`,
  mcpAskDisconnect: ([agent]) => `Agent '${agent}' asks to disconnect the running VPN tunnel`,
  mcpAuditEnabled: ([port]) => `Turned on the local MCP service in settings (127.0.0.1:${port})`,
  mcpAuditAgentCreated: ([agent, client]) => `Created access credentials for agent '${agent}' (${client})`,
  mcpAuditAgentUpdated: ([id]) => `Updated the permissions of agent (${id})`,
  mcpAuditAgentRevoked: ([agent]) => `Revoked the credentials of agent '${agent}' (the VPN connection is unaffected)`,
  mcpAuditApproved: ([agent, id]) => `Approved the request of agent '${agent}' (${id})`,
  mcpAuditRejected: ([agent, id]) => `Rejected the request of agent '${agent}' (${id})`,
  mcpAuditRestored: ([snapshot]) => `Restored snapshot ${snapshot}`,
  mcpAuditRuleRemoved: ([rule]) => `Removed custom routing rule ${rule}`,
  mcpSnapshotPlanApplied: ([plan]) => `Plan ${plan} applied in the app`,
  mcpSnapshotRuleRemoved: ([rule]) => `Rule ${rule} removed`,
  mcpSnapshotBeforePlan: ([plan]) => `Automatic safety snapshot before applying plan ${plan}`,
  mcpSnapshotBeforeRollback: ([snapshot]) => `Backup before rolling back to ${snapshot}`,
  mcpAskApplyPlan: ([agent, plan, added, removed]) =>
    `Agent '${agent}' asks to apply routing plan ${plan} (${added} added, ${removed} removed, with direct-range changes)`,
  mcpAskRollback: ([agent, snapshot]) =>
    `Agent '${agent}' asks to roll the routing back to snapshot ${snapshot} (with direct-range or smart-routing changes)`,
  mcpApplyRestored: ([reason]) => `Applying failed, so the previous safe configuration was restored: ${reason}`,
  mcpApplyNotRestoredPrevious: ([error, reason]) =>
    `${notRestored(error)} and the VPN still runs the rules from before: ${reason}`,
  mcpApplyNotRestoredApplied: ([error, reason]) => `${notRestored(error)} and the VPN runs them: ${reason}`,
  mcpApplyNotRestoredDisconnected: ([error, reason]) => `${notRestored(error)} and the VPN is not connected: ${reason}`,
  mcpAuditAutoRollback: ([plan, reason, snapshot, version]) =>
    `Plan ${plan} failed verification (${reason}); rolled back automatically to safety snapshot ${snapshot} (v${version})`,
  mcpAuditRollbackNotSaved: ([plan, reason, snapshot, error, version]) =>
    `Plan ${plan} failed verification (${reason}); the rollback to safety snapshot ${snapshot} could not be saved (${error}); the policy stays at v${version}`,
};

export function agentServiceText(text: string, t: Translate): string {
  const fixed = FIXED_TEXTS.find(([zh]) => zh === text);
  if (fixed) {
    const [zh, en] = fixed;
    return t(zh, en);
  }
  for (const pattern of PATTERNS) {
    const build = BUILT_TEXTS[pattern.id];
    const match = build && pattern.re.exec(text);
    if (!match) continue;
    const english = build(match.slice(1));
    return t(text, english);
  }
  return text;
}
