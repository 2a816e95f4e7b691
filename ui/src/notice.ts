export const NOTICE_LIFETIME_MS = 2800;

// Progress notices ("正在…") stay until replaced; everything else clears itself.
export function noticeClearsItself(displayed: string): boolean {
  return displayed !== "" && !displayed.startsWith("正在");
}

// Fixed messages of the page's own modules that travel as plain Chinese text (the
// account-server client's time-out and failure, the subscription parser's refusals,
// the preview bridge's answer) are shown in the page's language; every other
// message, the core's and the account server's among them, is shown as it came.
const message = (zh: string, en: string): readonly [string, string] => [zh, en];
const OWN_MESSAGES = [
  message("网络响应超时，请检查网络连接后重试。", "The network took too long to respond. Check your connection and try again."),
  message("请求失败，请稍后重试。", "The request failed. Please try again later."),
  message(
    "无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。",
    "Unrecognized subscription content. Use Clash YAML, sing-box JSON, or a VLESS, VMess, Trojan, AnyTLS, Shadowsocks, Hysteria2 or TUIC subscription.",
  ),
  message("订阅线路数量超过 500 条，无法导入。", "The subscription has more than 500 routes and cannot be imported."),
  message("订阅中包含缺少有效公网服务器信息的线路。", "The subscription contains routes without a valid public server address."),
  message("Web 预览模式不支持启动本地内核隧道", "The web preview cannot start the local core tunnel"),
];

export function ownMessageText(text: string, t: (zh: string, en: string) => string): string {
  const own = OWN_MESSAGES.find(([zh]) => zh === text);
  if (!own) return text;
  const [zh, en] = own;
  return t(zh, en);
}
