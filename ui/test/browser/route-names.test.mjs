// Routes told apart at the window's own size: over sets of names that share most of their text,
// the text a reader sees differs from route to route in the route list, on the route pill and in
// the mini bar, in a left-to-right and a right-to-left language.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreShell, openPage, shoot, startEnvironment } from "./setup.mjs";
import { visibleTextsOf } from "../layout-checks.mjs";
import { LOOK_ALIKE_NAME_SETS as NAME_SETS } from "../fixtures/routes/look-alike-names.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const routesOf = (names) => names.map((name, i) => ({ id: `direct:${i}`, name, outbounds: [] }));

const LANGUAGES = ["en", "ar", "zh"];
const WIDTHS = [380, 360];

const allDiffer = (texts, where) =>
  assert.equal(new Set(texts).size, texts.length, `${where}: ${JSON.stringify(texts)}`);

test("route list rows and the route pill show different text for different routes at 380 and 360 px", async () => {
  for (const [set, names] of Object.entries(NAME_SETS))
    for (const language of LANGUAGES)
      for (const width of WIDTHS) {
        const where = `${set}, ${language}, ${width} px`;
        const { page, errors } = await openPage(env, {
          shell: coreShell({}, routesOf(names)),
          storage: { "qira.language": language },
          viewport: { width, height: 690 },
        });
        await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
        const pill = page.locator(".route-pill");
        await pill.click();
        await page.locator(`.route-option[data-route-id="direct:${names.length - 1}"]`).waitFor();
        const rows = await page.evaluate(visibleTextsOf, '.route-option[data-route-id^="direct:"] .route-option-name');
        assert.equal(rows.length, names.length, where);
        allDiffer(rows, `${where}, list rows`);
        if (width === 360) await shoot(page, `route-names-${set.replace(/\W+/g, "-")}-${language}`);
        const pills = [];
        for (let i = 0; i < names.length; i++) {
          if (i > 0) await pill.click();
          await page.locator(`.route-option[data-route-id="direct:${i}"]`).click();
          await page.locator(".route-list").waitFor({ state: "detached" });
          pills.push((await page.evaluate(visibleTextsOf, ".route-pill .route-name"))[0]);
        }
        allDiffer(pills, `${where}, pill`);
        assert.deepEqual(errors, [], where);
        await page.context().close();
      }
});

test("the mini bar shows different text for different routes while connected", async () => {
  for (const [set, names] of Object.entries(NAME_SETS))
    for (const language of ["en", "ar"]) {
      const where = `${set}, ${language}`;
      const { page, errors } = await openPage(env, {
        path: "/?mini=1",
        shell: coreShell({ get_vpn_status: { connected: true, mode: "proxy" } }, routesOf(names)),
        storage: { "qira.language": language, "qira.selectedRouteId": "direct:0" },
        viewport: { width: 222, height: 92 },
      });
      const shown = [];
      for (let i = 0; i < names.length; i++) {
        if (i > 0) {
          await page.evaluate((id) => localStorage.setItem("qira.selectedRouteId", id), `direct:${i}`);
          await page.reload();
        }
        await page.locator(".mini-bar").hover();
        await page.locator(".mini-bar.is-expanded .mini-route").waitFor();
        await page.waitForFunction(() => /·/.test(document.querySelector(".mini-status")?.textContent ?? ""));
        shown.push((await page.evaluate(visibleTextsOf, ".mini-route"))[0]);
      }
      allDiffer(shown, `${where}, mini bar`);
      assert.deepEqual(errors, [], where);
      await page.context().close();
    }
});
