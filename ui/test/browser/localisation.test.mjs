// Every failure the page shows reads in the page's language: the core's subscription download
// errors, the page's own parser refusals, time-outs of the account server and the local agent
// service's texts, each where the user stands (the guest's profile half, whose messages go to
// the notice bar, or the sign-in half beside the sign-in card), in English and Arabic. The account
// server's refusals read by their error code, and a server out of reach says so. Only user data
// may stay Chinese. Chinese pages are photographed
// beside them, and checked for where the messages show.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { UI_DIR, coreShell, openPage, shoot, startEnvironment } from "./setup.mjs";
import { SERVICE_TEXTS } from "../service-texts.mjs";

const HAN = /\p{Script=Han}/u;
const LANGUAGES = ["zh", "en", "ar"];
// The language's messages hold no Chinese (a Chinese page's do, of course).
const assertNoChinese = (language, texts) => {
  if (language === "zh") return;
  for (const text of texts) assert.ok(!HAN.test(text), `Chinese in "${text}"`);
};

let env;
let agentState;
let planConflict;
const agentFixture = async (name) =>
  JSON.parse(await readFile(join(UI_DIR, "test", "fixtures", "agent", name), "utf8"));
before(async () => {
  env = await startEnvironment();
  agentState = await agentFixture("state-full.json");
  planConflict = await agentFixture("plan-conflict.json");
});
after(async () => {
  await env?.close();
});

// The messages in view: the notice bar's and the sign-in card's.
const MESSAGES = ".notice-bar .notice-text, .auth-card .form-error, .auth-card .form-notice";
const shownMessages = (page) => page.locator(MESSAGES).allTextContents();

// The guest's account details page on one half: "signin" shows the sign-in card.
async function openAccountHalf(language, half, { shell = {}, clock = false } = {}) {
  const { page } = await openPage(env, {
    shell: coreShell(shell),
    storage: { "qira.language": language },
    beforeLoad: clock ? (p) => p.clock.install() : undefined,
  });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  await page.locator(".bottom-nav .nav-tab").nth(1).click();
  await page.locator("[data-row=subscription]").click();
  await page
    .locator(`.guest-switch button`)
    .nth(half === "signin" ? 0 : 1)
    .click();
  if (half === "signin") await page.locator(".auth-card").waitFor();
  return page;
}

async function importSubscription(page) {
  await page.locator(".subscription-form input").fill("https://sub.example.com/s");
  await page.locator(".subscription-form button[type=submit]").click();
  await page.locator(".notice-bar.is-error").waitFor();
}

// The account server holds every request of `path` unanswered until the page gives up.
async function timeOut(page, path) {
  await page.route(path, () => undefined);
  return async () => {
    await page.clock.fastForward("00:16");
    await page.locator(`${MESSAGES}`).first().waitFor();
  };
}

const DOWNLOAD_ERRORS = [
  "订阅服务器返回 HTTP 404。",
  "无法解析订阅服务器地址。",
  "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。",
  "无法连接订阅服务器。",
];

// (failure source, where the user stands, what brings the failure about)
const CASES = [
  ...DOWNLOAD_ERRORS.flatMap((error) =>
    ["profile", "signin"].map((half) => ({
      source: `core download: ${error}`,
      photographed: error === DOWNLOAD_ERRORS[0],
      half,
      shell: { fetch_subscription: { error } },
      bring: importSubscription,
    })),
  ),
  ...["profile", "signin"].map((half) => ({
    source: "subscription parser",
    half,
    shell: { fetch_subscription: { url: "https://sub.example.com/s", content: "no routes in here", traffic: null } },
    bring: importSubscription,
  })),
  {
    source: "account server time-out: sign-in",
    half: "signin",
    clock: true,
    bring: async (page) => {
      const expire = await timeOut(page, "**/api/auth/code-login");
      await page.locator(".auth-card input").first().fill("MIVR-AAAA-BBBB-CCCC");
      await page.locator(".auth-card button[type=submit]").click();
      await expire();
    },
  },
  {
    source: "account server time-out: linking an account",
    half: "profile",
    clock: true,
    bring: async (page) => {
      const expire = await timeOut(page, "**/api/account/bind");
      const form = page.locator("form", { has: page.locator("input[type=password]") });
      await form.locator("input").first().fill("linked_user");
      await form.locator("input[type=password]").fill("secret-9");
      await form.locator("button[type=submit]").click();
      await expire();
    },
  },
];

