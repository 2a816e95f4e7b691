// Shared set-up of the page tests: the built page, the test harness, the
// account-server double, the browser and the fake shell.
import assert from "node:assert/strict";
import { build } from "esbuild";
import { mkdir, mkdtemp, readFile, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPageIn } from "./chromium.mjs";
import { startAccountDouble, startPageServer } from "./servers.mjs";
import { installFakeShell } from "../fake-shell.mjs";
import { DEVELOPMENT_PAGE_DIR, RELEASE_PAGE_DIR } from "../../page-output.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = join(here, "..", "..");
// The tests run the development page, which may use the account double on port 4310; the
// shipped page (RELEASE_DIST) is opened with `release: true`.
export const DIST = DEVELOPMENT_PAGE_DIR;
export const RELEASE_DIST = RELEASE_PAGE_DIR;
export const SCREENSHOT_DIR = process.env.MIVRA_SCREENSHOT_DIR || join(UI_DIR, "test-output", "screenshots");
export const COMMANDS = JSON.parse(await readFile(join(UI_DIR, "commands.json"), "utf8")).commands;

async function buildHarness(csp) {
  const dir = await mkdtemp(join(tmpdir(), "mivra-harness-"));
  await mkdir(join(dir, "test"));
  await build({
    entryPoints: [join(here, "api-harness.ts")],
    outfile: join(dir, "test", "api-harness.js"),
    bundle: true,
    format: "esm",
    splitting: false,
    target: "chrome102",
    define: { "globalThis.__MIVRA_DEVELOPMENT_BUILD__": "true" },
    logLevel: "warning",
  });
  const html = (await readFile(join(here, "api-harness.html"), "utf8")).replace("%CSP%", csp);
  await writeFile(join(dir, "test", "api-harness.html"), html);
  return dir;
}

export async function startEnvironment() {
  const indexHtml = await readFile(join(DIST, "index.html"), "utf8");
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(indexHtml)[1];
  const harnessDir = await buildHarness(csp);
  const pages = await startPageServer([DIST, harnessDir]);
  const releasePages = await startPageServer([RELEASE_DIST]);
  const account = await startAccountDouble(4310);
  const browser = await launchBrowser();
  return {
    pages,
    releasePages,
    account,
    browser,
    async close() {
      await browser.close();
      await pages.close();
      await releasePages.close();
      await account.close();
    },
  };
}

// Records CSP violations and page errors from the first script on.
const WATCH = `
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI);
  });
`;

// A new page in its own browser context (own storage and clock); with `shell`
// answers it runs inside the fake shell, without them as a preview. `patchShell`, the
// source of a function, may change the fake shell before the page's scripts run.
export async function openPage(
  env,
  { path = "/", shell, storage = {}, viewport, beforeLoad, patchShell, release = false } = {},
) {
  const page = await newPageIn(env.browser, viewport);
  // Tests only ever talk to loopback; anything else is refused before it leaves the browser.
  await page.context().route(/^https?:\/\/(?!127\.0\.0\.1[:/]|localhost[:/])/, (route) => route.abort());
  if (beforeLoad) await beforeLoad(page);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript({ content: WATCH });
  await page.addInitScript({
    content: `if (!sessionStorage.getItem("__seeded")) {
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);
    }`,
  });
  if (shell) {
    await page.addInitScript({
      content: `(${installFakeShell.toString()})(window, ${JSON.stringify(COMMANDS)}, ${JSON.stringify(shell)});`,
    });
    if (patchShell) await page.addInitScript({ content: `(${patchShell})(window.__MIVRA_SHELL__);` });
  }
  await page.goto((release ? env.releasePages : env.pages).origin + path);
  return { page, errors };
}

// Waits for a condition on the test's side (the account double's log, for example).
export async function until(condition, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const shellCalls = (page, command) =>
  page.evaluate((name) => window.__fakeShell.calls.filter((c) => !name || c.command === name), command);

// Two imported routes and the stand-in core; `extra` adds or replaces answers.
export const IMPORTED = [
  { id: "direct:tokyo", name: "🇯🇵 日本-东京 01", outbounds: [] },
  { id: "direct:la", name: "美国-洛杉矶", outbounds: [] },
];

export function coreShell(extra = {}, nodes = IMPORTED) {
  return {
    __core: true,
    get_api_base_url: "http://127.0.0.1:4310",
    get_subscription: {
      configured: nodes.length > 0,
      url: "https://sub.example.com/s",
      host: "sub.example.com",
      updatedAt: "2030-01-01T00:00:00Z",
      nodes,
      traffic: null,
      expireAt: null,
    },
    get_tunnel_mode: { activeMode: null, platform: "linux", preferredMode: "proxy", tunHelperInstalled: false },
    ...extra,
  };
}

// A picture of the page once fonts and images have settled; answers the file's path.
export async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => Array.from(document.images).every((img) => img.complete && img.naturalWidth > 0));
  await page.waitForTimeout(400);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const file = join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  assert.ok((await stat(file)).size > 1000);
  return file;
}

// A regular account on the account double (password "secret-1", an e-mail of its own unless
// one is given); answers its session token, which a test hands to the page as the stored session.
export async function registerAccount(env, username, password = "secret-1", email = `${username}@example.com`) {
  const response = await fetch(`${env.account.origin}/api/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      username,
      password,
      email,
      device: { id: "11111111-2222-4333-8444-555555555555", name: "macOS · MIVRA · 1111", platform: "macos" },
    }),
  });
  return (await response.json()).token;
}
