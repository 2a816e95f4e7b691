import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { UI_DIR, coreShell, openPage, registerAccount, startEnvironment } from "./setup.mjs";

const agentFixture = async (name) =>
  JSON.parse(await readFile(join(UI_DIR, "test", "fixtures", "agent", name), "utf8"));

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const toSettings = (page) => page.locator(".bottom-nav .nav-tab").nth(1).click();
const toAccount = async (page) => {
  await toSettings(page);
  await page.locator("[data-row=subscription]").click();
  await page.locator(".recovery-card").waitFor();
};
const toAgent = async (page) => {
  await toSettings(page);
  await page
    .getByRole("button", { name: /Local MCP \(AI Agent Control\)/ })
    .first()
    .click();
  await page.locator(".agent-page").waitFor();
};

// [dialog, signed in, how to reach its opener, the opener, whether Escape closes it]
const DIALOGS = [
  ["close", false, async () => undefined, ".title-bar .window-close", true],
  ["help", false, toSettings, "[data-row=help]", true],
  ["about", false, toSettings, "[data-row=about]", true],
  ["ad blocking", false, toSettings, "[data-row=adblock] .settings-button", true],
  ["rotate code", true, toAccount, ".code-actions button >> nth=2", true],
  ["delete account", true, toAccount, ".danger-card button", true],
  // The new agent's token is shown once: a stray Escape must not lose it.
  ["issued token", false, toAgent, "button:has-text('Generate Agent Credential')", false],
];

const focusInDialog = (page) => page.evaluate(() => Boolean(document.activeElement?.closest("[role=dialog]")));
const isOpener = (page) => page.evaluate(() => document.activeElement?.dataset.opener === "yes");

test("each dialog takes focus, keeps Tab inside, closes on Escape and gives focus back", async () => {
  const agentAnswers = {
    get_mcp_state: await agentFixture("state-full.json"),
    create_mcp_agent: await agentFixture("create-agent.json"),
  };
  let users = 0;
  for (const [name, asUser, reach, opener, escapeCloses] of DIALOGS) {
    const extra = { ...agentAnswers };
    if (asUser) extra.get_session = await registerAccount(env, `keyboard_user_${++users}`);
    const { page, errors } = await openPage(env, { shell: coreShell(extra), storage: { "qira.language": "en" } });
    await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
    await reach(page);
    const button = page.locator(opener).first();
    await button.evaluate((el) => {
      el.dataset.opener = "yes";
    });
    await button.focus();
    await page.keyboard.press("Enter");
    await page.locator("[role=dialog]").waitFor();
    assert.ok(await focusInDialog(page), `${name}: focus moves into the dialog`);
    const stops = await page
      .locator("[role=dialog]")
      .evaluate((dialog) => dialog.querySelectorAll("button, input, select, textarea, summary, [href]").length);
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i <= stops; i += 1) {
        await page.keyboard.press(key);
        assert.ok(await focusInDialog(page), `${name}: ${key} ${i + 1} stays inside`);
      }
    }
    await page.keyboard.press("Escape");
    if (escapeCloses) {
      await page.locator("[role=dialog]").waitFor({ state: "detached" });
    } else {
      assert.equal(await page.locator("[role=dialog]").count(), 1, `${name}: Escape leaves it open`);
      await page.locator("[role=dialog] .button.primary").click();
      await page.locator("[role=dialog]").waitFor({ state: "detached" });
    }
    assert.ok(await isOpener(page), `${name}: focus is back on its opener`);
    assert.deepEqual(errors, [], name);
    await page.context().close();
  }
});

test("the route list is reached from its pill, moves with the arrow keys and gives focus back on Enter or Escape", async () => {
  const { page, errors } = await openPage(env, { shell: coreShell(), storage: { "qira.language": "en" } });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  const focusedRoute = () =>
    page.evaluate(() => document.activeElement?.closest(".route-option")?.dataset.routeId ?? null);
  // Focus moves in the effects that follow a render, so each check waits briefly for it.
  const settled = (check) =>
    page.waitForFunction(check, null, { timeout: 2000 }).then(
      () => true,
      () => false,
    );
  const pillFocused = () => settled(() => Boolean(document.activeElement?.closest(".route-pill")));
  const listFocused = () => settled(() => Boolean(document.activeElement?.closest(".route-option")));
  await page.locator(".route-pill").focus();
  await page.keyboard.press("Enter");
  await page.locator(".route-list .route-option").first().waitFor();
  const ids = await page
    .locator(".route-list .route-option")
    .evaluateAll((rows) => rows.map((row) => row.dataset.routeId));
  await listFocused();
  const start = await focusedRoute();
  assert.ok(start !== null, "the list takes focus when it opens");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  const target = ids[ids.indexOf(start) + 2];
  assert.equal(await focusedRoute(), target);
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedRoute(), ids[ids.indexOf(start) + 1]);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.locator(".route-list").waitFor({ state: "detached" });
  assert.ok(await pillFocused(), "Enter chooses the route and focus is back on the pill");

  await page.keyboard.press("Enter");
  await page.locator(".route-list .route-option").first().waitFor();
  await listFocused();
  assert.equal(await focusedRoute(), target, "the chosen route has focus when the list opens again");
  await page.keyboard.press("Escape");
  await page.locator(".route-list").waitFor({ state: "detached" });
  assert.ok(await pillFocused(), "Escape gives focus back to the pill");
  assert.deepEqual(errors, []);
  await page.context().close();
});
