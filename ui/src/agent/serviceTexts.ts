import type { Translate } from "../i18n/types.ts";
import { PATTERNS, type TextPattern } from "../i18n/patterns.ts";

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
  known("未找到指定的自定义规则。", "The custom rule was not found."),
  known("当前没有可恢复的快照。", "There is no snapshot to restore."),
  known("未找到指定的 Agent。", "The agent was not found."),
  known("未找到该待确认请求。", "The request awaiting confirmation was not found."),
  known(
    "该请求已执行完毕，不能再更改决定。",
    "The request has already been carried out; the decision can no longer be changed.",
  ),
  known(
    "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。",
    "This request has expired and can no longer be approved; if it is still needed, ask the agent to make it again.",
  ),
  known("Agent 名称不能为空且不能超过 64 个字符。", "The agent name must not be empty or longer than 64 characters."),
  known("MIVRA App 用户", "MIVRA app user"),
  known("INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。", "INSUFFICIENT_SCOPE: This agent lacks the 'read' scope."),
  known(
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法连接或切换 VPN。",
    "INSUFFICIENT_SCOPE: This agent lacks the 'modify' scope, so it cannot connect or switch the VPN.",
  ),
  known(
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。",
    "INSUFFICIENT_SCOPE: This agent lacks the 'modify' scope.",
  ),
  known(
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'diagnose' 权限。",
    "INSUFFICIENT_SCOPE: This agent lacks the 'diagnose' scope.",
  ),
  known("INSUFFICIENT_SCOPE: 当前 Agent 缺少预览权限。", "INSUFFICIENT_SCOPE: This agent may not preview changes."),
  known(
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法应用分流规则。",
    "INSUFFICIENT_SCOPE: This agent lacks the 'modify' scope, so it cannot apply routing rules.",
  ),
  known(
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法回滚分流配置。",
    "INSUFFICIENT_SCOPE: This agent lacks the 'modify' scope, so it cannot roll back the routing.",
  ),
  known(
    "MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。",
    "MCP_DISABLED: The local MCP service was turned off in the app's settings.",
  ),
  known("MCP_DISABLED: 本地 MCP 服务未开启。", "MCP_DISABLED: The local MCP service is not turned on."),
  known("MISSING_HOST: 缺少 Host 请求头。", "MISSING_HOST: The Host header is missing."),
  known(
    "FORBIDDEN_ORIGIN: 拒绝沙箱或文件页面 Origin: null 请求。",
    "FORBIDDEN_ORIGIN: Refused a request from a sandboxed or file page (Origin: null).",
  ),
  known(
    "MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。",
    "MISSING_TOKEN: The Authorization: Bearer <token> header is missing.",
  ),
  known("EMPTY_TOKEN: 访问凭证不能为空。", "EMPTY_TOKEN: The access token must not be empty."),
  known("INVALID_TOKEN: 未知的 Agent 访问凭证。", "INVALID_TOKEN: Unknown agent access token."),
  known(
    "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。",
    "MISSING_TARGET: Give the target domain or URL to diagnose.",
  ),
  known(
    "FORBIDDEN_TARGET: 禁止使用诊断工具探测本机或内网主机（localhost / .local）。",
    "FORBIDDEN_TARGET: The diagnostics may not probe this machine or hosts on the local network (localhost / .local).",
  ),
  known("INVALID_TARGET: 诊断目标不能为空。", "INVALID_TARGET: The diagnostic target must not be empty."),
  known(
    "NO_AUTHORIZED_NODES: 当前账号没有已授权的可用节点。",
    "NO_AUTHORIZED_NODES: This account has no authorized routes.",
  ),
  known(
    "PERMISSION_DENIED: 用户未授权此 Agent 自动发起 VPN 连接。",
    "PERMISSION_DENIED: The user has not allowed this agent to connect the VPN.",
  ),
  known(
    "PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。",
    "PERMISSION_DENIED: The user has not allowed this agent to switch the VPN route in use.",
  ),
  known(
    "PERMISSION_DENIED: 用户未授权此 Agent 开启智能分流（开启后国内流量将不经 VPN 直连）。",
    "PERMISSION_DENIED: The user has not allowed this agent to turn on smart routing (domestic traffic would then bypass the VPN).",
  ),
  known("MISSING_RULES: 请提供 rules 数组。", "MISSING_RULES: Give a rules array."),
  known("SNAPSHOT_EMPTY: 当前没有可恢复的历史快照。", "SNAPSHOT_EMPTY: There is no earlier snapshot to restore."),
  known(
    "MISSING_PLAN_ID: 请提供 preview_routing_rules 生成的 planId。",
    "MISSING_PLAN_ID: Give the planId that preview_routing_rules returned.",
  ),
  known(
    "INVALID_RULES_EMPTY: 拟议规则列表不能为空。",
    "INVALID_RULES_EMPTY: The proposed rule list must not be empty.",
  ),
  known(
    "INVALID_RULES_TOO_MANY: 单次最多允许预览或变更 50 条规则。",
    "INVALID_RULES_TOO_MANY: At most 50 rules can be previewed or changed at once.",
  ),
  known(
    "SIMULATED_KERNEL_VERIFICATION_FAILURE: 模拟内核重载后目标路径校验失败，触发本地自动回滚保护。",
    "SIMULATED_KERNEL_VERIFICATION_FAILURE: Simulated failure of the target path check after the core reload; the local automatic rollback took over.",
  ),
  known("当前连接缺少活动节点上下文。", "The connection has no active route context."),
  known("策略存储不可用。", "The routing policy store is unavailable."),
  known(
    "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: 当前移动平台不支持 process_name 进程规则；拒绝静默降级为全局规则。",
    "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: process_name rules are not supported on this mobile platform; they are refused rather than silently widened into global rules.",
  ),
  known(
    "PROCESS_RULE_REQUIRES_TUN_MODE: 当前处于系统代理（proxy）模式，内核无法识别发起连接的本地进程名；请先切换到 TUN 虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为全局规则。",
    "PROCESS_RULE_REQUIRES_TUN_MODE: In system proxy (proxy) mode the core cannot tell which local process opened a connection. Switch to TUN mode before using process_name rules; they are never silently turned into global rules.",
  ),
  known(
    "进程名称不能为空且长度不能超过 120 个字符。",
    "A process name must not be empty or longer than 120 characters.",
  ),
  known(
    "process_name 仅支持可执行文件名称（如 chrome.exe、curl.exe 或 Claude），不支持路径或通配符。",
    "process_name takes only an executable's name (such as chrome.exe, curl.exe or Claude), no paths or wildcards.",
  ),
  known(
    "隧道保持安全保护状态，未退化为全局直连",
    "the tunnel stays protected and did not fall back to sending everything directly",
  ),
  known(
    "VPN 当前处于未连接状态（隧道已停止，未能恢复），流量不受隧道保护，请重新连接",
    "the VPN is now disconnected (the tunnel stopped and could not be restored), so traffic is not protected by the tunnel; reconnect",
  ),
  known(
    "VPN 当前处于未连接状态，恢复后的配置将在下次连接时生效",
    "the VPN is not connected; the restored configuration takes effect on the next connection",
  ),
  known("恢复验证：通过", "restore check: passed"),
  known("恢复验证：已还原配置", "restore check: configuration put back"),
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
  mcpRefusalRepeats: ([refusal, count]) => `${refusal} (${count} times)`,
  mcpAuditDiagnosed: ([target, outbound]) => `Diagnosed target ${target} (matched outbound: ${outbound})`,
  mcpAuditPreviewed: ([plan, added, removed, conflicts]) =>
    `Previewed routing plan ${plan} (+${added} / -${removed}, conflicts: ${conflicts})`,
  mcpAuditApplyAsked: ([plan]) => `Asked to apply routing plan ${plan} (awaiting confirmation in the app)`,
  mcpAuditApplied: ([plan, version, snapshot]) =>
    `Applied routing plan ${plan} -> policy version v${version} (safety snapshot ${snapshot})`,
  mcpAuditRollbackAsked: ([snapshot]) =>
    `Asked to roll the routing back to snapshot ${snapshot} (beyond pre-authorization, awaiting confirmation in the app)`,
  mcpAuditRolledBack: ([snapshot, version]) =>
    `Rolled back to safety snapshot ${snapshot} -> policy version v${version}`,
  mcpAuditAlreadyDisconnected: ([request]) =>
    `The VPN was already disconnected (approved disconnect request ${request})`,
  mcpAuditDisconnectApproved: ([request]) => `Disconnected the VPN (approved disconnect request ${request})`,
  mcpServiceStartFailed: ([port, reason]) => `Could not start the local MCP service on 127.0.0.1:${port}: ${reason}`,
  mcpRefusedHost: ([host]) =>
    `FORBIDDEN_HOST: Refused a Host header that is not this machine (${host}), as a guard against DNS rebinding.`,
  mcpRefusedBadOrigin: ([origin]) => `FORBIDDEN_ORIGIN: Malformed Origin header (${origin}).`,
  mcpRefusedOrigin: ([origin]) => `FORBIDDEN_ORIGIN: Refused a cross-site request from a web page (Origin ${origin}).`,
  mcpRefusedPeer: ([uid]) =>
    `FORBIDDEN_PEER: Refused a connection from a program of another user on this machine (uid ${uid}): the local MCP service only accepts programs of the current user.`,
  mcpRefusedRevoked: ([agent]) => `REVOKED_TOKEN: The user revoked the access token of agent '${agent}'.`,
  mcpRefusedTool: ([tool]) => `UNKNOWN_TOOL: Unknown MCP tool '${tool}'.`,
  mcpRefusedNode: ([node]) => `NODE_NOT_AUTHORIZED: Route '${node}' does not exist or is not authorized for this user.`,
  mcpRefusedAddress: ([address]) =>
    `FORBIDDEN_TARGET: Private, loopback or reserved IP addresses may not be probed (${address}).`,
  mcpRefusedRate: ([limit]) =>
    `RATE_LIMIT_EXCEEDED: Too many diagnostic requests (at most ${limit} per agent per minute). Try again later.`,
  mcpRefusedUrl: ([url]) => `INVALID_TARGET: Invalid URL '${url}'`,
  mcpRefusedUrlHost: ([url]) => `INVALID_TARGET: The URL has no host name '${url}'`,
  mcpRefusedTarget: ([target]) => `INVALID_TARGET: Target '${target}' is not a valid public domain or IP address.`,
  mcpRefusedRules: ([reason]) => `INVALID_RULES_FORMAT: Invalid rules: ${reason}`,
  mcpRefusedKey: ([key, firstPlan, plan]) =>
    `IDEMPOTENCY_KEY_CONFLICT: Idempotency key '${key}' was already used for routing plan '${firstPlan}' and cannot be used for plan '${plan}'.`,
  mcpRefusedPlanMissing: ([plan]) =>
    `PLAN_NOT_FOUND: Routing plan '${plan}' was not found. Call preview_routing_rules first.`,
  mcpRefusedPlanExpired: ([plan]) => `PLAN_EXPIRED: Routing plan '${plan}' has expired. Preview again for a new plan.`,
  mcpRefusedVersion: ([expected, current]) =>
    `POLICY_VERSION_CONFLICT (409): Expected policy version v${expected}, but it is now v${current}. Another change altered the routing; preview again.`,
  mcpRefusedPlanVersion: ([plan, base, current]) =>
    `POLICY_VERSION_CONFLICT (409): Plan '${plan}' was built on the old version v${base}, but the policy is now at v${current}. Call preview_routing_rules again so that no change overwrites another.`,
  mcpRefusedSnapshot: ([snapshot]) => `SNAPSHOT_NOT_FOUND: Snapshot '${snapshot}' was not found.`,
  mcpUserRejected: ([request]) =>
    `USER_REJECTED: The user rejected request '${request}' in the MIVRA app; it will not be carried out. If the change is still needed, preview again and make a new request.`,
  mcpPathMismatch: ([target, expected, observed]) =>
    `PATH_MISMATCH: Target ${target} should go via '${expected}', but the core sent it via '${observed}'.`,
  mcpRuleNotInForce: ([rule, target, earlier]) =>
    `RULE_NOT_IN_FORCE: New rule ${rule} will not apply to target ${target}: the earlier rule ${earlier} matches it first. Remove or change that rule, then preview again.`,
  mcpConflictCustom: ([value, type, outbound, newOutbound]) =>
    `An existing custom rule routes ${value} (${type}) to ${outbound}; the new plan changes it to ${newOutbound}.`,
  mcpConflictSmartSplit: ([domain, suffix]) =>
    `Domain ${domain} matched the built-in smart-routing domestic direct rule (.${suffix} -> direct); this rule takes precedence and forces it through the VPN proxy (proxy).`,
  mcpRuleInvalidDomain: ([rule, domain]) =>
    `INVALID_DOMAIN: Rule #${rule}: domain '${domain}' is invalid (no wildcards, IP addresses or match-all).`,
  mcpRuleInvalidSuffix: ([rule, suffix]) =>
    `INVALID_DOMAIN_SUFFIX: Rule #${rule}: domain suffix '${suffix}' is invalid.`,
  mcpRuleInvalidKeyword: ([rule, keyword]) =>
    `INVALID_DOMAIN_KEYWORD: Rule #${rule}: domain keyword '${keyword}' is invalid or too broad (at least 3 characters, and not a top-level domain).`,
  mcpRuleInvalidCidr: ([rule, reason]) => `INVALID_IP_CIDR: Rule #${rule}: ${reason}`,
  mcpRuleInvalidProcess: ([rule, reason]) => `INVALID_PROCESS_NAME: Rule #${rule}: ${reason}`,
  mcpRuleUnknownPreset: ([preset, presets]) =>
    `UNKNOWN_SERVICE_PRESET: No verified service preset '${preset}'. So that a model cannot invent the domains a service needs, only the built-in verified presets may be used: [${presets}].`,
  mcpRuleUnsupportedType: ([type]) =>
    `UNSUPPORTED_RULE_TYPE: Rule type '${type}' is not supported. Only the types the core really supports are open: domain, domain_suffix, domain_keyword, ip_cidr, process_name (TUN mode only) and service_preset.`,
  mcpRuleUnsupportedOutbound: ([rule, outbound]) =>
    `UNSUPPORTED_OUTBOUND: Rule #${rule}: outbound '${outbound}' is not supported. The core supports only 'proxy' (the current VPN exit) and 'direct' (direct connection).`,
  mcpRuleCidrNoPrefix: ([cidr]) => `An IP CIDR rule must include a prefix length (for example 1.2.3.0/24): ${cidr}`,
  mcpRuleCidrBadAddress: ([address]) => `Invalid IP address: ${address}`,
  mcpRuleCidrBadPrefix: ([prefix]) => `Invalid CIDR prefix length: ${prefix}`,
  mcpRuleCidrV6TooWide: ([prefix]) =>
    `Refused an overly broad IPv6 CIDR (/${prefix}); the prefix length must be between /16 and /128.`,
  mcpRuleCidrV4TooWide: ([prefix]) =>
    `Refused an overly broad IPv4 CIDR (/${prefix}); so that no traffic is hijacked by mistake, the prefix length must be between /8 and /32.`,
  mcpRuleCidrLocalV6: ([cidr]) => `Custom routing rules cannot be set for local or private IPv6 ranges (${cidr}).`,
  mcpRuleCidrLan: ([cidr]) => `Custom routing rules cannot be set for LAN or loopback ranges (${cidr}).`,
  mcpRuleCidrReserved: ([cidr]) =>
    `Custom routing rules cannot be set for private, loopback, link-local or reserved ranges (${cidr}).`,
  mcpRuleProcessBadChars: ([name]) => `The process name contains invalid characters: ${name}`,
  mcpAutoRollbackCompleted: ([reason, snapshot, version, tunnel, check]) =>
    `AUTO_ROLLBACK_COMPLETED: Verification failed while applying the routing plan (reason: ${reason}). Local protection automatically restored the previous safe configuration snapshot '${snapshot}' (policy version now v${version}; ${tunnel}; ${check}).`,
  mcpRandomSourceUnavailable: ([reason]) => `Could not open the system's random source /dev/urandom: ${reason}`,
  mcpRandomReadFailed: ([reason]) => `Could not read secure random numbers from the system: ${reason}`,
  mcpRuleInvalidOperation: ([operation]) =>
    `INVALID_OPERATION: Unsupported operation '${operation}'; only 'add', 'remove' or 'replace' are supported.`,
};

