import { agentServiceText } from "./agent/serviceTexts.ts";
import { errorText } from "./util.ts";

const SHORT_NOTICE_MS = 2800;
const LONGEST_NOTICE_MS = 15000;
// About the time it takes to read a character, with a second to notice the bar.
const READING_MS_PER_CHARACTER = 70;

// How long a self-clearing notice stays: long enough to read the text as it is displayed.
export function noticeLifetimeMs(displayed: string): number {
  const reading = 1000 + READING_MS_PER_CHARACTER * [...displayed].length;
  return Math.min(LONGEST_NOTICE_MS, Math.max(SHORT_NOTICE_MS, reading));
}

// Progress notices ("正在…") stay until replaced; everything else clears itself.
export function noticeClearsItself(displayed: string): boolean {
  return displayed !== "" && !displayed.startsWith("正在");
}

// Fixed messages of the page's own modules that travel as plain Chinese text (the
// account-server client's time-out and failure, the subscription parser's refusals,
// the preview bridge's answer) are shown in the page's language, and so are the known
// texts of the core and the local agent service; every other message, the account
// server's among them, is shown as it came.
const message = (zh: string, en: string): readonly [string, string] => [zh, en];
const OWN_MESSAGES = [
  message(
    "网络响应超时，请检查网络连接后重试。",
    "The network took too long to respond. Check your connection and try again.",
  ),
  message("请求失败，请稍后重试。", "The request failed. Please try again later."),
  message(
    "无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。",
    "Unrecognized subscription content. Use Clash YAML, sing-box JSON, or a VLESS, VMess, Trojan, AnyTLS, Shadowsocks, Hysteria2 or TUIC subscription.",
  ),
  message("订阅线路数量超过 500 条，无法导入。", "The subscription has more than 500 routes and cannot be imported."),
  message(
    "订阅中包含缺少有效公网服务器信息的线路。",
    "The subscription contains routes without a valid public server address.",
  ),
  message("Web 预览模式不支持启动本地内核隧道", "The web preview cannot start the local core tunnel"),
];

export function ownMessageText(text: string, t: (zh: string, en: string) => string): string {
  const own = OWN_MESSAGES.find(([zh]) => zh === text);
  if (!own) {
    const service = agentServiceText(text, t);
    return service === text ? coreMessageText(text, t) : service;
  }
  const [zh, en] = own;
  return t(zh, en);
}

// Text that is the proxy core's log: a FATAL or ERROR line ("FATAL[0000] initialize outbound[0]:
// unknown transport type: grpc"), after any other lines the core logged before it.
const CORE_LOG = /^(?:[A-Z]+\[\d+\][^\n]*\n)*(?:FATAL|ERROR)\[\d+\]\s/;
const UNSUPPORTED_SETTING = /\b(?:unknown|unsupported)\b/i;
const CONNECTIVITY_FAILED = /^VPN 隧道已启动，但公网连通性检查失败：(.*)$/s;
// The core ended before the connection was checked, with the tail of its log.
const EARLY_EXIT = /^VPN 核心启动失败（退出码 [^）]*）：(.*)$/s;
// The latency batch's core refused the batch as a whole; its own words follow.
export const BATCH_REFUSED = "测速内核拒绝了整批线路：";

type Translate = (zh: string, en: string) => string;

// A failure as the user reads it: a sentence in the page's language and, after it, the core's own
// words it came from (empty when the sentence says all there is).
export interface FailureWords {
  sentence: string;
  detail: string;
}

// Full-width punctuation ends a Chinese or Japanese sentence or label; what follows it runs on
// without a space.
const FULL_WIDTH_END = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]$/u;

// A text and its detail, with a space between them where the text's script wants one.
export function withDetail(text: string, detail: string): string {
  if (!detail) return text;
  return FULL_WIDTH_END.test(text) ? text + detail : text + " " + detail;
}

// Words another program wrote (the core's log, curl's or pkexec's reason) after their label:
// isolated, so that a right-to-left page keeps their own order ("…/generate_204: Timeout").
const reported = (label: string, words: string) => withDetail(label, `\u2068${words}\u2069`);

