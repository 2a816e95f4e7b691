import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { installStorage } from "./helpers.ts";
import { createTranslator, translate } from "../../src/i18n/translate.ts";
import { localizeRouteName } from "../../src/i18n/routeName.ts";
import { detectLanguage, initialLanguage, languageMenuOrder } from "../../src/i18n/detect.ts";
import { LOADED_DATA, loadAllLanguages, type TranslationData } from "../../src/i18n/data.ts";
import { LANGUAGES } from "../../src/i18n/languages.ts";
import { ownMessageText, subscriptionFailureText } from "../../src/notice.ts";
import { connectFailureText, switchFailureText } from "../../src/connection/common.ts";
import { agentServiceText } from "../../src/agent/serviceTexts.ts";
// @ts-expect-error plain JavaScript helper
import { SERVICE_TEXTS, literalsNotInSources } from "../service-texts.mjs";

await loadAllLanguages();

const storage = installStorage();

test("translate picks the first step that has a text", () => {
  const data: TranslationData = {
    languages: {
      ...LOADED_DATA.languages,
      ru: {
        dictionary: { 连接: "Подключить", 空: "" },
        patterns: { switching: "Переключение на $1…" },
        places: LOADED_DATA.languages.ru.places,
      },
      de: { dictionary: {}, patterns: {}, places: [] },
    },
    perString: { 关闭MIVRA: { de: "MIVRA schließen" }, 连接: { ru: "не должно выбираться" } },
  };
  const t = createTranslator(data);
  const cases: [string, string, string, string][] = [
    ["zh", "连接", "Connect", "连接"],
    ["en", "连接", "Connect", "Connect"],
    ["ru", "", "Only English", "Only English"],
    ["ru", "连接", "Connect", "Подключить"],
    ["ru", "空", "Empty entry", "Empty entry"],
    ["de", "关闭MIVRA", "Close MIVRA", "MIVRA schließen"],
    ["ru", "正在切换到 🇺🇸美国 03 - 洛杉矶 Hysteria2…", "Switching…", "Переключение на США · Лос‑Анджелес…"],
    ["de", "正在切换到 美国 2…", "Switching to US 2…", "Switching to US 2…"],
    ["ru", "完全未知", "Unknown", "Unknown"],
    ["ru", "完全未知", "", "完全未知"],
    ["ru", "toString", "Inherited name", "Inherited name"],
  ];
  for (const [lang, zh, en, expected] of cases) assert.equal(t(lang, zh, en), expected, `${lang} ${zh}`);
});

test("a number capture that is not whole digits misses the pattern", () => {
  const t = createTranslator({
    languages: { fr: { patterns: { routesImported: "$1 routes importées" } } },
    perString: {},
  });
  assert.equal(t("fr", "12 条线路已导入", "12 routes imported"), "12 routes importées");
  assert.equal(t("fr", "1x 条线路已导入", "fallback"), "fallback");
});

test("translate with the loaded data falls back to English", () => {
  assert.equal(translate("fr", "页面没有的文本", "A text the page does not have"), "A text the page does not have");
  assert.equal(translate("fr", "关闭MIVRA", "Close MIVRA"), "Fermer MIVRA");
});

test("localizeRouteName normalises and localises route names", () => {
  const cases: [string, string, string][] = [
    ["🇺🇸美国 03 - 洛杉矶 Hysteria2", "en", "US · Los Angeles"],
    ["🇺🇸美国 03 - 洛杉矶 Hysteria2", "zh", "美国-洛杉矶"],
    ["🇺🇸 美国 03 - 洛杉矶", "en", "US 3  ·  Los Angeles"],
    ["日本 07 · 东京", "en", "Japan · Tokyo"],
    ["香港 07 | VLESS Reality", "zh", "香港 7"],
    ["新加坡 (vmess)", "en", "Singapore"],
    ["Trojanhorse 节点", "en", "Trojanhorse Route"],
    ["迪拜   家宽", "en", "Dubai Residential"],
    ["沙特阿拉伯 原生", "en", "Saudi Arabia Native"],
    ["印度尼西亚 高速", "en", "Indonesia High Speed"],
    ["美国 2 纽约", "zh-tw", "美國 2 紐約"],
    ["德国-迪拜", "ru", "Германия · Dubai"],
    ["德国-迪拜", "ja", "ドイツ · 迪拜"],
    ["德国-Frankfurt-am-Main", "en", "Germany · Frankfurt-am-Main"],
    ["Germany-Frankfurt-am-Main", "de", "Germany-Frankfurt-am-Main"],
    ["德国-01", "en", "Germany · 1"],
  ];
  for (const [name, lang, expected] of cases) assert.equal(localizeRouteName(name, lang), expected, `${lang} ${name}`);
});

