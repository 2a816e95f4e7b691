// The connection page against the fake shell's stand-in core and the account double.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { IMPORTED, coreShell, openPage, shellCalls, startEnvironment, until } from "./setup.mjs";
import { importedRoutes300 } from "../fixtures/routes/route-names.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});
beforeEach(() => {
  env.account.failures.clear();
  env.account.log.length = 0;
});

const title = (page) => page.locator(".stage-title").textContent();
const hint = (page) => page.locator(".stage-hint").textContent();
const waitForTitle = (page, text) =>
  page.waitForFunction((t) => document.querySelector(".stage-title")?.textContent === t, text);

const START = new Date("2030-01-01T00:00:00Z").getTime();

// With `paused` the page's clock stands still after start-up and moves only by runFor.
async function openConnection({ paused, ...options }) {
  const opened = await openPage(env, {
    storage: { "qira.language": "en" },
    beforeLoad: paused ? (p) => p.clock.install({ time: START }) : undefined,
    ...options,
  });
  const { page } = opened;
  await page.locator(".connection-stage, .mini-bar").first().waitFor();
  // The session start-up has signed in (a guest) and loaded the account's routes.
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  await until(() => env.account.log.some((r) => r.path === "/api/client/nodes"));
  if (paused) await page.clock.pauseAt(START + 10_000);
  return opened;
}

// Polls a condition on this side (the account double's log).
test("the orb connects through the stand-in core, counts the time and disconnects", async () => {
  const { page, errors } = await openConnection({
    shell: coreShell({ connect: { delayMs: 300 } }),
    paused: true,
  });
  assert.equal(await title(page), "Not connected");
  assert.equal(await hint(page), "Tap to connect");
  await page.locator(".orb").click();
  await waitForTitle(page, "Connecting");
  assert.equal(await hint(page), "Building tunnel · Tap again to cancel");
  assert.equal(await page.locator(".orb").getAttribute("title"), "Click again to cancel");
  await page.clock.runFor(300);
  await waitForTitle(page, "Protected");
  assert.equal(await page.locator(".connection-stage").getAttribute("data-effect"), "burst");
  await page.clock.runFor(3000);
  assert.equal(await hint(page), "00:03");
  const [connect] = await shellCalls(page, "connect");
  assert.deepEqual(connect.args, {
    nodeId: "direct:tokyo",
    smartSplit: true,
    token: "guest-token-" + env.account.state.accounts,
    nodes: env.account.state.nodes,
    chainNodeId: null,
  });
  assert.deepEqual(connect.unknownKeys, []);
  assert.equal(
    env.account.log.filter((r) => r.path === "/api/client/session/start").length,
    0,
    "an imported route opens no VPN session",
  );

  await page.locator(".orb").click();
  await page.clock.runFor(10);
  await waitForTitle(page, "Not connected");
  assert.equal(await page.evaluate(() => window.__fakeShell.core.running), false);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("a second press while connecting cancels: canceling for 420 ms, the connect answers cancelled", async () => {
  const { page } = await openConnection({
    shell: coreShell({ connect: { delayMs: 5000 } }),
    paused: true,
  });
  await page.locator(".orb").click();
  await page.clock.runFor(100);
  await waitForTitle(page, "Connecting");
  await page.locator(".orb").click();
  await waitForTitle(page, "Canceling");
  assert.equal(await hint(page), "Aborting tunnel setup…");
  await page.clock.runFor(410);
  assert.equal(await title(page), "Canceling");
  await page.clock.runFor(20);
  await waitForTitle(page, "Not connected");
  assert.equal(await hint(page), "Canceled");
  await page.clock.runFor(6000);
  assert.equal(await title(page), "Not connected", "the cancelled connect changes nothing");
  assert.equal(await page.evaluate(() => window.__fakeShell.core.running), false);
  assert.equal(await hint(page), "Tap to connect");
  await page.context().close();
});

test("an account route opens a VPN session; a heartbeat refused with 401 disconnects and signs out", async () => {
  const { page } = await openConnection({ shell: coreShell({}, []), paused: true });
  await page.locator(".orb").click();
  await until(() => env.account.log.some((r) => r.path === "/api/client/session/start"));
  // The stand-in core answers on the page's clock: it moves once the connect has been sent.
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "connect"));
  await page.clock.runFor(10);
  await waitForTitle(page, "Protected");
  const [connect] = await shellCalls(page, "connect");
  assert.equal(connect.args.nodeId, "acct-tokyo");
  assert.equal(env.account.log.filter((r) => r.path === "/api/client/session/start").length, 1);
  await page.clock.runFor(30000);
  await until(() => env.account.log.some((r) => r.path === "/api/client/session/heartbeat"));
  const beat = env.account.log.find((r) => r.path === "/api/client/session/heartbeat");
  assert.deepEqual(beat.body, { elapsedSeconds: 30 });
  env.account.failures.set("/api/client/session/heartbeat", {
    status: 401,
    body: { message: "登录已失效。", error: "unauthorized" },
  });
  await page.clock.runFor(30000);
  await until(() => env.account.log.filter((r) => r.path === "/api/client/session/heartbeat").length === 2);
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "disconnect"));
  await page.clock.runFor(10);
  await waitForTitle(page, "Not connected");
  assert.equal(
    await page.locator(".notice-bar.is-error .notice-text").textContent(),
    "Your session has expired. Please sign in again.",
  );
  assert.equal((await shellCalls(page, "clear_session")).length, 1);
  assert.equal(await page.evaluate(() => window.__fakeShell.core.running), false);
  await page.context().close();
});