// The core's texts of a failed TUN set-up, which name the other desktop system: the page says
// them for the system that runs.
const TUN_SETUP_MESSAGES: readonly [string, (t: Translate) => string][] = [
  [
    "找不到内置 macOS TUN 授权助手组件，请重新安装官方安装包。",
    (t) =>
      t("找不到内置的 TUN 授权助手组件，请重新安装 MIVRA。", "The built-in TUN helper is missing. Reinstall MIVRA."),
  ],
  [
    "请以普通桌面用户身份运行客户端并授权 TUN 助手。",
    (t) =>
      t(
        "请以普通桌面用户（而非 root）身份运行 MIVRA，再授权 TUN 助手。",
        "Run MIVRA as your normal desktop user, not as root, to authorise the TUN helper.",
      ),
  ],
];
const PROMPT_NOT_COMPLETED = "未完成 macOS 管理员授权，继续使用免授权系统代理模式。";
// The administrator prompt itself could not be started (on Linux: pkexec is not installed).
const PROMPT_NOT_OPENED = /^无法拉起 ?(?:macOS )?管理员授权窗口：(.*)$/s;

// Why the administrator prompt ran nothing, from the prompt's own words (pkexec's or osascript's).
function promptReason(words: string, t: Translate): string {
  if (/^找不到 polkit 的授权程序 /.test(words)) {
    return t(
      "原因：没有安装 polkit 的 pkexec（sudo apt install pkexec）。",
      "Reason: polkit's pkexec is not installed (sudo apt install pkexec).",
    );
  }
  if (/No authentication agent found/i.test(words)) {
    return t("原因：没有正在运行的 polkit 授权代理。", "Reason: no polkit authentication agent is running.");
  }
  if (/Error getting authority|system bus/i.test(words)) {
    return t("原因：无法连接系统总线（D-Bus）。", "Reason: the system bus (D-Bus) cannot be reached.");
  }
  if (/dismissed|User cancel+ed/i.test(words)) {
    return t("原因：授权窗口已被关闭。", "Reason: the authorisation prompt was closed.");
  }
  if (/Not authorized/i.test(words)) return t("原因：授权被拒绝。", "Reason: authorisation was refused.");
  return reported(t("原因：", "Reason:"), words);
}

function tunSetupText(text: string, t: Translate): string | null {
  const known = TUN_SETUP_MESSAGES.find(([core]) => core === text);
  if (known) return known[1](t);
  const notOpened = PROMPT_NOT_OPENED.exec(text);
  if (notOpened) {
    const sentence = t(
      "无法打开管理员授权窗口，继续使用系统代理模式。",
      "The administrator prompt could not be opened; MIVRA stays in system proxy mode.",
    );
    return withDetail(sentence, notOpened[1] && promptReason(notOpened[1], t));
  }
  if (!text.startsWith(PROMPT_NOT_COMPLETED)) return null;
  const sentence = t(
    "未完成管理员授权，继续使用系统代理模式。",
    "Administrator authorisation was not completed; MIVRA stays in system proxy mode.",
  );
  const words = text.slice(PROMPT_NOT_COMPLETED.length).trim();
  return withDetail(sentence, words && promptReason(words, t));
}

// The engine's texts about the desktop's proxy settings and the system it runs on, with what to
// do, in the page's language (their Chinese is the engine's); a tool's own words after a label are
// their detail.
const SYSTEM_MESSAGES = [
  message(
    "桌面代理设置已被管理员锁定，无法使用系统代理模式。请切换到 TUN 模式，或请管理员解锁代理设置。",
    "The desktop's proxy settings are locked by the administrator, so system proxy mode cannot be used. Switch to TUN mode, or ask the administrator to unlock the proxy settings.",
  ),
  message(
    "桌面没有 GNOME 代理设置，无法使用系统代理模式。请切换到 TUN 模式。",
    "This desktop has no GNOME proxy settings, so system proxy mode cannot be used. Switch to TUN mode.",
  ),
  message(
    "无法在桌面代理设置中启用系统代理。请切换到 TUN 模式。",
    "The system proxy could not be set in the desktop's proxy settings. Switch to TUN mode.",
  ),
  message(
    "无法建立 TUN 控制通道，请重新启动 MIVRA 后再试。",
    "The TUN control channel could not be opened. Restart MIVRA and try again.",
  ),
  message(
    "无法定位当前用户的主目录，请设置 HOME 后重新启动 MIVRA。",
    "Your home folder could not be found. Set HOME and restart MIVRA.",
  ),
];
const PROXY_SETTINGS_UNREADABLE = /^无法读取(?:桌面|系统)代理设置：(.*)$/s;
const USER_ID_UNREADABLE = /^无法获取当前用户 UID：(.*)$/s;
const PROXY_NOT_RESTORED = /^无法恢复系统代理设置：(.*)$/s;

