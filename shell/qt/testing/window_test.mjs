// The desktop program's real window: page, bridge, close and tray, navigation lock, mini form,
// connect through the sing-box stand-in, exit paths and the release program's debugging port.
//   under_virtual_display.sh window_test.mjs <test shell> <release program> <fake-sing-box> <screenshot dir>
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { connect as tcpConnect } from "node:net";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PageSession } from "./cdp.mjs";
import { listen, LoopbackWorld } from "./loopback_world.mjs";
import { startAccountDouble } from "../../../ui/test/browser/servers.mjs";
import {
  ACCOUNT_REFUSALS,
  HAN,
  TUN_SETUP_FAILURES,
  bringTunSetupFailure,
  endTunSetupFailures,
  pageText,
  silentServer,
} from "./failure_cases.mjs";
import { opaque, overflowOf, visibleTextsOf } from "../../../ui/test/layout-checks.mjs";
import { LOOK_ALIKE_NAME_SETS } from "../../../ui/test/fixtures/routes/look-alike-names.mjs";

const [testShell, releaseProgram, fakeCore, screenshots, work] = process.argv.slice(2);
const APP_ORIGIN = "mivra://app.invalid";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function gsetting(key) {
  return execFileSync("gsettings", ["get", "org.gnome.system.proxy", key], { encoding: "utf8" }).trim();
}

// The program's visible windows named MIVRA: the main window, and its icon embedded in the tray.
function mivraWindows() {
  let ids = [];
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^MIVRA$"], { encoding: "utf8" }).trim().split("\n");
  } catch {
    // none visible
  }
  // A window that went between the search and the question is not there.
  return ids.flatMap((id) => {
    try {
      return [{ id, ...windowGeometry(id) }];
    } catch {
      return [];
    }
  });
}

function visibleWindow() {
  return mivraWindows().find((w) => Number(w.WIDTH) > 100)?.id ?? null;
}

function windowGeometry(id) {
  const text = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  return Object.fromEntries(text.trim().split("\n").map((line) => line.split("=")));
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once("exit", (code) => resolve(code));
  });
}