// The account server's refusals as it writes them (its message in Chinese only), each with the
// English the sign-in card shows for its error code.
const REFUSALS = [
  ["invalid_credentials", 401, "用户名或密码错误。", "Incorrect username or password."],
  ["invalid_code", 401, "激活码无效或已失效。", "The code is invalid or has expired."],
  ["invalid_password", 403, "当前密码不正确。", "The current password is incorrect."],
  ["username_taken", 409, "用户名已被占用。", "That username is already taken."],
  ["unknown_email", 404, "该邮箱未绑定账户。", "No account uses that email."],
  ["already_bound", 409, "账户已绑定。", "This account already has sign-in details."],
  ["unauthorized", 401, "登录已失效，请重新登录。", "Your session has expired. Please sign in again."],
  ["rate_limited", 429, "请求过于频繁。", "Action failed. Please try again later."],
];

async function signInWithCode(page) {
  await page.locator(".auth-card input").first().fill("MIVR-AAAA-BBBB-CCCC");
  await page.locator(".auth-card button[type=submit]").click();
  await page.locator(".auth-card .form-error").waitFor();
}

CASES.push(
  ...REFUSALS.map(([code, status, message, english]) => ({
    source: `account server refusal: ${code}`,
    photographed: code === "invalid_code",
    half: "signin",
    english,
    bring: async (page) => {
      const body = JSON.stringify({ message, error: code });
      await page.route("**/api/auth/code-login", (route) =>
        route.fulfill({ status, contentType: "application/json", body }),
      );
      await signInWithCode(page);
    },
  })),
  {
    source: "account server out of reach: sign-in",
    half: "signin",
    english: "Cannot reach the account server. Check your network and try again.",
    bring: async (page) => {
      await page.route("**/api/auth/**", (route) => route.abort("connectionrefused"));
      await signInWithCode(page);
    },
  },
);

for (const language of LANGUAGES) {
  for (const { source, half, shell, clock, bring, english, photographed = true } of CASES) {
    test(`${language}: ${source}, on the ${half} half`, async () => {
      const page = await openAccountHalf(language, half, { shell, clock });
      await bring(page);
      const shown = await shownMessages(page);
      assert.ok(shown.length > 0, "a message is shown");
      assertNoChinese(language, shown);
      if (english && language === "en") assert.deepEqual(shown, [english]);
      // A message of another action than signing in stays out of the sign-in card.
      if (half === "signin" && bring === importSubscription) {
        assert.equal(await page.locator(".auth-card .form-error, .auth-card .form-notice").count(), 0);
      }
      if (photographed) await shoot(page, `l10n-${source.split(":")[0].replace(/ /g, "-")}-${half}-${language}`);
      await page.context().close();
    });
  }
}

// The agent service's texts as it writes them: audit lines, confirmation summaries, snapshot
// reasons, and its refusal of a request already carried out.
const AGENT_TEXTS = {
  audit: [
    "用户在设置中开启本地 MCP 服务（127.0.0.1:38410）",
    "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）",
    "创建 Agent 授权凭证 'Claude Code' (claude-code)",
    "更新 Agent (agent_c75dbe8a49) 的权限范围",
    "已撤销 Agent 'Cursor' 的授权凭证（不影响当前 VPN 连接）",
    "用户已批准 Agent 'Claude Code' 的请求 (confirm_0123456789ab)",
    "用户已拒绝 Agent 'Claude Code' 的请求 (confirm_0123456789ac)",
    "一键恢复至快照 snap_0123456789ab",
    "移除自定义分流规则 rule_lan",
    "读取 VPN 状态（connected=true）",
    "列出已授权可用节点（共 3 个）",
    "客户端内应用分流变更",
    "请求断开 VPN（超出预授权，等待用户在客户端确认）",
  ],
  confirmations: [
    "Agent 'Claude Code' 请求应用分流计划 plan_0123456789ab（新增 2 条，移除 1 条，含直连范围变更）",
    "Agent 'Claude Code' 请求回滚分流配置至快照 snap_0123456789ab（含直连范围或智能分流变更）",
    "Agent 'Claude Code' 请求断开当前正在运行的 VPN 隧道连接",
  ],
  snapshots: [
    "初始安全基线配置",
    "客户端手动应用方案 plan_0123456789ab",
    "移除规则 rule_lan",
    "应用计划 plan_0123456789ab 前的自动安全快照",
    "回滚至 snap_0123456789ab 前的备份",
  ],
  refusal: "该请求已执行完毕，不能再更改决定。",
};