test("the watchdog restores a core that stopped by itself", async () => {
  const { page } = await openConnection({ shell: coreShell(), paused: true });
  await page.locator(".orb").click();
  await page.clock.runFor(10);
  await waitForTitle(page, "Protected");
  await page.evaluate(() => window.__fakeShell.stopCore());
  await page.clock.runFor(2001);
  await page.clock.runFor(10);
  await page.waitForFunction(() => document.querySelector(".notice-text")?.textContent === "Connection restored.");
  assert.equal(await title(page), "Protected");
  assert.deepEqual(
    (await shellCalls(page, "connect")).map((c) => c.args.nodeId),
    ["direct:tokyo", "direct:tokyo"],
  );
  await page.context().close();
});

test("route list: all routes, a speed test that counts only its own run's events, and choosing a route", async () => {
  const { page } = await openConnection({ shell: coreShell() });
  await page.locator(".route-pill").click();
  const list = page.locator(".route-list");
  await list.waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".route-option").length === 5);
  assert.deepEqual(await list.locator(".route-option-name").allTextContents(), [
    "Auto select",
    // Two routes that only the flag tells apart keep their names as written.
    "🇯🇵 日本-东京 01",
    "US · Los Angeles",
    "日本-东京 01",
    "Hong Kong · 2",
  ]);
  assert.deepEqual(await list.locator(".route-group").allTextContents(), ["Imported routes", "Account routes"]);

  // A stray event of another run arrives while the batch runs; it must not count.
  await list.getByText("Speed test").click();
  await page.evaluate(() =>
    window.__fakeShell.emit("node-ping-progress", { runId: "0-old", nodeId: "acct-hk", latencyMs: 1 }),
  );
  await page.waitForFunction(() =>
    /^Testing [0-9]\/4$/.test(document.querySelector(".route-batch")?.textContent ?? ""),
  );
  await page.waitForFunction(() => document.querySelector(".route-batch")?.textContent === "Speed test");
  const [ping] = await shellCalls(page, "ping_nodes");
  assert.deepEqual(ping.args.nodeIds, ["direct:tokyo", "direct:la", "acct-tokyo", "acct-hk"]);
  assert.match(ping.args.runId, /^\d+-[0-9a-z]{1,6}$/);
  assert.deepEqual(await list.locator(".route-option-latency").allTextContents(), [
    "42 ms",
    "42 ms",
    "65 ms",
    "88 ms",
    "111 ms",
  ]);
  assert.equal(
    await page.locator(".notice-text").textContent(),
    "⚡ Selected fastest route: \u2068🇯🇵 日本-东京 01\u2069 (42 ms)",
  );
  assert.equal(await list.locator(".route-option.is-selected .route-option-name").textContent(), "🇯🇵 日本-东京 01");

  await list.locator('[data-route-id="acct-hk"]').click();
  assert.equal(await list.count(), 0, "choosing closes the list");
  assert.equal(await page.locator(".route-name").textContent(), "Hong Kong · 2");
  assert.equal(await page.locator(".route-latency").textContent(), "111 ms");
  await page.locator(".route-pill").click();
  await list.waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached" });
  await page.context().close();
});