function portOpen(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = tcpConnect(port, host, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

let world;
let portSeed = 9400 + (process.pid % 200);

// Every program a test started; a failed test must not leave one running.
const programs = [];

// The program in a mount namespace of its own whose /etc holds an administrator's `defaults` and
// `locks` for glib's keyfile backend, on a private layer in the scratch folder: the host's /etc is
// never changed.
const SITE_SETTINGS_SCRIPT = `set -e
layer=$1 defaults=$2 locks=$3
shift 3
mkdir -p "$layer"
mount -t tmpfs none "$layer"
mkdir "$layer/upper" "$layer/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
mkdir -p /etc/glib-2.0/settings
printf '%s' "$defaults" > /etc/glib-2.0/settings/defaults
printf '%s' "$locks" > /etc/glib-2.0/settings/locks
exec "$@"`;

function startShell(dataDir, checkUrl, site) {
  const port = portSeed++;
  const { args, env } = world.shellCommand(dataDir, port, checkUrl);
  const [command, commandArgs] = site
    ? ["unshare", ["--mount", "--propagation", "private", "sh", "-c", SITE_SETTINGS_SCRIPT, "sh",
                   join(work, `site-layer-${port}`), site.defaults, site.locks, testShell, ...args]]
    : [testShell, args];
  const child = spawn(command, commandArgs, { env, stdio: "inherit" });
  programs.push(child);
  return { child, port };
}

// The page has started once it has put its language and theme on the document. Until then its
// start-up is still due to write the preferences it loaded back to storage, over anything a test
// stores in the meantime; the load event and the shell API come before that.
const pageStarted = (shell) =>
  waitFor("the page's start-up", () =>
    shell.page.evaluate(
      "!!(window.__MIVRA_SHELL__ && document.documentElement?.dataset.lang && document.documentElement.dataset.theme)",
    ),
  );

async function openShell(dataDir, checkUrl, site) {
  const shell = startShell(dataDir, checkUrl, site);
  shell.page = await PageSession.attach(shell.port);
  await pageStarted(shell);
  return shell;
}

const connectArgs = () => ({
  nodeId: "node-a",
  smartSplit: false,
  token: "session-token",
  nodes: [world.node("node-a")],
});

// The processes the stand-in recorded for `run`.
const corePids = () =>
  readdirSync(world.records)
    .map((f) => JSON.parse(readFileSync(join(world.records, f), "utf8")))
    .filter((record) => record.argv.includes("run"))
    .map((record) => record.pid);

// Asks the program to exit and checks that it ends with code 0 within 5 s, leaving no core.
async function exitApp(shell) {
  shell.page.evaluate("window.__MIVRA_SHELL__.invoke('exit_app', {})").catch(() => undefined);
  const started = Date.now();
  assert.equal(await exited(shell.child), 0);
  assert.ok(Date.now() - started < 5000, `exit took ${Date.now() - started} ms`);
  for (const pid of corePids()) assert.throws(() => process.kill(pid, 0), `core ${pid} is still running`);
}

const invoke = (shell, command, args = {}) =>
  shell.page.evaluate(`window.__MIVRA_SHELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);

async function reloadPage(shell) {
  const loaded = new Promise((resolve) => shell.page.on("Page.loadEventFired", resolve));
  await shell.page.send("Page.reload");
  await loaded;
  await pageStarted(shell);
}

async function screenshot(name) {
  const shot = await main.page.send("Page.captureScreenshot", { format: "png" });
  writeFileSync(join(screenshots, `${name}.png`), Buffer.from(shot.data, "base64"));
}

async function waitForSize(width, height) {
  let seen = "no window";
  await waitFor(`a ${width}x${height} window`, () => {
    // The window may be between two forms, unmapped for a moment.
    const id = visibleWindow();
    if (!id) return false;
    const { WIDTH, HEIGHT } = windowGeometry(id);
    seen = `${WIDTH}x${HEIGHT}`;
    return WIDTH === String(width) && HEIGHT === String(height);
  }).catch((error) => {
    throw new Error(`${error.message}: the window is ${seen}`);
  });
}

let main;
before(async () => {
  world = await LoopbackWorld.start(work, fakeCore);
  mkdirSync(screenshots, { recursive: true });
  main = await openShell(join(work, "data"));
});

after(() => {
  world.close();
  for (const child of programs) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  console.log(`screenshots: ${screenshots}`);
});

test("the page loads on its own secure origin without a content-policy violation", async () => {
  const violations = [];
  main.page.on("Log.entryAdded", ({ entry }) => {
    if (/Content Security Policy/i.test(entry.text)) violations.push(entry.text);
  });
  main.page.on("Runtime.consoleAPICalled", ({ args }) => {
    const text = args.map((a) => a.value ?? a.description ?? "").join(" ");
    if (/Content Security Policy/i.test(text)) violations.push(text);
  });
  await main.page.send("Log.enable");
  await main.page.send("Runtime.enable");
  await main.page.send("Page.enable");
  await reloadPage(main);
  await sleep(1000);
  assert.deepEqual(
    await main.page.evaluate("[location.origin, isSecureContext, document.title, document.body.children.length > 0]"),
    [APP_ORIGIN, true, "MIVRA", true],
  );
  assert.deepEqual(violations, []);
  // The watch sees a violation when there is one.
  await main.page.evaluate("new Image().src = 'http://127.0.0.1:9/blocked.png'");
  await waitFor("the reported violation", () => violations.length === 1);
});

test("the bridge answers commands, errors and the version", async () => {
  assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: false, mode: null });
  assert.equal(
    await main.page.evaluate("window.__MIVRA_SHELL__.invoke('no_such_command', {}).catch((e) => 'rejected: ' + e)"),
    "rejected: command no_such_command not found",
  );
  assert.equal(await main.page.evaluate("window.__MIVRA_SHELL__.appVersion()"), "1.0.6");
  assert.equal(await invoke(main, "get_api_base_url"), "http://127.0.0.1:4310");
});

test("reloads with calls still in flight leave no stray reply in the new page", async () => {
  const problems = [];
  main.page.on("Runtime.exceptionThrown", ({ exceptionDetails }) =>
    problems.push(exceptionDetails.exception?.description ?? exceptionDetails.text));
  main.page.on("Runtime.consoleAPICalled", ({ type, args }) => {
    if (type === "error") problems.push(args.map((a) => a.value ?? a.description ?? "").join(" "));
  });
  await main.page.send("Runtime.enable");
  for (let round = 0; round < 3; round++) {
    // Calls made as the old document goes are answered when the new one is already there.
    await main.page.evaluate(`addEventListener("pagehide", () => {
      for (let i = 0; i < 200; i++) { window.__MIVRA_SHELL__.invoke("get_vpn_status", {}); window.__MIVRA_SHELL__.appVersion(); }
    })`);
    await reloadPage(main);
  }
  await sleep(500);
  assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: false, mode: null });
  assert.deepEqual(problems, []);
});

test("a connect runs through the core and sets the desktop proxy; a disconnect puts it back", async () => {
  const modeBefore = gsetting("mode");
  const answer = await invoke(main, "connect", connectArgs());
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.equal(gsetting("mode"), "'manual'");
  assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: true, mode: "proxy" });
  await invoke(main, "disconnect");
  assert.equal(gsetting("mode"), modeBefore);
});

const stageTitle = () => main.page.evaluate("document.querySelector('.stage-title')?.textContent");
const noticeText = () => main.page.evaluate("document.querySelector('.notice-text')?.textContent ?? ''");
const waitForTitle = (text) =>
  waitFor(`the stage title "${text}"`, async () => (await stageTitle()) === text, 20000).catch(async (error) => {
    throw new Error(`${error.message}: "${await stageTitle()}", notice "${await noticeText()}"`);
  });
const click = (selector) => main.page.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);

// Twenty imported routes saved through the program's own command; the page shows them after a reload,
// the first one chosen (before it has read them, a connect would sign in to the account server).
async function openWithSubscription() {
  const saved = await invoke(main, "save_subscription", world.subscription(20));
  assert.equal(saved.nodes.length, 20, JSON.stringify(saved));
  // A route chosen before (an account route an earlier case connected to) stays chosen.
  await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.removeItem("qira.selectedRouteId")');
  await reloadPage(main);
  await waitForTitle("Not connected");
  await waitFor("the first imported route", () =>
    main.page.evaluate("document.querySelector('.route-name')?.textContent === 'Test 1'"),
  );
}

test("the orb connects an imported route through the core and disconnects", async () => {
  await openWithSubscription();
  await click(".orb");
  await waitForTitle("Protected");
  assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: true, mode: "proxy" });
  assert.equal(await main.page.evaluate("document.querySelector('.route-name').textContent"), "Test 1");
  await screenshot("connected");
  await click(".orb");
  await waitForTitle("Not connected");
  assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: false, mode: null });
});

test("a route test through the core shows the route's latency", async () => {
  await click('[title="Test current route"]');
  const notice = await waitFor("the route test's notice", () =>
    main.page.evaluate("document.querySelector('.notice-text')?.textContent.match(/^Route check .*/)?.[0]"),
  20000);
  assert.match(notice, /^Route check passed \(3\/3\), median \d+ ms\.$/);
  assert.match(await main.page.evaluate("document.querySelector('.route-latency').textContent"), /^\d+ ms$/);
});

// The latency text of each imported route the list has rendered: it renders the rows in view only.
const renderedLatencies = () =>
  main.page.evaluate(
    `Object.fromEntries([...document.querySelectorAll('.route-option[data-route-id^="direct:"]')]
      .map((row) => [row.dataset.routeId, row.querySelector('.route-option-latency').textContent]))`,
  );

// The route list opened, ready for a speed test.
async function openRouteList() {
  await click(".route-pill");
  await waitFor("the speed test button", speedTestIdle);
}
const speedTestIdle = () => main.page.evaluate("document.querySelector('.route-batch')?.textContent === 'Speed test'");
// A speed test run from the open route list, to its end.
async function runSpeedTest() {
  await click(".route-batch");
  await waitFor("the batch's end", speedTestIdle, 30000);
}

test("a speed test of twenty routes fills every row with a latency", async () => {
  await openRouteList();
  await runSpeedTest();
  // In the 380 x 690 window, with the list open and the batch's notice showing, nothing in the
  // list is wider than its box and neither the page nor its main area scrolls.
  assert.match(await noticeText(), /^⚡ Selected fastest route: /);
  assert.deepEqual(
    await main.page.evaluate(`({
      window: [innerWidth, innerHeight],
      overflowing: [...document.querySelectorAll(".route-list, .route-list *")]
        .filter((e) => e.scrollWidth > e.clientWidth)
        .map((e) => e.className || e.tagName),
      pageScrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
      mainScrolls: (m => m.scrollHeight > m.clientHeight)(document.querySelector(".main-area")),
    })`),
    { window: [380, 690], overflowing: [], pageScrolls: false, mainScrolls: false },
  );
  const shown = {};
  for (const [scrollTop, lastRow] of [["0", "direct:node-1"], ["list.scrollHeight", "direct:node-20"]]) {
    await main.page.evaluate(`(list => { list.scrollTop = ${scrollTop}; })(document.querySelector('.route-list'))`);
    Object.assign(shown, await waitFor(`the rows up to ${lastRow}`, async () => {
      const rows = await renderedLatencies();
      return rows[lastRow] !== undefined && rows;
    }));
    if (lastRow.endsWith("-1")) await screenshot("speed-test");
  }
  assert.equal(Object.keys(shown).length, 20, JSON.stringify(shown));
  for (const [id, latency] of Object.entries(shown)) assert.match(latency, /^\d+ ms$/, id);
  await main.page.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
  await waitFor("the closed route list", () => main.page.evaluate("!document.querySelector('.route-list')"));
});

// The program's core for the cases that follow, in place of the stand-in.
function useCore(core) {
  const shipped = join(world.resources, "sing-box", "sing-box");
  copyFileSync(core, shipped);
  chmodSync(shipped, 0o755);
}

// The speed test on the real core: the program's core is the build's sing-box, and each route's
// server a real sing-box at the test node's address (on this network's loopback), which sends
// what it carries to the loopback 204 endpoint.
const realCore = process.env.MIVRA_SING_BOX_CORE;
const nodeAddress = process.env.MIVRA_TEST_NODE_ADDRESS;
test(
  "a speed test on the real core measures the routes it reaches and times out the one it cannot",
  { skip: !realCore ? "no real core built" : !nodeAddress ? "no network of its own for the test node" : false },
  async () => {
    const server = { port: await freePort(), method: "aes-128-gcm", password: "window-test-secret" };
    const config = {
      log: { level: "warn" },
      inbounds: [{ type: "shadowsocks", listen: nodeAddress, listen_port: server.port, method: server.method, password: server.password }],
      outbounds: [{ type: "direct", tag: "direct" }],
      route: { rules: [{ action: "route-options", override_address: "127.0.0.1" }], final: "direct" },
    };
    const configFile = join(work, "real-node-server.json");
    writeFileSync(configFile, JSON.stringify(config));
    const nodeServer = spawn(realCore, ["run", "-c", configFile], { stdio: "inherit" });
    programs.push(nodeServer);
    const route = (id, name, port) => ({
      id,
      name,
      proxyTag: "proxy",
      outbounds: [{ type: "shadowsocks", tag: "proxy", server: "real.node.test", server_port: port, method: server.method, password: server.password }],
    });
    try {
      await waitFor("the node server", () => portOpen(server.port, nodeAddress));
      useCore(realCore);
      const routes = [route("real-1", "Real 1", server.port), route("real-2", "Real 2", server.port), route("dead", "Dead", await freePort())];
      const saved = await invoke(main, "save_subscription", { url: world.checkUrl, nodes: routes });
      assert.equal(saved.nodes.length, 3, JSON.stringify(saved));
      await main.page.send("Page.enable");
      await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.removeItem("qira.selectedRouteId")');
      await reloadPage(main);
      await openRouteList();
      await runSpeedTest();
      const shown = await renderedLatencies();
      assert.match(shown["direct:real-1"], /^\d+ ms$/, JSON.stringify(shown));
      assert.match(shown["direct:real-2"], /^\d+ ms$/, JSON.stringify(shown));
      assert.equal(shown["direct:dead"], "Timeout", JSON.stringify(shown));
      assert.match(await noticeText(), /^⚡ Selected fastest route: \u2068Real [12]\u2069 \(\d+ ms\)$/);
      await screenshot("speed-test-real-core");
      await main.page.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
    } finally {
      useCore(fakeCore);
      nodeServer.kill();
      await exited(nodeServer);
    }
  },
);

// A core that refuses the batch as a whole: the page says so once, with the core's words, and
// every route reads as it did before.
test("a speed test the core refuses as a whole is one refusal, not a time-out per route", async () => {
  await main.page.send("Page.enable");
  await openWithSubscription();
  const reason = "start service: initialize DNS server[0]: invalid server address: :53";
  world.writeControl({ run: { exit: { after_ms: 0, code: 1, stderr: `FATAL[0000] ${reason}\n` } } });
  try {
    await openRouteList();
    const before = await renderedLatencies();
    assert.ok(Object.keys(before).length > 0);
    await click(".route-batch");
    await waitForNotice(`The speed-test core refused the whole batch; no route was measured. Reason: \u2068${reason}\u2069`);
    await waitFor("the batch's end", speedTestIdle);
    assert.deepEqual(await renderedLatencies(), before);
    assert.equal(await main.page.evaluate("document.querySelectorAll('.notice-bar').length"), 1);
    await screenshot("speed-test-refused");
    await main.page.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
  } finally {
    world.writeControl({});
  }
  await openWithSubscription();
});

// The connection cores the stand-in started, oldest first (route and latency probes run other files).
const connectionRuns = () =>
  readdirSync(world.records)
    .filter((f) => f.endsWith(".json"))
    .sort()
    .map((f) => JSON.parse(readFileSync(join(world.records, f), "utf8")))
    .filter((record) => record.argv.includes("run") && record.argv.some((arg) => arg.endsWith("connection.json")));
// The built-in block list names doubleclick.net.
const blocksAds = (record) => JSON.stringify(record.config.dns?.rules ?? []).includes('"doubleclick.net"');
// A click of the mouse on the element of `selector` (the one whose text is `text`, when given),
// through the window's input (the page sees a user's gesture), with the window active as a user's
// click leaves it.
async function mouseClick(selector, text) {
  execFileSync("xdotool", ["windowactivate", "--sync", visibleWindow()]);
  const { x, y } = await main.page.evaluate(`(() => {
    const text = ${JSON.stringify(text ?? null)};
    const element = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => text === null || e.textContent.trim() === text);
    const box = element.getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  })()`);
  for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
    await main.page.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1 });
  }
}

const xClipboard = () => execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" });

const clickText = (selector, text) =>
  main.page.evaluate(
    `[...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)}).click()`,
  );
const waitForNotice = (text) =>
  waitFor(`the notice "${text}"`, async () => (await noticeText()) === text, 20000).catch(async (error) => {
    throw new Error(`${error.message}: "${await noticeText()}"`);
  });

test("an ad-block switch while connected reconnects through the core with or without the block rule", async () => {
  await click(".orb");
  await waitForTitle("Protected");
  // Ad blocking is on until the user switches it off.
  assert.equal(blocksAds(connectionRuns().at(-1)), true);
  await clickText(".nav-tab", "Account");
  await waitFor("the settings page", () => main.page.evaluate("!!document.querySelector('[data-row=adblock] [role=switch]')"));
  for (const [notice, blocking, stored] of [
    ["Ad blocking is off.", false, '{"allowlist":[],"enabled":false}'],
    ["Ad blocking is enabled while the VPN is connected.", true, '{"allowlist":[],"enabled":true}'],
  ]) {
    const before = connectionRuns();
    await click("[data-row=adblock] [role=switch]");
    await waitForNotice(notice);
    const after = connectionRuns();
    assert.equal(after.length, before.length + 1, "one reconnect");
    assert.equal(blocksAds(after.at(-1)), blocking);
    assert.throws(() => process.kill(before.at(-1).pid, 0), "the old core has stopped");
    assert.deepEqual(await invoke(main, "get_vpn_status"), { connected: true, mode: "proxy" });
    assert.equal(readFileSync(join(work, "data", "adblock-settings.json"), "utf8"), stored);
  }
  await screenshot("settings");
  await clickText(".nav-tab", "Connect");
  await click(".orb");
  await waitForTitle("Not connected");
});

test("launch at login writes the autostart entry and removes it again", async () => {
  const entry = join(process.env.XDG_CONFIG_HOME, "autostart", "com.tremvik.qira.accelerator.desktop");
  await clickText(".nav-tab", "Account");
  await waitFor("the startup switch", () => main.page.evaluate("!!document.querySelector('[data-row=startup] [role=switch]')"));
  await click("[data-row=startup] [role=switch]");
  await waitForNotice("Launch at startup enabled.");
  const text = readFileSync(entry, "utf8");
  assert.match(text, /^\[Desktop Entry\]$/m);
  assert.ok(text.includes(`Exec="${testShell}"`), text);
  assert.equal(await invoke(main, "get_startup_enabled"), true);
  await click("[data-row=startup] [role=switch]");
  await waitForNotice("Launch at startup disabled.");
  assert.throws(() => readFileSync(entry), /ENOENT/);
  await clickText(".nav-tab", "Connect");
});

test("a page reloaded while connected to an account route keeps its 30 s heartbeat", async () => {
  const account = await startAccountDouble(4310);
  try {
    account.state.nodes = [world.node("node-a")];
    account.state.defaultNodeId = "node-a";
    await reloadPage(main);
    await click(".route-pill");
    // The account's routes come after the twenty imported ones, and the list builds the rows in view only.
    await waitFor("the account route", () =>
      main.page.evaluate(`(list => { list.scrollTop = list.scrollHeight; return !!document.querySelector('[data-route-id="node-a"]'); })(document.querySelector('.route-list'))`),
    20000);
    await click('[data-route-id="node-a"]');
    await click(".orb");
    await waitForTitle("Protected");
    const sessionCalls = (kind) => account.log.filter((r) => r.path === `/api/client/session/${kind}`);
    assert.equal(sessionCalls("start").length, 1);

    await reloadPage(main);
    await waitForTitle("Protected");
    // The tunnel's route, shown once the account's list has arrived again.
    await waitFor("the tunnel's route", () => main.page.evaluate("document.querySelector('.route-name').textContent === 'node-a'"));
    const reloadedAt = Date.now();
    const beat = await waitFor("a heartbeat after the reload", () => sessionCalls("heartbeat")[0], 45000);
    assert.ok(beat.at - reloadedAt >= 25000, `the heartbeat came ${beat.at - reloadedAt} ms after the reload`);
    assert.deepEqual(beat.body, { elapsedSeconds: 30 });
    assert.equal(beat.auth, sessionCalls("start")[0].auth);
    assert.equal(sessionCalls("start").length, 1, "the reload opened no second session");
    await click(".orb");
    await waitForTitle("Not connected");
    await waitFor("the session's stop", () => sessionCalls("stop").length === 1);
  } finally {
    await account.close();
  }
});

test("Alt+F4 asks the page, close hides, the tray icon shows the window again", async () => {
  await main.page.evaluate(
    "window.__closeRequests = 0; window.__MIVRA_SHELL__.listen('close-requested', () => window.__closeRequests++)",
  );
  const id = visibleWindow();
  execFileSync("xdotool", ["windowactivate", "--sync", id]);
  execFileSync("xdotool", ["key", "alt+F4"]);
  await waitFor("the close request", () => main.page.evaluate("window.__closeRequests > 0"));
  assert.ok(visibleWindow(), "the window stays open until the page answers");
  await invoke(main, "close");
  await waitFor("the hidden window", () => !visibleWindow());
  // The one icon sits at the right end of the tray host's panel.
  const panels = execFileSync("xdotool", ["search", "--class", "trayer"], { encoding: "utf8" }).trim().split("\n");
  const panel = panels.map((id) => windowGeometry(id)).find((w) => Number(w.WIDTH) > 10);
  const x = Number(panel.X) + Number(panel.WIDTH) - Number(panel.HEIGHT) / 2;
  const y = Number(panel.Y) + Number(panel.HEIGHT) / 2;
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"]);
  await waitFor("the window shown by the tray", () => visibleWindow());
});

test("a close request made while the page loads reaches the page once it listens", async () => {
  // The next document is held for 2 s before any script of the page runs.
  const { identifier } = await main.page.send("Page.addScriptToEvaluateOnNewDocument", {
    source: "for (const until = Date.now() + 2000; Date.now() < until; );",
  });
  const id = visibleWindow();
  const loaded = new Promise((resolve) => main.page.on("Page.loadEventFired", resolve));
  await main.page.send("Page.reload");
  await sleep(500);
  execFileSync("xdotool", ["windowactivate", "--sync", id]);
  execFileSync("xdotool", ["key", "alt+F4"]);
  await loaded;
  await main.page.send("Page.removeScriptToEvaluateOnNewDocument", { identifier });
  await pageStarted(main);
  await waitFor("the close dialog", () => main.page.evaluate("!!document.querySelector('.close-dialog')"));
  assert.ok(visibleWindow(), "the window stays open until the page answers");
  await reloadPage(main);
});

// The web engine's renderer processes: forked by one of the program's zygotes, they keep the
// zygote's command line; they are the engine's processes two steps below the program.
function rendererPids(rootPid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const engineProcess = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").startsWith("/usr/lib/qt6/libexec/QtWebEngineProcess\0");
    } catch {
      return false;
    }
  };
  return [...parents.keys()].filter((pid) => {
    const zygote = parents.get(pid);
    return parents.get(zygote) === rootPid && engineProcess(zygote) && engineProcess(pid);
  });
}

// An answer of the page, or null while it has none to give (its renderer gone or stopped).
const pageAnswer = (expression) =>
  Promise.race([main.page.evaluate(expression).catch(() => null), sleep(1000).then(() => null)]);

// Every notice a document of the page shows, in order, however briefly.
const watchNotices = () =>
  main.page.send("Page.addScriptToEvaluateOnNewDocument", {
    source: `window.__notices = [];
      new MutationObserver(() => {
        const text = document.querySelector(".notice-text")?.textContent;
        if (text && window.__notices[window.__notices.length - 1] !== text) window.__notices.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });`,
  });
const RESTORED = "The page stopped unexpectedly and was loaded again.";
const restoredNotices = () => pageAnswer(`window.__notices.filter((text) => text === ${JSON.stringify(RESTORED)}).length`);

async function killRenderer() {
  const [renderer] = rendererPids(main.child.pid);
  assert.ok(renderer, "the page's renderer is found");
  process.kill(renderer, "SIGKILL");
  return renderer;
}

// The page back in a new renderer, telling that it was loaded again; the time it took.
async function pageBackAfter(killedAt, renderer) {
  await waitFor("the page back", async () => (await restoredNotices()) === 1, 15000);
  await pageStarted(main);
  assert.ok(!rendererPids(main.child.pid).includes(renderer), "a new renderer");
  return Date.now() - killedAt;
}

const altF4 = () => {
  execFileSync("xdotool", ["windowactivate", "--sync", visibleWindow()]);
  execFileSync("xdotool", ["key", "alt+F4"]);
};

// A second start shows the first one's window again.
async function showWindowAgain() {
  assert.equal(await exited(startShell(join(work, "data")).child), 0);
  await waitFor("the window shown again", () => visibleWindow());
}

test("a command sent while start-up still stops the last run's core waits for it", async () => {
  // The last run's core ignores SIGTERM: start-up waits 1 s for it to go before it kills it.
  const leftover = spawn("sh", ["-c", 'trap "" TERM; exec sleep 60'], { stdio: "ignore" });
  programs.push(leftover);
  const running = () => {
    try {
      return readFileSync(`/proc/${leftover.pid}/cmdline`, "utf8") === "sleep\x0060\x00";
    } catch {
      return false;
    }
  };
  await waitFor("the last run's core", running);
  const dataDir = join(work, "data-leftover-core");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "core-process.json"), JSON.stringify({ pid: leftover.pid, commandLine: ["sleep", "60"] }));
  const shell = startShell(dataDir);
  shell.page = await PageSession.attach(shell.port);
  await waitFor("the shell API", () => shell.page.evaluate("!!window.__MIVRA_SHELL__"));
  assert.deepEqual(await invoke(shell, "get_vpn_status"), { connected: false, mode: null });
  assert.equal(running(), false, "the command was answered before start-up had stopped the core");
  await exitApp(shell);
});

test("the tray menu's items follow the page's language", async () => {
  const trayTexts = () => readFileSync(world.trayTexts(main.port), "utf8");
  for (const [language, texts] of [
    ["zh", "打开 MIVRA\n退出 MIVRA\n"],
    ["no", "Åpne MIVRA\nAvslutt MIVRA\n"],
    ["en", "Open MIVRA\nQuit MIVRA\n"],
  ]) {
    await main.page.evaluate(`localStorage.setItem("qira.language", "${language}")`);
    await reloadPage(main);
    await waitFor(`the tray in "${language}"`, () => trayTexts() === texts).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(trayTexts())}`);
    });
  }
});

