// The settings page in the fake shell: ad blocking with a reconnect, the chain selector, the
// close behaviour row, failures with the core's own text, and screenshots of the page and dialogs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { IMPORTED, SCREENSHOT_DIR as OUT, coreShell, openPage, shellCalls, shoot, startEnvironment } from "./setup.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const ADBLOCK = { enabled: false, allowlist: ["keep.example"], ruleCount: 1234 };

function settingsShell(extra = {}, nodes = IMPORTED) {
  return coreShell({ get_adblock_settings: ADBLOCK, set_adblock_settings: { ok: true }, ...extra }, nodes);
}

async function openSettings({ shell, storage = {} }) {
  const opened = await openPage(env, { shell, storage: { "qira.language": "en", ...storage } });
  const { page } = opened;
  await page.locator(".nav-tab", { hasText: "Account" }).click();
  await page.locator(".settings-page").waitFor();
  return opened;
}

const row = (page, name) => page.locator(`[data-row="${name}"]`);

async function connectFromOrb(page) {
  await page.locator(".orb").click();
  await page.locator(".connection-stage[data-phase=connected]").waitFor();
}

test("switching ad blocking on while connected saves it, reconnects once and then says so", async () => {
  const { page, errors } = await openPage(env, {
    shell: settingsShell({ connect: { delayMs: 300 } }),
    storage: { "qira.language": "en" },
  });
  await connectFromOrb(page);
  await page.locator(".nav-tab", { hasText: "Account" }).click();
  const toggle = row(page, "adblock").getByRole("switch");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await toggle.click();
  // While the reconnect runs the switch waits and no notice has been shown yet.
  await page.waitForFunction(() => document.querySelector('[data-row="adblock"] [role=switch]')?.disabled);
  const adblockNotice = page.locator(".notice-text", { hasText: "Ad blocking is enabled while the VPN is connected." });
  assert.equal(await adblockNotice.count(), 0);
  await adblockNotice.waitFor();
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  const calls = (await shellCalls(page)).map((c) => c.command);
  const saveAt = calls.indexOf("set_adblock_settings");
  assert.deepEqual(
    calls.slice(saveAt).filter((c) => ["set_adblock_settings", "disconnect", "connect"].includes(c)),
    ["set_adblock_settings", "disconnect", "connect"],
  );
  const [save] = await shellCalls(page, "set_adblock_settings");
  assert.deepEqual(save.args, { enabled: true, allowlist: ["keep.example"] });
  assert.equal(await page.evaluate(() => window.__fakeShell.core.running), true);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the allowlist dialog saves typed domains; a failed save keeps it open with the core's text", async () => {
  const { page } = await openSettings({ shell: settingsShell() });
  await row(page, "adblock").getByRole("button", { name: "Manage" }).click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.locator("textarea").inputValue(), "keep.example");
  assert.match(
    await dialog.textContent(),
    /^.*1234 domains\. Active only while connected; some video ads cannot be blocked\./s,
  );
  await dialog.locator("textarea").fill("Example.COM, foo.org，bar.net\n\n  Keep.Example ");
  await page.evaluate(() =>
    window.__fakeShell.script("set_adblock_settings", {
      error: "无法写入 adblock-settings.json：磁盘已满 (os error 28)",
    }),
  );
  await dialog.getByRole("button", { name: "Save allowlist" }).click();
  await dialog.getByRole("alert").waitFor();
  assert.equal(await dialog.getByRole("alert").textContent(), "无法写入 adblock-settings.json：磁盘已满 (os error 28)");
  await dialog.getByRole("button", { name: "Save allowlist" }).click();
  await dialog.waitFor({ state: "detached" });
  const saves = await shellCalls(page, "set_adblock_settings");
  assert.deepEqual(saves.at(-1).args, {
    enabled: false,
    allowlist: ["example.com", "foo.org", "bar.net", "keep.example"],
  });
  await page.locator(".notice-text", { hasText: "Ad blocking is off." }).waitFor();
  // The list update's own failure text is shown; the page's words only stand in for an empty one.
  await row(page, "adblock").getByRole("button", { name: "Manage" }).click();
  for (const [error, shown] of [
    ["下载广告拦截列表失败：HTTP 503", "下载广告拦截列表失败：HTTP 503"],
    ["", "Update failed. Check your connection; existing rules remain in use."],
  ]) {
    await page.evaluate((e) => window.__fakeShell.script("update_adblock_rules", { error: e }), error);
    await dialog.getByRole("button", { name: "Update rules" }).click();
    await page.waitForFunction((text) => document.querySelector(".dialog [role=alert]")?.textContent === text, shown);
  }
  await page.evaluate(() => window.__fakeShell.script("update_adblock_rules", { ruleCount: 4321 }));
  await dialog.getByRole("button", { name: "Update rules" }).click();
  await dialog.getByRole("status").filter({ hasText: "Ad blocking rules updated." }).waitFor();
  assert.match(await dialog.textContent(), /4321 domains/);
  assert.equal(await dialog.getByRole("alert").count(), 0);
  await page.context().close();
});

