import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreShell, openPage, registerAccount, shoot, startEnvironment } from "./setup.mjs";
import { opaque, overflowOf } from "../layout-checks.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const LONG_EMAIL = "firstname.lastname@departmentofcomputerscience.university.edu";
const LONG_ROUTES = [
  {
    id: "direct:long",
    name: "🇩🇪 Deutschland-Frankfurt-am-Main-Premium-Streaming-Gaming-Ultra-Low-Latency 01",
    outbounds: [],
  },
  { id: "direct:mixed", name: "مسار طويل جدا Frankfurt-am-Main-Premium 日本东京专线高速稳定", outbounds: [] },
  { id: "direct:tokyo", name: "🇯🇵 日本-东京 01", outbounds: [] },
];

const toSettings = (page) => page.locator(".bottom-nav .nav-tab").nth(1).click();
const toAccount = async (page) => {
  await toSettings(page);
  await page.locator("[data-row=subscription]").click();
  await page.locator(".recovery-card").waitFor();
};

// [page, how to get there, what to wait for]; every page is opened signed in with the long e-mail
// and the long route names, and a failing agent state gives the agent page an error notice.
const PAGES = [
  ["connection", async () => undefined, ".connection-stage"],
  [
    "route-list",
    async (page) => {
      await page.locator(".route-pill").click();
      await page.locator(".route-list").waitFor();
    },
    ".route-option",
  ],
  ["settings", toSettings, ".settings-identity"],
  ["account", toAccount, ".recovery-card"],
  [
    "subscription",
    async (page) => {
      await toAccount(page);
      await page.locator(".subscription-panel").scrollIntoViewIfNeeded();
    },
    ".subscription-form input",
  ],
  [
    "agent",
    async (page) => {
      await toSettings(page);
      await page
        .getByRole("button", { name: /本地 MCP（AI Agent 控制）|Local MCP \(AI Agent Control\)|MCP/ })
        .first()
        .click();
      await page.locator(".agent-page").waitFor();
      await page.locator(".main-area").evaluate((area) => area.scrollTo(0, 400));
    },
    ".notice-bar.is-error",
  ],
];

test("long e-mails and route names stay inside the main area; notices are opaque", async () => {
  const token = await registerAccount(env, "firstname_lastname_of_the_department", "secret-1", LONG_EMAIL);
  for (const language of ["zh", "en", "ar"]) {
    for (const theme of ["light", "dark"]) {
      for (const [name, go, ready] of PAGES) {
        const shell = coreShell({ get_session: token, get_mcp_state: { error: "MCP 配置状态不可用。" } }, LONG_ROUTES);
        const { page, errors } = await openPage(env, {
          shell,
          storage: { "qira.theme": theme, "qira.language": language },
        });
        await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
        await go(page);
        await page.locator(ready).first().waitFor();
        const where = `${name} ${language} ${theme}`;
        assert.deepEqual(await page.evaluate(overflowOf), { out: [], clipped: [], sideways: 0 }, where);
        for (const bar of await page.locator(".notice-bar").all()) {
          const base = await bar.evaluate((el) => getComputedStyle(el).backgroundColor);
          assert.ok(opaque(base), `${where}: the notice's background ${base} lets the page show through`);
        }
        if (theme === "light" || name !== "connection") await shoot(page, `layout-${name}-${language}-${theme}`);
        assert.deepEqual(errors, [], where);
        await page.context().close();
      }
    }
  }
});