test("a second start shows the first one's window and leaves", async () => {
  await invoke(main, "close");
  await waitFor("the hidden window", () => !visibleWindow());
  const second = startShell(join(work, "data"));
  assert.equal(await exited(second.child), 0);
  await waitFor("the window shown again", () => visibleWindow());
  assert.equal(main.child.exitCode, null);
});

// The visible main window of the program with process id `pid`, or null.
function visibleWindowOf(pid) {
  let ids = [];
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^MIVRA$"], { encoding: "utf8" })
      .trim()
      .split("\n");
  } catch {
    // none visible
  }
  return ids.find((id) => {
    try {
      return Number(windowGeometry(id).WIDTH) > 100;
    } catch {
      return false;
    }
  }) ?? null;
}

test("a start during the first one's exit waits for it and then shows its own window", async () => {
  const dataDir = join(work, "data-quitting");
  mkdirSync(dataDir, { recursive: true });
  const first = await openShell(dataDir);
  await waitFor("the first window", () => visibleWindowOf(first.child.pid));
  // An administrator prompt left open holds the operation lock: the exit waits for it a while.
  const promptPid = join(work, "prompt.pid");
  writeFileSync(join(world.resources, "sing-box", "mivra-tun-helper"), readFileSync(fakeCore));
  const tool = (name, body) => {
    writeFileSync(join(world.desktopUserTools, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(world.desktopUserTools, name), 0o755);
  };
  tool("id", "echo 1000");
  tool("pkexec", `echo $$ > '${promptPid}'\nexec sleep 60`);
  try {
    invoke(first, "set_tunnel_mode", { mode: "tun" }).catch(() => undefined);
    await waitFor("the administrator prompt", () => existsSync(promptPid));
    first.page.evaluate("window.__MIVRA_SHELL__.invoke('exit_app', {})").catch(() => undefined);
    await sleep(500);
    assert.equal(first.child.exitCode, null, "the exit is still under way");

    const second = startShell(dataDir);
    await sleep(1000);
    assert.equal(second.child.exitCode, null, "the second start left while the first was ending");
    assert.equal(await exited(first.child), 0);
    second.page = await PageSession.attach(second.port);
    await pageStarted(second);
    await waitFor("the second start's window", () => visibleWindowOf(second.child.pid));
    assert.deepEqual(await invoke(second, "get_vpn_status"), { connected: false, mode: null });
    await exitApp(second);
  } finally {
    try {
      process.kill(Number(readFileSync(promptPid, "utf8")));
    } catch {
      // the prompt has gone
    }
    endTunSetupFailures(world);
  }
});

test("the view never leaves the app's origin", async () => {
  const outside = createHttpServer((_, response) => response.end("<p>outside</p>"));
  const outsideUrl = `http://127.0.0.1:${await listen(outside)}/`;
  try {
    for (const attempt of [
      `location.href = ${JSON.stringify(outsideUrl)}`,
      "location.href = 'file:///etc/hostname'",
      "location.href = 'data:text/html,<p>data</p>'",
      `window.open(${JSON.stringify(outsideUrl)}) === null`,
    ]) {
      await main.page.evaluate(attempt);
      await sleep(700);
      assert.equal(await main.page.evaluate("location.origin"), APP_ORIGIN, attempt);
    }
    assert.deepEqual((await (await fetch(`http://127.0.0.1:${main.port}/json`)).json()).length, 1);
  } finally {
    outside.close();
  }
});

test("the mini form and the normal form have their sizes on the real window", async () => {
  await reloadPage(main);
  // A pointer's click: the bar opens its drawer only for the keyboard's focus.
  await mouseClick('[title="Mini floating bar"], [title="迷你小窗模式"]');
  await waitForSize(222, 56);
  await sleep(300);
  await screenshot("mini");
  await invoke(main, "set_mini_mode", { mini: true, expanded: true, alwaysOnTop: false });
  await waitForSize(222, 92);
  await invoke(main, "set_mini_mode", { mini: false, expanded: false, alwaysOnTop: false });
  await waitForSize(380, 690);
  await reloadPage(main);
});

// The text a reader sees in the elements of `selector` on the real window.
const visibleTexts = (selector) => main.page.evaluate(`(${visibleTextsOf})(${JSON.stringify(selector)})`);

// Resizes the real window through the window manager, as a user's drag of its edge would.
async function resizeWindow(width, height) {
  execFileSync("xdotool", ["windowsize", visibleWindow(), String(width), String(height)]);
  await waitForSize(width, height);
  await waitFor(`a ${width} px page`, () => main.page.evaluate(`innerWidth === ${width}`));
}

// Imported routes named `names`, saved through the program's command and shown after a reload.
async function openWithRouteNames(names) {
  const subscription = world.subscription(names.length);
  subscription.nodes.forEach((node, i) => (node.name = names[i]));
  const saved = await invoke(main, "save_subscription", subscription);
  assert.equal(saved.nodes.length, names.length, JSON.stringify(saved));
  await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.removeItem("qira.selectedRouteId")');
  await reloadPage(main);
  await waitForTitle("Not connected");
  await waitFor("the imported routes", () => main.page.evaluate("document.querySelector('.route-pill')?.disabled === false"));
}

const chooseRoute = async (id) => {
  await click(".route-pill");
  await waitFor(`the row of ${id}`, () => main.page.evaluate(`!!document.querySelector('.route-option[data-route-id="${id}"]')`));
  await click(`.route-option[data-route-id="${id}"]`);
  await waitFor("the list closed", () => main.page.evaluate("!document.querySelector('.route-list')"));
};

// The sets the mini bar is shown for (each of its routes connects in turn).
const MINI_BAR_SETS = new Set(["shared prefix, trailing number", "CJK", "emoji flags"]);
const allDiffer = (texts, where) => assert.equal(new Set(texts).size, texts.length, `${where}: ${JSON.stringify(texts)}`);

test("routes with look-alike names read differently in the list, on the pill and in the mini bar", async () => {
  for (const [set, names] of Object.entries(LOOK_ALIKE_NAME_SETS)) {
    await openWithRouteNames(names);
    const rows = '.route-option[data-route-id^="direct:"]';
    await click(".route-pill");
    const ids = await waitFor("the imported routes' rows", () =>
      main.page.evaluate(`(() => { const ids = [...document.querySelectorAll('${rows}')].map((row) => row.dataset.routeId); return ids.length === ${names.length} && ids; })()`),
    );
    await click(".route-pill");
    for (const width of [380, 360]) {
      const where = `${set}, ${width} px`;
      await resizeWindow(width, 690);
      await click(".route-pill");
      await waitFor("the rows", () => main.page.evaluate(`document.querySelectorAll('${rows}').length === ${names.length}`));
      allDiffer(await visibleTexts(`${rows} .route-option-name`), `${where}, list`);
      if (width === 360) await screenshot(`look-alike-${set.replace(/\W+/g, "-")}`);
      await click(".route-pill");
      const pills = [];
      for (const id of ids) {
        await chooseRoute(id);
        pills.push((await visibleTexts(".route-pill .route-name"))[0]);
      }
      allDiffer(pills, `${where}, pill`);
    }
    await resizeWindow(380, 690);
    if (!MINI_BAR_SETS.has(set)) continue;
    // The mini bar, its drawer open, while connected (its longest status).
    await chooseRoute(ids[0]);
    await click(".orb");
    await waitForTitle("Protected");
    const shown = [];
    for (const id of ids) {
      if (id !== ids[0]) await chooseRoute(id);
      await waitFor("the chosen route running", () => main.page.evaluate("!document.querySelector('.route-pill').disabled"), 20000);
      await mouseClick('[title="Mini floating bar"]');
      await waitForSize(222, 56);
      // A route test holds the drawer open for its run and a while after.
      await mouseClick('[title="Test current route latency"]');
      await waitForSize(222, 92);
      await waitFor("the drawer", () => main.page.evaluate("/·/.test(document.querySelector('.mini-status')?.textContent ?? '')"));
      await waitFor("the route test's end", () => main.page.evaluate("/ms$/.test(document.querySelector('.mini-latency')?.textContent ?? '')"), 20000);
      shown.push((await visibleTexts(".mini-route"))[0]);
      await mouseClick('[title="Restore full window"]');
      await waitForSize(380, 690);
    }
    allDiffer(shown, `${set}, mini bar`);
    await click(".orb");
    await waitForTitle("Not connected");
  }
});

// The mini bar's restore button under a real pointer (the window manager's and the toolkit's
// input, not the page's own) and from the keyboard: the window comes back, and nothing connects.
test("the mini bar's restore button restores the window by mouse and by keyboard, and nothing connects", async () => {
  await main.page.evaluate('localStorage.setItem("qira.language", "en")');
  await reloadPage(main);
  await waitForTitle("Not connected");
  const runs = connectionRuns().length;
  for (const how of ["pointer", "keyboard"]) {
    await mouseClick('[title="Mini floating bar"]');
    await waitForSize(222, 56);
    const restore = `document.querySelector('[title="Restore full window"]')`;
    if (how === "pointer") {
      const id = visibleWindow();
      const at = async () =>
        main.page.evaluate(`(() => { const r = ${restore}.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()`);
      // The pointer comes over the bar first (its drawer opens), then clicks the button's centre.
      let [x, y] = await at();
      execFileSync("xdotool", ["mousemove", "--window", id, String(x), String(y)]);
      await waitForSize(222, 92);
      await sleep(300);
      [x, y] = await at();
      execFileSync("xdotool", ["mousemove", "--window", id, String(x), String(y), "click", "1"]);
    } else {
      execFileSync("xdotool", ["windowactivate", "--sync", visibleWindow()]);
      await main.page.evaluate(`${restore}.focus()`);
      pressKeys("Return");
    }
    await waitForSize(380, 690);
    await waitFor("the connection page", () => main.page.evaluate("!!document.querySelector('.connection-stage')"));
    await sleep(1500);
    assert.equal(await stageTitle(), "Not connected", how);
    assert.equal(connectionRuns().length, runs, `${how}: no connect`);
  }
});

// Real key presses: the X server sends them to whichever window holds its keyboard focus.
const pressKeys = (...keys) => execFileSync("xdotool", ["key", "--delay", "50", ...keys]);

function activeWindow() {
  try {
    return execFileSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).trim();
  } catch {
    return null;
  }
}

