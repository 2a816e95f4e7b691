// Where the keyboard's focus lands when a change takes the focused control away: it goes on to
// the control that follows, never to the page's body.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreShell, openPage, registerAccount, shellCalls, startEnvironment } from "./setup.mjs";
import { importedRoutes300 } from "../fixtures/routes/route-names.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

async function open() {
  const opened = await openPage(env, { shell: coreShell(), storage: { "qira.language": "en" } });
  await opened.page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  return opened;
}

// The focused element once it has settled on something that matches, or what it is then.
async function focusedOn(page, selector) {
  await page
    .waitForFunction((s) => document.activeElement?.matches(s), selector, { timeout: 2000 })
    .catch(() => undefined);
  return page.evaluate((s) => {
    const focus = document.activeElement;
    return focus?.matches(s) ? true : `${focus?.tagName}.${focus?.className}`;
  }, selector);
}

test("Enter on a bottom tab keeps the focus on that tab, from the pages below it too", async () => {
  const { page, errors } = await open();
  const tabs = page.locator(".bottom-nav .nav-tab");
  await tabs.nth(1).focus();
  await page.keyboard.press("Enter");
  await page.locator("[data-row=subscription]").waitFor();
  assert.equal(await focusedOn(page, ".bottom-nav .nav-tab.is-active"), true, "on the Account tab");
  await page.locator("[data-row=subscription]").focus();
  await page.keyboard.press("Enter");
  await page.locator(".account-details").waitFor();
  await tabs.nth(0).focus();
  await page.keyboard.press("Enter");
  await page.locator(".connection-stage").waitFor();
  assert.equal(await focusedOn(page, ".bottom-nav .nav-tab.is-active"), true, "on the Connect tab");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the language menu answers the arrows, Home and End, and Escape gives the focus back to its button", async () => {
  const { page, errors } = await open();
  const languageOf = () => page.evaluate(() => document.activeElement?.closest(".language-item")?.lang ?? null);
  await page.locator(".language-button").focus();
  await page.keyboard.press("Enter");
  await page.locator(".language-menu").waitFor();
  assert.equal(await focusedOn(page, ".language-item[aria-checked=true]"), true, "the current language has focus");
  const order = await page.locator(".language-item").evaluateAll((items) => items.map((item) => item.lang));
  await page.keyboard.press("ArrowDown");
  assert.equal(await languageOf(), order[1]);
  await page.keyboard.press("End");
  assert.equal(await languageOf(), order.at(-1));
  await page.keyboard.press("ArrowDown");
  assert.equal(await languageOf(), order[0], "the arrows wrap round");
  await page.keyboard.press("ArrowUp");
  assert.equal(await languageOf(), order.at(-1));
  await page.keyboard.press("Home");
  assert.equal(await languageOf(), order[0]);
  await page.keyboard.press("Escape");
  await page.locator(".language-menu").waitFor({ state: "detached" });
  assert.equal(await focusedOn(page, ".language-button"), true, "Escape: back on the language button");
  assert.equal(await page.evaluate(() => document.documentElement.lang), order[0], "Escape chooses nothing");

  // Enter on another language chooses it; the focus is back on the button.
  await page.keyboard.press("Enter");
  await page.locator(".language-menu").waitFor();
  await page.keyboard.press("ArrowDown");
  const chosen = await languageOf();
  await page.keyboard.press("Enter");
  await page.locator(".language-menu").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.documentElement.lang), chosen);
  assert.equal(await focusedOn(page, ".language-button"), true, "after a choice: back on the language button");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("mini mode from the keyboard: the bar takes the focus, its drawer opens, and restoring lands on the mini button", async () => {
  const { page, errors } = await open();
  await page.locator(".title-actions .mini-enter").focus();
  await page.keyboard.press("Enter");
  await page.locator(".mini-bar").waitFor();
  assert.equal(await focusedOn(page, ".mini-bar .mini-restore"), true, "the bar's restore button has focus");
  await page.locator(".mini-drawer").waitFor({ timeout: 2000 });
  const sent = await shellCalls(page, "set_mini_mode");
  assert.deepEqual(sent.at(-1).args.expanded, true, "the core is asked for the expanded bar");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.locator(".mini-drawer").count(), 1, "the drawer stays open while the focus moves in the bar");
  await page.locator(".mini-bar .mini-restore").focus();
  await page.keyboard.press("Enter");
  await page.locator(".connection-stage").waitFor();
  assert.equal(await focusedOn(page, ".title-actions .mini-enter"), true, "restored: back on the mini button");
  assert.equal((await shellCalls(page, "set_mini_mode")).at(-1).args.mini, false);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("after a successful sign-in the focus goes on to the account's card", async () => {
  await registerAccount(env, "keyboard_user");
  const { page, errors } = await open();
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.locator("[data-row=subscription]").click();
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  const card = page.locator(".auth-card");
  await card.getByRole("button", { name: "👤 Password" }).click();
  await card.getByLabel("Username or email").fill("keyboard_user");
  await card.getByLabel("Password").focus();
  await page.keyboard.type("secret-1");
  await page.keyboard.press("Enter");
  await page.locator(".user-card").waitFor();
  assert.equal(await focusedOn(page, ".user-card button"), true, "on the account card's first button");
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The route list opened from the keyboard, its chosen route near its top or further down: no row
// opens half under the sticky heading, in every language, and the chosen row is in view; Tab
// closes the list, leaving the focus on its pill.
test("the route list opens with no row under its heading, and Tab closes it with the focus on the pill", async () => {
  const routes = importedRoutes300().slice(0, 60);
  for (const language of ["ru", "de", "en", "ar"])
    for (const chosen of [0, 3, 8, 40]) {
      const where = `${language}, route ${chosen}`;
      const { page, errors } = await openPage(env, {
        shell: coreShell({}, routes),
        storage: { "qira.language": language, "qira.selectedRouteId": routes[chosen].id },
        viewport: { width: 380, height: 690 },
      });
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      await page.locator(".route-pill").focus();
      await page.keyboard.press("Enter");
      assert.equal(await focusedOn(page, ".route-option.is-selected"), true, `${where}: the chosen route has focus`);
      await page.waitForTimeout(200);
      const cut = await page.evaluate(() => {
        const list = document.querySelector(".route-list");
        const view = list.getBoundingClientRect();
        const head = list.querySelector(".route-list-head").getBoundingClientRect();
        const rows = [...list.querySelectorAll(".route-option, .route-group")].map((row) => [
          row,
          row.getBoundingClientRect(),
        ]);
        const chosenRow = list.querySelector(".route-option.is-selected").getBoundingClientRect();
        return {
          underHeading: rows
            .filter(([, r]) => r.top < head.bottom - 0.5 && r.bottom > head.bottom + 0.5)
            .map(([row]) => row.textContent),
          chosenInView: chosenRow.top >= head.bottom - 0.5 && chosenRow.bottom <= view.bottom + 0.5,
        };
      });
      assert.deepEqual(cut, { underHeading: [], chosenInView: true }, where);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Tab");
      await page.locator(".route-list").waitFor({ state: "detached" });
      assert.equal(await focusedOn(page, ".route-pill"), true, `${where}: the pill has focus`);
      assert.deepEqual(errors, [], where);
      await page.context().close();
    }
});
