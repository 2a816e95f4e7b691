// The agent-service page against the fake shell, replaying answers recorded from the core's own
// command bodies (ui/test/fixtures/agent, written by mivra_agent_page_fixtures).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, readdir, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { UI_DIR, coreShell, openPage, shellCalls, startEnvironment } from "./setup.mjs";
import { brokenWordsOf, overflowOf } from "../layout-checks.mjs";

const FIXTURES = join(UI_DIR, "test", "fixtures", "agent");
const fixture = async (name) => JSON.parse(await readFile(join(FIXTURES, name), "utf8"));
const SHOTS = process.env.MIVRA_SCREENSHOT_DIR || join(UI_DIR, "test-output", "screenshots");

let env;
let F;
before(async () => {
  env = await startEnvironment();
  F = {
    off: await fixture("state-off.json"),
    full: await fixture("state-full.json"),
    created: await fixture("create-agent.json"),
    revoked: await fixture("revoke-answer.json"),
    planAdd: await fixture("plan-add.json"),
    planConflict: await fixture("plan-conflict.json"),
    applied: await fixture("apply-answer.json"),
    removed: await fixture("remove-rule-answer.json"),
    rolledBack: await fixture("rollback-answer.json"),
  };
});
after(async () => {
  await env?.close();
});

const withVersion = (state, policyVersion) => ({ ...state, policy: { ...state.policy, policyVersion } });

// Opens the page inside the fake shell and goes to the agent-service page from the settings tab.
async function openAgentPage(answers = {}, { language = "zh", theme = "light", viewport, beforeLoad } = {}) {
  const shell = { get_api_base_url: "http://127.0.0.1:4310", get_mcp_state: F.full, ...answers };
  const storage = { "qira.language": language, "qira.theme": theme };
  const opened = await openPage(env, { shell, storage, viewport, beforeLoad });
  const { page } = opened;
  await page.locator(".bottom-nav .nav-tab").nth(1).click();
  await page.locator("[data-row=agent-service]").click();
  await page.locator(".agent-page").waitFor();
  return opened;
}

const noticeText = (page) => page.locator(".notice-bar .notice-text").textContent();
const agentNames = (page) => page.locator(".agent-list .agent-name").allTextContents();