test("the route test takes the median of three probes and keeps the measurement", async () => {
  const { page } = await openConnection({ shell: coreShell() });
  await page.evaluate(() =>
    window.__fakeShell.script(
      "test_connection",
      { ok: true, message: "ok", latencyMs: 100 },
      { error: "探测失败。" },
      { value: { ok: true, message: "ok", latencyMs: 121 }, delayMs: 50 },
    ),
  );
  await page.getByTitle("Test current route").click();
  await page.waitForFunction(() =>
    document.querySelector(".notice-text")?.textContent?.startsWith("Route check passed"),
  );
  assert.equal(await page.locator(".notice-text").textContent(), "Route check passed (2/3), median 111 ms.");
  assert.equal(await page.locator(".route-latency").textContent(), "111 ms");
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("qira.lastLineMeasurement")));
  assert.deepEqual(
    [stored.samples, stored.medianMs, stored.successCount, stored.mode, stored.version],
    [[100, null, 121], 110.5, 2, "probe", "1.0.6"],
  );
  assert.deepEqual(
    (await shellCalls(page, "test_connection")).map((c) => c.args.nodeId),
    ["direct:tokyo", "direct:tokyo", "direct:tokyo"],
  );
  await page.context().close();
});

test("mini bar: expanded while connecting and held after a route test; its texts follow the phase", async () => {
  const { page } = await openConnection({
    path: "/?mini=1",
    viewport: { width: 300, height: 90 },
    shell: coreShell({ connect: { delayMs: 1000 } }),
    paused: true,
  });
  const bar = page.locator(".mini-bar");
  assert.equal(await bar.getAttribute("class"), "mini-bar");
  await page.getByTitle("Connect VPN").click();
  // The pointer leaves: the bar stays open while connecting.
  await bar.dispatchEvent("mouseleave");
  await page.clock.runFor(200);
  await page.locator(".mini-bar.is-expanded").waitFor();
  assert.equal(await page.locator(".mini-status").textContent(), "Connecting · Tap to cancel");
  assert.equal(await page.locator(".mini-power").getAttribute("title"), "Click again to cancel");
  await page.clock.runFor(1000);
  await page.waitForFunction(() => !document.querySelector(".mini-bar.is-expanded"));
  await page.clock.runFor(20);
  const expanded = (await shellCalls(page, "set_mini_mode")).map((c) => c.args.expanded);
  assert.deepEqual(expanded, [false, true, false]);
  assert.equal(await page.locator(".mini-power").getAttribute("title"), "Disconnect VPN");

  await page.getByTitle("Test current route latency").click();
  await bar.dispatchEvent("mouseleave");
  await page.clock.runFor(20);
  await page.locator(".mini-bar.is-expanded").waitFor();
  assert.match(await page.locator(".mini-status").textContent(), /^Protected · 00:0\d$/);
  assert.equal(await page.locator(".mini-latency").textContent(), "68 ms");
  await page.clock.runFor(3100);
  assert.equal(await page.locator(".mini-bar.is-expanded").count(), 1, "held 3200 ms after the test");
  await page.clock.runFor(200);
  await page.waitForFunction(() => !document.querySelector(".mini-bar.is-expanded"));
  assert.equal((await shellCalls(page, "test_connection")).length, 1, "one probe in the mini bar");
  await page.context().close();
});

