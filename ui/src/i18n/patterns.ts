// Dynamic page texts, matched over the whole Chinese text. `routes` lists the
// capture numbers that hold a route name, localised before they fill a template;
// `texts` those that hold another such text (a refusal inside an audit line), shown in the
// page's language too; `count` the capture whose number chooses the template's plural form.
export interface TextPattern {
  id: string;
  re: RegExp;
  routes: number[];
  texts?: number[];
  count?: number;
}

export const PATTERNS: readonly TextPattern[] = [
  { id: "pingProgress", re: /^测速中 (\d+\/\d+)$/, routes: [] },
  { id: "routesImported", re: /^(\d+) 条线路已导入$/, routes: [], count: 1 },
  { id: "routeSelected", re: /^已选择线路：(.+)。点击电源按钮连接。$/, routes: [1] },
  { id: "switching", re: /^正在切换到 (.+)…$/, routes: [1] },
  { id: "switched", re: /^已切换到 (.+)。$/, routes: [1] },
  { id: "switchFailed", re: /^切换到 (.+) 失败：(.+)请重新连接。$/s, routes: [1] },
  { id: "connectFailed", re: /^连接 (.+?) 失败：(.+)$/s, routes: [1] },
  { id: "pingingAll", re: /^正在并行测速 (\d+) 条线路…$/, routes: [], count: 1 },
  { id: "fastest", re: /^⚡ (?:已自动优选最快节点|并行测速完成，最快节点)：(.+)（(\d+) ms）$/, routes: [1] },
  { id: "testDone", re: /^测试完成：(\d+\/\d+) 次成功，中位耗时 (\d+) ms。$/, routes: [] },
  { id: "adblockBuiltin", re: /^当前内置 (\d+) 条域名规则；更新后会在需要时恢复连接。$/, routes: [], count: 1 },
  { id: "onlineCounts", re: /^已登录 ((?:\d+|–)\/(?:\d+|–)) · VPN 在线 ((?:\d+|–)\/(?:\d+|–))$/, routes: [] },
  {
    id: "revokeDevice",
    re: /^(.+) 的登录会话将立即失效并释放 1 个在线设备名额；若该设备正在连接 VPN，将在下一次心跳校验时自动断开。$/,
    routes: [],
  },
  { id: "subscriptionImported", re: /^订阅导入成功，已添加 (\d+) 条线路。$/, routes: [], count: 1 },
  { id: "subscriptionSkipped", re: /^已跳过 (\d+) 条无法使用的线路：$/, routes: [], count: 1 },
  {
    id: "adblockRules",
    re: /^当前规则包含 (\d+) 个域名。仅 VPN 连接期间有效，无法移除所有视频广告。$/,
    routes: [],
    count: 1,
  },
  { id: "daysLeft", re: /^(\d+) 天$/, routes: [], count: 1 },
  { id: "disconnectedAfterError", re: /^(.+) 当前已断开连接。$/, routes: [] },
  { id: "routeCount", re: /^(\d+) 条$/, routes: [], count: 1 },
  { id: "deviceLimit", re: /^电脑、平板、手机最多 (\d+) 台同时在线$/, routes: [], count: 1 },
  { id: "mcpRunning", re: /^运行中 \(127\.0\.0\.1:(\d+)\) · (\d+) 个授权 Agent · (\d+) 条自定义分流规则$/, routes: [] },
  { id: "mcpPending", re: /^(\d+) 待确认$/, routes: [], count: 1 },
  { id: "guestId", re: /^游客 ID：(.+) · 可绑定登录信息$/, routes: [] },
  // The agent-service page.
  { id: "mcpStarted", re: /^本地 MCP 服务已启动（127\.0\.0\.1:(\d+)）$/, routes: [] },
  { id: "mcpAgentCreated", re: /^已为「(.+)」生成专属接入凭证$/, routes: [] },
  { id: "mcpTokenIssued", re: /^🎉 已生成「(.+)」的访问令牌（仅明文显示一次）$/, routes: [] },
  { id: "mcpAgentRevoked", re: /^已撤销「(.+)」的授权（VPN 隧道保持原状态不断开）$/, routes: [] },
  { id: "mcpRevokeAsk", re: /^撤销「(.+)」的授权？$/, routes: [] },
  { id: "mcpCopied", re: /^已复制 (.+)$/, routes: [] },
  { id: "mcpRollbackSnapshots", re: /^一键恢复上一安全配置（共 (\d+) 份快照）$/, routes: [], count: 1 },
  { id: "mcpActiveRules", re: /^当前生效的自定义分流规则（(\d+)）$/, routes: [] },
  { id: "mcpSnapshots", re: /^历史安全快照（最近 (\d+) 份）$/, routes: [], count: 1 },
  { id: "mcpAuditLog", re: /^操作审计日志（最近 (\d+) 条）$/, routes: [], count: 1 },
  { id: "mcpRuleCount", re: /^(\d+) 条规则$/, routes: [], count: 1 },
  { id: "mcpStalePlan", re: /^该方案基于策略版本 v(\d+)，当前已是 v(\d+)，请重新预览后再应用。$/, routes: [] },
  // The core's refusals of a route's server or protocol before any core starts for it.
  { id: "nodeServerNotPublic", re: /^线路「(.+)」的服务器 (\S+) 不是公网地址，已拒绝使用。$/s, routes: [1] },
  {
    id: "nodeServerResolvesLocal",
    re: /^线路「(.+)」的服务器 (\S+) 解析到非公网地址 (\S+)，已拒绝使用。$/s,
    routes: [1],
  },
  { id: "nodeServerUnresolved", re: /^线路「(.+)」的服务器 (\S+) 无法解析：(.*)$/s, routes: [1] },
  { id: "unsupportedProtocol", re: /^不支持或不允许的代理出站协议：(.+)$/s, routes: [] },
  { id: "unsupportedSetting", re: /^线路使用了代理核心不支持的设置：(.+)$/s, routes: [] },
  // The core's subscription download.
  { id: "subscriptionHttpStatus", re: /^订阅服务器返回 HTTP (\d+)。$/, routes: [] },
  // The local agent service's audit lines and confirmation summaries.
  { id: "mcpAuditStatus", re: /^读取 VPN 状态（connected=(.+)）$/, routes: [] },
  { id: "mcpAuditConnect", re: /^连接 VPN 节点 (.+)$/s, routes: [1] },
  { id: "mcpAuditListed", re: /^列出已授权可用节点（共 (\d+) 个）$/, routes: [] },
  { id: "mcpAskDisconnect", re: /^Agent '(.+)' 请求断开当前正在运行的 VPN 隧道连接$/s, routes: [] },
  { id: "mcpAuditEnabled", re: /^用户在设置中开启本地 MCP 服务（127\.0\.0\.1:(\d+)）$/, routes: [] },
  { id: "mcpAuditAgentCreated", re: /^创建 Agent 授权凭证 '(.+)' \((.+)\)$/s, routes: [] },
  { id: "mcpAuditAgentUpdated", re: /^更新 Agent \((.+)\) 的权限范围$/s, routes: [] },
  { id: "mcpAuditAgentRevoked", re: /^已撤销 Agent '(.+)' 的授权凭证（不影响当前 VPN 连接）$/s, routes: [] },
  { id: "mcpAuditApproved", re: /^用户已批准 Agent '(.+)' 的请求 \((.+)\)$/s, routes: [] },
  { id: "mcpAuditRejected", re: /^用户已拒绝 Agent '(.+)' 的请求 \((.+)\)$/s, routes: [] },
  { id: "mcpAuditRestored", re: /^一键恢复至快照 (.+)$/s, routes: [] },
  { id: "mcpAuditRuleRemoved", re: /^移除自定义分流规则 (.+)$/s, routes: [] },
  { id: "mcpSnapshotPlanApplied", re: /^客户端手动应用方案 (.+)$/s, routes: [] },
  { id: "mcpSnapshotRuleRemoved", re: /^移除规则 (.+)$/s, routes: [] },
  { id: "mcpSnapshotBeforePlan", re: /^应用计划 (.+) 前的自动安全快照$/s, routes: [] },
  { id: "mcpSnapshotBeforeRollback", re: /^回滚至 (.+) 前的备份$/s, routes: [] },
  {
    id: "mcpAskApplyPlan",
    re: /^Agent '(.+)' 请求应用分流计划 (\S+)（新增 (\d+) 条，移除 (\d+) 条，含直连范围变更）$/s,
    routes: [],
  },
  { id: "mcpAskRollback", re: /^Agent '(.+)' 请求回滚分流配置至快照 (\S+)（含直连范围或智能分流变更）$/s, routes: [] },
  { id: "mcpApplyRestored", re: /^应用失败，已自动恢复上一份安全配置：(.+)$/s, routes: [], texts: [1] },
  // The apply failed and its restore could not be saved: the save's error, then the failure.
  {
    id: "mcpApplyNotRestoredPrevious",
    re: /^应用失败，且未能保存恢复的上一份安全配置（(.+)）；已保存的仍是本次应用的规则，VPN 仍按应用前的规则运行：(.+)$/s,
    routes: [],
    texts: [2],
  },
  {
    id: "mcpApplyNotRestoredApplied",
    re: /^应用失败，且未能保存恢复的上一份安全配置（(.+)）；已保存的仍是本次应用的规则，VPN 正按这些规则运行：(.+)$/s,
    routes: [],
    texts: [2],
  },
  {
    id: "mcpApplyNotRestoredDisconnected",
    re: /^应用失败，且未能保存恢复的上一份安全配置（(.+)）；已保存的仍是本次应用的规则，VPN 未连接：(.+)$/s,
    routes: [],
    texts: [2],
  },
  // The agent's apply that failed its verification, rolled back or not.
  {
    id: "mcpAuditAutoRollback",
    re: /^应用计划 (\S+) 验证失败（(.+)），本地已自动回滚至安全快照 (\S+)（v(\d+)）$/s,
    routes: [],
    texts: [2],
  },
  {
    id: "mcpAuditRollbackNotSaved",
    re: /^应用计划 (\S+) 验证失败（(.+)），回滚至安全快照 (\S+) 未能保存（(.+)），仍为策略版本 v(\d+)$/s,
    routes: [],
    texts: [2],
  },
  // The local agent service's diagnose, preview, apply and rollback lines, its refusals of
  // agent requests (with how often a refusal repeated), the check failures an apply reports
  // and the conflicts a preview shows; route names, ids and user data keep their form.
  { id: "mcpRefusalRepeats", re: /^(.+)（共 (\d+) 次）$/s, routes: [], texts: [1] },
  { id: "mcpAuditDiagnosed", re: /^诊断目标 (.+)（匹配出站：(.+)）$/s, routes: [] },
  { id: "mcpAuditPreviewed", re: /^预览分流方案 (\S+)（\+(\d+) \/ -(\d+)，冲突 (\d+) 项）$/, routes: [] },
  { id: "mcpAuditApplyAsked", re: /^请求应用分流计划 (\S+)（等待用户在客户端确认）$/, routes: [] },
  { id: "mcpAuditApplied", re: /^已应用分流计划 (\S+) -> 策略版本 v(\d+)（安全快照 (\S+)）$/, routes: [] },
  { id: "mcpAuditRollbackAsked", re: /^请求回滚分流配置至快照 (\S+)（超出预授权，等待用户在客户端确认）$/, routes: [] },
  { id: "mcpAuditRolledBack", re: /^已回滚至安全快照 (\S+) -> 当前策略版本 v(\d+)$/, routes: [] },
  { id: "mcpAuditAlreadyDisconnected", re: /^VPN 已处于断开状态（已批准的断开请求 (\S+)）$/, routes: [] },
  { id: "mcpAuditDisconnectApproved", re: /^已断开 VPN 连接（已批准的断开请求 (\S+)）$/, routes: [] },
  { id: "mcpServiceStartFailed", re: /^无法在 127\.0\.0\.1:(\d+) 启动本地 MCP 服务：(.+)$/s, routes: [] },
  {
    id: "mcpRefusedHost",
    re: /^FORBIDDEN_HOST: 拒绝非本机 Host 请求头（(.+)），防范 DNS Rebinding 攻击。$/s,
    routes: [],
  },
  { id: "mcpRefusedBadOrigin", re: /^FORBIDDEN_ORIGIN: 非法的 Origin 请求头（(.+)）。$/s, routes: [] },
  { id: "mcpRefusedOrigin", re: /^FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（(.+)）的跨站请求。$/s, routes: [] },
  {
    id: "mcpRefusedPeer",
    re: /^FORBIDDEN_PEER: 拒绝本机其他系统用户（uid (\d+)）的程序连接：本地 MCP 服务只接受当前用户自己的程序。$/,
    routes: [],
  },
  { id: "mcpRefusedRevoked", re: /^REVOKED_TOKEN: Agent '(.+)' 的访问凭证已被用户撤销。$/s, routes: [] },
  { id: "mcpRefusedTool", re: /^UNKNOWN_TOOL: 未知的 MCP 工具 '(.+)'。$/s, routes: [] },
  { id: "mcpRefusedNode", re: /^NODE_NOT_AUTHORIZED: 节点 '(.+)' 不存在或不在当前用户授权范围内。$/s, routes: [] },
  { id: "mcpRefusedAddress", re: /^FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（(.+)）。$/s, routes: [] },
  {
    id: "mcpRefusedRate",
    re: /^RATE_LIMIT_EXCEEDED: 诊断请求过于频繁（单 Agent 每分钟最多 (\d+) 次），请稍后再试。$/,
    routes: [],
  },
  { id: "mcpRefusedUrl", re: /^INVALID_TARGET: 无效的 URL '(.+)'$/s, routes: [] },
  { id: "mcpRefusedUrlHost", re: /^INVALID_TARGET: URL 缺少主机名 '(.+)'$/s, routes: [] },
  { id: "mcpRefusedTarget", re: /^INVALID_TARGET: 目标 '(.+)' 不是有效的公网域名或 IP 地址。$/s, routes: [] },
  { id: "mcpRefusedRules", re: /^INVALID_RULES_FORMAT: 规则参数格式无效：(.+)$/s, routes: [], texts: [1] },
  {
    id: "mcpRefusedKey",
    re: /^IDEMPOTENCY_KEY_CONFLICT: 幂等键 '(.+)' 已用于分流计划 '(.+)'，不能再用于计划 '(.+)'。$/s,
    routes: [],
  },
  {
    id: "mcpRefusedPlanMissing",
    re: /^PLAN_NOT_FOUND: 未找到分流计划 '(.+)'，请先调用 preview_routing_rules。$/s,
    routes: [],
  },
  { id: "mcpRefusedPlanExpired", re: /^PLAN_EXPIRED: 分流计划 '(.+)' 已过期，请重新预览生成新计划。$/s, routes: [] },
  {
    id: "mcpRefusedVersion",
    re: /^POLICY_VERSION_CONFLICT \(409\): 期望策略版本为 v(\d+)，但当前实际版本为 v(\d+)。其他操作已修改分流配置，请重新预览。$/,
    routes: [],
  },
  {
    id: "mcpRefusedPlanVersion",
    re: /^POLICY_VERSION_CONFLICT \(409\): 计划 '(.+)' 基于旧版本 v(\d+) 构建，但当前策略已演进至 v(\d+)。为防止相互覆盖，请重新调用 preview_routing_rules。$/s,
    routes: [],
  },
  { id: "mcpRefusedSnapshot", re: /^SNAPSHOT_NOT_FOUND: 未找到快照 '(.+)'。$/s, routes: [] },
  {
    id: "mcpUserRejected",
    re: /^USER_REJECTED: 用户已在 MIVRA 客户端内拒绝请求 '(.+)'（rejected by the user），该请求不会被执行；如仍需变更，请重新预览并发起新的请求。$/s,
    routes: [],
  },
  {
    id: "mcpPathMismatch",
    re: /^PATH_MISMATCH: 目标 (\S+) 期望走 '(.+)'，但内核实际观测出站为 '(.+)'。$/s,
    routes: [],
  },
  {
    id: "mcpRuleNotInForce",
    re: /^RULE_NOT_IN_FORCE: 新增规则 (.+) 对目标 (\S+) 不会生效：排在它前面的规则 (.+) 先匹配该目标。请先移除或修改该规则后重新预览。$/s,
    routes: [],
  },
  { id: "mcpConflictCustom", re: /^现有自定义规则将 (.+) \((.+)\) 路由至 (.+)，新方案将其改为 (.+)。$/s, routes: [] },
  {
    id: "mcpConflictSmartSplit",
    re: /^域名 (.+) 原本命中内置智能分流国内直连规则（\.(.+) -> direct），本规则优先级更高，将强制改为走 VPN 代理（proxy）。$/s,
    routes: [],
  },
  // The routing rules a preview refuses, with the rule's number; an address or process-name
  // refusal carries the reason inside it.
  {
    id: "mcpRuleInvalidDomain",
    re: /^INVALID_DOMAIN: 规则 #(\d+) 的域名 '(.*)' 格式无效（不支持通配符、IP 或全网匹配）。$/s,
    routes: [],
  },
  { id: "mcpRuleInvalidSuffix", re: /^INVALID_DOMAIN_SUFFIX: 规则 #(\d+) 的域名后缀 '(.*)' 格式无效。$/s, routes: [] },
  {
    id: "mcpRuleInvalidKeyword",
    re: /^INVALID_DOMAIN_KEYWORD: 规则 #(\d+) 的域名关键字 '(.*)' 无效或过于宽泛（至少 3 个字符，且不能为顶级域名）。$/s,
    routes: [],
  },
  { id: "mcpRuleInvalidCidr", re: /^INVALID_IP_CIDR: 规则 #(\d+) (.+)$/s, routes: [], texts: [2] },
  { id: "mcpRuleInvalidProcess", re: /^INVALID_PROCESS_NAME: 规则 #(\d+) (.+)$/s, routes: [], texts: [2] },
  {
    id: "mcpRuleUnknownPreset",
    re: /^UNKNOWN_SERVICE_PRESET: 未找到已验证的服务预设 '(.*)'。为防止模型凭空编造依赖域名，仅允许使用内置已验证预设：\[(.*)\]。$/s,
    routes: [],
  },
  {
    id: "mcpRuleUnsupportedType",
    re: /^UNSUPPORTED_RULE_TYPE: 规则类型 '(.*)' 不受支持。当前仅开放内核真实支持的 domain、domain_suffix、domain_keyword、ip_cidr、process_name（仅 TUN 模式）与 service_preset。$/s,
    routes: [],
  },
  {
    id: "mcpRuleUnsupportedOutbound",
    re: /^UNSUPPORTED_OUTBOUND: 规则 #(\d+) 的出站类型 '(.*)' 不受支持。当前内核仅支持 'proxy'（当前 VPN 出口）和 'direct'（直连）。$/s,
    routes: [],
  },
  { id: "mcpRuleCidrNoPrefix", re: /^IP CIDR 规则必须包含掩码前缀（例如 1\.2\.3\.0\/24）：(.*)$/s, routes: [] },
  { id: "mcpRuleCidrBadAddress", re: /^无效的 IP 地址：(.*)$/s, routes: [] },
  { id: "mcpRuleCidrBadPrefix", re: /^无效的 CIDR 掩码长度：(.*)$/s, routes: [] },
  {
    id: "mcpRuleCidrV6TooWide",
    re: /^拒绝应用过宽或全网段 IPv6 CIDR（\/(\d+)），子网掩码需在 \/16 到 \/128 之间。$/,
    routes: [],
  },
  {
    id: "mcpRuleCidrV4TooWide",
    re: /^拒绝应用过宽或全网段 IPv4 CIDR（\/(\d+)），为防止误劫持全局流量，子网掩码需在 \/8 到 \/32 之间。$/,
    routes: [],
  },
  { id: "mcpRuleCidrLocalV6", re: /^不能对本地或私有 IPv6 地址段（(.+)）设置自定义分流规则。$/s, routes: [] },
  { id: "mcpRuleCidrLan", re: /^不能对局域网或回环私有地址段（(.+)）设置自定义分流规则。$/s, routes: [] },
  {
    id: "mcpRuleCidrReserved",
    re: /^不能对私有、回环、链路本地或保留地址段（(.+)）设置自定义分流规则。$/s,
    routes: [],
  },
  { id: "mcpRuleProcessBadChars", re: /^进程名称包含非法字符：(.+)$/s, routes: [] },
  {
    id: "mcpRuleInvalidOperation",
    re: /^INVALID_OPERATION: 不支持的操作类型 '(.*)'，仅支持 'add'、'remove' 或 'replace'。$/s,
    routes: [],
  },
  // An agent's apply that failed its check and was rolled back: why, where to, the tunnel's state
  // afterwards and whether the restore was checked.
  {
    id: "mcpAutoRollbackCompleted",
    re: /^AUTO_ROLLBACK_COMPLETED: 应用分流方案时验证未通过（原因：(.+)）。本地保护机制已自动恢复至上一份安全配置快照 '(.+)'（当前策略版本 v(\d+)[，；](.+)；(恢复验证：.+)）。$/s,
    routes: [],
    texts: [1, 4, 5],
  },
  // The operating system's random source failing while an agent's token is made.
  { id: "mcpRandomSourceUnavailable", re: /^无法打开操作系统随机数源 \/dev\/urandom：(.*)$/s, routes: [] },
  { id: "mcpRandomReadFailed", re: /^读取操作系统安全随机数失败：(.*)$/s, routes: [] },
];