function agentStateWithTexts() {
  const [audit] = agentState.auditLog;
  const [confirmation] = agentState.pendingConfirmations;
  const [snapshot] = agentState.policy.snapshots;
  return {
    ...agentState,
    agents: agentState.agents.map((agent) => ({ ...agent, name: agent.name.replace(/<[^>]*>/g, "") })),
    auditLog: AGENT_TEXTS.audit.map((summary, index) => ({
      ...audit,
      id: `audit_${index}`,
      actor: "Claude Code",
      summary,
    })),
    pendingConfirmations: AGENT_TEXTS.confirmations.map((summary, index) => ({
      ...confirmation,
      agentName: "Claude Code",
      confirmationId: `confirm_${index}`,
      summary,
    })),
    policy: {
      ...agentState.policy,
      snapshots: AGENT_TEXTS.snapshots.map((reason, index) => ({ ...snapshot, snapshotId: `snap_${index}`, reason })),
    },
  };
}

for (const language of LANGUAGES) {
  test(`${language}: the agent service's audit lines, confirmations, snapshot reasons and refusals`, async () => {
    const { page } = await openPage(env, {
      shell: {
        get_api_base_url: "http://127.0.0.1:4310",
        get_mcp_state: agentStateWithTexts(),
        resolve_mcp_confirmation: { error: AGENT_TEXTS.refusal },
      },
      storage: { "qira.language": language },
    });
    await page.locator(".bottom-nav .nav-tab").nth(1).click();
    await page.locator("[data-row=agent-service]").click();
    await page.locator(".agent-page").waitFor();
    for (const details of await page.locator(".agent-page details").all()) {
      if (!(await details.evaluate((d) => d.open))) await details.locator("summary").click();
    }
    await page.locator(".agent-confirmation, [data-confirmation-id]").first().locator("button").first().click();
    await page.locator(".notice-bar.is-error").waitFor();
    const texts = [
      ...(await page
        .locator(".agent-audit li, [data-confirmation-id] p, .agent-snapshots li, .agent-page li")
        .allTextContents()),
      ...(await shownMessages(page)),
    ];
    // The texts looked at hold the service's lines (they carry these ids through translation).
    for (const id of ["confirm_0123456789ac", "rule_lan", "plan_0123456789ab", "snap_0123456789ab", "38410"]) {
      assert.ok(
        texts.some((text) => text.includes(id)),
        `a text with ${id}`,
      );
    }
    if (language !== "zh") assert.deepEqual([...new Set(texts.filter((text) => HAN.test(text)))], []);
    await page.locator(".agent-audit").scrollIntoViewIfNeeded();
    await shoot(page, `l10n-agent-${language}`);
    await page.context().close();
  });
}

// The service's other texts that reach the page (test/service-texts.mjs): its refusals of agent
// requests as the audit log keeps them, its diagnose, preview, apply and rollback lines with the
// check that failed, a preview's conflicts (as the core recorded them) and its start failure.

const AUDIT_SHOWN = 15;
const START_FAILURE = SERVICE_TEXTS.find(({ text }) => text.startsWith("无法在 127.0.0.1:")).text;

async function openAgentPageWithAudit(language, summaries) {
  const [audit] = agentState.auditLog;
  const { page } = await openPage(env, {
    shell: {
      get_api_base_url: "http://127.0.0.1:4310",
      get_mcp_state: {
        ...agentStateWithTexts(),
        enabled: false,
        listening: false,
        auditLog: summaries.map((summary, index) => ({ ...audit, id: `audit_${index}`, summary })),
      },
      preview_custom_routing: planConflict,
      set_mcp_enabled: { error: START_FAILURE },
    },
    storage: { "qira.language": language },
  });
  await page.locator(".bottom-nav .nav-tab").nth(1).click();
  await page.locator("[data-row=agent-service]").click();
  await page.locator(".agent-page").waitFor();
  await page.locator(".agent-audit summary").click();
  return page;
}

