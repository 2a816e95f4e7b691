import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { openPage, shellCalls, startEnvironment } from "./setup.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const BASE_SHELL = { get_api_base_url: "http://127.0.0.1:4310" };

test("the page boots inside the shell without CSP violations and loads its modules", async () => {
  const { page, errors } = await openPage(env, { shell: BASE_SHELL });
  await page.locator(".title-bar .brand-name").waitFor();
  assert.equal(await page.title(), "MIVRA");
  const root = await page.evaluate(() => ({
    classes: document.documentElement.className,
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    theme: document.documentElement.dataset.theme,
  }));
  assert.match(root.classes, /\bui-v2\b/);
  assert.equal(root.dir, "ltr");
  assert.ok(["light", "dark"].includes(root.theme));
  // The parser and the YAML reader load on demand under the same policy.
  const routes = await page.evaluate(async () => {
    window.__fakeShell.answers.fetch_subscription = {
      url: "https://sub.example.com/s",
      content: "proxies:\n  - {name: a, type: trojan, server: t.example.com, port: 443, password: pw}",
      traffic: null,
    };
    window.__fakeShell.answers.save_subscription = { configured: true };
    await window.qira.importSubscription("https://sub.example.com/s");
    return window.__fakeShell.calls.find((c) => c.command === "save_subscription").args.nodes.length;
  });
  assert.equal(routes, 1);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
  const boot = (await shellCalls(page)).map((c) => c.command);
  assert.equal(boot[0], "get_api_base_url");
  assert.ok(boot.includes("set_tray_language"));
  await page.context().close();
});

test("the page boots inside a shell whose appVersion and listen throw at once", async () => {
  const { page, errors } = await openPage(env, {
    shell: BASE_SHELL,
    patchShell: `(shell) => {
      shell.appVersion = () => { throw new Error("no version"); };
      shell.listen = () => { throw new Error("no events"); };
    }`,
  });
  await page.locator(".title-bar .brand-name").waitFor();
  assert.deepEqual(errors, []);
  // The page still talks to the shell and keeps its built-in version.
  const boot = (await shellCalls(page)).map((c) => c.command);
  assert.equal(boot[0], "get_api_base_url");
  assert.ok(boot.includes("set_tray_language"));
  assert.equal(await page.locator("[data-version]").getAttribute("data-version"), "1.0.6");
  await page.context().close();
});

const languageText = (code, zh) =>
  JSON.parse(readFileSync(new URL(`../../src/i18n/lang/${code}.json`, import.meta.url), "utf8")).dictionary[zh];

// The language modules the page asks for, in order.
function watchLanguageModules(page) {
  const requested = [];
  page.on("request", (request) => {
    const module = /\/assets\/lang-(.+)-[A-Z0-9]{8}\.js$/.exec(request.url());
    if (module) requested.push(module[1]);
  });
  return requested;
}

