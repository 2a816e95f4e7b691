import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { UI_DIR, coreShell, openPage, registerAccount, startEnvironment } from "./setup.mjs";
import { importedRoutes300 } from "../fixtures/routes/route-names.mjs";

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
  ["revoke agent", false, toAgent, ".agent-card button:has-text('Revoke')", true],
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

test("in 300 routes Home, End, PageUp and PageDown move the focus, and the focused row is never taken away", async () => {
  const routes = importedRoutes300();
  const { page, errors } = await openPage(env, {
    shell: coreShell({}, routes),
    storage: { "qira.language": "en" },
  });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  const focusedRoute = () =>
    page.evaluate(() => document.activeElement?.closest(".route-option")?.dataset.routeId ?? null);
  // Focus moves in the effects that follow a render: wait until it has landed on a row.
  const settledOn = async (expected) => {
    await page
      .waitForFunction((id) => document.activeElement?.closest(".route-option")?.dataset.routeId === id, expected, {
        timeout: 2000,
      })
      .catch(() => undefined);
    return focusedRoute();
  };
  const movedFrom = async (previous) => {
    await page
      .waitForFunction(
        (id) => (document.activeElement?.closest(".route-option")?.dataset.routeId ?? null) !== id,
        previous,
        { timeout: 2000 },
      )
      .catch(() => undefined);
    return focusedRoute();
  };
  const inView = () =>
    page.evaluate(() => {
      const row = document.activeElement?.closest(".route-option");
      const list = document.querySelector(".route-list");
      if (!row || !list) return false;
      const r = row.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      return r.top >= l.top && r.bottom <= l.bottom + 1;
    });
  await page.locator(".route-pill").focus();
  await page.keyboard.press("Enter");
  await page.locator(".route-list .route-option").first().waitFor();
  const opened = await movedFrom(null);
  assert.ok(opened !== null, "the list takes the focus when it opens");

  await page.keyboard.press("End");
  const end = await settledOn("acct-hk");
  assert.equal(end, "acct-hk", "End: the last route");
  assert.ok(await inView(), "End: the focused row is in view");

  await page.keyboard.press("Home");
  assert.equal(await settledOn(""), "", "Home: the first row");

  await page.keyboard.press("ArrowDown");
  assert.equal(await settledOn("direct:route-0"), "direct:route-0");
  await page.keyboard.press("PageDown");
  const firstPage = await movedFrom("direct:route-0");
  assert.ok(firstPage?.startsWith("direct:"), `PageDown: a route further down (${firstPage})`);
  await page.keyboard.press("PageDown");
  const secondPage = await movedFrom(firstPage);
  const index = (id) => Number(id.replace("direct:route-", ""));
  assert.ok(index(secondPage) > index(firstPage) + 3, `two pages down: ${firstPage} then ${secondPage}`);
  assert.ok(await inView(), "PageDown: the focused row is in view");
  await page.keyboard.press("PageUp");
  assert.ok(index(await movedFrom(secondPage)) < index(secondPage), "PageUp: back up");

  // Scrolled far away with the wheel, the focused row stays built and keeps the focus.
  const held = await focusedRoute();
  await page.locator(".route-list").evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await focusedRoute(), held, "the focused row is not recycled");
  await page.keyboard.press("ArrowDown");
  assert.equal(await settledOn(`direct:route-${index(held) + 1}`), `direct:route-${index(held) + 1}`);

  // Up to the end with the arrows alone is no longer the only way: End, then Enter chooses.
  await page.keyboard.press("End");
  await settledOn("acct-hk");
  await page.keyboard.press("Enter");
  await page.locator(".route-list").waitFor({ state: "detached" });
  // The pill takes the focus back in the effects that follow the list's last render.
  const onPill = () => document.activeElement?.closest(".route-pill") !== null;
  await page.waitForFunction(onPill, null, { timeout: 2000 }).catch(() => undefined);
  assert.equal(await page.evaluate(onPill), true, "Enter: the focus is back on the route pill");
  assert.deepEqual(errors, []);
  await page.context().close();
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