// A route the service names by its id is shown by its name where the page knows the route: the
// name takes the id's place in the service's own text, which is then translated as a whole.
function withRouteNames(
  text: string,
  pattern: TextPattern,
  routeName: (id: string) => string | undefined,
): [string, string[]] {
  const match = new RegExp(pattern.re.source, pattern.re.flags + "d").exec(text) as RegExpExecArray & {
    indices: [number, number][];
  };
  const parts = match.slice(1);
  let named = "";
  let end = 0;
  parts.forEach((part, index) => {
    const name = pattern.routes.includes(index + 1) ? routeName(part) : undefined;
    if (name === undefined) return;
    const [from, to] = match.indices[index + 1];
    named += text.slice(end, from) + name;
    end = to;
    parts[index] = name;
  });
  return [named + text.slice(end), parts];
}

export function agentServiceText(
  text: string,
  t: Translate,
  routeName: (id: string) => string | undefined = () => undefined,
): string {
  const fixed = FIXED_TEXTS.find(([zh]) => zh === text);
  if (fixed) {
    const [zh, en] = fixed;
    return t(zh, en);
  }
  for (const pattern of PATTERNS) {
    const build = BUILT_TEXTS[pattern.id];
    if (!build || !pattern.re.test(text)) continue;
    const [named, parts] = withRouteNames(text, pattern, routeName);
    const english = build(
      parts.map((part, index) => (pattern.texts?.includes(index + 1) ? agentServiceText(part, t) : part)),
    );
    return t(named, english);
  }
  return text;
}