// Whether the window manager keeps window `id` above others; null for a window already gone.
function keptOnTop(id) {
  try {
    return execFileSync("xprop", ["-id", id, "_NET_WM_STATE"], { encoding: "utf8", stdio: "pipe" }).includes("_NET_WM_STATE_ABOVE");
  } catch {
    return null;
  }
}

// The page element `expression` has the keyboard focus and shows its focus ring.
const hasFocusRing = (expression) =>
  main.page.evaluate(`document.hasFocus() && document.activeElement === (${expression}) && document.activeElement.matches(":focus-visible")`);

test("keyboard focus and its ring stay with the page through pinning, unpinning and the mini form", async () => {
  await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.setItem("qira.alwaysOnTop", "false")');
  await main.page.send("Page.enable");
  await reloadPage(main);
  const shown = await waitFor("the window", () => visibleWindow());
  execFileSync("xdotool", ["windowactivate", shown]);
  await waitFor("the window active", () => activeWindow() === shown, 3000);
  const miniButton = `document.querySelector('[title="Mini floating bar"]')`;
  const pinButton = `document.querySelector('.title-bar [aria-pressed]')`;
  const lastMiniButton = `[...document.querySelectorAll('.mini-row button')].at(-1)`;
  // Where Tab goes from a removed button is the browser's choice; any control may take the focus.
  const anyControl = `document.activeElement.matches("button, a, input, select, [tabindex]") && document.activeElement`;
  // Each step presses keys in one form of the window and checks that the next form takes keys.
  const steps = [
    // The keyboard's focus in the bar (on its restore button, the last one) opens its drawer.
    { name: "the mini form", focus: miniButton, keys: ["Return"], form: () => waitForSize(222, 92), onTop: true, next: ["shift+Tab"], ring: anyControl },
    { name: "the normal form", focus: lastMiniButton, keys: ["Return"], form: () => waitForSize(380, 690), onTop: false, next: ["Tab"], ring: anyControl },
    { name: "the pinned window", focus: pinButton, keys: ["Return"], form: async () => undefined, onTop: true, next: ["shift+Tab"], ring: miniButton },
    { name: "the unpinned window", focus: pinButton, keys: ["Return"], form: async () => undefined, onTop: false, next: ["shift+Tab"], ring: miniButton },
  ];
  for (const step of steps) {
    await main.page.evaluate(`(${step.focus}).focus()`);
    pressKeys(...step.keys);
    await step.form();
    const id = await waitFor(`${step.name} shown`, () => {
      const shown = visibleWindow();
      return shown && keptOnTop(shown) === step.onTop && shown;
    });
    await waitFor(`${step.name} active again`, () => activeWindow() === id, 3000);
    pressKeys(...step.next);
    await waitFor(`the focus ring in ${step.name}`, () => hasFocusRing(step.ring), 3000);
  }
});