test("detectLanguage follows the browser's preferred languages", () => {
  const cases: [string[], string | null][] = [
    [["zh-HK"], "zh-tw"],
    [["zh-Hant-CN"], "zh-tw"],
    [["zh-CN"], "zh"],
    [["nn-NO"], "no"],
    [["nb"], "no"],
    [["pt-BR"], "pt"],
    [["xx", "fa-IR"], "fa"],
    [["english"], null],
    [["xx-yy", "qq"], null],
    [["en-GB", "zh"], "en"],
    [[], null],
  ];
  for (const [prefs, expected] of cases) assert.equal(detectLanguage(prefs), expected, prefs.join(","));
});

test("initialLanguage reads the two stored keys, then the browser, then English", () => {
  const cases: [Record<string, string>, string[], string][] = [
    [{ "qira.language": " DE " }, ["fr"], "de"],
    [{ "qira.language": "pt-BR", "mivra.language": "ja" }, ["fr"], "ja"],
    [{ "qira.language": "pt-BR" }, ["zh-HK"], "zh-tw"],
    [{}, ["xx"], "en"],
  ];
  for (const [stored, prefs, expected] of cases) {
    storage.clear();
    for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
    assert.equal(initialLanguage(prefs), expected);
  }
  storage.clear();
});

test("languageMenuOrder puts the current and detected languages first, each once", () => {
  const order = languageMenuOrder("ja", ["fr-FR"]).map((row) => row.code);
  assert.deepEqual(order.slice(0, 4), ["ja", "fr", "en", "zh"]);
  assert.equal(order.length, LANGUAGES.length);
  assert.equal(new Set(order).size, LANGUAGES.length);
});

test("the page's own Chinese messages are shown in the page's language, others as they came", () => {
  const t = (zh: string, en: string) => translate("de", zh, en);
  assert.equal(
    ownMessageText("订阅线路数量超过 500 条，无法导入。", t),
    "Das Abonnement enthält mehr als 500 Server und kann nicht importiert werden.",
  );
  assert.equal(
    ownMessageText("请求失败，请稍后重试。", (zh, en) => translate("en", zh, en)),
    "The request failed. Please try again later.",
  );
  assert.equal(ownMessageText("节点握手失败。", t), "节点握手失败。");
  assert.equal(ownMessageText("", t), "");
});

// The engine's text when nothing answered through a started core: each check address with curl's
// words (libcurl's for a proxy that closes the CONNECT of a node it cannot reach).
const deadNode = ["https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"]
  .map(
    (url) =>
      `${url}：error sending request for url (${url})：Failure when receiving data from the peer：Proxy CONNECT aborted`,
  )
  .join("；");
const deadNodeReport =
  "https://www.gstatic.com/generate_204: Failure when receiving data from the peer: Proxy CONNECT aborted; " +
  "https://cp.cloudflare.com/generate_204: Failure when receiving data from the peer: Proxy CONNECT aborted";
// Another program's words in a page text keep their own direction.
const isolated = (words: string) => `\u2068${words}\u2069`;