test("mini bar logo: a double click only restores the window, connected or idle; the route list stays closed", async () => {
  for (const connected of [true, false]) {
    const label = connected ? "connected" : "idle";
    const { page, errors } = await openConnection({ shell: coreShell(), paused: true });
    if (connected) {
      await page.locator(".orb").click();
      await page.clock.runFor(10);
      await waitForTitle(page, "Protected");
    }
    // The route list is open and the keyboard enters mini mode: no pointer press closes the list.
    await page.locator(".route-pill").click();
    await page.locator(".route-list").waitFor();
    await page.getByTitle("Mini floating bar").focus();
    await page.keyboard.press("Enter");
    await page.locator(".mini-bar").waitFor();
    const counts = async () => [
      (await shellCalls(page, "connect")).length,
      (await shellCalls(page, "disconnect")).length,
    ];
    const before = await counts();
    // The pointer comes over the bar first, as it does before a user's double click.
    await page.locator(".mini-orb-button").hover();
    await page.clock.runFor(50);
    await page.locator(".mini-orb-button").dblclick();
    await page.locator(".connection-stage").waitFor();
    await page.clock.runFor(1000);
    assert.equal(await page.locator(".mini-bar").count(), 0, label);
    assert.deepEqual(
      (await shellCalls(page, "set_mini_mode")).at(-1).args,
      { mini: false, expanded: false, alwaysOnTop: false },
      label,
    );
    assert.deepEqual(await counts(), before, `${label}: no connect or disconnect`);
    assert.equal(await title(page), connected ? "Protected" : "Not connected", label);
    assert.equal(await page.locator(".route-list").count(), 0, `${label}: the route list was closed`);
    assert.deepEqual(errors, [], label);
    await page.context().close();
  }
});

test("mini bar logo: a single click toggles once the double-click interval has passed; Enter at once", async () => {
  const { page } = await openConnection({
    path: "/?mini=1",
    viewport: { width: 300, height: 90 },
    shell: coreShell(),
    paused: true,
  });
  const logo = page.locator(".mini-orb-button");
  await logo.click();
  await page.clock.runFor(400);
  assert.equal((await shellCalls(page, "connect")).length, 0, "not yet: it may still be a double click");
  await page.clock.runFor(200);
  await page.waitForFunction(() => document.querySelector(".mini-bar")?.dataset.phase === "connected");
  assert.equal((await shellCalls(page, "connect")).length, 1);
  await logo.focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".mini-bar")?.dataset.phase !== "connected");
  assert.equal((await shellCalls(page, "disconnect")).length, 1, "the keyboard does not wait");
  await page.context().close();
});

test("subscription panel: import by URL, the figures, a core failure in the page's language, and removal", async () => {
  const GIB = 1024 ** 3;
  const saved = {
    configured: true,
    url: "https://sub.example.com/s",
    host: "sub.example.com",
    updatedAt: "2026-03-04T05:06:07Z",
    nodes: [
      { id: "direct:a", name: "A" },
      { id: "direct:b", name: "B" },
    ],
    traffic: { totalBytes: 10 * GIB, uploadBytes: GIB / 2, downloadBytes: 9 * GIB },
    expireAt: null,
  };
  const { page } = await openConnection({
    shell: coreShell(
      {
        fetch_subscription: {
          url: "https://sub.example.com/s",
          content: "trojan://pw@t.example.com:443#A",
          traffic: null,
        },
        save_subscription: saved,
      },
      [],
    ),
  });
  await page.getByRole("button", { name: "Account" }).click();
  await page.locator('[data-row="subscription"]').click();
  const panel = page.locator(".subscription-panel");
  assert.equal(await panel.locator(".subscription-empty").textContent(), "No subscription imported yet.");
  const field = panel.getByLabel("Subscription URL");
  await field.fill("https://sub.example.com/s");
  await panel.getByRole("button", { name: "Import" }).click();
  await page.waitForFunction(
    () => document.querySelector(".notice-text")?.textContent === "Subscription imported (2 routes added).",
  );
  assert.equal(await field.inputValue(), "");
  assert.match(
    await panel.locator(".subscription-line span").first().textContent(),
    /^2 routes imported · sub\.example\.com · 3\/4\/2026, /,
  );
  assert.deepEqual(await panel.locator("dd").allTextContents(), ["512 MiB", "Not provided"]);

  await page.evaluate(() => window.__fakeShell.script("fetch_subscription", { error: "订阅服务器返回 HTTP 404。" }));
  await field.fill("https://sub.example.com/gone");
  await panel.getByRole("button", { name: "Import" }).click();
  const failure =
    "Could not import subscription. Check the URL and try again. The subscription server answered HTTP 404.";
  await page.waitForFunction(
    (text) => document.querySelector(".notice-bar.is-error .notice-text")?.textContent === text,
    failure,
  );
  assert.equal(await field.inputValue(), "https://sub.example.com/gone", "a failed import keeps the URL");

  await panel.getByRole("button", { name: "Remove" }).click();
  await panel.locator(".subscription-empty").waitFor();
  assert.equal(await page.locator(".notice-text").textContent(), "Removed saved subscription link.");
  assert.equal((await shellCalls(page, "remove_subscription")).length, 1);
  await page.context().close();
});