test("a language's texts load when it is chosen, and the page changes language once they are there", async () => {
  let requested;
  const { page, errors } = await openPage(env, {
    shell: BASE_SHELL,
    storage: { "qira.language": "de" },
    beforeLoad: (p) => {
      requested = watchLanguageModules(p);
    },
  });
  const switchTitle = (code) => languageText(code, "快速切换语言");
  await page.locator(`.language-button[title="${switchTitle("de")}"]`).waitFor();
  assert.deepEqual(requested, ["de"]);
  await page.evaluate(() => {
    window.__switchTitles = [];
    new MutationObserver(() => window.__switchTitles.push(document.querySelector(".language-button").title)).observe(
      document.querySelector(".language-button"),
      { attributeFilter: ["title"] },
    );
  });
  // French arrives late; meanwhile the page stays German instead of showing English texts.
  await page.route(/\/assets\/lang-fr-/, async (route) => {
    await new Promise((r) => setTimeout(r, 300));
    await route.continue();
  });
  await page.locator(".language-button").click();
  await page.locator('.language-item[lang="fr"]').click();
  await page.locator(`.language-button[title="${switchTitle("fr")}"]`).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__switchTitles), [switchTitle("fr")]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
  assert.deepEqual(requested, ["de", "fr"]);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the first frame is drawn before the page's script has run", async () => {
  const { page, errors } = await openPage(env, {
    shell: BASE_SHELL,
    beforeLoad: (p) =>
      p.route(/\/assets\/index-[\w-]+\.js$/, async (route) => {
        await new Promise((r) => setTimeout(r, 1000));
        await route.continue();
      }),
  });
  await page.locator(".title-bar .brand-name").waitFor();
  assert.equal(await page.locator(".first-frame-bar").count(), 0, "the page replaced the first frame");
  const { paint, scriptArrived } = await page.evaluate(() => ({
    paint: performance.getEntriesByName("first-contentful-paint")[0]?.paintTime,
    scriptArrived: performance.getEntriesByType("resource").find((r) => /\/assets\/index-[\w-]+\.js$/.test(r.name))
      ?.responseEnd,
  }));
  assert.ok(paint < scriptArrived, `first paint at ${paint} ms, the script arrived at ${scriptArrived} ms`);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The paint's own time, not its presentation: a busy compositor shows the frame later than the
// page drew it, and what matters here is that the page's main thread drew it first.
test("the first frame is drawn before the page's script is fetched, though it would come at once", async () => {
  const { page, errors } = await openPage(env, { shell: BASE_SHELL });
  await page.locator(".title-bar .brand-name").waitFor();
  const { paint, scriptAsked } = await page.evaluate(() => ({
    paint: performance.getEntriesByName("first-contentful-paint")[0]?.paintTime,
    scriptAsked: performance.getEntriesByType("resource").find((r) => /\/assets\/index-[\w-]+\.js$/.test(r.name))
      ?.startTime,
  }));
  assert.ok(paint < scriptAsked, `first paint at ${paint} ms, the script was asked for at ${scriptAsked} ms`);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("a window that draws no frames still starts the page", async () => {
  const { page, errors } = await openPage(env, {
    shell: BASE_SHELL,
    beforeLoad: (p) => p.addInitScript({ content: "window.requestAnimationFrame = () => 0;" }),
  });
  await page.locator(".title-bar .brand-name").waitFor();
  assert.equal(await page.locator(".first-frame-bar").count(), 0, "the page replaced the first frame");
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The largest difference of one colour channel between two screenshots of the same size.
const largestDifference = (page, a, b) =>
  page.evaluate(
    async ([a, b]) => {
      const pixels = async (png) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, image.width, image.height).data;
      };
      const [p, q] = [await pixels(a), await pixels(b)];
      let largest = 0;
      for (let i = 0; i < p.length; i++) largest = Math.max(largest, Math.abs(p[i] - q[i]));
      return largest;
    },
    [a.toString("base64"), b.toString("base64")],
  );

// The glow's box ends above the bottom of the area its gradients are sized for; the same glow drawn
// over the whole area shows that nothing of it lies below the box.
test("the aurora glow's box holds all of the glow, whatever the window's shape", async () => {
  for (const theme of ["light", "dark"]) {
    for (const viewport of [
      { width: 380, height: 690 },
      { width: 523, height: 911 },
      { width: 1200, height: 500 },
    ]) {
      const { page, errors } = await openPage(env, { shell: BASE_SHELL, viewport, storage: { "qira.theme": theme } });
      await page.locator(".title-bar").waitFor();
      await page.addStyleTag({ content: ".ui-v2 .app-shell > * { visibility: hidden !important; }" });
      const glow = await page.screenshot();
      await page.addStyleTag({
        content: ".ui-v2 .app-shell::before { height: 55% !important; background-size: auto !important; }",
      });
      const whole = await page.screenshot();
      await page.addStyleTag({ content: ".ui-v2 .app-shell::before { display: none !important; }" });
      const none = await page.screenshot();
      const shape = `${theme} ${viewport.width}x${viewport.height}`;
      assert.ok((await largestDifference(page, whole, none)) > 10, `the glow shows (${shape})`);
      assert.ok((await largestDifference(page, glow, whole)) <= 2, `the glow is whole (${shape})`);
      assert.deepEqual(errors, []);
      await page.context().close();
    }
  }
});

// The first contentful paint's time and the first frame's bar as it was then.
const RECORD_FIRST_PAINT = `
  new PerformanceObserver((list, observer) => {
    const bar = document.querySelector(".first-frame-bar");
    window.__firstPaint = { at: list.getEntries()[0].startTime, barHeight: bar && getComputedStyle(bar).height };
    observer.disconnect();
  }).observe({ type: "paint", buffered: true });
`;

test("the first frame is drawn in the page's styles while every other file is still on its way", async () => {
  const heldMs = 1500;
  const { page, errors } = await openPage(env, {
    shell: BASE_SHELL,
    beforeLoad: async (p) => {
      await p.addInitScript({ content: RECORD_FIRST_PAINT });
      await p.route(/\/assets\//, async (route) => {
        await new Promise((r) => setTimeout(r, heldMs));
        await route.continue();
      });
    },
  });
  await page.locator(".title-bar .brand-name").waitFor();
  const { at, barHeight } = await page.evaluate(() => window.__firstPaint);
  assert.ok(at < heldMs, `first paint at ${at} ms`);
  assert.equal(barHeight, "48px", "the first frame's bar has its style");
  assert.deepEqual(errors, []);
  await page.context().close();
});

// Whether the page's style sheet applied when the page's first render replaced the first frame.
const RECORD_STYLES_AT_FIRST_RENDER = `
  new MutationObserver((_, observer) => {
    const actions = document.querySelector(".title-actions");
    if (!actions) return;
    window.__stylesAtFirstRender = getComputedStyle(actions).display;
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
`;

test("the page first renders in its style sheet, however late it comes, and without it when it cannot be had", async () => {
  for (const { sheet, display } of [
    { sheet: (route) => new Promise((r) => setTimeout(r, 500)).then(() => route.continue()), display: "flex" },
    { sheet: (route) => route.abort(), display: "block" },
  ]) {
    const { page, errors } = await openPage(env, {
      shell: BASE_SHELL,
      beforeLoad: async (p) => {
        await p.addInitScript({ content: RECORD_STYLES_AT_FIRST_RENDER });
        await p.route(/\/assets\/index-[\w-]+\.css$/, sheet);
      },
    });
    await page.locator(".title-bar .brand-name").waitFor();
    assert.equal(await page.evaluate(() => window.__stylesAtFirstRender), display);
    const fetched = await page.evaluate(
      () => performance.getEntriesByType("resource").filter((r) => /\/assets\/index-[\w-]+\.css$/.test(r.name)).length,
    );
    assert.ok(fetched <= 1, `the style sheet was fetched ${fetched} times`);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

// The document as it stands when the page's first render replaces the first frame, before the
// browser can draw it.
const RECORD_FIRST_RENDER = `
  new MutationObserver((_, observer) => {
    const root = document.getElementById("root");
    if (!root || !root.firstElementChild || root.querySelector(".first-frame-bar")) return;
    const html = document.documentElement;
    window.__firstRender = { theme: html.dataset.theme, lang: html.lang, dir: html.dir, mini: html.classList.contains("is-mini-mode") };
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
`;

test("the page's first render already has its theme, language and mini mode", async () => {
  const cases = [
    { path: "/", theme: "dark", language: "ar", expected: { theme: "dark", lang: "ar", dir: "rtl", mini: false } },
    {
      path: "/?mini=1",
      theme: "light",
      language: "de",
      expected: { theme: "light", lang: "de", dir: "ltr", mini: true },
    },
  ];
  for (const { path, theme, language, expected } of cases) {
    const { page, errors } = await openPage(env, {
      path,
      shell: BASE_SHELL,
      storage: { "qira.theme": theme, "qira.language": language },
      beforeLoad: (p) => p.addInitScript({ content: RECORD_FIRST_RENDER }),
    });
    await page.waitForFunction(() => window.__firstRender);
    assert.deepEqual(await page.evaluate(() => window.__firstRender), expected, path);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test("a script from elsewhere is refused by the content security policy", async () => {
  const { page } = await openPage(env, { shell: BASE_SHELL });
  await page.locator(".title-bar").waitFor();
  const outcome = await page.evaluate(async () => {
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.head.appendChild(s);
    const blocked = await fetch("http://127.0.0.2:4310/api/account").then(
      () => "fetched",
      () => "blocked",
    );
    await new Promise((r) => setTimeout(r, 100));
    return { inline: Boolean(window.__inlineRan), blocked, violations: window.__cspViolations.length };
  });
  assert.deepEqual(outcome, { inline: false, blocked: "blocked", violations: 2 });
  await page.context().close();
});

test("every command the page sends carries only keys of the command list", async () => {
  const { page } = await openPage(env, { shell: BASE_SHELL, storage: { "qira.language": "zh" } });
  await page.locator(".title-bar").waitFor();
  await page.getByTitle("迷你小窗模式").click();
  // The core shrinks the window to the bar; the pointer enters and leaves it.
  await page.setViewportSize({ width: 222, height: 56 });
  await page.locator(".mini-bar").hover();
  await page.waitForFunction(() => document.querySelector(".mini-bar.is-expanded"));
  await page.locator(".mini-bar").dispatchEvent("mouseleave");
  await page.waitForTimeout(60);
  assert.equal(await page.locator(".mini-bar.is-expanded").count(), 1, "still expanded before 140 ms");
  await page.waitForFunction(() => !document.querySelector(".mini-bar.is-expanded"));
  await page.getByTitle("恢复完整窗口", { exact: true }).click();
  const calls = await shellCalls(page);
  for (const call of calls) assert.deepEqual(call.unknownKeys, [], call.command);
  const mini = calls
    .filter((c) => c.command === "set_mini_mode")
    .map((c) => [c.keys.join(","), c.args.mini, c.args.expanded]);
  assert.deepEqual(mini, [
    ["alwaysOnTop,expanded,mini", true, false],
    ["alwaysOnTop,expanded,mini", true, true],
    ["alwaysOnTop,expanded,mini", true, false],
    ["alwaysOnTop,expanded,mini", false, false],
  ]);
  const tray = calls.find((c) => c.command === "set_tray_language");
  assert.deepEqual(tray.keys, ["lang"]);
  await page.context().close();
});

test("close flow: the dialog, a remembered choice, and the shell's close request", async () => {
  const { page } = await openPage(env, { shell: BASE_SHELL, storage: { "qira.language": "zh" } });
  await page.getByTitle("关闭", { exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  assert.equal(await dialog.locator("h2").textContent(), "关闭MIVRA");
  await dialog.getByText("取消").click();
  assert.equal(await dialog.count(), 0);
  assert.equal((await shellCalls(page, "close")).length, 0);

  await page.getByTitle("关闭", { exact: true }).click();
  await dialog.getByText("记住我的选项").click();
  await dialog.getByText("确定").click();
  assert.equal((await shellCalls(page, "close")).length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.closeChoice")), "tray");

  // Remembered: later closes act at once, also when the shell asks.
  await page.getByTitle("关闭", { exact: true }).click();
  await page.evaluate(() => window.__fakeShell.emit("close-requested"));
  await page.waitForTimeout(50);
  assert.equal(await dialog.count(), 0);
  assert.equal((await shellCalls(page, "close")).length, 3);
  assert.equal((await shellCalls(page, "exit_app")).length, 0);

  await page.evaluate(() => localStorage.setItem("qira.closeChoice", "exit"));
  await page.evaluate(() => window.__fakeShell.emit("close-requested"));
  await page.waitForTimeout(50);
  assert.equal((await shellCalls(page, "exit_app")).length, 1);
  await page.context().close();
});

test("the brand mark is drawn into the page: no image is loaded, and each copy paints with its own gradients", async () => {
  const { page, errors } = await openPage(env, { shell: BASE_SHELL, storage: { "qira.language": "en" } });
  await page.locator(".title-bar .brand-logo").waitFor();
  await page.evaluate(() => window.__fakeShell.emit("close-requested"));
  await page.getByRole("dialog").locator(".dialog-logo").waitFor();
  const marks = await page.evaluate(() =>
    [...document.querySelectorAll(".brand-logo, .dialog-logo")].map((svg) => ({
      tag: svg.tagName,
      ids: [...svg.querySelectorAll("[id]")].map((e) => e.id),
      references: [...svg.querySelectorAll("[fill^='url(']")].map((e) => /url\(#(.+)\)/.exec(e.getAttribute("fill"))[1]),
      drawn: svg.getBoundingClientRect().width > 0,
    })),
  );
  assert.equal(marks.length, 2);
  const allIds = marks.flatMap((m) => m.ids);
  assert.equal(new Set(allIds).size, allIds.length, `ids repeat: ${allIds.join(", ")}`);
  for (const mark of marks) {
    assert.equal(mark.tag, "svg");
    assert.ok(mark.drawn);
    assert.equal(mark.references.length, 2, "the mark's two gradients are used");
    for (const reference of mark.references) assert.ok(mark.ids.includes(reference), `${reference} is the copy's own`);
  }
  const requested = await page.evaluate(() => performance.getEntriesByType("resource").map((r) => r.name));
  assert.deepEqual(requested.filter((url) => /\.(svg|png)$/.test(url)), []);
  assert.deepEqual(await page.evaluate(() => document.images.length), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("a close request in mini mode restores the window before asking", async () => {
  const { page } = await openPage(env, { shell: BASE_SHELL, storage: { "qira.language": "en" } });
  await page.getByTitle("Mini floating bar").click();
  await page.locator(".mini-bar").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("is-mini-mode")), true);
  await page.evaluate(() => window.__fakeShell.emit("close-requested"));
  await page.getByRole("dialog").waitFor();
  assert.equal(await page.locator(".mini-bar").count(), 0);
  const last = (await shellCalls(page, "set_mini_mode")).at(-1);
  assert.deepEqual(last.args, { mini: false, expanded: false, alwaysOnTop: false });
  assert.equal(await page.getByRole("dialog").locator("h2").textContent(), "Close MIVRA");
  await page.context().close();
});

test("preview notices clear themselves after 2800 ms", async () => {
  const { page } = await openPage(env, {
    storage: { "qira.language": "zh" },
    beforeLoad: (p) => p.clock.install({ time: new Date("2030-01-01T00:00:00Z") }),
  });
  // The page starts a frame after index.html is drawn: the clock stands still once it has.
  await page.locator(".title-bar").waitFor();
  await page.clock.pauseAt(new Date("2030-01-01T00:01:00Z"));
  // The preview has no account server: the guest start-up fails (refused, or timed out by the
  // clock's jump) and the error is dismissed.
  await page.locator(".notice-bar.is-error").waitFor();
  assert.match(
    await page.locator(".notice-text").textContent(),
    /^(游客账户暂时无法创建，请检查网络后重试。|网络响应超时，请检查网络连接后重试。) 也可以导入订阅链接，使用订阅中的线路。$/,
  );
  await page.locator(".notice-close").click();
  await page.getByTitle("关闭", { exact: true }).click();
  await page.getByRole("dialog").getByText("直接关闭").click();
  await page.getByRole("dialog").getByText("确定").click();
  const notice = page.locator(".notice-bar");
  assert.equal(await notice.textContent(), "预览模式：退出操作仅在桌面应用中生效。×");
  // The clock starts when the notice has been painted, one frame after it was set.
  await page.clock.runFor(2700);
  assert.equal(await notice.count(), 1);
  await page.clock.runFor(150);
  await notice.waitFor({ state: "detached" });
  // Outside the shell nothing asks the core to close, and the choice is not remembered.
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.closeChoice")), null);
  await page.context().close();
});

test("Arabic and Persian lay the page out right to left", async () => {
  const { page } = await openPage(env, {
    shell: BASE_SHELL,
    storage: { "qira.language": "en" },
    beforeLoad: (p) => p.clock.install(),
  });
  const pick = async (label) => {
    await page.getByTitle("Switch language").or(page.locator(".language-button")).first().click();
    await page.getByRole("menuitemradio", { name: label }).click();
  };
  const attrs = async (code) => {
    await page.waitForFunction((c) => document.documentElement.dataset.lang === c, code);
    return page.evaluate(() => [document.documentElement.dir, document.documentElement.lang]);
  };
  await pick("العربية");
  assert.deepEqual(await attrs("ar"), ["rtl", "ar"]);
  await pick("فارسی");
  assert.deepEqual(await attrs("fa"), ["rtl", "fa"]);
  await pick("日本語");
  assert.deepEqual(await attrs("ja"), ["ltr", "ja"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("mivra.language")), "ja");
  const trays = (await shellCalls(page, "set_tray_language")).map((c) => c.args.lang);
  assert.deepEqual(trays, ["en", "ar", "fa", "ja"]);
  // Escape closes the list even when pressed before the next frame is painted.
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.locator(".language-button").click();
  await page.getByRole("menu").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });
  await page.context().close();
});

test("account requests wait for the base address handed over at start-up", async () => {
  env.account.log.length = 0;
  const { page } = await openPage(env, {
    path: "/test/api-harness.html",
    shell: {
      get_api_base_url: { value: "http://localhost:4310///", delayMs: 400 },
      get_device_fingerprint: "ab".repeat(32),
    },
  });
  const started = Date.now();
  const answer = await page.evaluate(async () => {
    const device = await window.harness.buildDeviceRecord();
    return window.harness.apiClient.createGuest(device);
  });
  assert.ok(env.account.log.length === 1);
  const request = env.account.log[0];
  assert.ok(request.at - started >= 300, "sent only after the base address arrived");
  assert.equal(request.host, "localhost:4310");
  assert.equal(request.path, "/api/auth/guest");
  assert.equal(request.body.device.fingerprint, "ab".repeat(32));
  assert.match(request.body.device.name, /^Linux · MIVRA · [0-9A-F]{4}$/);
  assert.equal(answer.token, "guest-token-" + env.account.state.accounts);

  // Scripted failures come back as the server's message.
  env.account.failures.set("/api/account", { status: 500, body: "oops" });
  const failure = await page.evaluate(() =>
    window.harness.apiClient.account("t").catch((e) => ({ name: e.name, status: e.status, message: e.message })),
  );
  env.account.failures.clear();
  assert.deepEqual(failure, { name: "ApiError", status: 500, message: "请求失败，请稍后重试。" });
  await page.context().close();
});

test("a failed base-address call leaves the development page on the local development server", async () => {
  env.account.log.length = 0;
  const { page } = await openPage(env, {
    path: "/test/api-harness.html",
    shell: { get_api_base_url: { error: "unavailable" } },
  });
  const answer = await page.evaluate(() => window.harness.apiClient.account("tok"));
  assert.equal(answer.account.id, "acct-1");
  assert.equal(env.account.log[0].host, "127.0.0.1:4310");
  assert.equal(env.account.log[0].auth, "Bearer tok");
  await page.context().close();
});

test("the shipped page has no development address: a failed base-address call shows its reason", async () => {
  env.account.log.length = 0;
  const { page, errors } = await openPage(env, {
    release: true,
    shell: { get_api_base_url: { error: "unavailable" } },
  });
  await page.locator(".notice-bar.is-error", { hasText: "unavailable" }).waitFor();
  // Its policy refuses the development server too.
  const outcome = await page.evaluate(async () => {
    const fetched = await fetch("http://127.0.0.1:4310/api/account").then(
      () => "fetched",
      () => "blocked",
    );
    await new Promise((r) => setTimeout(r, 100));
    return { fetched, violations: window.__cspViolations.filter((v) => v.includes("4310")).length };
  });
  assert.deepEqual(outcome, { fetched: "blocked", violations: 1 });
  assert.deepEqual(env.account.log, []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("a Base64 list of URI lines is fetched, parsed and saved with the expected ids", async () => {
  const lines = [
    "trojan://secret@t1.example.com:443?sni=s.example.com#Tokyo%201",
    "vless://11111111-2222-4333-8444-555555555555@v1.example.com:8443?security=tls&type=ws&path=%2Fray&host=cdn.example.com#V",
    "trojan://secret@t1.example.com:443?sni=s.example.com#duplicate",
    "vless://11111111-2222-4333-8444-555555555555@v2.example.com:443?type=kcp#left-out",
    "trojan://secret@例え.テスト:443#unicode-host",
  ];
  const content = Buffer.from(lines.join("\n")).toString("base64");
  const expected = [
    '[{"type":"trojan","tag":"proxy","server":"t1.example.com","server_port":443,"password":"secret","tls":{"enabled":true,"server_name":"s.example.com"}}]',
    '[{"type":"vless","tag":"proxy","server":"v1.example.com","server_port":8443,"uuid":"11111111-2222-4333-8444-555555555555","tls":{"enabled":true,"server_name":"cdn.example.com"},"transport":{"type":"ws","path":"/ray","headers":{"Host":"cdn.example.com"}}}]',
    '[{"type":"trojan","tag":"proxy","server":"xn--r8jz45g.xn--zckzah","server_port":443,"password":"secret","tls":{"enabled":true,"server_name":"xn--r8jz45g.xn--zckzah"}}]',
  ].map((json) => createHash("sha256").update(json).digest("hex").slice(0, 18));
  const { page } = await openPage(env, {
    shell: {
      ...BASE_SHELL,
      fetch_subscription: {
        value: { url: "https://sub.example.com/final", content, traffic: { totalBytes: 10 }, expireAt: 1893456000 },
        delayMs: 100,
      },
      save_subscription: { configured: true, nodes: [] },
    },
  });
  await page.locator(".title-bar").waitFor();
  const answer = await page.evaluate(() => window.qira.importSubscription("https://sub.example.com/s"));
  assert.deepEqual(answer, { configured: true, nodes: [], skipped: [{ reason: "transport", detail: "kcp" }] });
  const [fetchCall] = await shellCalls(page, "fetch_subscription");
  assert.deepEqual(fetchCall.args, { url: "https://sub.example.com/s" });
  const [save] = await shellCalls(page, "save_subscription");
  assert.deepEqual(save.keys, ["expireAt", "nodes", "traffic", "url"]);
  assert.equal(save.args.url, "https://sub.example.com/final");
  assert.deepEqual(save.args.traffic, { totalBytes: 10 });
  assert.deepEqual(
    save.args.nodes.map((n) => n.id),
    expected,
  );
  assert.deepEqual(
    save.args.nodes.map((n) => n.name),
    ["Tokyo 1", "V", "unicode-host"],
  );

  // A parse failure is passed up unchanged and nothing is saved.
  const message = await page.evaluate(async () => {
    window.__fakeShell.answers.fetch_subscription = { url: "u", content: "trojan://pw@192.168.1.1:443", traffic: null };
    return window.qira.importSubscription("https://sub.example.com/s").catch((e) => e.message);
  });
  assert.equal(message, "订阅中包含缺少有效公网服务器信息的线路。");
  assert.equal((await shellCalls(page, "save_subscription")).length, 1);
  await page.context().close();
});