test("the core's connect failures read in the page's language; a raw core log line is explained and kept", () => {
  const fatal = "FATAL[0000] initialize outbound[0]: unknown transport type: grpc";
  const HAN = /\p{Script=Han}/u;
  const inLanguage = (language: string) => (zh: string, en: string) => translate(language, zh, en);
  const cases: Array<[string, string, string | RegExp]> = [
    [
      "en",
      fatal,
      `The proxy core could not start: a route uses a setting the core does not support. Choose another route or update the subscription. The core reported: ${isolated(fatal)}`,
    ],
    [
      "en",
      "FATAL[0001] start service: listen tcp 127.0.0.1:7890: bind: address already in use",
      /^The proxy core could not start\. The core reported: \u2068FATAL\[0001\] start service/,
    ],
    // Chinese runs on after its full-width punctuation, without a space.
    ["zh", fatal, `代理内核无法启动：线路使用了内核不支持的设置。请换一条线路或更新订阅。内核报告：${isolated(fatal)}`],
    [
      "en",
      `WARN[0000] inbound/mixed[0]: deprecated option\n${fatal}`,
      /^The proxy core could not start: a route uses a setting .* The core reported: \u2068WARN\[0000\]/s,
    ],
    [
      "en",
      `Failed to switch to London: The proxy core could not start. The core reported: ${fatal}`,
      `Failed to switch to London: The proxy core could not start. The core reported: ${fatal}`,
    ],
    [
      "en",
      "VPN 隧道已启动，但公网连通性检查失败：" + deadNode,
      "The route's server did not answer the connectivity check. The check reported: " + isolated(deadNodeReport),
    ],
    [
      "en",
      "VPN 隧道已启动，但公网连通性检查失败：https://www.gstatic.com/generate_204 返回 HTTP 503 Service Unavailable",
      "The connectivity check through the route got an error answer. The check reported: \u2068https://www.gstatic.com/generate_204: HTTP 503 Service Unavailable\u2069",
    ],
    ["en", "VPN 隧道已启动，但公网连通性检查失败：", "The route's server did not answer the connectivity check."],
    // The core ended before the check: the tail of its log is the detail.
    [
      "en",
      "VPN 核心启动失败（退出码 Some(1)）：FATAL[0000] start service: listen tcp 127.0.0.1:7890: bind: address already in use",
      "The proxy core stopped right after it started. The core reported: \u2068FATAL[0000] start service: listen tcp 127.0.0.1:7890: bind: address already in use\u2069",
    ],
    ["en", "VPN 核心启动失败（退出码 None）：", "The proxy core stopped right after it started."],
    [
      "zh",
      "VPN 隧道已启动，但公网连通性检查失败：" + deadNode,
      "线路服务器没有应答连通性检查。检查报告：" + isolated(deadNodeReport),
    ],
    ["en", "ERROR without brackets stays as it came", "ERROR without brackets stays as it came"],
    [
      "en",
      "测速内核拒绝了整批线路：start service: invalid server address: :53",
      "The speed-test core refused the whole batch; no route was measured. Reason: \u2068start service: invalid server address: :53\u2069",
    ],
    ["en", "测速内核拒绝了整批线路：", "The speed-test core refused the whole batch; no route was measured."],
    [
      "ar",
      "测速内核拒绝了整批线路：start service: invalid server address: :53",
      "رفضت نواة اختبار السرعة الدفعة بأكملها؛ لم يُقَس أي مسار. السبب: \u2068start service: invalid server address: :53\u2069",
    ],
  ];
  for (const [language, text, shown] of cases) {
    const result = ownMessageText(text, inLanguage(language));
    if (typeof shown === "string") assert.equal(result, shown, `${language}: ${text}`);
    else assert.match(result, shown, `${language}: ${text}`);
  }
  for (const language of ["ar", "de", "ja"]) {
    const explained = ownMessageText(fatal, inLanguage(language));
    assert.ok(explained.endsWith(isolated(fatal)) && explained.length > fatal.length + 10, language);
    const connectivity = ownMessageText("VPN 隧道已启动，但公网连通性检查失败：" + deadNode, inLanguage(language));
    assert.ok(connectivity.endsWith(isolated(deadNodeReport)), language);
    if (language !== "ja") assert.ok(!HAN.test(explained) && !HAN.test(connectivity), `${language}: no Chinese left`);
  }
});