test("the chain selector never offers the entry route; without imported routes only the import button", async () => {
  const three = [...IMPORTED, { id: "direct:sg", name: "新加坡 03", outbounds: [] }];
  const { page } = await openSettings({
    shell: settingsShell({}, three),
    storage: { "qira.chainExitNodeId": "direct:tokyo" },
  });
  const select = row(page, "chain").getByRole("combobox", { name: "Chain exit route" });
  // The selection (the first imported route) is the entry, so a stored exit equal to it shows "Off".
  const options = await select.locator("option").evaluateAll((list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ["", "Off"],
    ["direct:la", "US · Los Angeles"],
    ["direct:sg", "Singapore 3"],
  ]);
  assert.equal(await select.inputValue(), "");
  await select.selectOption("direct:sg");
  await page.locator(".notice-text", { hasText: "Chain proxy will apply on the next connection." }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.chainExitNodeId")), "direct:sg");
  await select.selectOption("");
  await page.locator(".notice-text", { hasText: "Chain proxy is off for the next connection." }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.chainExitNodeId")), null);
  await page.context().close();

  const empty = await openSettings({ shell: settingsShell({}, []) });
  const chain = row(empty.page, "chain");
  assert.equal(await chain.getByRole("combobox").count(), 0);
  assert.deepEqual(await chain.getByRole("button").allTextContents(), ["Import"]);
  await chain.getByRole("button", { name: "Import" }).click();
  await empty.page.locator(".subscription-panel").waitFor();
  await empty.page.context().close();
});

test("the close behaviour row changes a remembered choice back to asking, and to quitting", async () => {
  const { page } = await openSettings({ shell: settingsShell(), storage: { "qira.closeChoice": "tray" } });
  const group = row(page, "close-behaviour").getByRole("group");
  const pressed = () => group.locator("[aria-pressed=true]").textContent();
  assert.equal(await pressed(), "Tray");
  // Remembered: the close button hides to the tray without asking.
  await page.getByTitle("Close", { exact: true }).click();
  assert.equal((await shellCalls(page, "close")).length, 1);
  await group.getByRole("button", { name: "Ask" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.closeChoice")), null);
  await page.getByTitle("Close", { exact: true }).click();
  await page.getByRole("dialog").waitFor();
  await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
  assert.equal((await shellCalls(page, "close")).length, 1);
  await group.getByRole("button", { name: "Quit" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.closeChoice")), "exit");
  await page.getByTitle("Close", { exact: true }).click();
  assert.equal((await shellCalls(page, "exit_app")).length, 1);
  await page.context().close();
});

test("a choice remembered in the close dialog shows in the close behaviour row at once", async () => {
  const { page } = await openSettings({ shell: settingsShell() });
  const group = row(page, "close-behaviour").getByRole("group");
  assert.equal(await group.locator("[aria-pressed=true]").textContent(), "Ask");
  await page.getByTitle("Close", { exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Remember my choice").click();
  await dialog.getByRole("button", { name: "OK" }).click();
  // The window hid to the tray; the page stays as it was when the window is shown again.
  assert.equal((await shellCalls(page, "close")).length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("qira.closeChoice")), "tray");
  assert.equal(await group.locator("[aria-pressed=true]").textContent(), "Tray");
  await page.context().close();
});

test("launch at login, rule updates and diagnostics show the core's text or the fallback", async () => {
  const { page } = await openSettings({
    shell: settingsShell({
      get_startup_enabled: false,
      update_rules: { updatedAt: "2030-01-01T00:00:00Z", reusedCache: false },
    }),
  });
  const startup = row(page, "startup").getByRole("switch");
  await startup.click();
  await page.locator(".notice-text", { hasText: "Launch at startup enabled." }).waitFor();
  assert.deepEqual(
    (await shellCalls(page, "set_startup_enabled")).map((c) => c.args),
    [{ enabled: true }],
  );
  await page.evaluate(() =>
    window.__fakeShell.script("set_startup_enabled", { error: "Permission denied (os error 13)" }),
  );
  await startup.click();
  await page.locator(".notice-bar.is-error", { hasText: "Permission denied (os error 13)" }).waitFor();
  assert.equal(await startup.getAttribute("aria-checked"), "true");

  // Disconnected, a rule update that brought new files never connects.
  await row(page, "rule-sets").getByRole("button", { name: "Update" }).click();
  await page.locator(".notice-text", { hasText: "China (mainland) routing rules updated." }).waitFor();
  assert.equal((await shellCalls(page, "connect")).length, 0);
  await page.evaluate(() => window.__fakeShell.script("update_rules", { error: "" }));
  await row(page, "rule-sets").getByRole("button", { name: "Update" }).click();
  await page.locator(".notice-bar.is-error", { hasText: "Could not update rules." }).waitFor();
  await page.context().close();
});

test("the diagnostics summary on the clipboard", async () => {
  const { page } = await openSettings({
    shell: settingsShell({ get_vpn_status: { error: "status unavailable" } }),
    storage: {
      "qira.downloadMeasurements": JSON.stringify([
        { bytes: 1000, elapsedMs: 20, mbps: 0.4, connected: false, url: "https://x.example/?token=abc" },
      ]),
    },
  });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.pages.origin });
  await row(page, "diagnostics").click();
  await page.locator(".notice-text", { hasText: "Diagnostic summary copied" }).waitFor();
  const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  assert.deepEqual(Object.keys(copied), [
    "generatedAt",
    "appVersion",
    "platform",
    "tunnelMode",
    "connectionPhase",
    "coreRunning",
    "smartSplit",
    "lastLineMeasurement",
    "downloadMeasurements",
  ]);
  assert.equal(copied.coreRunning, null);
  assert.equal(copied.tunnelMode, "proxy");
  assert.deepEqual(copied.downloadMeasurements, [
    { time: null, bytes: 1000, elapsedMs: 20, mbps: 0.4, connected: false },
  ]);
  await page.context().close();
});

// After a failed connect the error stays until something replaces it; the settings actions that
// answer with a notice must not leave it standing in front of their own confirmation.
for (const [action, run, notice] of [
  [
    "copying diagnostics",
    (page) => row(page, "diagnostics").click(),
    "Diagnostic summary copied without account, subscription or node configuration.",
  ],
  [
    "choosing a chain exit",
    (page) => row(page, "chain").getByRole("combobox").selectOption("direct:la"),
    "Chain proxy will apply on the next connection.",
  ],
  [
    "switching the tunnel mode",
    (page) => row(page, "tunnel-mode").getByRole("button").click(),
    "Switched to enhanced system TUN mode.",
  ],
]) {
  test(`${action} after a failed connect shows its notice instead of the old error`, async () => {
    const { page } = await openPage(env, {
      shell: settingsShell({
        connect: { value: { ok: false, message: "sing-box exited early" } },
        get_vpn_status: { connected: false, mode: null },
        set_tunnel_mode: {
          ok: true,
          activeMode: null,
          platform: "macos",
          preferredMode: "tun",
          tunHelperInstalled: true,
        },
      }),
      storage: { "qira.language": "en" },
    });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.pages.origin });
    await page.locator(".orb").click();
    await page.locator(".notice-bar.is-error", { hasText: "sing-box exited early" }).waitFor();
    await page.locator(".nav-tab", { hasText: "Account" }).click();
    await run(page);
    await page.locator(".notice-bar:not(.is-error) .notice-text", { hasText: notice }).waitFor({ timeout: 3000 });
    await page.context().close();
  });
}

test("screenshots of the settings page and its dialogs", async () => {
  const files = [];
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      const { page, errors } = await openPage(env, {
        shell: settingsShell({ get_startup_enabled: true }),
        storage: { "qira.theme": theme, "qira.language": language },
        viewport: { width: 380, height: 2500 },
      });
      await page.locator(".nav-tab").nth(1).click();
      await page.locator(".settings-page").waitFor();
      await page.locator('[data-row="startup"] [aria-checked=true]').waitFor();
      files.push(await shoot(page, `settings-${theme}-${language}`));
      await page.setViewportSize({ width: 380, height: 690 });
      await row(page, "adblock").locator(".settings-button").click();
      files.push(await shoot(page, `settings-adblock-${theme}-${language}`));
      await page.getByRole("dialog").locator(".dialog-close").click();
      await row(page, "help").click();
      files.push(await shoot(page, `settings-help-${theme}-${language}`));
      await page.locator(".dialog-backdrop").click({ position: { x: 5, y: 5 } });
      await row(page, "about").click();
      files.push(await shoot(page, `settings-about-${theme}-${language}`));
      assert.deepEqual(errors, []);
      await page.context().close();
    }
  }
  console.log(`screenshots written to ${OUT}:\n  ${files.map((f) => f.slice(OUT.length + 1)).join("\n  ")}`);
});

test("the settings name the platform the shell runs on and the mode that is connected", async () => {
  for (const [platform, kicker] of [
    ["linux", "MIVRA / LINUX"],
    ["macos", "MIVRA / MACOS"],
  ]) {
    const tunnelMode = { activeMode: null, platform, preferredMode: "proxy", tunHelperInstalled: false };
    const { page, errors } = await openPage(env, {
      shell: settingsShell({ get_tunnel_mode: tunnelMode }),
      storage: { "qira.language": "en" },
    });
    await connectFromOrb(page);
    await page.locator(".nav-tab", { hasText: "Account" }).click();
    assert.match(await row(page, "tunnel-status").innerText(), /System proxy connected/);
    assert.doesNotMatch(await row(page, "tunnel-status").innerText(), /tunnel connected/i);
    assert.match(await row(page, "startup").innerText(), /Open MIVRA when you sign in\./);
    assert.doesNotMatch(await page.locator(".settings-page").innerText(), /macOS/);
    await row(page, "about").click();
    assert.equal(await page.getByRole("dialog").locator(".settings-kicker").innerText(), kicker);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test("smart routing names China (mainland) in every language but Chinese", async () => {
  for (const [language, china, rules] of [
    ["en", "China (mainland)", "China (mainland)"],
    ["de", "China (Festland)", "China (Festland)"],
    ["ru", "материкового Китая", "материкового Китая"],
    ["ja", "中国本土", "中国本土"],
    ["ar", "الصين القارية", "الصين القارية"],
    ["zh", "国内域名", "国内分流规则"],
  ]) {
    const { page, errors } = await openPage(env, { shell: settingsShell(), storage: { "qira.language": language } });
    await page.locator(".nav-tab").last().click();
    await page.locator(".settings-page").waitFor();
    assert.ok((await row(page, "smart-split").innerText()).includes(china), language);
    assert.ok((await row(page, "rule-sets").innerText()).includes(rules), language);
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});
