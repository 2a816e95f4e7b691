import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { coreShell, openPage, registerAccount, shoot, startEnvironment } from "./setup.mjs";
import { brokenWordsOf, opaque, overflowOf } from "../layout-checks.mjs";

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

// The settings rows in the longest languages at the narrowest widths: a title keeps its words
// whole (the control moves below it when the row is too narrow), and nothing leaves the page.
test("settings rows keep their words whole in de, ru and el at 360 and 380 px", async () => {
  for (const language of ["de", "ru", "el"]) {
    for (const width of [360, 380]) {
      const { page, errors } = await openPage(env, {
        shell: coreShell(),
        storage: { "qira.language": language },
        viewport: { width, height: 760 },
      });
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      await toSettings(page);
      await page.locator(".settings-row").first().waitFor();
      const where = `settings ${language} ${width} px`;
      assert.ok((await page.locator(".settings-row").count()) > 10, where);
      assert.deepEqual(
        await page.evaluate(brokenWordsOf, ".settings-row-title, .settings-row-note, .settings-row-trailing"),
        [],
        where,
      );
      assert.deepEqual(await page.evaluate(overflowOf), { out: [], clipped: [], sideways: 0 }, where);
      await shoot(page, `layout-settings-${language}-${width}`);
      assert.deepEqual(errors, [], where);
      await page.context().close();
    }
  }
});

// The share of points along each side of `box` where a ring of `colour` shows in the band 2 to
// 4 px outside it, read from a real screenshot of the page.
async function ringCoverage(page, box, colour) {
  const margin = 8;
  const clip = { x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin, height: box.height + 2 * margin };
  const png = await page.screenshot({ clip });
  return page.evaluate(
    async ({ data, clip, margin, colour }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const pen = canvas.getContext("2d");
      pen.drawImage(image, 0, 0);
      const scale = image.width / clip.width;
      const [r, g, b] = colour.match(/\d+/g).map(Number);
      const near = (x, y) => {
        const [pr, pg, pb] = pen.getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data;
        return Math.abs(pr - r) < 48 && Math.abs(pg - g) < 48 && Math.abs(pb - b) < 48;
      };
      const band = [2, 3, 4];
      const share = (points) => points.filter((inBand) => band.some((d) => near(...inBand(d)))).length / points.length;
      const [right, bottom] = [clip.width - margin, clip.height - margin];
      const along = (from, to) => Array.from({ length: Math.floor(to - from) }, (_, i) => from + i);
      const rows = along(margin + 12, bottom - 12);
      const columns = along(margin + 20, right - 20);
      return {
        left: share(rows.map((y) => (d) => [margin - d, y])),
        right: share(rows.map((y) => (d) => [right + d - 1, y])),
        top: share(columns.map((x) => (d) => [x, margin - d])),
        bottom: share(columns.map((x) => (d) => [x, bottom + d - 1])),
      };
    },
    { data: png.toString("base64"), clip, margin, colour },
  );
}

test("a settings row focused from the keyboard shows its whole focus ring", async () => {
  const { page, errors } = await openPage(env, {
    shell: coreShell(),
    storage: { "qira.language": "en" },
    viewport: { width: 380, height: 760 },
  });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  await toSettings(page);
  for (const name of ["subscription", "devices"]) {
    const row = page.locator(`[data-row=${name}]`);
    await row.scrollIntoViewIfNeeded();
    // From the keyboard: Tab from the control before it.
    await row.evaluate((el) => {
      const all = [...document.querySelectorAll("button:not(:disabled), a[href], input, select")];
      all[all.indexOf(el) - 1].focus();
    });
    await page.keyboard.press("Tab");
    assert.equal(await row.evaluate((el) => el.matches(":focus-visible")), true, name);
    const colour = await row.evaluate((el) => getComputedStyle(el).outlineColor);
    const box = await row.boundingBox();
    const coverage = await ringCoverage(page, box, colour);
    for (const [side, share] of Object.entries(coverage))
      assert.ok(share > 0.9, `${name}: the ring shows on the ${side} side (${Math.round(share * 100)} %)`);
  }
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the avatar's initial and the version note are drawn in colours that read at 4.5:1", async () => {
  const luminance = (rgb) => {
    const [r, g, b] = rgb
      .match(/\d+(\.\d+)?/g)
      .slice(0, 3)
      .map(Number)
      .map((c) => c / 255);
    const linear = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  for (const theme of ["light", "dark"]) {
    const { page, errors } = await openPage(env, {
      shell: coreShell(),
      storage: { "qira.language": "en", "qira.theme": theme },
    });
    await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
    await toSettings(page);
    const avatar = await page.locator(".settings-identity .identity-avatar").evaluate((el) => {
      const style = getComputedStyle(el);
      return { color: style.color, background: style.backgroundColor, image: style.backgroundImage };
    });
    assert.equal(avatar.image, "none", `${theme}: the initial sits on one solid colour`);
    assert.ok(contrast(avatar.color, avatar.background) >= 4.5, `${theme}: avatar ${JSON.stringify(avatar)}`);
    const note = await page.locator("[data-row=updates] .settings-row-note").evaluate((el) => {
      const style = getComputedStyle(el);
      const title = getComputedStyle(el.parentElement.querySelector(".settings-row-title"));
      const text3 = getComputedStyle(document.documentElement).getPropertyValue("--text-3").trim();
      return { opacity: [style.opacity, title.opacity], colour: style.color, text3 };
    });
    assert.deepEqual(note.opacity, ["1", "1"], `${theme}: the disabled row's texts are not faded`);
    const probe = await page.evaluate((c) => {
      const el = document.createElement("span");
      el.style.color = c;
      document.body.append(el);
      const rgb = getComputedStyle(el).color;
      el.remove();
      return rgb;
    }, note.text3);
    assert.equal(note.colour, probe, `${theme}: the version note is in the pale text colour checked for contrast`);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

// A failed connect's notice, long in German, at the window's width and at 360 px: it sits above
// the orb and its ring, never over them, and the connection page still fits without scrolling.
test("a failed connect's notice leaves the orb clear and the connection page unscrolled", async () => {
  const failure = "启动内核失败：sing-box 进程意外退出（exit status 1）。请检查节点配置或切换线路后重试。";
  for (const language of ["de", "en", "ar"])
    for (const width of [380, 360]) {
      const where = `${language} ${width} px`;
      const { page, errors } = await openPage(env, {
        shell: coreShell({ connect: { error: failure } }),
        storage: { "qira.language": language },
        viewport: { width, height: 690 },
      });
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      await page.locator(".orb").click();
      await page.locator(".notice-bar.is-error").waitFor();
      await page.waitForTimeout(300);
      const place = await page.evaluate(() => {
        const notice = document.querySelector(".notice-bar").getBoundingClientRect();
        const ring = document.querySelector(".orb-ring").getBoundingClientRect();
        const area = document.querySelector(".main-area");
        return { clear: notice.bottom <= ring.top, scrolls: area.scrollHeight > area.clientHeight };
      });
      assert.deepEqual(place, { clear: true, scrolls: false }, where);
      assert.deepEqual(errors, [], where);
      await page.context().close();
    }
});