test("a failed switch or connect names the route and what failed in every language; the core's words come last", () => {
  const HAN = /\p{Script=Han}/u;
  const route = "\u2068London (offline)\u2069";
  const fatal = "FATAL[0000] initialize outbound[0]: unknown transport type: grpc";
  const deadNodeText = "VPN 隧道已启动，但公网连通性检查失败：" + deadNode;
  // The core's refusals of a route before a core starts, and the route each names.
  const refusals: [string, string][] = [
    ["线路「London」的服务器 10.0.0.1 不是公网地址，已拒绝使用。", "10.0.0.1"],
    ["线路「London」的服务器 home.example 解析到非公网地址 127.0.0.1，已拒绝使用。", "127.0.0.1"],
    ["线路「London」的服务器 gone.example 无法解析：没有地址", "gone.example"],
    ["线路「London」的服务器 gone.example 无法解析：未配置域名解析", "gone.example"],
    ["线路「London」的服务器 gone.example 无法解析：Name or service not known", "Name or service not known"],
    ["线路的用户名或密码包含控制字符。", ""],
    ["不支持或不允许的代理出站协议：socks4", "socks4"],
    ["线路使用了代理核心不支持的设置：flow xtls-rprx-splice", "flow xtls-rprx-splice"],
    ["线路「所选线路」的服务器 gone.example 无法解析：没有地址", "gone.example"],
  ];
  for (const { code } of LANGUAGES) {
    const t = (zh: string, en: string) => translate(code, zh, en);
    const hanAllowed = ["zh", "zh-tw", "ja"].includes(code);
    const failures: [string, string][] = [
      [switchFailureText(deadNodeText, route, t), isolated(deadNodeReport)],
      [connectFailureText(deadNodeText, route, t), isolated(deadNodeReport)],
      [connectFailureText(fatal, route, t), isolated(fatal)],
    ];
    for (const [text, detail] of failures) {
      assert.ok(text.includes(route), `${code}: ${text}`);
      assert.ok(text.endsWith(detail) && text.length > route.length + detail.length + 10, `${code}: ${text}`);
      // A space parts the detail from its label, except after full-width punctuation.
      const label = text.slice(0, -detail.length);
      assert.ok(/[：。]$/u.test(label) !== label.endsWith(" "), `${code}: ${text}`);
      assert.equal(ownMessageText(text, t), text, `${code}: the bar shows the text as it was made`);
      if (!hanAllowed) assert.ok(!HAN.test(text), `${code}: ${text}`);
      assert.ok(!text.includes("macOS"), `${code}: ${text}`);
    }
    for (const [refusal, named] of refusals) {
      const text = ownMessageText(refusal, t);
      if (code !== "zh") assert.notEqual(text, refusal, `${code}: ${refusal}`);
      assert.ok(text.includes(named), `${code}: ${text}`);
      if (refusal.startsWith("线路「London」")) assert.ok(text.includes("London"), `${code}: ${text}`);
      if (code !== "zh") assert.ok(!text.includes("所选线路"), `${code}: ${text}`);
      if (!hanAllowed) assert.ok(!HAN.test(text), `${code}: ${text}`);
    }
  }
  const en = (zh: string, english: string) => translate("en", zh, english);
  assert.equal(
    switchFailureText(deadNodeText, route, en),
    `Failed to switch to ${route}: The route's server did not answer the connectivity check. The check reported: ${isolated(deadNodeReport)}`,
  );
  assert.equal(
    switchFailureText(deadNodeText, route, (zh) => zh),
    `切换到 ${route} 失败：线路服务器没有应答连通性检查。请重新连接。检查报告：${isolated(deadNodeReport)}`,
  );
  assert.equal(
    connectFailureText(fatal, route, en),
    `Could not connect to ${route}: The proxy core could not start: a route uses a setting the core does not support. Choose another route or update the subscription. The core reported: ${isolated(fatal)}`,
  );
});