test("the audit list counts every entry, shows the newest fifteen and the rest on request", async () => {
  assert.equal(F.full.auditLog.length, 100);
  const { page, errors } = await openAgentPage();
  const audit = page.locator(".agent-audit");
  await assert.doesNotReject(audit.getByText("操作审计日志（最近 100 条）").waitFor());
  await audit.locator("summary").click();
  assert.equal(await audit.locator("li").count(), 15);
  assert.match(
    await audit.locator("li").first().textContent(),
    new RegExp(`^\\[${F.full.auditLog[0].status.toUpperCase()}\\] `),
  );
  await audit.getByRole("button", { name: "显示全部记录" }).click();
  assert.equal(await audit.locator("li").count(), 100);
  assert.equal(
    await audit
      .locator("li")
      .last()
      .locator("small")
      .textContent()
      .then((t) => t.split(" · ")[0]),
    F.full.auditLog[99].summary,
  );
  assert.equal(await audit.getByRole("button", { name: "显示全部记录" }).count(), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// An entry of another day shows its date; an agent's connect names the route as the route list
// does, not by the service's id, where the page knows the route.
test("audit entries show their date when not today's and the routes' names", async () => {
  const now = Date.parse("2030-01-15T12:30:00Z");
  const at = (ms) => Math.floor(ms / 1000);
  const [entry] = F.full.auditLog;
  const auditLog = [
    {
      ...entry,
      id: "a_today",
      tool: "connect_vpn",
      summary: "连接 VPN 节点 direct:tokyo",
      timestamp: at(now - 60_000),
    },
    {
      ...entry,
      id: "a_unknown",
      tool: "connect_vpn",
      summary: "连接 VPN 节点 direct:gone",
      timestamp: at(now - 60_000),
    },
    { ...entry, id: "a_old", summary: "读取 VPN 状态（connected=true）", timestamp: at(now - 3 * 86_400_000) },
  ];
  for (const [language, routeName, oldDate] of [
    ["en", /^Connected VPN route \u2068Tokyo 1\u2069 · /, /Jan 1[23], /],
    ["zh", /^连接 VPN 节点 \u2068Tokyo 1\u2069 · /, /1月1[23]日 /],
  ]) {
    const { page, errors } = await openAgentPage(
      {
        get_mcp_state: { ...F.full, auditLog },
        get_subscription: coreShell({}, [{ id: "direct:tokyo", name: "Tokyo 01" }]).get_subscription,
      },
      { language, beforeLoad: (p) => p.clock.install({ time: now }) },
    );
    await page.locator(".agent-audit summary").click();
    const lines = page.locator(".agent-audit li small");
    await page.waitForFunction(
      () => !document.querySelector(".agent-audit li small")?.textContent.includes("direct:tokyo"),
    );
    const [today, unknown, old] = await lines.allTextContents();
    assert.match(today, routeName, language);
    assert.ok(!/Jan|1月/.test(today), `${language}: today's entry shows no date: ${today}`);
    assert.match(unknown, /direct:gone/, language);
    assert.match(old, oldDate, `${language}: ${old}`);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test("a program holding the port is named with what to do, and every snippet keeps the token to this machine", async () => {
  const holder = { pid: 4242, program: "python3", sameUser: false, uid: 1001, user: "mallory" };
  const { page, errors } = await openAgentPage({ get_mcp_state: { ...F.off, portHolder: holder } }, { language: "en" });
  const notice = page.locator("[data-port-holder]");
  assert.equal(await notice.getAttribute("data-port-holder"), "foreign");
  assert.equal(await notice.locator("h2").textContent(), "The port is held by another user's program");
  assert.deepEqual(await notice.locator("dd").allTextContents(), [
    "127.0.0.1:38410",
    "mallory (uid 1001)",
    "python3 (PID 4242)",
  ]);
  assert.match(await notice.locator("p").textContent(), /do not use agents set up with this address/);
  assert.match(
    await page.locator(".agent-configs").textContent(),
    /Use the token only with this machine's own MIVRA service \(127\.0\.0\.1\)/,
  );
  assert.deepEqual(errors, []);
  await page.context().close();

  // While the service itself listens there, nothing is said.
  const listening = await openAgentPage({ get_mcp_state: { ...F.full, listening: true, portHolder: holder } });
  assert.equal(await listening.page.locator("[data-port-holder]").count(), 0);
  await listening.page.context().close();
});

// The page builds the snippets itself while no state is loaded: the core failed, or there is no
// core at all (the preview in a plain browser).
test("without a state the snippets use port 38410 and a placeholder a shell keeps whole", async () => {
  const work = await mkdtemp(join(tmpdir(), "mivra-cli-"));
  try {
    for (const failing of [{ get_mcp_state: { error: "MCP 配置状态不可用。" } }, null]) {
      const { page } = failing ? await openAgentPage(failing) : await openPreviewAgentPage();
      if (failing)
        assert.equal(await page.locator(".notice-bar.is-error .notice-text").textContent(), "MCP 配置状态不可用。");
      assert.equal(await page.locator(".agent-badge.ltr").textContent(), "127.0.0.1:38410");
      const cli = await page.locator('[data-snippet="Claude Code CLI"]').textContent();
      const json = JSON.parse(await page.locator('[data-snippet=".mcp.json"]').textContent());
      assert.equal(json.mcpServers.mivra.url, "http://127.0.0.1:38410/mcp");
      assert.equal(json.mcpServers.mivra.headers.Authorization, "Bearer <YOUR_AGENT_TOKEN>");
      await page.getByRole("tab", { name: "OpenAI Codex" }).click();
      assert.match(
        await page.locator('[data-snippet="config.toml"]').textContent(),
        /url = "http:\/\/127\.0\.0\.1:38410\/mcp"\n/,
      );
      await page.getByRole("tab", { name: "Stdio Bridge (通用)" }).click();
      const stdio = JSON.parse(await page.locator('[data-snippet="Stdio JSON"]').textContent());
      assert.deepEqual(stdio.mcpServers.mivra.env, {
        MIVRA_MCP_TOKEN: "<YOUR_AGENT_TOKEN>",
        MIVRA_MCP_URL: "http://127.0.0.1:38410/mcp",
      });
      // The shell itself is the oracle: the command must reach `claude` as these words and
      // redirect nothing, and the shell must leave the token's variable for the client to read
      // (expanded, the token would stand on the client's command line).
      const words = execFileSync("sh", ["-c", `claude() { printf '%s\\n' "$@"; }; ${cli}`], {
        cwd: work,
        encoding: "utf8",
        env: { ...process.env, MIVRA_MCP_TOKEN: "mivra_mcp_secret" },
      });
      assert.deepEqual(words.trimEnd().split("\n"), [
        "mcp",
        "add",
        "--transport",
        "http",
        "mivra",
        "http://127.0.0.1:38410/mcp",
        "--header",
        "Authorization: Bearer ${MIVRA_MCP_TOKEN}",
      ]);
      assert.deepEqual(await readdir(work), []);
      await page.context().close();
    }
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});

async function openPreviewAgentPage() {
  const opened = await openPage(env, { storage: { "qira.language": "zh" } });
  await opened.page.locator(".bottom-nav .nav-tab").nth(1).click();
  await opened.page
    .getByRole("button", { name: /本地 MCP（AI Agent 控制）/ })
    .first()
    .click();
  await opened.page.locator(".agent-page").waitFor();
  return opened;
}

test("an issued token is shown once, copies through the clipboard and is gone when its dialog closes", async () => {
  const token = F.created.plainToken;
  const { page, errors } = await openAgentPage({ create_mcp_agent: F.created });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.pages.origin });
  await page.getByRole("button", { name: "生成 Agent 专属凭证" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".agent-token").textContent(), token);
  // The file forms carry the token; the command line only names the variable the client reads it from.
  assert.equal(
    JSON.parse(await dialog.locator('[data-snippet=".mcp.json"]').textContent()).mcpServers.mivra.headers.Authorization,
    `Bearer ${token}`,
  );
  assert.ok(!(await dialog.locator('[data-snippet="Claude Code CLI"]').textContent()).includes(token));
  await dialog.getByRole("button", { name: "复制 Token" }).click();
  await page.locator(".notice-bar").getByText("已复制 Token", { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
  const [create] = await shellCalls(page, "create_mcp_agent");
  assert.deepEqual(create.args, {
    name: "Claude Code",
    clientType: "claude-code",
    scopes: ["read", "diagnose", "modify"],
    permissions: {
      allowConnect: true,
      allowSwitchNode: true,
      allowAddProxyRules: true,
      allowAddDirectRules: false,
      allowDisconnect: false,
    },
  });
  await dialog.getByRole("button", { name: "我已保存，关闭" }).click();
  await dialog.waitFor({ state: "detached" });
  const html = await page.content();
  assert.ok(!html.includes(token), "the token is still in the page");
  assert.ok(!html.includes(token.slice(0, 20)));
  assert.deepEqual(errors, []);
  await page.context().close();
});

// Outside the token's dialog no snippet can hold a working token: the page shows and copies a
// template (never the token's preview the service keeps) and says where the token comes from.
test("a snippet copied after the token's dialog closed is a template, and the page says so", async () => {
  const { page, errors } = await openAgentPage({ create_mcp_agent: F.created }, { language: "en" });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.pages.origin });
  const configs = page.locator('[data-group="configs"]');
  await configs.locator(".agent-template-note").waitFor();
  assert.match(await configs.locator(".agent-template-note").textContent(), /create the agent again for a new token/);
  const previews = F.full.agents.map((agent) => agent.tokenPreview);
  // The command line holds the token's variable, never a token: it is copied as it is.
  await configs.getByRole("button", { name: "Copy CLI" }).click();
  await page.locator(".notice-bar").getByText("Copied Claude Code CLI", { exact: true }).waitFor();
  const cli = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(cli, await configs.locator('[data-snippet="Claude Code CLI"]').textContent());
  assert.ok(cli.endsWith("'Authorization: Bearer ${MIVRA_MCP_TOKEN}'"), cli);
  for (const [tab, button, label] of [
    ["Claude Code", "Copy JSON", ".mcp.json"],
    ["OpenAI Codex", "Copy TOML", "config.toml"],
    ["Stdio Bridge (universal)", "Copy JSON", "Stdio JSON"],
  ]) {
    await configs.getByRole("tab", { name: tab }).click();
    await configs.getByRole("button", { name: button }).click();
    await page
      .locator(".notice-bar")
      .getByText("Copied the template: put the agent's token in place of <YOUR_AGENT_TOKEN>.", { exact: true })
      .waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await configs.locator(`[data-snippet="${label}"]`).textContent(), label);
    assert.ok(copied.includes("<YOUR_AGENT_TOKEN>"), copied);
    for (const preview of previews) assert.ok(!copied.includes(preview), `${label} holds ${preview}`);
  }
  // The stdio bridge is the service's own script.
  const stdio = JSON.parse(await configs.locator('[data-snippet="Stdio JSON"]').textContent());
  assert.deepEqual(
    stdio.mcpServers.mivra.args,
    JSON.parse(F.full.clientConfigs.universalStdio.mcpJson).mcpServers.mivra.args,
  );

  // In the token's dialog the same button copies the working configuration.
  await page.getByRole("button", { name: "Generate Agent Credential" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("tab", { name: "Claude Code" }).click();
  assert.equal(await dialog.locator(".agent-template-note").count(), 0);
  await dialog.getByRole("button", { name: "Copy CLI" }).click();
  await page.locator(".notice-bar").getByText("Copied Claude Code CLI", { exact: true }).waitFor();
  assert.equal(
    await page.evaluate(() => navigator.clipboard.readText()),
    F.created.clientConfigs.claudeCode.cliCommand,
  );
  assert.ok(!F.created.clientConfigs.claudeCode.cliCommand.includes(F.created.plainToken));
  // The dialog says where the command finds the token, and which form checks the port's owner.
  await dialog
    .getByText("Claude Code reads it from the environment variable MIVRA_MCP_TOKEN", { exact: false })
    .waitFor();
  await dialog
    .getByText("Only the Stdio Bridge checks that the port is held by a program of your own", { exact: false })
    .waitFor();
  assert.deepEqual(errors, []);
  await page.context().close();
});

// Revoking asks first, naming the agent; the keyboard lands on Cancel, and Cancel sends nothing.
test("revoking an agent asks first, and only the confirmation revokes it", async () => {
  const claude = F.full.agents[0];
  const { page, errors } = await openAgentPage({ revoke_mcp_agent: F.revoked }, { language: "en" });
  const card = page.locator(`.agent-card[data-agent-id="${claude.id}"]`);
  const revoke = card.getByRole("button", { name: "Revoke" });
  await revoke.click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.locator("h2").textContent(), `Revoke "${claude.name}"?`);
  assert.equal(
    await dialog.locator(".dialog-text").textContent(),
    "Its token stops working at once, and clients set up with it must be set up again; the VPN connection is not affected.",
  );
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(await shellCalls(page, "revoke_mcp_agent"), []);
  assert.equal(await card.count(), 1);

  await revoke.click();
  await dialog.getByRole("button", { name: "Revoke" }).click();
  await card.waitFor({ state: "detached" });
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(
    (await shellCalls(page, "revoke_mcp_agent")).map((c) => c.args),
    [{ agentId: claude.id }],
  );
  assert.equal(await noticeText(page), `Revoked "${claude.name}" (VPN tunnel remains unaffected)`);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// At the window's own width every client tab shows its whole name, on the page and in the token dialog.
for (const language of ["zh", "en"]) {
  test(`the client tabs show their whole names at the window's width (${language})`, async () => {
    const { page } = await openAgentPage({ create_mcp_agent: F.created }, { language });
    const clipped = (scope) =>
      scope
        .locator(".agent-tab")
        .evaluateAll((tabs) => tabs.filter((tab) => tab.scrollWidth > tab.clientWidth).map((tab) => tab.textContent));
    assert.deepEqual(await clipped(page.locator('[data-group="configs"]')), []);
    await page.locator(".agent-form").first().locator('button[type="submit"]').click();
    await page.getByRole("dialog").waitFor();
    assert.deepEqual(await clipped(page.getByRole("dialog")), []);
    await page.context().close();
  });
}

test("a state answer requested before a revoke never brings the revoked agent back", async () => {
  const claude = F.full.agents[0];
  assert.equal(claude.revokedAt, null);
  assert.notEqual(F.revoked.agents[0].revokedAt, null);
  const { page } = await openAgentPage({ revoke_mcp_agent: F.revoked });
  await page.locator(".agent-card", { hasText: claude.name }).waitFor();
  // The event's reload is answered late, with the state from before the revoke.
  await page.evaluate((stale) => {
    window.__fakeShell.script("get_mcp_state", { value: stale, delayMs: 500 });
    window.__fakeShell.emit("mcp-state-changed");
  }, F.full);
  await page.locator(`.agent-card[data-agent-id="${claude.id}"]`).getByRole("button", { name: "撤销授权" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "撤销授权" }).click();
  await page.locator(`.agent-card[data-agent-id="${claude.id}"]`).waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === "get_mcp_state").length >= 2);
  await page.waitForTimeout(700);
  assert.ok(!(await agentNames(page)).includes(claude.name));
  assert.match(await noticeText(page), /^已撤销「Claude Code」的授权/);
  await page.context().close();
});

// The apply notice says what the core did: with a tunnel running it restarted and checked it;
// without one the rules only wait for the next connection. The core's answer is the service's
// state alone, so the page asks whether a tunnel runs right before applying.
const vpnStatus = (connected) => ({ connected, mode: connected ? "proxy" : null });
for (const [connected, atApply, plansays, notice] of [
  [true, true, "应用后将热重载 sing-box 隧道（已有长连接可能短暂重连）", "分流规则已应用并通过本地内核校验！"],
  [false, false, "当前未连接，将在下次连接时生效", "分流规则已保存，将在下次连接时生效。"],
  // An agent connected or disconnected between the preview and the apply.
  [false, true, "当前未连接，将在下次连接时生效", "分流规则已应用并通过本地内核校验！"],
  [true, false, "应用后将热重载 sing-box 隧道（已有长连接可能短暂重连）", "分流规则已保存，将在下次连接时生效。"],
]) {
  test(`applying with the VPN ${connected ? "connected" : "disconnected"}, ${atApply ? "connected" : "disconnected"} at the apply, says "${notice}"`, async () => {
    const { page, errors } = await openAgentPage({
      get_vpn_status: vpnStatus(connected),
      preview_custom_routing: F.planAdd,
      apply_custom_routing: F.applied,
    });
    await page.getByPlaceholder("example.com").fill("  example.org ");
    await page.getByRole("button", { name: "1. 预览规则变更" }).click();
    const plan = page.locator(".agent-plan");
    await plan.waitFor();
    assert.match(await plan.textContent(), new RegExp(plansays));
    await page.evaluate((status) => (window.__fakeShell.answers.get_vpn_status = status), vpnStatus(atApply));
    assert.match(await plan.locator(".diff-added").textContent(), /^\+ \[新增\] domain_suffix: example\.org → PROXY$/);
    await plan.getByRole("button", { name: "2. 确认应用并验证生效" }).click();
    await plan.waitFor({ state: "detached" });
    await page.locator(".notice-bar").getByText(notice, { exact: true }).waitFor();
    const [preview] = await shellCalls(page, "preview_custom_routing");
    assert.deepEqual(preview.args, {
      operation: "add",
      rules: [{ ruleType: "domain_suffix", value: "example.org", outbound: "proxy" }],
    });
    assert.deepEqual(
      (await shellCalls(page, "apply_custom_routing")).map((c) => c.args),
      [{ planId: F.planAdd.planId }],
    );
    assert.equal(await page.getByPlaceholder("example.com").inputValue(), "");
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

test("a plan made on an older policy version asks for a new preview instead of applying", async () => {
  assert.equal(F.planAdd.basePolicyVersion, F.full.policy.policyVersion);
  const { page } = await openAgentPage({ preview_custom_routing: F.planAdd, apply_custom_routing: F.applied });
  await page.getByPlaceholder("example.com").fill("example.org");
  await page.getByRole("button", { name: "1. 预览规则变更" }).click();
  await page.locator(".agent-plan").waitFor();
  // An agent changed the policy meanwhile.
  await page.evaluate(
    (newer) => (window.__fakeShell.answers.get_mcp_state = newer),
    withVersion(F.full, F.full.policy.policyVersion + 1),
  );
  await page.getByRole("button", { name: "2. 确认应用并验证生效" }).click();
  await page.locator(".notice-bar.is-error").waitFor();
  assert.equal(
    await page.locator(".notice-bar .notice-text").textContent(),
    "该方案基于策略版本 v3，当前已是 v4，请重新预览后再应用。",
  );
  assert.equal(await page.locator(".agent-plan").count(), 0);
  assert.deepEqual(await shellCalls(page, "apply_custom_routing"), []);
  await page.context().close();
});

test("snapshot rows count their rules in the page's language", async () => {
  // Each case: the rules a snapshot holds, and the count shown in Chinese and in English.
  const cases = [
    [0, "0 条规则", "0 rules"],
    [1, "1 条规则", "1 rule"],
    [2, "2 条规则", "2 rules"],
  ];
  const rule = F.full.policy.snapshots.find((snapshot) => snapshot.customRules.length > 0).customRules[0];
  const snapshots = cases.map(([count], index) => ({
    ...F.full.policy.snapshots[0],
    snapshotId: `snap_count_${index}`,
    customRules: Array.from({ length: count }, (_, n) => ({ ...rule, id: `${rule.id}_${n}` })),
  }));
  const state = { ...F.full, policy: { ...F.full.policy, snapshots } };
  for (const [language, column] of [
    ["zh", 1],
    ["en", 2],
  ]) {
    const { page, errors } = await openAgentPage({ get_mcp_state: state }, { language });
    await page.locator(".agent-snapshots summary").click();
    const rows = await page.locator(".agent-snapshots li small").allTextContents();
    assert.deepEqual(
      rows.map((row) => row.split(" · ")[1]),
      cases.map((c) => c[column]),
      language,
    );
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test("agent-supplied names, summaries, rule creators and audit lines render as text", async () => {
  const { page, errors } = await openAgentPage({ preview_custom_routing: F.planConflict });
  const markupName = F.full.agents[1].name;
  assert.match(markupName, /^<img /);
  await page.locator(".agent-audit summary").click();
  await page.locator(".agent-snapshots summary").click();
  await page.getByPlaceholder("example.com").fill("openai.com");
  await page.getByRole("button", { name: "1. 预览规则变更" }).click();
  await page.locator(".agent-plan .diff-conflict").waitFor();
  const shown = await page.locator(".agent-page").textContent();
  for (const text of [markupName, F.full.pendingConfirmations[0].summary, "<i>Evil Agent</i>"])
    assert.ok(shown.includes(text), text);
  assert.equal(await page.locator(".agent-page img, .agent-page script, .agent-page b, .agent-page i").count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("confirmations, permission chips, the service switch and rule removal send their commands", async () => {
  const { page } = await openAgentPage({
    resolve_mcp_confirmation: F.full,
    update_mcp_agent: F.full,
    set_mcp_enabled: F.off,
    remove_custom_rule: F.removed,
    rollback_custom_routing: F.rolledBack,
  });
  const confirmation = F.full.pendingConfirmations[0];
  await page
    .locator(`[data-confirmation-id="${confirmation.confirmationId}"]`)
    .getByRole("button", { name: "拒绝" })
    .click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "resolve_mcp_confirmation"));
  const claude = page.locator(".agent-card").first();
  await claude.getByRole("button", { name: "🔒 直连规则" }).click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "update_mcp_agent"));
  await page.locator('[data-rule-id="rule_lan"]').getByRole("button", { name: "移除" }).click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "remove_custom_rule"));
  // The removal's answer is the new state: the rule is gone and its safety snapshot is there.
  await page.locator('[data-rule-id="rule_lan"]').waitFor({ state: "detached" });
  assert.equal(F.removed.policy.snapshots.length, F.full.policy.snapshots.length + 2);
  await page
    .getByRole("button", { name: `↺ 一键恢复上一安全配置（共 ${F.removed.policy.snapshots.length} 份快照）` })
    .click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "rollback_custom_routing"));
  await page.getByRole("switch").click();
  await page.getByText("本地 MCP 服务已关闭（当前 VPN 连接保持不断开）").waitFor();
  assert.equal(await page.getByRole("switch").isChecked(), false);
  assert.equal(await page.locator(".agent-badge").first().textContent(), "○ 默认关闭");
  const args = async (command) => (await shellCalls(page, command))[0].args;
  assert.deepEqual(await args("resolve_mcp_confirmation"), {
    confirmationId: confirmation.confirmationId,
    approve: false,
  });
  const agent = F.full.agents[0];
  assert.deepEqual(await args("update_mcp_agent"), {
    agentId: agent.id,
    scopes: agent.scopes,
    permissions: { ...agent.permissions, allowAddDirectRules: true },
  });
  assert.deepEqual(await args("remove_custom_rule"), { ruleId: "rule_lan" });
  assert.deepEqual(await args("rollback_custom_routing"), {});
  assert.deepEqual(await args("set_mcp_enabled"), { enabled: false, port: F.full.port });
  await page.context().close();
});

// A plan request's card shows what the stored plan does, not counts: each rule added and removed
// with its match, outbound and the agent's note, a smart-routing switch, the direct-route warning
// only for a plan that changes direct routes, and the site the change's check will request. A
// rollback request's card shows the same of the snapshot it restores. The request is announced
// on the page the user is on.
test("a plan request's card lists the plan's rules and warns of direct routes only when they change", async () => {
  const rule = (ruleType, value, outbound) => ({ id: `rule_${value}`, ruleType, value, outbound, createdBy: "Codex" });
  const request = (confirmationId, planId) => ({
    ...F.full.pendingConfirmations[0],
    confirmationId,
    agentName: "Codex",
    action: "apply_routing_rules",
    summary: `Agent 'Codex' 请求应用分流计划 ${planId}（新增 1 条，移除 0 条，含直连范围变更）`,
    planId,
  });
  const rollback = {
    ...request("confirm_rollback", "rollback_to_snap_v3_1760000000"),
    action: "rollback_routing_rules",
    summary: "Agent 'Codex' 请求回滚分流配置至快照 snap_v3_1760000000（含直连范围或智能分流变更）",
    verifyTarget: "http://router.example:8080/admin",
  };
  const state = {
    ...F.full,
    pendingConfirmations: [
      { ...request("confirm_direct", "plan_direct"), verifyTarget: "https://internal-bank.example/login?next=1" },
      request("confirm_proxy", "plan_proxy"),
      rollback,
    ],
    approvalPlans: {
      rollback_to_snap_v3_1760000000: {
        addedRules: [rule("domain", "lan.example", "direct")],
        removedRules: [rule("domain", "bank.example", "proxy")],
        currentSmartSplit: true,
        targetSmartSplit: false,
        changesDirectRoutes: true,
      },
      plan_direct: {
        addedRules: [
          { ...rule("domain", "internal-bank.example", "direct"), note: "staff portal, faster at home" },
          rule("ip_cidr", "8.8.8.0/24", "direct"),
        ],
        removedRules: [rule("domain_suffix", "github.com", "proxy")],
        currentSmartSplit: false,
        targetSmartSplit: true,
        changesDirectRoutes: true,
      },
      plan_proxy: {
        addedRules: [rule("domain", "github.com", "proxy")],
        removedRules: [],
        currentSmartSplit: true,
        targetSmartSplit: true,
        changesDirectRoutes: false,
      },
    },
  };
  const { page, errors } = await openPage(env, {
    shell: { get_api_base_url: "http://127.0.0.1:4310", get_mcp_state: state },
    storage: { "qira.language": "en", "qira.theme": "light" },
  });
  await page.locator(".approval-bar").waitFor();
  assert.equal(
    await page.locator(".approval-bar .notice-text").textContent(),
    "An agent request is waiting for your approval",
  );
  await page.getByRole("button", { name: "Review request" }).click();
  await page.locator(".agent-page").waitFor();
  assert.equal(await page.locator(".approval-bar").count(), 0);
  const card = (id) => page.locator(`[data-confirmation-id="${id}"]`);
  const texts = (locator) => locator.allTextContents();
  assert.deepEqual(await texts(card("confirm_direct").locator("[data-rules=added] li")), [
    "DIRECTdomain: internal-bank.exampleAgent's note: staff portal, faster at home",
    "DIRECTip_cidr: 8.8.8.0/24",
  ]);
  assert.equal(
    await card("confirm_direct").locator(".agent-approval-target").textContent(),
    "The check will request: https://internal-bank.example/login?next=1",
  );
  assert.deepEqual(await texts(card("confirm_direct").locator("[data-rules=removed] li")), [
    "VPN (PROXY)domain_suffix: github.com",
  ]);
  assert.equal(
    await card("confirm_direct").locator(".agent-approval-split").textContent(),
    "Turns smart routing on (domestic traffic goes direct, outside the VPN)",
  );
  assert.equal(
    await card("confirm_direct").locator(".agent-approval-direct").textContent(),
    "This plan changes direct routes: some traffic will bypass the VPN.",
  );
  assert.deepEqual(await texts(card("confirm_proxy").locator("[data-rules=added] li")), [
    "VPN (PROXY)domain: github.com",
  ]);
  assert.equal(await card("confirm_proxy").locator(".agent-approval-direct").count(), 0);
  assert.equal(await card("confirm_proxy").locator(".agent-approval-split").count(), 0);
  assert.equal(await card("confirm_proxy").locator(".agent-approval-target").count(), 0);
  // The rollback's card: what restoring the snapshot adds and takes away, and its check's site.
  assert.deepEqual(await texts(card("confirm_rollback").locator("[data-rules=added] li")), [
    "DIRECTdomain: lan.example",
  ]);
  assert.deepEqual(await texts(card("confirm_rollback").locator("[data-rules=removed] li")), [
    "VPN (PROXY)domain: bank.example",
  ]);
  assert.equal(
    await card("confirm_rollback").locator(".agent-approval-split").textContent(),
    "Turns smart routing off (all traffic goes through the VPN)",
  );
  assert.equal(
    await card("confirm_rollback").locator(".agent-approval-target").textContent(),
    "The check will request: http://router.example:8080/admin",
  );
  assert.equal(await card("confirm_proxy").getByText("with direct-range changes").count(), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// A request past its expiry reads as expired, also one that expires while the page is open, and
// can only be rejected; the approval bar on the other pages stops announcing it. An approval
// the service refuses as expired shows the service's reason in the page's language.
test("an expired request reads as expired and cannot be approved", async () => {
  const now = Date.parse("2030-01-15T12:30:00Z");
  const [request] = F.full.pendingConfirmations;
  const expired = { ...request, confirmationId: "confirm_old", expiresAt: now / 1000 - 10 };
  const soon = { ...request, confirmationId: "confirm_soon", expiresAt: now / 1000 + 60 };
  const state = { ...F.full, pendingConfirmations: [expired, soon] };
  const atNow = (p) => p.clock.install({ time: now });
  // The bar counts the request still open and goes when it expires.
  const bar = await openPage(env, {
    shell: { get_api_base_url: "http://127.0.0.1:4310", get_mcp_state: state },
    storage: { "qira.language": "en" },
    beforeLoad: atNow,
  });
  await bar.page.locator(".approval-bar").waitFor();
  await bar.page.clock.runFor(60_000);
  await bar.page.locator(".approval-bar").waitFor({ state: "detached" });
  await bar.page.context().close();

  const { page, errors } = await openAgentPage(
    { get_mcp_state: state, resolve_mcp_confirmation: F.full },
    { language: "en", beforeLoad: atNow },
  );
  const card = (id) => page.locator(`[data-confirmation-id="${id}"]`);
  await card("confirm_old").waitFor();
  const reads = async (id) => ({
    expired: await card(id).getAttribute("data-expired"),
    tag: await card(id).locator(".agent-expired-tag").count(),
    buttons: await card(id).getByRole("button").allTextContents(),
  });
  assert.deepEqual(await reads("confirm_old"), { expired: "true", tag: 1, buttons: ["Reject"] });
  assert.equal(
    await card("confirm_old").locator(".agent-expired-note").textContent(),
    "This request has expired and can no longer be approved; if it is still needed, ask the agent to make it again.",
  );
  assert.deepEqual(await reads("confirm_soon"), { expired: "false", tag: 0, buttons: ["Reject", "Approve"] });
  await page.clock.runFor(60_000);
  await page.waitForFunction(
    () => document.querySelector('[data-confirmation-id="confirm_soon"]')?.dataset.expired === "true",
  );
  assert.deepEqual(await reads("confirm_soon"), { expired: "true", tag: 1, buttons: ["Reject"] });
  await card("confirm_soon").getByRole("button", { name: "Reject" }).click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "resolve_mcp_confirmation"));
  assert.deepEqual(
    (await shellCalls(page, "resolve_mcp_confirmation")).map((c) => c.args),
    [{ confirmationId: "confirm_soon", approve: false }],
  );
  assert.deepEqual(errors, []);
  await page.context().close();

  // The page took the request for open; the service's clock had passed its expiry.
  const refused = await openAgentPage(
    { resolve_mcp_confirmation: { error: "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。" } },
    { language: "en" },
  );
  await refused.page
    .locator(`[data-confirmation-id="${request.confirmationId}"]`)
    .getByRole("button", { name: "Approve" })
    .click();
  await refused.page.locator(".notice-bar.is-error").waitFor();
  assert.equal(
    await noticeText(refused.page),
    "This request has expired and can no longer be approved; if it is still needed, ask the agent to make it again.",
  );
  await refused.page.context().close();
});

// Every grant needs the "modify" scope: a read-only agent shows none of them, only what it cannot
// do; an agent with the scope keeps its chips.
test("an agent without the modify scope shows no grants", async () => {
  const [claude, reader] = F.full.agents;
  assert.deepEqual(reader.scopes, ["read", "diagnose"]);
  assert.equal(reader.permissions.allowConnect, true);
  const readOnly = { ...reader, name: "Reader", scopes: ["read"] };
  const { page, errors } = await openAgentPage(
    { get_mcp_state: { ...F.full, agents: [claude, readOnly] } },
    { language: "en" },
  );
  const agentCard = (id) => page.locator(`.agent-card[data-agent-id="${id}"]`);
  await agentCard(readOnly.id).waitFor();
  assert.match(await agentCard(readOnly.id).locator(".agent-meta").first().textContent(), /Scopes: read$/);
  assert.equal(await agentCard(readOnly.id).locator(".agent-chip").count(), 0);
  assert.doesNotMatch(await agentCard(readOnly.id).textContent(), /✓/);
  assert.equal(
    await agentCard(readOnly.id).locator(".agent-no-modify").textContent(),
    "Without the modify scope this agent can neither connect nor disconnect the VPN, nor change routing rules.",
  );
  assert.deepEqual(await agentCard(claude.id).locator(".agent-chip").allTextContents(), [
    "✓ Connect",
    "✓ Switch Node",
    "✓ Proxy Rules",
    "🔒 Direct Rules",
    "🔒 Disconnect",
  ]);
  assert.equal(await agentCard(claude.id).locator(".agent-no-modify").count(), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("leaving the page releases its event listener and drops the previewed plan", async () => {
  const { page } = await openAgentPage({ preview_custom_routing: F.planAdd });
  // The page's own listener beside the one that announces requests on every page.
  await page.waitForFunction(() => window.__fakeShell.listenerCount("mcp-state-changed") === 2);
  await page.getByPlaceholder("example.com").fill("example.org");
  await page.getByRole("button", { name: "1. 预览规则变更" }).click();
  await page.locator(".agent-plan").waitFor();
  await page.getByRole("button", { name: "返回设置" }).click();
  await page.locator(".agent-page").waitFor({ state: "detached" });
  // Effect clean-ups may run a frame after the page left the document.
  await page.waitForFunction(() => window.__fakeShell.listenerCount("mcp-state-changed") === 1, null, {
    timeout: 2000,
  });
  await page
    .getByRole("button", { name: /本地 MCP（AI Agent 控制）/ })
    .first()
    .click();
  await page.locator(".agent-page .agent-list").waitFor();
  assert.equal(await page.locator(".agent-plan").count(), 0);
  assert.equal(await page.getByPlaceholder("example.com").inputValue(), "");
  await page.context().close();
});

test("the agent form refuses no scope, names a blank agent and the preset type fills the first preset", async () => {
  const { page } = await openAgentPage({ create_mcp_agent: F.created });
  const form = page.locator(".agent-form").first();
  for (const scope of ["read", "diagnose", "modify"])
    await form.locator(".agent-check", { hasText: scope }).locator("input").uncheck();
  await form.getByRole("button", { name: "生成 Agent 专属凭证" }).click();
  assert.equal(
    await page.locator(".notice-bar .notice-text").textContent(),
    "请至少勾选一项基础权限（读取 / 诊断 / 修改）。",
  );
  assert.deepEqual(await shellCalls(page, "create_mcp_agent"), []);
  await form.locator(".agent-check", { hasText: "diagnose" }).locator("input").check();
  await form.getByRole("textbox").fill("   ");
  await form.locator("select").selectOption("codex");
  await form.getByRole("button", { name: "生成 Agent 专属凭证" }).click();
  await page.getByRole("dialog").waitFor();
  const [create] = await shellCalls(page, "create_mcp_agent");
  assert.equal(create.args.name, "AI Agent");
  assert.deepEqual(create.args.scopes, ["diagnose"]);
  assert.equal(create.args.clientType, "codex");
  assert.equal(await page.getByRole("dialog").getByRole("tab", { selected: true }).textContent(), "OpenAI Codex");
  await page.getByRole("dialog").getByRole("button", { name: "我已保存，关闭" }).click();
  const routing = page.locator('[data-group="routing"]');
  await routing.locator("select").first().selectOption("service_preset");
  const first = F.full.servicePresets[0];
  assert.equal(await routing.locator(".agent-field select").nth(2).inputValue(), first.id);
  await page.context().close();
});

test("screenshots of the agent-service page and its dialogs", async () => {
  await mkdir(SHOTS, { recursive: true });
  const files = [];
  const shoot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    const file = join(SHOTS, `${name}.png`);
    await page.screenshot({ path: file });
    assert.ok((await stat(file)).size > 1000);
    files.push(file);
  };
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      const { page, errors } = await openAgentPage(
        {
          get_vpn_status: { connected: true, mode: "proxy" },
          preview_custom_routing: F.planConflict,
          create_mcp_agent: F.created,
        },
        { language, theme },
      );
      await page.locator(".agent-audit summary").click();
      await page.locator(".agent-snapshots summary").click();
      await page.locator('[data-group="routing"] input').first().fill("openai.com");
      await page.locator('[data-group="routing"] button[type=submit]').click();
      await page.locator(".agent-plan").waitFor();
      await page.locator(".main-area").evaluate((main) => (main.scrollTop = 0));
      // The page as the window shows it, one screen at a time.
      for (let screen = 1; ; screen++) {
        await shoot(page, `agent-page-${theme}-${language}-${screen}`);
        const more = await page.locator(".main-area").evaluate((main) => {
          const before = main.scrollTop;
          main.scrollTop += main.clientHeight - 60;
          return main.scrollTop > before;
        });
        if (!more) break;
      }
      await page.locator(".main-area").evaluate((main) => (main.scrollTop = 0));
      await page.locator('[data-group="agents"] button[type=submit]').click();
      await page.getByRole("dialog").waitFor();
      await shoot(page, `agent-token-dialog-${theme}-${language}`);
      assert.deepEqual(errors, []);
      await page.context().close();
    }
  }
  const off = await openAgentPage({ get_mcp_state: F.off });
  await shoot(off.page, "agent-page-off-light-zh");
  await off.page.context().close();
  console.log(`agent-service screenshots:\n  ${files.map((f) => f.slice(SHOTS.length + 1)).join("\n  ")}`);
});

// The longest languages at the window's own width and at 360 px: the snapshots' texts and
// buttons, the figures' tiles and the agents' cards keep every word on one line.
test("snapshots, figures and agent cards keep their words whole in de and ru at 380 and 360 px", async () => {
  const names = ["Claude Code Arbeitsrechner Büro", "Cursor Entwicklungsumgebung", "Codex Kommandozeile"];
  const named = F.full.agents.map((agent, i) => ({ ...agent, name: names[i % names.length] }));
  for (const language of ["de", "ru"])
    for (const width of [380, 360]) {
      const where = `${language} ${width} px`;
      const { page, errors } = await openAgentPage(
        { get_mcp_state: { ...F.full, agents: named } },
        { language, viewport: { width, height: 760 } },
      );
      await page.locator(".agent-snapshots summary").click();
      await page.locator(".agent-snapshots li").first().waitFor();
      await page.locator(".agent-list").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(SHOTS, `agent-words-${language}-${width}.png`) });
      const parts = ".agent-snapshots li, .agent-metrics, .agent-card";
      assert.ok((await page.locator(".agent-card").count()) > 0, where);
      assert.deepEqual(await page.evaluate(brokenWordsOf, parts), [], where);
      assert.deepEqual((await page.evaluate(overflowOf)).out, [], where);
      assert.deepEqual(errors, [], where);
      await page.context().close();
    }
});