// An MCP client as an AI agent runs it: the official SDK client of testing/mcp-client.
const sdk = createRequire(new URL("../../../testing/mcp-client/package.json", import.meta.url));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function connectAgent(endpoint, token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "mivra-window-agent", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const callTool = async (client, name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent;

async function freePort() {
  const server = createHttpServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// An agent granted `permissions` (read and modify scopes) on the agent service started afresh,
// reached through the official client for `body`; afterwards it is revoked and the service stopped.
async function withAgent(name, permissions, body) {
  const port = await freePort();
  await invoke(main, "set_mcp_enabled", { enabled: true, port });
  const created = await invoke(main, "create_mcp_agent", {
    name,
    clientType: "codex",
    scopes: ["read", "modify"],
    permissions: {
      allowConnect: false,
      allowSwitchNode: false,
      allowAddProxyRules: false,
      allowAddDirectRules: false,
      allowDisconnect: false,
      ...permissions,
    },
  });
  const client = await connectAgent(`http://127.0.0.1:${port}/mcp`, created.plainToken);
  try {
    await body(client);
  } finally {
    await client.close();
    await invoke(main, "revoke_mcp_agent", { agentId: created.agent.id });
    await invoke(main, "set_mcp_enabled", { enabled: false });
  }
}

const agentPage = {
  open: async () => {
    await main.page.evaluate("document.querySelectorAll('.nav-tab')[1].click()");
    await waitFor("the agent-service row", () => main.page.evaluate("!!document.querySelector('[data-row=agent-service]')"));
    await click("[data-row=agent-service]");
    await waitFor("the agent page with its state", () => main.page.evaluate("!!document.querySelector('.agent-metrics')"));
  },
  has: (selector) => main.page.evaluate(`!!document.querySelector(${JSON.stringify(selector)})`),
  text: (selector) => main.page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`),
  // The rule form's default type and outbound (a domain suffix through the VPN) for `value`.
  previewProxyRule: async (value) => {
    await agentPage.type('[data-group=routing] input[placeholder="example.com"]', value);
    await clickText("[data-group=routing] .agent-form button", "1. Preview Diff");
    await waitFor("the plan preview", () => agentPage.has(".agent-plan"));
  },
  // Scrolls the part to the middle of the page's scrolling area, clear of the notice bar.
  show: async (selector) => {
    await main.page.evaluate(`document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: "center" })`);
    await sleep(300);
  },
  type: (selector, value) =>
    main.page.evaluate(`(input => {
      input.value = ${JSON.stringify(value)};
      input.dispatchEvent(new Event("input", { bubbles: true }));
    })(document.querySelector(${JSON.stringify(selector)}))`),
};

// The page, the local agent service and an agent's MCP client together, in English.
test("the agent page runs the service an agent reaches, and settles its requests", async () => {
  await main.page.send("Page.enable");
  await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.setItem("qira.theme", "light")');
  await reloadPage(main);
  // A port nothing else holds, kept by a start and a stop: the page switches the service on at
  // the port its state names.
  const port = await freePort();
  await invoke(main, "set_mcp_enabled", { enabled: true, port });
  await invoke(main, "set_mcp_enabled", { enabled: false });
  await agentPage.open();
  assert.equal(await agentPage.text(".agent-badge"), "○ OFF BY DEFAULT");
  await click(".agent-switch [role=switch]");
  await waitForNotice(`Local MCP server started on 127.0.0.1:${port}`);
  assert.equal(await agentPage.text(".agent-badge"), "● RUNNING");
  assert.equal(await portOpen(port), true);

  // The default form: every scope, no direct rules, no disconnect.
  await agentPage.type("[data-group=agents] input[maxlength]", "Window Agent");
  await click("[data-group=agents] [type=submit]");
  await waitForNotice('Created token for "Window Agent"');
  const token = await agentPage.text(".agent-token-dialog .agent-token");
  assert.match(token, /^mivra_mcp_[0-9a-f]{64}$/);
  // The copy button, clicked with the mouse, puts the token on the X clipboard.
  await mouseClick(".agent-token-dialog button", "Copy Token");
  await waitForNotice("Copied Token");
  assert.equal(xClipboard(), token);
  await screenshot("agent-token-en-light");
  await clickText(".agent-token-dialog button", "I saved it, close");
  await waitFor("the closed token dialog", async () => !(await agentPage.has(".agent-token-dialog")));
  assert.equal(await main.page.evaluate(`document.documentElement.outerHTML.includes(${JSON.stringify(token)})`), false);
  await waitFor("the agent's card", async () => (await agentPage.text(".agent-card .agent-name")) === "Window Agent");

  const client = await connectAgent(`http://127.0.0.1:${port}/mcp`, token);
  try {
    const preview = await callTool(client, "preview_routing_rules", {
      rules: [{ ruleType: "domain", value: "web.test", outbound: "direct" }],
    });
    assert.equal(preview.authorization.requiresUserConfirmation, true, JSON.stringify(preview));
    const args = { planId: preview.planId, idempotencyKey: "window-1" };
    const waiting = await callTool(client, "apply_routing_rules", args);
    assert.equal(waiting.status, "requires_user_confirmation", JSON.stringify(waiting));

    // The agent's request reaches the page through the service's change event.
    const card = `.agent-alert [data-confirmation-id="${waiting.confirmationId}"]`;
    await waitFor("the confirmation card", () => agentPage.has(card));
    assert.equal(await agentPage.text(`${card} strong`), "Window Agent");
    await agentPage.show(".agent-alert");
    await screenshot("agent-confirmation-en-light");
    await clickText(`${card} button`, "Approve");
    await waitForNotice("Approved action. The Agent can now proceed.");
    await waitFor("the settled card", async () => !(await agentPage.has(card)));

    const applied = await callTool(client, "apply_routing_rules", args);
    assert.equal(applied.status, "applied", JSON.stringify(applied));
    const rule = applied.activeCustomRules?.find((r) => r.value === "web.test")?.id ?? "";
    await waitFor("the applied rule in the page's list", async () =>
      (await agentPage.text(".agent-rules"))?.includes("web.test") ?? false);
    assert.match(await agentPage.text(".agent-rules"), /DIRECT.*domain: web\.test/);
    assert.ok(rule === "" || (await agentPage.has(`[data-rule-id="${rule}"]`)), rule);

    // Screenshots of the page with the service's real state, in both languages and themes: its
    // top, its agents and its rules. The account server answers the page's start-up.
    const account = await startAccountDouble(4310);
    try {
      for (const [language, theme] of [["zh", "light"], ["zh", "dark"], ["en", "light"], ["en", "dark"]]) {
        await main.page.evaluate(`localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "${theme}")`);
        await reloadPage(main);
        await waitFor("the account's routes", () => account.log.some((r) => r.path === "/api/client/nodes"));
        await agentPage.open();
        await waitFor("the rule after the reload", async () => (await agentPage.text(".agent-rules"))?.includes("web.test") ?? false);
        await main.page.evaluate("document.querySelectorAll('.agent-details').forEach((details) => (details.open = true))");
        for (const [part, selector] of [["top", ".agent-header"], ["agents", ".agent-list"], ["rules", ".agent-rules"], ["audit", ".agent-audit"]]) {
          await agentPage.show(selector);
          await screenshot(`agent-${part}-${language}-${theme}`);
        }
      }
    } finally {
      await account.close();
    }

    // Rolling back from the page takes the rule out again.
    await click(".agent-rollback");
    await waitForNotice("Restored previous safe routing configuration!");
    await waitFor("the empty rule list", async () => !(await agentPage.has(".agent-rules")));
    assert.deepEqual((await invoke(main, "get_mcp_state")).policy.customRules, []);

    // The page's own plan, applied with no tunnel running, waits for the next connection; the
    // page removes it again.
    await agentPage.previewProxyRule("web.test");
    assert.match(await agentPage.text(".agent-plan"), /Will take effect on next connection/);
    await clickText(".agent-plan button", "2. Apply & Verify Route");
    await waitForNotice("Routing rules saved. They take effect on the next connection.");
    await waitFor("the page's rule", async () => (await agentPage.text(".agent-rules"))?.includes("VPN (PROXY)domain_suffix: web.test") ?? false);
    await clickText(".agent-rule button", "Remove");
    await waitForNotice("Removed custom routing rule.");
    await waitFor("the empty rule list again", async () => !(await agentPage.has(".agent-rules")));

    // With a tunnel running (started behind the page's back, as an agent would) the apply
    // restarts the core with the rule and says it was checked.
    assert.equal((await invoke(main, "connect", connectArgs())).ok, true);
    const runsBefore = connectionRuns().length;
    await agentPage.previewProxyRule("web.test");
    await clickText(".agent-plan button", "2. Apply & Verify Route");
    await waitForNotice("Routing rules applied and verified by the local kernel!");
    const restarted = connectionRuns().slice(runsBefore);
    assert.equal(restarted.length, 1, "one restart of the core");
    assert.match(JSON.stringify(restarted[0].config.route.rules), /"domain_suffix":\["web\.test"\]/);
    await invoke(main, "disconnect");
    await clickText(".agent-rule button", "Remove");
    await waitForNotice("Removed custom routing rule.");

    // Revoking in the page ends the token's use.
    await clickText(".agent-card button", "Revoke");
    await waitFor("the revoke dialog", () => agentPage.has(".revoke-agent-dialog"));
    await clickText(".revoke-agent-dialog button", "Revoke");
    await waitForNotice('Revoked "Window Agent" (VPN tunnel remains unaffected)');
    await assert.rejects(client.callTool({ name: "get_vpn_status", arguments: {} }), /REVOKED_TOKEN: Agent 'Window Agent' 的访问凭证已被用户撤销。/);
  } finally {
    await client.close();
  }
  await click(".agent-switch [role=switch]");
  await waitForNotice("Local MCP server stopped (active VPN connection remains untouched)");
  assert.equal(await portOpen(port), false);
  await click(".agent-back");
});

// What the user approves is what the agent asked for: the card lists each rule of the plan the
// agent previewed, in English and in Arabic, and the approval lets that plan through.
test("the approval card lists each rule of the agent's plan in English and Arabic", async () => {
  await main.page.send("Page.enable");
  await main.page.evaluate('localStorage.setItem("qira.language", "en"); localStorage.setItem("qira.theme", "light")');
  await reloadPage(main);
  await withAgent("Planning Agent", { allowAddProxyRules: true }, async (client) => {
    const preview = await callTool(client, "preview_routing_rules", {
      rules: [
        { ruleType: "domain_suffix", value: "proxied.test", outbound: "proxy" },
        { ruleType: "ip_cidr", value: "8.8.8.0/24", outbound: "direct" },
      ],
    });
    assert.equal(preview.authorization.requiresUserConfirmation, true, JSON.stringify(preview));
    const args = { planId: preview.planId, idempotencyKey: "window-card-1" };
    const waiting = await callTool(client, "apply_routing_rules", args);
    assert.equal(waiting.status, "requires_user_confirmation", JSON.stringify(waiting));
    const card = `.agent-alert [data-confirmation-id="${waiting.confirmationId}"]`;
    const cardShows = async (texts) => {
      await waitFor("the confirmation card", () => agentPage.has(card));
      assert.equal(await agentPage.text(`${card} strong`), "Planning Agent");
      const rules = await main.page.evaluate(
        `[...document.querySelectorAll(${JSON.stringify(`${card} [data-rules=added] li`)})].map((li) => li.textContent)`,
      );
      assert.deepEqual(rules, ["VPN (PROXY)domain_suffix: proxied.test", "DIRECTip_cidr: 8.8.8.0/24"]);
      assert.equal(await agentPage.text(`${card} [data-rules=added] h3`), texts.added);
      assert.equal(await agentPage.text(`${card} .agent-approval-direct`), texts.direct);
      assert.equal(await agentPage.has(`${card} [data-rules=removed]`), false);
      assert.equal(await agentPage.has(`${card} .agent-approval-split`), false);
    };

    await agentPage.open();
    await cardShows({ added: "Rules added", direct: "This plan changes direct routes: some traffic will bypass the VPN." });
    await agentPage.show(card);
    await screenshot("agent-approval-card-en-light");

    // The same card in Arabic, right to left; it is approved there.
    await main.page.evaluate('localStorage.setItem("qira.language", "ar")');
    await reloadPage(main);
    await agentPage.open();
    assert.equal(await main.page.evaluate("document.documentElement.dir"), "rtl");
    await cardShows({ added: "القواعد المضافة", direct: "تغيّر هذه الخطة المسارات المباشرة: ستتجاوز بعض الحركة VPN." });
    await agentPage.show(card);
    await screenshot("agent-approval-card-ar-light");
    await clickText(`${card} button`, "موافقة");
    await waitForNotice("تمت الموافقة على العملية عالية الخطورة؛ يمكن للوكيل المتابعة.");
    await waitFor("the settled card", async () => !(await agentPage.has(card)));

    const applied = await callTool(client, "apply_routing_rules", { ...args, confirmationId: waiting.confirmationId });
    assert.equal(applied.status, "applied", JSON.stringify(applied));
    const appliedRules = (await invoke(main, "get_mcp_state")).policy.customRules.map((r) => [r.ruleType, r.value, r.outbound]);
    assert.deepEqual(appliedRules.sort(), [["domain_suffix", "proxied.test", "proxy"], ["ip_cidr", "8.8.8.0/24", "direct"]]);
    await click(".agent-rollback");
    await waitFor("the empty rule list", async () => !(await agentPage.has(".agent-rules")));
  });
  await main.page.evaluate('localStorage.setItem("qira.language", "en")');
  await reloadPage(main);
});

const stagePhase = () => main.page.evaluate("document.querySelector('.connection-stage')?.dataset.phase");
const waitForPhase = (phase) =>
  waitFor(`the phase "${phase}"`, async () => (await stagePhase()) === phase, 20000).catch(async (error) => {
    throw new Error(`${error.message}: the page is in "${await stagePhase()}", saying ${JSON.stringify(await noticeText())}`);
  });

// The connection page follows what an agent does behind its back, and restores nothing the
// agent stopped on purpose.
test("the connection page shows an agent's connect and disconnect", async () => {
  await openWithSubscription();
  await waitForPhase("idle");
  await withAgent("Connection Agent", { allowConnect: true, allowSwitchNode: true, allowDisconnect: true }, async (client) => {
    const connected = await callTool(client, "connect_vpn");
    assert.equal(connected.connected, true, JSON.stringify(connected));
    await waitForPhase("connected");
    await waitForTitle("Protected");
    const disconnected = await callTool(client, "disconnect_vpn");
    assert.equal(disconnected.status, "disconnected", JSON.stringify(disconnected));
    await waitForPhase("idle");
    await waitForTitle("Not connected");
    // Two watchdog periods later the page has not brought the connection back.
    await sleep(4500);
    assert.equal(await stagePhase(), "idle");
    assert.equal((await invoke(main, "get_vpn_status")).connected, false);
  });
});