test("an import the core refuses for a route's setting reads in the page's language", () => {
  const HAN = /\p{Script=Han}/u;
  const refusal = "线路使用了代理核心不支持的设置：transport kcp";
  for (const { code } of LANGUAGES) {
    const t = (zh: string, en: string) => translate(code, zh, en);
    const fallback = t(
      "导入订阅失败，请检查链接后重试。",
      "Could not import subscription. Check the URL and try again.",
    );
    const text = subscriptionFailureText(refusal, fallback, t);
    assert.ok(text.startsWith(fallback) && text.endsWith("transport kcp"), `${code}: ${text}`);
    if (!["zh", "zh-tw", "ja"].includes(code)) assert.ok(!HAN.test(text), `${code}: ${text}`);
  }
  assert.equal(
    subscriptionFailureText(refusal, "导入订阅失败，请检查链接后重试。", (zh) => zh),
    "导入订阅失败，请检查链接后重试。" + refusal,
  );
});

test("the kickers and the agents' scope names are translated in every language", () => {
  const texts: [string, string][] = [
    ["MIVRA / 本地 MCP 服务", "MIVRA / LOCAL MCP SERVER"],
    ["MIVRA / 账户安全", "MIVRA / ACCOUNT SECURITY"],
    ["MIVRA / 隐私与数据", "MIVRA / PRIVACY & DATA"],
    ["MIVRA / 设备访问", "MIVRA / DEVICE ACCESS"],
    ["MIVRA / DNS 防护", "MIVRA / DNS PROTECTION"],
    ["MIVRA / 帮助与支持", "MIVRA / SUPPORT"],
    ["MIVRA / 账户", "MIVRA / ACCOUNT"],
    ["读取", "read"],
    ["诊断", "diagnose"],
    ["修改", "modify"],
  ];
  for (const { code } of LANGUAGES.filter(({ code }) => code !== "zh" && code !== "en")) {
    for (const [zh, en] of texts) {
      const shown = translate(code, zh, en);
      assert.notEqual(shown.toLowerCase(), en.toLowerCase(), `${code}: ${en}`);
      // Traditional Chinese writes some of them with the same characters.
      if (code !== "zh-tw") assert.notEqual(shown, zh, `${code}: ${zh}`);
    }
  }
});

