import type { Translate } from "../i18n/types.ts";

// Texts the local agent service writes (snapshot reasons, audit lines, confirmation summaries)
// are Chinese; the known ones are shown in the page's language, any other as it came.
const known = (zh: string, en: string): readonly [string, string] => [zh, en];
const FIXED_TEXTS = [
  known("初始安全基线配置", "Initial safe baseline"),
  known("查询平台、内核与预授权能力边界", "Queried platform, core and pre-authorized capabilities"),
  known("已断开 VPN 连接", "Disconnected the VPN"),
  known("客户端内应用分流变更", "Applied routing change in the app"),
  known("请求断开 VPN（超出预授权，等待用户在客户端确认）", "Requested a VPN disconnect (beyond pre-authorization, awaiting confirmation in the app)"),
];

const BUILT_TEXTS: Array<[RegExp, (part: string, t: Translate) => string]> = [
  [/^读取 VPN 状态（connected=(true|false)）$/, (part, t) => t("读取 VPN 状态（connected=" + part + "）", "Read VPN status (connected=" + part + ")")],
  [/^连接 VPN 节点 (.+)$/s, (part, t) => t("连接 VPN 节点 " + part, "Connected VPN route " + part)],
  [/^列出已授权可用节点（共 (\d+) 个）$/, (part, t) => t("列出已授权可用节点（共 " + part + " 个）", "Listed authorized routes (" + part + ")")],
  [/^Agent '(.+)' 请求断开当前正在运行的 VPN 隧道连接$/s, (part, t) => t("Agent '" + part + "' 请求断开当前正在运行的 VPN 隧道连接", "Agent '" + part + "' asks to disconnect the running VPN tunnel")],
];

export function agentServiceText(text: string, t: Translate): string {
  const fixed = FIXED_TEXTS.find(([zh]) => zh === text);
  if (fixed) {
    const [zh, en] = fixed;
    return t(zh, en);
  }
  for (const [pattern, translated] of BUILT_TEXTS) {
    const match = pattern.exec(text);
    if (match) return translated(match[1], t);
  }
  return text;
}