function systemText(text: string, t: Translate): string | null {
  const known = SYSTEM_MESSAGES.find(([zh]) => zh === text);
  if (known) {
    const [zh, en] = known;
    return t(zh, en);
  }
  const withWords = (match: RegExpExecArray, sentence: string) =>
    withDetail(sentence, match[1].trim() && reported(t("原因：", "Reason:"), match[1].trim()));
  const unreadable = PROXY_SETTINGS_UNREADABLE.exec(text);
  if (unreadable) {
    return withWords(
      unreadable,
      t(
        "无法读取桌面代理设置，请切换到 TUN 模式。",
        "The desktop's proxy settings could not be read. Switch to TUN mode.",
      ),
    );
  }
  const userId = USER_ID_UNREADABLE.exec(text);
  if (userId) return withWords(userId, t("无法获取当前用户的 UID。", "Your user ID could not be read."));
  const notRestored = PROXY_NOT_RESTORED.exec(text);
  if (!notRestored) return null;
  return withWords(
    notRestored,
    t(
      "无法恢复全部系统代理设置，请检查系统的代理设置。",
      "Not every system proxy setting could be put back. Check the system's proxy settings.",
    ),
  );
}

// One address of the connectivity check and why it failed, as the engine wrote it: "{url}：{curl's
// words}" (curl's first words repeat the address) or "{url} 返回 HTTP {status}".
function checkFailure(part: string): { answered: boolean; words: string } {
  const status = /^(\S+) 返回 (HTTP .+)$/s.exec(part);
  if (status) return { answered: true, words: status[1] + ": " + status[2] };
  const [url, ...causes] = part.split("：");
  const told = causes.filter((cause) => cause !== "error sending request for url (" + url + ")");
  return { answered: false, words: [url, ...told].join(": ") };
}

// The connectivity check through a started core failed: whether anything answered through the
// route decides the sentence; the check's failures, one per address, are its detail.
function connectivityWords(report: string, t: Translate): FailureWords {
  const failures = report.trim() ? report.split("；").map(checkFailure) : [];
  const sentence = failures.some((failure) => failure.answered)
    ? t("经此线路的连通性检查收到了错误应答。", "The connectivity check through the route got an error answer.")
    : t("线路服务器没有应答连通性检查。", "The route's server did not answer the connectivity check.");
  const detail = failures.map((failure) => failure.words).join("; ");
  return { sentence, detail: detail && reported(t("检查报告：", "The check reported:"), detail) };
}

// The core names a route that has neither a name nor an id "所选线路".
const routeNamed = (route: string, t: Translate) => (route === "所选线路" ? t("所选线路", "(unnamed)") : route);

// A route's setting the core cannot run ("flow xtls-rprx-splice"), refused at import and at connect.
function unsupportedSettingText(text: string, t: Translate): string | null {
  const setting = /^线路使用了代理核心不支持的设置：(.+)$/s.exec(text)?.[1];
  return setting === undefined
    ? null
    : t(
        "线路使用了代理核心不支持的设置：" + setting,
        "The route uses a setting the proxy core does not support: " + setting,
      );
}

// The core's refusals of a route before any core starts for it: a server that is not public, or
// whose name does not resolve or resolves to an address that is not public, a setting it cannot
// run, and credentials or a protocol version the core will not send.
function nodeRefusalText(text: string, t: Translate): string | null {
  const refused = /^线路「(.+)」的服务器 (\S+) (?:不是公网地址|解析到非公网地址 (\S+))，已拒绝使用。$/s.exec(text);
  if (refused) {
    const [, name, server, address] = refused;
    const route = routeNamed(name, t);
    return address
      ? t(
          "线路「" + route + "」的服务器 " + server + " 解析到非公网地址 " + address + "，已拒绝使用。",
          "The server " +
            server +
            " of route " +
            route +
            " resolves to " +
            address +
            ", which is not a public address; the route was refused.",
        )
      : t(
          "线路「" + route + "」的服务器 " + server + " 不是公网地址，已拒绝使用。",
          "The server " + server + " of route " + route + " is not a public address; the route was refused.",
        );
  }
  const unresolved = /^线路「(.+)」的服务器 (\S+) 无法解析：(.*)$/s.exec(text);
  if (unresolved) {
    const [, name, server, why] = unresolved;
    const route = routeNamed(name, t);
    const reason =
      why === "没有地址"
        ? t("没有地址", "no address")
        : why === "未配置域名解析"
          ? t("未配置域名解析", "no name resolution is set up")
          : why;
    return t(
      "线路「" + route + "」的服务器 " + server + " 无法解析：" + reason,
      "The server " + server + " of route " + route + " could not be resolved: " + reason,
    );
  }
  const unsupported = unsupportedSettingText(text, t);
  if (unsupported !== null) return unsupported;
  if (text === "线路的用户名或密码包含控制字符。") {
    return t("线路的用户名或密码包含控制字符。", "The route's user name or password contains control characters.");
  }
  const protocol = /^不支持或不允许的代理出站协议：(.+)$/s.exec(text);
  if (protocol) {
    return t(
      "不支持或不允许的代理出站协议：" + protocol[1],
      "Unsupported or disallowed proxy protocol: " + protocol[1],
    );
  }
  return null;
}