test("the agent service's known snapshot reasons, audit lines and confirmation summaries read in the page's language", () => {
  const HAN = /\p{Script=Han}/u;
  const known = [
    "初始安全基线配置",
    "已断开 VPN 连接",
    "读取 VPN 状态（connected=true）",
    "连接 VPN 节点 direct:tokyo",
    "列出已授权可用节点（共 3 个）",
    "Agent 'Claude Code' 请求断开当前正在运行的 VPN 隧道连接",
    "用户已批准 Agent 'Claude Code' 的请求 (confirm_1)",
    "回滚至 snap_1 前的备份",
    "应用失败，已自动恢复上一份安全配置：PATH_MISMATCH",
    "应用计划 plan_1 验证失败（PATH_MISMATCH），本地已自动回滚至安全快照 snap_v1_5（v3）",
    "应用计划 plan_1 验证失败（PATH_MISMATCH），回滚至安全快照 snap_v1_5 未能保存（No space left on device (os error 28)），仍为策略版本 v2",
    "应用失败，且未能保存恢复的上一份安全配置（No space left on device (os error 28)）；已保存的仍是本次应用的规则，VPN 仍按应用前的规则运行：PATH_MISMATCH",
    "应用失败，且未能保存恢复的上一份安全配置（No space left on device (os error 28)）；已保存的仍是本次应用的规则，VPN 正按这些规则运行：PATH_MISMATCH",
    "应用失败，且未能保存恢复的上一份安全配置（No space left on device (os error 28)）；已保存的仍是本次应用的规则，VPN 未连接：PATH_MISMATCH",
    "该请求已执行完毕，不能再更改决定。",
    "MIVRA App 用户",
  ];
  for (const language of ["en", "ar", "de", "fa", "ru"]) {
    const t = (zh: string, en: string) => translate(language, zh, en);
    for (const text of known)
      assert.ok(!HAN.test(agentServiceText(text, t)), `${language}: ${text} -> ${agentServiceText(text, t)}`);
  }
  const en = (zh: string, english: string) => translate("en", zh, english);
  assert.equal(agentServiceText("初始安全基线配置", en), "Initial safe baseline");
  assert.equal(agentServiceText("读取 VPN 状态（connected=false）", en), "Read VPN status (connected=false)");
  assert.equal(
    agentServiceText("Agent 'Claude Code' 请求断开当前正在运行的 VPN 隧道连接", en),
    "Agent 'Claude Code' asks to disconnect the running VPN tunnel",
  );
  assert.equal(agentServiceText("客户端手动应用方案 plan_0123", en), "Plan plan_0123 applied in the app");
  assert.equal(
    agentServiceText(
      "应用失败，且未能保存恢复的上一份安全配置（No space left on device (os error 28)）；已保存的仍是本次应用的规则，VPN 未连接：sing-box 配置检查失败。",
      en,
    ),
    "Applying failed, and the restored previous safe configuration could not be saved (No space left on device (os error 28)); the applied rules stay saved and the VPN is not connected: sing-box 配置检查失败。",
  );
  assert.equal(
    agentServiceText(
      "应用计划 plan_1 验证失败（PATH_MISMATCH），回滚至安全快照 snap_v1_5 未能保存（E），仍为策略版本 v2",
      en,
    ),
    "Plan plan_1 failed verification (PATH_MISMATCH); the rollback to safety snapshot snap_v1_5 could not be saved (E); the policy stays at v2",
  );
  assert.equal(
    translate(
      "de",
      "应用失败，且未能保存恢复的上一份安全配置（E）；已保存的仍是本次应用的规则，VPN 正按这些规则运行：R",
      "x",
    ),
    "Anwenden fehlgeschlagen, und die wiederhergestellte vorige sichere Konfiguration konnte nicht gespeichert werden (E); gespeichert bleiben die angewendeten Regeln, das VPN läuft mit ihnen: R",
  );
  assert.equal(
    agentServiceText("Agent 'Claude Code' 请求应用分流计划 plan_1（新增 2 条，移除 0 条，含直连范围变更）", en),
    "Agent 'Claude Code' asks to apply routing plan plan_1 (2 added, 0 removed, with direct-range changes)",
  );
  assert.equal(
    agentServiceText("服务尚未翻译的新文本 example.com", en),
    "服务尚未翻译的新文本 example.com",
    "an unknown text is shown as it came",
  );
  assert.equal(
    agentServiceText("初始安全基线配置", (zh) => zh),
    "初始安全基线配置",
  );
});

test("the service texts listed for translation are the ones the C++ writes", () => {
  for (const row of SERVICE_TEXTS) assert.deepEqual(literalsNotInSources(row), [], row.text);
});

test("every text of the agent service the page shows reads in every language, its values kept", () => {
  const HAN = /\p{Script=Han}/u;
  assert.ok(SERVICE_TEXTS.length > 50);
  for (const { code } of LANGUAGES.filter(({ code }) => code !== "zh")) {
    const t = (zh: string, en: string) => translate(code, zh, en);
    for (const { text, values } of SERVICE_TEXTS as { text: string; values: string[] }[]) {
      const shown = agentServiceText(text, t);
      // Traditional Chinese writes some of them with the same characters; Japanese writes kanji.
      if (code !== "zh-tw") assert.notEqual(shown, text, `${code}: ${text}`);
      if (code !== "zh-tw" && code !== "ja") assert.ok(!HAN.test(shown), `${code}: ${text} -> ${shown}`);
      for (const value of values) assert.ok(shown.includes(value), `${code}: ${value} kept in ${shown}`);
    }
  }
});