for (const language of LANGUAGES) {
  test(`${language}: the agent service's refusals, check failures, plan conflicts and start failure`, async () => {
    const texts = [];
    for (let first = 0; first < SERVICE_TEXTS.length; first += AUDIT_SHOWN) {
      const rows = SERVICE_TEXTS.slice(first, first + AUDIT_SHOWN);
      const page = await openAgentPageWithAudit(
        language,
        rows.map(({ text }) => text),
      );
      const shown = await page.locator(".agent-audit li small").allTextContents();
      assert.equal(shown.length, rows.length);
      rows.forEach(({ text, values }, index) => {
        if (language === "zh") assert.ok(shown[index].startsWith(text), shown[index]);
        for (const value of values) assert.ok(shown[index].includes(value), `${value} kept in ${shown[index]}`);
      });
      texts.push(...shown);
      if (first === 0) {
        const target = page.getByPlaceholder("example.com");
        await target.fill("openai.com");
        await target.press("Enter");
        const conflict = page.locator(".agent-plan .diff-conflict");
        await conflict.waitFor();
        await page.locator(".agent-page input[role=switch]").click();
        await page.locator(".notice-bar.is-error").waitFor();
        const failure = await shownMessages(page);
        assert.ok(
          failure.some((message) => message.includes("127.0.0.1:38410")),
          failure.join(),
        );
        texts.push(await conflict.textContent(), ...failure);
        await shoot(page, `l10n-agent-service-${language}`);
        await page.locator(".agent-audit").scrollIntoViewIfNeeded();
        await shoot(page, `l10n-agent-service-audit-${language}`);
      }
      await page.context().close();
    }
    if (language !== "zh") assert.deepEqual([...new Set(texts.filter((text) => HAN.test(text)))], []);
  });
}

// The core's TUN set-up failures name the other desktop system; the page says them for the one
// that runs, with pkexec's reason for running nothing, in every language.
const TUN_SETUP_FAILURES = [
  [
    "helper missing",
    "找不到内置 macOS TUN 授权助手组件，请重新安装官方安装包。",
    "The built-in TUN helper is missing. Reinstall MIVRA.",
  ],
  [
    "run as root",
    "请以普通桌面用户身份运行客户端并授权 TUN 助手。",
    "Run MIVRA as your normal desktop user, not as root, to authorise the TUN helper.",
  ],
  [
    "no polkit agent",
    "未完成 macOS 管理员授权，继续使用免授权系统代理模式。 Error executing command as another user: No authentication agent found.",
    "Administrator authorisation was not completed; MIVRA stays in system proxy mode. Reason: no polkit authentication agent is running.",
  ],
  [
    "no system bus",
    "未完成 macOS 管理员授权，继续使用免授权系统代理模式。 Error getting authority: Error initializing authority: Could not connect: No such file or directory",
    "Administrator authorisation was not completed; MIVRA stays in system proxy mode. Reason: the system bus (D-Bus) cannot be reached.",
  ],
  [
    "pkexec not installed",
    "无法拉起管理员授权窗口：找不到 polkit 的授权程序 /usr/bin/pkexec，请先安装软件包 pkexec（sudo apt install pkexec）。",
    "The administrator prompt could not be opened; MIVRA stays in system proxy mode. Reason: polkit's pkexec is not installed (sudo apt install pkexec).",
  ],
];

for (const language of LANGUAGES) {
  for (const [name, error, english] of TUN_SETUP_FAILURES) {
    test(`${language}: TUN set-up failure, ${name}`, async () => {
      const { page } = await openPage(env, {
        shell: coreShell({ set_tunnel_mode: { error } }),
        storage: { "qira.language": language },
      });
      await page.locator(".bottom-nav .nav-tab").nth(1).click();
      await page.locator('[data-row="tunnel-mode"] button').click();
      const shown = page.locator(".notice-bar.is-error .notice-text");
      await shown.waitFor();
      const text = await shown.textContent();
      assertNoChinese(language, [text]);
      assert.doesNotMatch(text, /macOS/);
      if (language === "en") assert.equal(text, english);
      if (name === "no polkit agent") await shoot(page, `l10n-tun-setup-${language}`);
      await page.context().close();
    });
  }
}