// Known texts of the core's connect failures in the page's language; a raw log line of the proxy
// core is kept as the detail of a sentence that says what it means.
export function coreFailureWords(text: string, t: Translate): FailureWords {
  const known = tunSetupText(text, t) ?? systemText(text, t) ?? nodeRefusalText(text, t);
  if (known !== null) return { sentence: known, detail: "" };
  if (text.startsWith(BATCH_REFUSED)) {
    const words = text.slice(BATCH_REFUSED.length).trim();
    return {
      sentence: t(
        "测速内核拒绝了整批线路，没有线路被测速。",
        "The speed-test core refused the whole batch; no route was measured.",
      ),
      detail: words && reported(t("原因：", "Reason:"), words),
    };
  }
  const connectivity = CONNECTIVITY_FAILED.exec(text);
  if (connectivity) return connectivityWords(connectivity[1], t);
  const exited = EARLY_EXIT.exec(text);
  if (!exited && !CORE_LOG.test(text)) return { sentence: text, detail: "" };
  const log = exited ? exited[1].trim() : text;
  const sentence = UNSUPPORTED_SETTING.test(log)
    ? t(
        "代理内核无法启动：线路使用了内核不支持的设置。请换一条线路或更新订阅。",
        "The proxy core could not start: a route uses a setting the core does not support. Choose another route or update the subscription.",
      )
    : exited
      ? t("代理内核启动后即退出。", "The proxy core stopped right after it started.")
      : t("代理内核无法启动。", "The proxy core could not start.");
  return { sentence, detail: log && reported(t("内核报告：", "The core reported:"), log) };
}

function coreMessageText(text: string, t: Translate): string {
  const { sentence, detail } = coreFailureWords(text, t);
  return withDetail(sentence, detail);
}

// Known plain texts of the core's subscription download, shown in the page's language.
const CORE_SUBSCRIPTION_MESSAGES = [
  message("请输入有效的订阅链接。", "Enter a valid subscription URL."),
  message("订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。", "Invalid subscription URL. Enter an HTTP or HTTPS address."),
  message("订阅链接必须指向公网服务器。", "The subscription URL must point to a public server."),
  message("无法解析订阅服务器地址。", "Could not resolve the subscription server's address."),
  message("无法连接订阅服务器。", "Could not reach the subscription server."),
  message("订阅文件过大。", "The subscription file is too large."),
];

function coreSubscriptionText(text: string, t: (zh: string, en: string) => string): string {
  const known = CORE_SUBSCRIPTION_MESSAGES.find(([zh]) => zh === text);
  if (known) {
    const [zh, en] = known;
    return t(zh, en);
  }
  const http = /^订阅服务器返回 HTTP (\d+)。$/.exec(text);
  if (http) return t("订阅服务器返回 HTTP " + http[1] + "。", "The subscription server answered HTTP " + http[1] + ".");
  return unsupportedSettingText(text, t) ?? text;
}

// A subscription command's failure: an error object (the page's own parser) shows its message;
// the core's plain text follows the command's own sentence in the page's language, as its detail.
export function subscriptionFailureText(
  error: unknown,
  fallback: string,
  t: (zh: string, en: string) => string,
): string {
  if (typeof error !== "string") return errorText(error, fallback);
  const detail = error.trim();
  return withDetail(fallback, detail && coreSubscriptionText(detail, t));
}