test("a refusal inside an audit line and a repeated refusal read in the page's language", () => {
  const en = (zh: string, english: string) => translate("en", zh, english);
  const de = (zh: string, english: string) => translate("de", zh, english);
  const repeated = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。（共 3 次）";
  assert.equal(agentServiceText(repeated, en), "INSUFFICIENT_SCOPE: This agent lacks the 'read' scope. (3 times)");
  assert.equal(
    agentServiceText(repeated, de),
    "INSUFFICIENT_SCOPE: Diesem Agenten fehlt die Berechtigung 'read'. (insgesamt 3-mal)",
  );
  const rolledBack =
    "应用计划 plan_1 验证失败（PATH_MISMATCH: 目标 example.com 期望走 'proxy'，但内核实际观测出站为 'direct'。），本地已自动回滚至安全快照 snap_1（v8）";
  assert.equal(
    agentServiceText(rolledBack, en),
    "Plan plan_1 failed verification (PATH_MISMATCH: Target example.com should go via 'proxy', but the core sent it via 'direct'.); rolled back automatically to safety snapshot snap_1 (v8)",
  );
  assert.equal(
    agentServiceText(rolledBack, de),
    "Plan plan_1 hat die Prüfung nicht bestanden (PATH_MISMATCH: Ziel example.com sollte über 'proxy' laufen, der Kern hat es aber über 'direct' geleitet.); automatisch auf den Sicherheits-Snapshot snap_1 (v8) zurückgesetzt",
  );
  // A refusal the page does not know stays as it came inside the translated line.
  assert.equal(agentServiceText("新的拒绝（共 2 次）", en), "新的拒绝 (2 times)");
});

// The Linux branch of the engine's texts that name the system (lib/platform/system_texts.h), with
// adjacent literals joined as the compiler joins them.
function linuxSystemTexts(): string[] {
  const header = readFileSync(new URL("../../../lib/platform/system_texts.h", import.meta.url), "utf8");
  const linux = header.slice(header.indexOf("#else"), header.indexOf("#endif")).replace(/"\s*\n\s*"/g, "");
  return [...linux.matchAll(/"([^"]+)"/g)].map((match) => match[1]);
}

test("the engine's texts a Linux user meets read in the page's language, name no macOS and keep the tool's words", () => {
  const HAN = /\p{Script=Han}/u;
  const texts = linuxSystemTexts();
  assert.equal(texts.length, 7);
  // A label's tool words (gsettings' or the system's) follow it; the restore's own label is the
  // system proxy's.
  const shown = [
    ...texts.map((text) => (text.endsWith("：") ? [text + "No such schema", "No such schema"] : [text, ""])),
    ["无法读取系统代理设置：No such key", "No such key"],
    ["无法恢复系统代理设置：The key is not writable", "The key is not writable"],
  ];
  for (const { code } of LANGUAGES) {
    const t = (zh: string, en: string) => translate(code, zh, en);
    for (const [text, words] of shown) {
      const result = ownMessageText(text, t);
      if (code !== "zh") assert.notEqual(result, text, `${code}: ${text}`);
      if (!["zh", "zh-tw", "ja"].includes(code)) assert.ok(!HAN.test(result), `${code}: ${result}`);
      assert.ok(!result.includes("macOS"), `${code}: ${result}`);
      if (words) assert.ok(result.endsWith(isolated(words)), `${code}: ${result}`);
      // A connect that failed for it says so with the route's name first.
      assert.ok(connectFailureText(text, "London", t).includes(result), `${code}: ${result}`);
    }
  }
  const locked = texts.find((text) => text.includes("锁定"))!;
  assert.equal(
    ownMessageText(locked, (zh, en) => translate("en", zh, en)),
    "The desktop's proxy settings are locked by the administrator, so system proxy mode cannot be used. Switch to TUN mode, or ask the administrator to unlock the proxy settings.",
  );
});

test("German addresses the reader one way throughout: as du, never as Sie", async () => {
  await loadAllLanguages();
  const de = LOADED_DATA.languages.de;
  const texts = [
    ...Object.values(de.dictionary ?? {}),
    ...Object.values(de.patterns ?? {}).flatMap((p) => (typeof p === "string" ? [p] : Object.values(p))),
  ];
  const formal = texts.filter((text) => /\b(Sie|Ihnen|Ihr|Ihre[mnrs]?)\b/.test(text));
  assert.deepEqual(formal, []);
  assert.ok(texts.filter((text) => /\b(du|dich|dir|dein(e[mnrs]?)?)\b/i.test(text)).length > 30);
});