test("a long route list keeps only the rows in view and still reaches the last route", async () => {
  const many = Array.from({ length: 300 }, (_, i) => ({ id: `direct:r${i}`, name: `Route ${i}`, outbounds: [] }));
  const { page } = await openConnection({ shell: coreShell({}, many) });
  await page.locator(".route-pill").click();
  const list = page.locator(".route-list");
  await list.locator(".route-option").first().waitFor();
  assert.ok((await list.locator(".route-option").count()) < 40, "rows out of view are not built");
  await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await list.locator('[data-route-id="acct-hk"]').waitFor();
  await list.locator('[data-route-id="direct:r299"]').click();
  assert.equal(await page.locator(".route-name").textContent(), "Route 299");
  await page.context().close();
});

// Every row of the list, scrolled through from top to bottom (rows out of view are not built).
async function allRows(list) {
  const rows = new Map();
  for (let top = 0; ;) {
    for (const row of await list.locator(".route-option").evaluateAll((els) =>
      els.map((el) => ({
        id: el.dataset.routeId,
        label: el.querySelector(".route-option-name").textContent,
        title: el.getAttribute("title"),
        dir: el.querySelector(".route-option-name .route-label").getAttribute("dir"),
      })),
    ))
      rows.set(row.id, row);
    const next = await list.evaluate((el, by) => {
      el.scrollTop += by;
      return el.scrollTop;
    }, 200);
    if (next === top) return [...rows.values()];
    top = next;
    // The rows of the new place are built on the next frame.
    await list.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
}

test("300 real-world route names: every row's label differs, the full name is in reach, the list uses the window's room", async () => {
  const routes = importedRoutes300();
  for (const [language, viewport] of [
    ["en", { width: 1280, height: 800 }],
    ["ar", { width: 420, height: 760 }],
  ]) {
    const { page, errors } = await openConnection({
      shell: coreShell({}, routes),
      storage: { "qira.language": language },
      viewport,
    });
    await page.locator(".route-pill").click();
    const list = page.locator(".route-list");
    await list.locator(".route-option").first().waitFor();
    const rows = (await allRows(list)).filter((row) => row.id.startsWith("direct:"));
    assert.equal(rows.length, 300, language);
    assert.equal(new Set(rows.map((row) => row.label)).size, 300, `${language}: every label differs`);
    const byId = new Map(routes.map((route) => [route.id, route.name]));
    for (const row of rows) {
      const full = byId.get(row.id);
      assert.ok(row.title === full || row.label === full, `${language}: ${full} is reachable (title ${row.title})`);
      assert.equal(row.dir, "auto", "each name keeps its own direction");
    }
    const width = await list.evaluate((el) => el.getBoundingClientRect().width);
    if (viewport.width === 1280) assert.ok(width >= 500, `the list is ${width} px wide in a 1280 px window`);
    else assert.ok(width <= viewport.width - 16, "the list stays inside a narrow window");
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test("in Arabic a route's name in a notice reads left to right, its number and brackets included", async () => {
  const name = "1 Relay (Premium)";
  const { page, errors } = await openConnection({
    shell: coreShell({}, [...IMPORTED, { id: "direct:relay", name, outbounds: [] }]),
    storage: { "qira.language": "ar" },
  });
  await page.locator(".route-pill").click();
  await page.locator('.route-list [data-route-id="direct:relay"]').click();
  // The name's characters as they stand on the screen, from left to right.
  const seen = await page.locator(".notice-text").evaluate((element, name) => {
    const text = element.firstChild;
    const start = text.data.indexOf(name);
    const range = document.createRange();
    const boxes = [...name].map((character, i) => {
      range.setStart(text, start + i);
      range.setEnd(text, start + i + 1);
      const { left, top } = range.getBoundingClientRect();
      return { character, left, top };
    });
    if (new Set(boxes.map((box) => Math.round(box.top))).size !== 1) return "the name wrapped";
    return boxes
      .sort((a, b) => a.left - b.left)
      .map((box) => box.character)
      .join("");
  }, name);
  assert.equal(seen, name);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("removing the subscription that the running tunnel uses asks first", async () => {
  const { page } = await openConnection({ shell: coreShell() });
  await page.locator(".orb").click();
  await page.locator(".connection-stage[data-phase=connected]").waitFor();
  assert.match(await page.locator(".route-name").textContent(), /Tokyo|东京/);
  await page.getByRole("button", { name: "Account" }).click();
  await page.locator('[data-row="subscription"]').click();
  const panel = page.locator(".subscription-panel");
  const dialog = page.getByRole("dialog");
  await panel.getByRole("button", { name: "Remove" }).click();
  await dialog
    .getByText("Removing the subscription disconnects the VPN, which runs on one of its routes. Remove it?")
    .waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await shellCalls(page, "remove_subscription")).length, 0, "a cancelled question removes nothing");

  await panel.getByRole("button", { name: "Remove" }).click();
  await dialog.getByRole("button", { name: "OK" }).click();
  await panel.locator(".subscription-empty").waitFor();
  assert.equal((await shellCalls(page, "remove_subscription")).length, 1);
  await page.context().close();
});

test("notices: a one-line notice clears within 4 s; the plain-HTTP subscription warning stays until dismissed", async () => {
  const saved = {
    configured: true,
    url: "http://sub.example.com/s",
    host: "sub.example.com",
    updatedAt: "2026-03-04T05:06:07Z",
    nodes: [
      { id: "direct:a", name: "A" },
      { id: "direct:b", name: "B" },
    ],
    traffic: null,
    expireAt: null,
  };
  const { page, errors } = await openConnection({
    shell: coreShell(
      {
        fetch_subscription: { url: saved.url, content: "trojan://pw@t.example.com:443#A", traffic: null },
        save_subscription: saved,
      },
      [],
    ),
    paused: true,
  });
  const notice = page.locator(".notice-text");
  await page.getByRole("button", { name: "Account" }).click();
  await page.locator('[data-row="subscription"]').click();
  const panel = page.locator(".subscription-panel");
  for (const url of ["https://sub.example.com/s", "http://sub.example.com/s"]) {
    await panel.getByLabel("Subscription URL").fill(url);
    await panel.getByRole("button", { name: "Import" }).click();
    // The import's own waits run on the paused clock: move it on until the notice shows.
    while ((await notice.count()) === 0) await page.clock.runFor(50);
    if (url.startsWith("https:")) {
      await page.clock.runFor(2000);
      assert.equal(await notice.count(), 1, "a one-line notice is still shown at 2 s");
      await page.clock.runFor(2000);
      await notice.waitFor({ state: "detached" });
    }
  }
  assert.match(await notice.textContent(), /unencrypted HTTP: anyone on the network path can alter its routes\.$/);
  await page.clock.runFor(60_000);
  assert.equal(await notice.count(), 1, "the warning is still shown a minute later");
  await page.locator(".notice-close").click();
  await notice.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The orb's fourteen particles exist only while they show: none on an idle page, all of them
// while connected, gone once their fade after the disconnect is over.
test("the orb's particles are built while connected and their fade lasts, and not when idle", async () => {
  const { page, errors } = await openConnection({ shell: coreShell(), paused: true });
  const particles = () => page.locator(".orb-particle").count();
  assert.equal(await particles(), 0, "idle");
  await page.locator(".orb").click();
  await page.clock.runFor(10);
  await waitForTitle(page, "Protected");
  assert.equal(await particles(), 14, "connected");
  await page.locator(".orb").click();
  await page.clock.runFor(10);
  await waitForTitle(page, "Not connected");
  assert.equal(await particles(), 14, "fading out");
  await page.clock.runFor(600);
  await page.waitForFunction(() => document.querySelectorAll(".orb-particle").length === 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});
