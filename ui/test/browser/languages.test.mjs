// The page in languages that stress its layout: right to left (Arabic, Persian),
// long words (German, Russian) and CJK (Japanese, Korean). Every main view is
// photographed at the window's size and the mini bar at its own, and no control
// may have text wider than its box or reach outside the window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreShell, openPage, shoot, startEnvironment } from "./setup.mjs";

const LANGUAGES = ["ar", "fa", "de", "ru", "ja", "ko"];

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

// Controls and the text boxes inside them whose content must fit.
const CONTROLS = [
  "button",
  "a",
  "label",
  "select",
  "input",
  "h1",
  "h2",
  "h3",
  "p",
  "strong",
  "small",
  "dt",
  "dd",
  "em",
  "[role=switch]",
  "[role=menuitem]",
  "[role=menuitemradio]",
  ".notice",
  ".badge",
].join(", ");

// Every visible control whose text is wider than its box (unless the box scrolls on
// purpose), that reaches outside the window or that a clipping box cuts off.
function overflowingControls(selector) {
  const describe = (el) => {
    const cls =
      typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `${el.tagName.toLowerCase()}${cls} "${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 40)}"`;
  };
  const visible = (el) => {
    for (let node = el; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.display === "none" || style.visibility === "hidden") return false;
      if (node.classList.contains("visually-hidden")) return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const found = [];
  for (const el of document.querySelectorAll(selector)) {
    if (!visible(el)) continue;
    const style = getComputedStyle(el);
    const scrolls = style.overflowX === "auto" || style.overflowX === "scroll";
    if (el.clientWidth > 0 && !scrolls && el.scrollWidth > el.clientWidth + 1) {
      found.push(`${describe(el)} text ${el.scrollWidth}px in a ${el.clientWidth}px box`);
    }
    const r = el.getBoundingClientRect();
    if (r.left < -1 || r.right > window.innerWidth + 1)
      found.push(`${describe(el)} outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (getComputedStyle(box).overflowX === "visible") continue;
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1) {
        found.push(`${describe(el)} cut off by ${describe(box).slice(0, 40)}`);
        break;
      }
    }
  }
  return found;
}

async function check(page, name, problems) {
  await shoot(page, `lang-${name}`);
  for (const problem of await page.evaluate(overflowingControls, CONTROLS)) problems.push(`${name}: ${problem}`);
}

// The views of the window, each reached from a freshly opened page.
const VIEWS = [
  ["idle", async () => undefined],
  [
    "connected",
    async (page) => {
      await page.locator(".orb").click();
      await page.locator(".connection-stage[data-phase=connected]").waitFor();
      await page.waitForTimeout(1200);
    },
  ],
  [
    "routes",
    async (page) => {
      await page.locator(".route-pill").click();
      await page.locator(".route-list").waitFor();
    },
  ],
  [
    "settings",
    async (page) => {
      await page.locator(".nav-tab").nth(1).click();
      await page.locator(".settings-page").waitFor();
    },
  ],
  [
    "settings-end",
    async (page) => {
      await page.locator(".nav-tab").nth(1).click();
      await page.locator(".settings-page").waitFor();
      await page.evaluate(() =>
        document.querySelector(".settings-sign-out, .settings-page > :last-child")?.scrollIntoView(),
      );
    },
  ],
  [
    "subscription",
    async (page) => {
      await page.locator(".nav-tab").nth(1).click();
      await page.locator('[data-row="subscription"]').click();
      await page.locator(".subscription-panel").waitFor();
    },
  ],
  [
    "language-menu",
    async (page) => {
      await page.locator(".language-button").click();
    },
  ],
  [
    "close-dialog",
    async (page) => {
      await page.locator(".title-bar .window-close").click();
      await page.getByRole("dialog").waitFor();
    },
  ],
];

for (const language of LANGUAGES) {
  test(`the page in ${language} fits its window and the mini bar`, async () => {
    const problems = [];
    const storage = { "qira.language": language, "qira.theme": "light" };
    for (const [name, act] of VIEWS) {
      const { page, errors } = await openPage(env, { shell: coreShell(), storage });
      await page.locator(".connection-stage").waitFor();
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      assert.equal(
        await page.evaluate(() => document.documentElement.dir),
        language === "ar" || language === "fa" ? "rtl" : "ltr",
      );
      await act(page);
      await check(page, `${language}-${name}`, problems);
      assert.deepEqual(errors, []);
      await page.context().close();
    }
    for (const connected of [false, true]) {
      const { page } = await openPage(env, {
        path: "/?mini=1",
        shell: coreShell(),
        storage,
        viewport: { width: 222, height: 56 },
      });
      await page.locator(".mini-bar").waitFor();
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      if (connected) {
        await page.locator(".mini-power").click();
        await page.waitForFunction(() => window.__fakeShell.core.running);
        // The bar holds itself open after connecting; the window is then as tall as the open bar.
        if (await page.locator(".mini-drawer").count()) await page.setViewportSize({ width: 222, height: 92 });
      }
      await check(page, `${language}-mini-${connected ? "connected" : "idle"}`, problems);
      await page.context().close();
    }
    assert.deepEqual(problems, []);
  });
}