// An agent moves the running tunnel to another route without stopping it: the page names the
// route the core now runs.
test("the connection page names the route an agent moved the tunnel to", async () => {
  await main.page.send("Page.enable");
  await openWithSubscription();
  await click(".orb");
  await waitForTitle("Protected");
  const routeName = () => main.page.evaluate("document.querySelector('.route-name').textContent");
  assert.equal(await routeName(), "Test 1");
  await withAgent("Switching Agent", { allowConnect: true, allowSwitchNode: true }, async (client) => {
    const { servers } = await callTool(client, "list_servers");
    const third = servers.find((server) => server.name === "Test 3");
    assert.ok(third, JSON.stringify(servers));
    const runsBefore = connectionRuns().length;
    const moved = await callTool(client, "connect_vpn", { nodeId: third.id });
    assert.equal(moved.connected, true, JSON.stringify(moved));
    assert.equal(moved.currentNode?.id, third.id, JSON.stringify(moved));
    assert.equal(connectionRuns().length, runsBefore + 1, "one new core for the new route");
    await waitFor("the moved route's name", async () => (await routeName()) === "Test 3").catch(async (error) => {
      throw new Error(`${error.message}: "${await routeName()}"`);
    });
    assert.equal(await stageTitle(), "Protected");
    assert.equal(await stagePhase(), "connected");
    await screenshot("agent-moved-route");
  });
  await click(".orb");
  await waitForTitle("Not connected");
});

// An agent's approved plan restarts the tunnel as one step the page shows as such, and a connect
// that comes during the restart takes it over: the rule is in force in the policy and in the core
// that runs, and the page never says "Not connected" while the tunnel is being replaced.
test("a connect during an agent's routing restart keeps the approved rule in force", async () => {
  await main.page.send("Page.enable");
  await openWithSubscription();
  await click(".orb");
  await waitForTitle("Protected");
  await withAgent("Routing Agent", { allowAddProxyRules: true }, async (client) => {
    const preview = await callTool(client, "preview_routing_rules", {
      rules: [{ ruleType: "domain", value: "web.test", outbound: "direct" }],
    });
    const args = { planId: preview.planId, idempotencyKey: "window-restart-1" };
    const waiting = await callTool(client, "apply_routing_rules", args);
    assert.equal(waiting.status, "requires_user_confirmation", JSON.stringify(waiting));
    await invoke(main, "resolve_mcp_confirmation", { confirmationId: waiting.confirmationId, approve: true });

    // The restart's core is slow to listen; the page's titles are watched meanwhile.
    world.writeControl({ run: { listen_delay_ms: 1500 } });
    const runsBefore = connectionRuns().length;
    const titles = new Set();
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        titles.add(await stageTitle());
        await sleep(30);
      }
    })();
    const applying = callTool(client, "apply_routing_rules", { ...args, confirmationId: waiting.confirmationId });
    await waitFor("the restart's core", () => connectionRuns().length > runsBefore);
    world.writeControl({});
    const connected = await invoke(main, "connect", {
      nodeId: "direct:node-1",
      smartSplit: false,
      token: null,
      nodes: [],
    });
    const applied = await applying;
    await waitForPhase("connected");
    watching = false;
    await watcher;

    assert.equal(connected.ok, true, JSON.stringify(connected));
    assert.equal(applied.status, "applied", JSON.stringify(applied));
    assert.equal(applied.verification.tunnelReloaded, false, JSON.stringify(applied));
    const rules = (await invoke(main, "get_mcp_state")).policy.customRules.map((r) => [r.value, r.outbound]);
    assert.deepEqual(rules, [["web.test", "direct"]]);
    const running = connectionRuns().at(-1);
    const direct = running.config.route.rules.find((r) => r.outbound === "direct" && (r.domain ?? []).includes("web.test"));
    assert.ok(direct, JSON.stringify(running.config.route.rules));
    // One step: the restart reads as reconnecting, never as a disconnect.
    assert.ok(titles.has("Reconnecting"), [...titles].join(", "));
    assert.equal(titles.has("Not connected"), false, [...titles].join(", "));
    assert.equal(await stageTitle(), "Protected");
  });
  await invoke(main, "disconnect");
  await invoke(main, "rollback_custom_routing", {});
});

const LONG_EMAIL = "firstname.lastname@department.university.edu";
const LONG_ROUTE = { id: "acct-long", name: "🇩🇪 Deutschland-Frankfurt-am-Main-Premium-Streaming-Gaming-Ultra-Low-Latency 01" };

const toAccountTab = async () => {
  await main.page.evaluate("document.querySelectorAll('.nav-tab')[1].click()");
  await waitFor("the settings rows", () => main.page.evaluate("!!document.querySelector('.settings-identity')"));
};
const scrollToEnd = () => main.page.evaluate("document.querySelector('.main-area').scrollTo(0, 1e6)");

// [page, fixture, how to get there from the connection page]. Every page is shown signed in to
// an account with a long e-mail whose default route has a long name.
const LAYOUT_PAGES = [
  ["connection", "long names", async () => undefined],
  ["route list", "long names", async () => {
    await click(".route-pill");
    await waitFor("the route list", () => main.page.evaluate("!!document.querySelector('.route-option')"));
  }],
  ["settings, scrolled", "long names", async () => {
    await toAccountTab();
    await scrollToEnd();
  }],
  ["account details, scrolled", "a failed import", async () => {
    await toAccountTab();
    await click("[data-row=subscription]");
    await waitFor("the account details", () => main.page.evaluate("!!document.querySelector('.recovery-card')"));
    await main.page.evaluate(`(input => {
      input.value = "ftp://sub.example.com/s";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.form.requestSubmit();
    })(document.querySelector(".subscription-form input"))`);
    await waitFor("the failure notice", () => main.page.evaluate("!!document.querySelector('.notice-bar.is-error')"));
    await scrollToEnd();
  }],
];

test("long e-mails and route names stay inside the main area of the real window; notices are opaque", async () => {
  const account = await startAccountDouble(4310);
  try {
    account.state.nodes.unshift(LONG_ROUTE);
    account.state.defaultNodeId = LONG_ROUTE.id;
    const registered = await fetch(`${account.origin}/api/auth/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        username: "firstname_lastname",
        password: "secret-1",
        email: LONG_EMAIL,
        device: { id: "11111111-2222-4333-8444-555555555555", name: "Linux · MIVRA · 1111", platform: "linux" },
      }),
    });
    await invoke(main, "set_session", { token: (await registered.json()).token });
    // The account's routes are listed while no subscription is imported.
    const imported = (await invoke(main, "get_subscription")).configured;
    await invoke(main, "remove_subscription");
    await main.page.send("Page.enable");
    for (const language of ["zh", "en", "ar"]) {
      for (const theme of ["light", "dark"]) {
        for (const [name, fixture, go] of LAYOUT_PAGES) {
          const where = `${name} (${fixture}), ${language} ${theme}`;
          await main.page.evaluate(`localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "${theme}")`);
          await reloadPage(main);
          await click(".route-pill");
          await waitFor("the long route in the list", () =>
            main.page.evaluate(`[...document.querySelectorAll(".route-option")].find((o) => o.textContent.includes("Frankfurt"))?.click() ?? false`).then(() =>
              main.page.evaluate(`!document.querySelector(".route-list") && document.querySelector(".route-pill").textContent.includes("Frankfurt")`),
            ),
          );
          await go();
          await sleep(200);
          assert.deepEqual(await main.page.evaluate(`(${overflowOf})()`), { out: [], clipped: [], sideways: 0 }, where);
          const bars = await main.page.evaluate("[...document.querySelectorAll('.notice-bar')].map((bar) => getComputedStyle(bar).backgroundColor)");
          for (const colour of bars) assert.ok(opaque(colour), `${where}: the notice's background ${colour} lets the page show through`);
          if (fixture === "a failed import") {
            assert.equal(bars.length, 1, `${where}: the failure's notice`);
            assert.ok(await main.page.evaluate(`document.querySelector(".main-area").textContent.includes("${LONG_EMAIL}")`), `${where}: the long e-mail`);
          }
          await screenshot(`layout-${name.replace(/[ ,]+/g, "-")}-${language}-${theme}`);
        }
      }
    }
    if (imported) await invoke(main, "save_subscription", world.subscription(20));
  } finally {
    await invoke(main, "clear_session").catch(() => undefined);
    await account.close();
  }
});

// Every phase of the connection page as the user sees it, with an account server answering.
test("screenshots of the window in light and dark, Chinese and English", async () => {
  const account = await startAccountDouble(4310);
  try {
    for (const [language, theme] of [["zh", "light"], ["zh", "dark"], ["en", "light"], ["en", "dark"]]) {
      // The first imported route, whichever route an earlier case chose: the stand-in core runs it.
      await main.page.evaluate(
        `localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "${theme}"); localStorage.removeItem("qira.selectedRouteId")`,
      );
      await reloadPage(main);
      const look = () => main.page.evaluate("[document.documentElement.dataset.lang, document.documentElement.dataset.theme].join()");
      await waitFor("the page in its look", async () => (await look()) === `${language},${theme}`).catch(async (error) => {
        throw new Error(`${error.message}: ${await look()}, stored ${await main.page.evaluate("JSON.stringify(localStorage)")}`);
      });
      const shot = (phase, settleMs = 500) => sleep(settleMs).then(() => screenshot(`${phase}-${language}-${theme}`));
      await waitFor("the account's routes", () => account.log.some((r) => r.path === "/api/client/nodes"));
      await shot("idle", 3000);

      // The core takes a minute to listen: the connect stays in progress until it is cancelled.
      world.writeControl({ run: { listen_delay_ms: 60000 } });
      await click(".orb");
      await waitForPhase("connecting");
      await shot("connecting");
      await click(".orb");
      await waitForPhase("idle");
      world.writeControl({});
      await click(".orb");
      await waitForPhase("connected");
      await shot("connected", 1600);
      await click(".orb");
      await waitForPhase("idle");
      world.writeControl({ check: { exit_code: 1, stderr: "FATAL[0000] initialize outbound[0]: unknown transport type: grpc" } });
      await click(".orb");
      await waitForPhase("failed");
      world.writeControl({});
      await shot("error", 1600);

      await click(".route-pill");
      await waitFor("the route list", () => main.page.evaluate("document.querySelectorAll('.route-option').length > 3"));
      await shot("route-list");
      await main.page.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
      await main.page.evaluate("document.querySelectorAll('.nav-tab')[1].click()");
      await waitFor("the settings page", () => main.page.evaluate("!!document.querySelector('[data-row=subscription]')"));
      await main.page.evaluate("document.querySelector('[data-row=subscription]').click()");
      await waitFor("the subscription panel", () => main.page.evaluate("!!document.querySelector('.subscription-panel')"));
      await shot("subscription-panel");
      await main.page.evaluate("document.querySelectorAll('.nav-tab')[0].click()");
      await mouseClick('[title="Mini floating bar"], [title="迷你小窗模式"]');
      await waitForSize(222, 56);
      await shot("mini");
      // The pointer over the bar (on the gap between its buttons) opens the drawer.
      await main.page.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 145, y: 20 });
      await waitForSize(222, 92);
      await shot("mini-expanded");
      await invoke(main, "set_mini_mode", { mini: false, expanded: false, alwaysOnTop: false });
      await waitForSize(380, 690);
    }
  } finally {
    world.writeControl({});
    await account.close();
  }
});

// ---- Honest state and failures in the user's language ----

// What the window shows, its notices and dialogs included: no Chinese outside a Chinese page, and
// nowhere the other desktop system's name.
// The language chooser names each language in its own script, which is meant.
async function assertHonestText(language, where) {
  const shown = await main.page.evaluate(`(() => {
    const ownNames = new Set([...document.querySelectorAll("option[lang]")].map((option) => option.textContent));
    return document.body.innerText.split("\\n").filter((line) => !ownNames.has(line)).join("\\n");
  })()`);
  if (language !== "zh") assert.ok(!HAN.test(shown), `${where}: Chinese in the ${language} window: ${JSON.stringify(shown)}`);
  assert.ok(!shown.includes("macOS"), `${where}: "macOS" in ${JSON.stringify(shown)}`);
  return shown;
}

const identityText = () => main.page.evaluate("document.querySelector('.settings-identity')?.innerText.replace(/\\s+/g, ' ').trim() ?? ''");
const waitForIdentity = (what, check, timeoutMs = 10000) =>
  waitFor(what, async () => check(await identityText()), timeoutMs).catch(async (error) => {
    throw new Error(`${error.message}: the identity row says "${await identityText()}"`);
  });

// The page reloaded in `language` on the account tab, with no route chosen.
async function reloadOnAccountTab(language) {
  await main.page.send("Page.enable");
  await main.page.evaluate(`localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "light"); localStorage.removeItem("qira.selectedRouteId")`);
  await reloadPage(main);
  await toAccountTab();
}

// A signed-in user's session as the program keeps it, with no subscription: the page has nothing
// but the account to go by. The account server is out of reach, then silent, then back: the user
// stays signed in, shown as offline and retried, and no guest-session error appears.
test("a stored session survives the account server refusing, then hanging, and signs in when it is back (en, ar)", async () => {
  const storedToken = `stored-session-${process.pid}`;
  const imported = (await invoke(main, "get_subscription")).configured;
  await invoke(main, "remove_subscription");
  await invoke(main, "set_session", { token: storedToken });
  const offline = (language) =>
    [["账户离线", "Account offline"], ["无法连接账户服务器，正在重试…", "Cannot reach the account server, retrying…"], ["离线", "OFFLINE"]]
      .map(([zh, en]) => pageText(language, zh, en))
      .join(" ");
  const confirming = (language) =>
    [["账户", "Account"], ["正在连接账户服务器…", "Contacting the account server…"]].map(([zh, en]) => pageText(language, zh, en)).join(" ");
  const noGuestFailure = async (language, where) => {
    const shown = await assertHonestText(language, where);
    const guestFailure = pageText(language, "游客账户暂时无法创建，请检查网络后重试。", "Could not initialize guest session. Please check your network and try again.");
    assert.ok(!shown.includes(guestFailure), `${where}: ${shown}`);
    assert.equal(await main.page.evaluate("document.querySelectorAll('.notice-bar.is-error').length"), 0, `${where}: an error notice`);
    assert.equal(await invoke(main, "get_session"), storedToken, `${where}: the stored session was replaced`);
  };
  try {
    for (const language of ["en", "ar"]) {
      // Refused: nothing listens on the account server's address.
      await reloadOnAccountTab(language);
      await waitForIdentity("the offline account", (text) => text === offline(language));
      await noGuestFailure(language, `refused, ${language}`);
      await screenshot(`stored-session-refused-${language}`);

      // Hanging: the server takes the connection and never answers; the page's request times out.
      const silent = await silentServer(4310);
      let account;
      try {
        await reloadOnAccountTab(language);
        // While the server holds the confirmation, the stored session is neither a sign-out nor offline yet.
        await sleep(3000);
        assert.equal(await identityText(), confirming(language), `hanging, ${language}`);
        await screenshot(`stored-session-confirming-${language}`);
        await waitForIdentity("the offline account", (text) => text === offline(language), 30000);
        await noGuestFailure(language, `hanging, ${language}`);
        await screenshot(`stored-session-hanging-${language}`);

        // Back: the server answers, and knows the stored session as a signed-in user's.
        await silent.close();
        account = await startAccountDouble(4310);
        const registered = await (await fetch(`${account.origin}/api/auth/register`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ username: "stored_user", password: "secret-1" }),
        })).json();
        account.state.tokens.set(storedToken, account.state.tokens.get(registered.token));
        await waitForIdentity("the signed-in user", (text) => text.startsWith("S stored_user"), 30000);
        assert.equal(await identityText(), `S stored_user ${pageText(language, "已登录", "ACTIVE")}`);
        await noGuestFailure(language, `back, ${language}`);
        assert.ok(account.log.every((r) => r.path !== "/api/auth/guest"), "no guest was asked for");
        await screenshot(`stored-session-back-${language}`);
      } finally {
        await silent.close();
        await account?.close();
      }
    }
  } finally {
    await invoke(main, "clear_session");
    if (imported) await invoke(main, "save_subscription", world.subscription(20));
  }
});

test("a killed renderer: the page is back within seconds with the tunnel's state, and says so once", async () => {
  await main.page.send("Page.enable");
  await main.page.evaluate('localStorage.setItem("qira.language", "en")');
  const { identifier } = await watchNotices();
  await reloadPage(main);
  const answer = await invoke(main, "connect", connectArgs());
  assert.equal(answer.ok, true, JSON.stringify(answer));
  try {
    const killedAt = Date.now();
    const renderer = await killRenderer();
    const took = await pageBackAfter(killedAt, renderer);
    assert.ok(took < 5000, `the page took ${took} ms to come back`);
    // The tunnel ran on: the new page reads it from the engine.
    await waitForTitle("Protected");
    assert.ok(visibleWindow(), "the window stays");
    await screenshot("renderer-restored");
    // Said once: the next load of the page does not say it again.
    await reloadPage(main);
    await sleep(1000);
    assert.equal(await restoredNotices(), 0);
  } finally {
    await main.page.send("Page.removeScriptToEvaluateOnNewDocument", { identifier });
    await invoke(main, "disconnect");
  }
});

test("a close request closes the window whatever the page's state: stuck, its renderer gone, or back", async () => {
  // Stuck: the page's renderer is stopped; the window closes itself once the page had its time.
  await main.page.send("Page.enable");
  await main.page.evaluate('localStorage.setItem("qira.language", "en")');
  const { identifier } = await watchNotices();
  const [stuck] = rendererPids(main.child.pid);
  assert.ok(stuck, "the page's renderer is found");
  process.kill(stuck, "SIGSTOP");
  try {
    altF4();
    const asked = Date.now();
    await waitFor("the window closed by the program", () => !visibleWindow(), 10000);
    const waited = Date.now() - asked;
    assert.ok(waited >= 3000 && waited < 7000, `the window closed ${waited} ms after the request`);
  } finally {
    process.kill(stuck, "SIGCONT");
  }
  await showWindowAgain();
  // The page that woke up took the request late and asks; a fresh document starts clean.
  await reloadPage(main);

  // Gone: the renderer ended twice in a row, so the page comes back after a pause; a close
  // request meanwhile closes the window at once.
  const first = await killRenderer();
  await pageBackAfter(Date.now(), first);
  await killRenderer();
  await sleep(300);
  altF4();
  const asked = Date.now();
  await waitFor("the window closed at once", () => !visibleWindow(), 3000);
  assert.ok(Date.now() - asked < 2000, `the window closed ${Date.now() - asked} ms after the request`);
  // The page comes back in the hidden window all the same.
  await waitFor("the page back", async () => (await restoredNotices()) === 1, 15000);
  await pageStarted(main);
  await showWindowAgain();

  // Back: the page takes close requests again and asks; the window waits for its answer.
  altF4();
  await waitFor("the close dialog", () => main.page.evaluate("!!document.querySelector('.close-dialog')"));
  await sleep(5000);
  assert.ok(visibleWindow(), "the window stays while the page asks");
  await main.page.send("Page.removeScriptToEvaluateOnNewDocument", { identifier });
  await reloadPage(main);
});

// A signed-in user's session kept by the program, started with the account server out of reach:
// the account and devices pages show the kept account offline with a retry, never a sign-in form
// or a sign-in text, and the device limit reads unknown.
test("an offline start with a kept session shows no sign-in form on the account and devices pages (en, ar)", async () => {
  const storedToken = `kept-session-${process.pid}`;
  await invoke(main, "set_session", { token: storedToken });
  const signInTexts = [
    ["登录 MIVRA", "Sign in to MIVRA"],
    ["登录后可以查看账户设备。", "Sign in to view devices on your account."],
    ["去登录", "SIGN IN"],
    ["登录账户", "Sign in"],
    ["使用激活码立即登录", "Sign in with code"],
    ["登录成功后，本设备会自动登记在这里。", "This device will appear here after you sign in."],
  ];
  const keptCard = (language) =>
    [
      ["账户离线", "Account offline"],
      ["无法连接账户服务器，正在重试…", "Cannot reach the account server, retrying…"],
      ["账户会话保存在本机，账户服务器恢复后自动接续。", "Your session is kept on this device and resumes once the account server answers."],
      ["重试", "Retry"],
    ].map(([zh, en]) => pageText(language, zh, en)).join("\n");
  const noSignIn = async (language, where) => {
    const shown = await assertHonestText(language, where);
    assert.equal(await main.page.evaluate("document.querySelectorAll('.auth-card').length"), 0, `${where}: a sign-in form`);
    for (const [zh, en] of signInTexts) assert.ok(!shown.includes(pageText(language, zh, en)), `${where}: "${pageText(language, zh, en)}" in ${shown}`);
    if (language === "en") assert.doesNotMatch(shown, /sign[ -]?in\b/i, where);
    assert.equal(await main.page.evaluate("document.querySelector('.kept-session')?.innerText"), keptCard(language), where);
  };
  try {
    for (const language of ["en", "ar"]) {
      await reloadOnAccountTab(language);
      await waitForIdentity("the offline account", (text) => text.startsWith(pageText(language, "账户离线", "Account offline")));
      assert.equal(
        await main.page.evaluate("document.querySelector('[data-row=devices] small').textContent"),
        pageText(language, "同时在线设备上限未知", "Device limit unknown"),
      );

      await click("[data-row=subscription]");
      await waitFor("the kept session's card", () => main.page.evaluate("!!document.querySelector('.kept-session')"));
      await noSignIn(language, `account details, ${language}`);
      await screenshot(`kept-session-account-${language}`);

      await click(".back-button");
      await waitFor("the settings rows", () => main.page.evaluate("!!document.querySelector('[data-row=devices]')"));
      await click("[data-row=devices]");
      await waitFor("the devices page's card", () => main.page.evaluate("!!document.querySelector('.devices-page .kept-session')"));
      await noSignIn(language, `devices, ${language}`);
      const counts = await main.page.evaluate("document.querySelector('.device-counts').textContent");
      assert.equal(counts.match(/–\/–/g)?.length, 2, `devices, ${language}: ${counts}`);
      await screenshot(`kept-session-devices-${language}`);
      assert.equal(await invoke(main, "get_session"), storedToken, `${language}: the kept session stays`);
    }
  } finally {
    await invoke(main, "clear_session");
  }
});

// Each refusal the account server gives by error code, at the sign-in card, reads in the page's
// language by its code, never in the server's Chinese.
test("the account server's refusals read by their error code in zh, en and ar", async () => {
  const account = await startAccountDouble(4310);
  try {
    await invoke(main, "clear_session");
    for (const language of ["zh", "en", "ar"]) {
      await reloadOnAccountTab(language);
      // The guest the page asks for at start-up.
      await waitFor("the guest session", () => account.log.some((r) => r.path === "/api/auth/guest"));
      await click("[data-row=subscription]");
      await waitFor("the sign-in half", () => main.page.evaluate("!!document.querySelector('.guest-switch button')"));
      await main.page.evaluate("document.querySelector('.guest-switch button').click()");
      await waitFor("the sign-in card", () => main.page.evaluate("!!document.querySelector('.auth-card input')"));
      for (const [code, status, message, zh, en] of ACCOUNT_REFUSALS) {
        account.failures.set("/api/auth/code-login", { status, body: { message, error: code } });
        await main.page.evaluate(`(input => {
          input.value = "MIVR-AAAA-BBBB-CCCC";
          input.dispatchEvent(new Event("input", { bubbles: true }));
          input.form.requestSubmit();
        })(document.querySelector(".auth-card input"))`);
        const expected = pageText(language, zh, en);
        const shown = () => main.page.evaluate("document.querySelector('.auth-card .form-error')?.textContent ?? ''");
        await waitFor(`${code} in ${language}`, async () => (await shown()) === expected).catch(async (error) => {
          throw new Error(`${error.message}: "${await shown()}"`);
        });
        await assertHonestText(language, `${code}, ${language}`);
        if (code === "invalid_code") await screenshot(`account-refusal-${language}`);
      }
      account.failures.clear();
    }
  } finally {
    await invoke(main, "clear_session");
    await account.close();
  }
});

// The tunnel helper's installation as a desktop user meets its failures: the page names the real
// cause in the user's language (pkexec's reason included), and the program stays in proxy mode.
test("the TUN set-up failures (helper missing, run as root, pkexec failing or missing) name their cause in en and ar, never macOS", async () => {
  const tunnelButton = "[data-row=tunnel-mode] button";
  try {
    for (const language of ["en", "ar"]) {
      await reloadOnAccountTab(language);
      const proxyLabel = await main.page.evaluate(`document.querySelector(${JSON.stringify(tunnelButton)}).textContent`);
      for (const failure of TUN_SETUP_FAILURES) {
        bringTunSetupFailure(world, fakeCore, failure);
        const expected = failure.says.map(([zh, en]) => pageText(language, zh, en)).join(" ");
        await click(tunnelButton);
        await waitForNotice(expected);
        assert.equal(await main.page.evaluate("document.querySelectorAll('.notice-bar.is-error').length"), 1);
        await waitFor("the tunnel-mode button again", () =>
          main.page.evaluate(`!document.querySelector(${JSON.stringify(tunnelButton)}).disabled`));
        assert.equal(await main.page.evaluate(`document.querySelector(${JSON.stringify(tunnelButton)}).textContent`), proxyLabel, failure.name);
        assert.deepEqual(await invoke(main, "get_tunnel_mode"), { activeMode: null, platform: "linux", preferredMode: "proxy", tunHelperInstalled: false }, failure.name);
        await assertHonestText(language, `${failure.name}, ${language}`);
        await screenshot(`tun-setup-${failure.name.replace(/ /g, "-")}-${language}`);
      }
    }
  } finally {
    endTunSetupFailures(world);
  }
});

// Connected on a route, the user switches to one whose server takes connections and never
// answers: one sentence in the page's language names the route and what failed, the check's raw
// report follows it as the detail, and nothing claims the tunnel started. The connectivity check
// of this program goes through the route (to the probes' test name), so a dead route fails it.
test("a switch to a dead route names it in one translated sentence in en and ar", async () => {
  const deadServer = await silentServer(0);
  const dead = { ...world.node("dead"), name: "London (offline)" };
  dead.outbounds = [{ ...dead.outbounds[0], server_port: deadServer.port }];
  const live = { ...world.node("live"), name: "Paris" };
  const windowBefore = main;
  main = await openShell(join(work, "data-dead-route"), world.probeUrl);
  try {
    const saved = await invoke(main, "save_subscription", { url: world.checkUrl, nodes: [live, dead] });
    assert.equal(saved.nodes.length, 2, JSON.stringify(saved));
    await main.page.send("Page.enable");
    for (const language of ["en", "ar"]) {
      await main.page.evaluate(`localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "light"); localStorage.removeItem("qira.selectedRouteId")`);
      await reloadPage(main);
      await waitFor("the first route", () => main.page.evaluate("document.querySelector('.route-name')?.textContent === 'Paris'"));
      await click(".orb");
      await waitForPhase("connected");
      await click(".route-pill");
      await waitFor("the dead route in the list", () => main.page.evaluate(`!!document.querySelector('[data-route-id="direct:dead"]')`));
      await click('[data-route-id="direct:dead"]');
      const notice = await waitFor("the failed switch's notice", () =>
        main.page.evaluate("document.querySelector('.notice-bar.is-error .notice-text')?.textContent"), 60000).catch(async (error) => {
        throw new Error(`${error.message}: the page is in "${await stagePhase()}" and shows ${JSON.stringify(await main.page.evaluate("document.body.innerText"))}`);
      });
      const sentence = pageText(language, "线路服务器没有应答连通性检查。", "The route's server did not answer the connectivity check.");
      const reported = pageText(language, "检查报告：", "The check reported:");
      assert.ok(notice.includes("\u2068London (offline)\u2069"), `the route, isolated: ${notice}`);
      assert.ok(notice.includes(sentence), notice);
      // The check's raw report comes last, after the sentence, in its own direction.
      const detailAt = notice.indexOf(reported);
      assert.ok(detailAt > notice.indexOf(sentence), notice);
      assert.ok(notice.slice(detailAt).includes(`\u2068${world.probeUrl}`) && notice.endsWith("\u2069"), notice);
      if (language === "en") assert.ok(notice.startsWith(`Failed to switch to \u2068London (offline)\u2069: ${sentence} ${reported} `), notice);
      assert.doesNotMatch(notice, /tunnel started|隧道已启动/i);
      await assertHonestText(language, `dead route, ${language}`);
      await screenshot(`dead-route-switch-${language}`);
      if ((await invoke(main, "get_vpn_status")).connected) {
        await click(".orb");
        await waitForPhase("idle");
      }
    }
  } finally {
    await exitApp(main).finally(() => {
      main = windowBefore;
    });
    await deadServer.close();
  }
});

// A desktop whose administrator locked the proxy mode over a company PAC: the program cannot set the
// system proxy there, so a connect is refused before anything is written, and the page says so in
// its language with what to do.
test("a connect on a desktop whose proxy mode is locked is refused before anything is written, in en and ar", async () => {
  const site = {
    defaults: "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.corp.example/proxy.pac'\n",
    locks: "/system/proxy/mode\n",
  };
  const dataDir = join(work, "data-locked-mode");
  const keyfile = join(process.env.XDG_CONFIG_HOME, "glib-2.0", "settings", "keyfile");
  const usersSettings = () => (existsSync(keyfile) ? readFileSync(keyfile, "utf8") : "");
  const backups = () => spawnSync("find", [dataDir, "-name", "*proxy-backup*"], { encoding: "utf8" }).stdout;
  const windowBefore = main;
  main = await openShell(dataDir, undefined, site);
  try {
    await invoke(main, "save_subscription", { url: world.checkUrl, nodes: [{ ...world.node("live"), name: "Paris" }] });
    await main.page.send("Page.enable");
    for (const language of ["en", "ar"]) {
      await main.page.evaluate(`localStorage.setItem("qira.language", "${language}"); localStorage.setItem("qira.theme", "light"); localStorage.removeItem("qira.selectedRouteId")`);
      await reloadPage(main);
      await waitFor("the route", () => main.page.evaluate("document.querySelector('.route-name')?.textContent === 'Paris'"));
      const before = usersSettings();
      await click(".orb");
      const notice = await waitFor("the refused connect's notice", () =>
        main.page.evaluate("document.querySelector('.notice-bar.is-error .notice-text')?.textContent"), 20000);
      const refusal = pageText(
        language,
        "桌面代理设置已被管理员锁定，无法使用系统代理模式。请切换到 TUN 模式，或请管理员解锁代理设置。",
        "The desktop's proxy settings are locked by the administrator, so system proxy mode cannot be used. Switch to TUN mode, or ask the administrator to unlock the proxy settings.",
      );
      assert.ok(notice.includes("Paris") && notice.endsWith(refusal), notice);
      assert.equal((await invoke(main, "get_vpn_status")).connected, false);
      assert.equal(usersSettings(), before, "the user's settings were written");
      assert.equal(backups(), "", "a backup was left");
      await assertHonestText(language, `locked proxy mode, ${language}`);
      await screenshot(`locked-proxy-mode-${language}`);
    }
  } finally {
    await exitApp(main).finally(() => {
      main = windowBefore;
    });
  }
});

test("exit_app ends the program with no core left and the proxy put back", async () => {
  const modeBefore = gsetting("mode");
  assert.equal((await invoke(main, "connect", connectArgs())).ok, true);
  // A language chosen just before exit must survive it.
  await main.page.evaluate('localStorage.setItem("qira.language", "de"); localStorage.setItem("mivra.language", "de")');
  await sleep(100);
  await exitApp(main);
  assert.equal(gsetting("mode"), modeBefore);
});

test("the page's storage survives a restart and the session token stays out of the profile", async () => {
  const shell = await openShell(join(work, "data"));
  assert.equal(await shell.page.evaluate('document.documentElement.dataset.lang + localStorage.getItem("mivra.language")'), "dede");
  const token = `session-${process.pid}-${Date.now()}`;
  assert.equal(await invoke(shell, "set_session", { token }), null);
  assert.equal(await invoke(shell, "get_session"), token);
  await exitApp(shell);
  const found = spawnSync("grep", ["-rl", token, join(work, "data", "web")], { encoding: "utf8" });
  assert.equal(found.status, 1, `the token is in ${found.stdout}`);
});

test("exit_app while a connect is still starting leaves no core and no proxy behind", async () => {
  const modeBefore = gsetting("mode");
  world.writeControl({ run: { listen_delay_ms: 3000 } });
  const shell = await openShell(join(work, "data-delayed"));
  const coresBefore = corePids().length;
  shell.page.evaluate(`window.__MIVRA_SHELL__.invoke("connect", ${JSON.stringify(connectArgs())})`).catch(() => undefined);
  await waitFor("the core's start", () => corePids().length > coresBefore, 10000);
  await exitApp(shell);
  assert.equal(gsetting("mode"), modeBefore);
  world.writeControl({});
});

test("SIGTERM takes the normal exit path", async () => {
  const shell = await openShell(join(work, "data-sigterm"));
  shell.page.close();
  shell.child.kill("SIGTERM");
  assert.equal(await exited(shell.child), 0);
});

test("the release program keeps the debugging port closed", async () => {
  const [byVariable, byFlag] = [portSeed++, portSeed++];
  const release = spawn(releaseProgram, ["--webEngineArgs", `--remote-debugging-port=${byFlag}`], {
    env: {
      ...process.env,
      QTWEBENGINE_REMOTE_DEBUGGING: String(byVariable),
      QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${byFlag}`,
    },
    stdio: "inherit",
  });
  programs.push(release);
  await waitFor("the release window", () => visibleWindow(), 30000);
  await sleep(2000);
  assert.equal(await portOpen(byVariable), false);
  assert.equal(await portOpen(byFlag), false);
  release.kill("SIGTERM");
  assert.equal(await exited(release), 0);
});

test("without a tray host, close minimises the window so it stays reachable", async () => {
  process.kill(Number(process.env.MIVRA_TRAY_HOST_PID), "SIGTERM");
  const shell = await openShell(join(work, "data-no-tray"));
  const id = await waitFor("the window", () => visibleWindow());
  await invoke(shell, "close");
  await waitFor("the minimised window", () =>
    execFileSync("xprop", ["-id", id, "WM_STATE"], { encoding: "utf8" }).includes("Iconic"),
  );
  await exitApp(shell);
});
