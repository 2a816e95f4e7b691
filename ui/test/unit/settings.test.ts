import { test } from "node:test";
import assert from "node:assert/strict";
import { emptySubscription } from "../../src/bridge.ts";
import type { LineMeasurement } from "../../src/connection/machine.ts";
import { SettingsController, type SettingsBridge } from "../../src/settings/controller.ts";
import { chainExitChoices, diagnosticSummary, mcpSummary, parseAllowlist } from "../../src/settings/model.ts";
import { accountNode, guestAccount, imported, rig, type Call, type RigOptions } from "./connection-fakes.ts";

test("allowlist text: line breaks, commas and fullwidth commas separate lower-cased domains", () => {
  const cases: [string, string[]][] = [
    ["Example.COM, foo.org，bar.net", ["example.com", "foo.org", "bar.net"]],
    ["a.example\r\n\n  B.Example  \n", ["a.example", "b.example"]],
    [" ,，\n", []],
    ["", []],
  ];
  for (const [text, domains] of cases) assert.deepEqual(parseAllowlist(text), domains, JSON.stringify(text));
});

const measurement: LineMeasurement & Record<string, unknown> = {
  time: "2030-01-01T00:00:00.000Z",
  version: "1.0.6",
  samples: [40, null, 44],
  medianMs: 42,
  successCount: 2,
  mode: "probe",
  // Whatever else a stored record carries stays out of the summary.
  token: "session-secret",
};

test("diagnostics keep their key order and carry no token, password or subscription query", () => {
  const downloads = JSON.stringify([
    {
      bytes: 5,
      elapsedMs: 2,
      mbps: 1.5,
      connected: true,
      time: "2030-01-01T00:00:00Z",
      url: "https://sub.example.com/s?token=abc",
      password: "pw",
    },
    ...Array.from({ length: 12 }, (_, i) => ({ bytes: i })),
  ]);
  const text = diagnosticSummary({
    now: new Date(Date.UTC(2030, 0, 2)),
    appVersion: "1.0.6",
    status: { connected: true, mode: "tun" },
    tunnelMode: "proxy",
    platform: "linux",
    phase: "connected",
    smartSplit: true,
    lastLineMeasurement: measurement,
    downloadMeasurements: downloads,
  });
  const summary = JSON.parse(text);
  assert.deepEqual(Object.keys(summary), [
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
  assert.equal(text, JSON.stringify(summary, null, 2), "two-space indentation");
  assert.equal(summary.generatedAt, "2030-01-02T00:00:00.000Z");
  assert.equal(summary.tunnelMode, "tun");
  assert.equal(summary.platform, "Linux", "the platform the shell runs on");
  assert.equal(summary.coreRunning, true);
  assert.deepEqual(summary.lastLineMeasurement, {
    time: measurement.time,
    version: "1.0.6",
    samples: [40, null, 44],
    medianMs: 42,
    successCount: 2,
    mode: "probe",
  });
  assert.equal(summary.downloadMeasurements.length, 10);
  assert.deepEqual(summary.downloadMeasurements[0], {
    time: "2030-01-01T00:00:00Z",
    bytes: 5,
    elapsedMs: 2,
    mbps: 1.5,
    connected: true,
  });
  for (const secret of ["session-secret", "token", "pw", "password", "sub.example.com", "?"])
    assert.ok(!text.includes(secret), secret);

  // A failed status call: coreRunning null and the page's own mode; bad stored downloads give none.
  for (const stored of [null, "not json", '{"bytes":1}']) {
    const failed = JSON.parse(
      diagnosticSummary({
        now: new Date(0),
        appVersion: "1.0.6",
        status: null,
        tunnelMode: "proxy",
        platform: "",
        phase: "failed",
        smartSplit: false,
        lastLineMeasurement: null,
        downloadMeasurements: stored,
      }),
    );
    assert.equal(failed.coreRunning, null);
    assert.equal(failed.platform, null, "no platform named before the shell answered");
    assert.equal(failed.tunnelMode, "proxy");
    assert.equal(failed.lastLineMeasurement, null);
    assert.deepEqual(failed.downloadMeasurements, [], String(stored));
  }
});

test("the chain selector offers every imported route but the entry", () => {
  const A = imported("a");
  const B = imported("b");
  const C = imported("c");
  const view = {
    selectedRouteId: "",
    importedRoutes: [A, B, C],
    accountRoutes: [accountNode("n1")],
    latencies: {} as Record<string, number>,
    token: "tok" as string | null,
  };
  const ids = (over: Partial<typeof view>) => chainExitChoices({ ...view, ...over }).map((r) => r.id);
  assert.deepEqual(ids({ token: null }), [B.id, C.id], "signed out: the first imported route is the entry");
  assert.deepEqual(
    ids({ token: null, selectedRouteId: B.id }),
    [A.id, C.id],
    "signed out: a selected imported route is the entry",
  );
  assert.deepEqual(
    ids({ token: null, selectedRouteId: "n1" }),
    [B.id, C.id],
    "signed out: an account selection leaves the first imported route",
  );
  assert.deepEqual(ids({ selectedRouteId: C.id }), [A.id, B.id], "the selection");
  assert.deepEqual(ids({ latencies: { [B.id]: 20, [A.id]: 40 } }), [A.id, C.id], "auto: the fastest route");
  assert.deepEqual(ids({}), [B.id, C.id], "auto, nothing measured: the first imported route");
  assert.deepEqual(ids({ selectedRouteId: "n1" }), [A.id, B.id, C.id], "an account entry leaves every imported route");
});

test("the agent-service row counts active agents, custom rules and requests still awaiting the user", () => {
  const now = Date.UTC(2026, 0, 1);
  const seconds = now / 1000;
  const state = {
    enabled: true,
    listening: true,
    port: 40000,
    agents: [
      { id: "a", revokedAt: null },
      { id: "b", revokedAt: 1700000000 },
      { id: "c", revokedAt: null },
    ],
    pendingConfirmations: [
      { status: "pending", expiresAt: seconds + 1 },
      { status: "approved", expiresAt: seconds + 600 },
      { status: "pending" },
      { status: "rejected", expiresAt: seconds + 600 },
      // Expired: nothing waits for the user any more.
      { status: "pending", expiresAt: seconds },
      { status: "pending", expiresAt: seconds - 600 },
    ],
    policy: { customRules: [{ id: "r1" }] },
  };
  assert.deepEqual(mcpSummary(state, now), {
    enabled: true,
    running: true,
    port: 40000,
    activeAgents: 2,
    customRules: 1,
    pendingConfirmations: 2,
  });
  assert.deepEqual(mcpSummary(null, now), {
    enabled: false,
    running: false,
    port: 38410,
    activeAgents: 0,
    customRules: 0,
    pendingConfirmations: 0,
  });
});

// The settings controller over the connection machine's test rig.
async function settingsRig(
  options: RigOptions & { settings?: Partial<{ [K in keyof SettingsBridge]: (...args: any[]) => unknown }> } = {},
) {
  const r = await rig({
    ...options,
    bridge: {
      getSubscription: () => ({ ...emptySubscription(), configured: true, nodes: [imported("a"), imported("b")] }),
      ...options.bridge,
    },
  });
  const calls: Call[] = r.calls;
  const defaults: Record<string, (...args: any[]) => unknown> = {
    getAdblockSettings: () => ({ enabled: false, allowlist: [], ruleCount: 10 }),
    setAdblockSettings: () => ({ ok: true }),
    updateAdblockRules: () => ({ ruleCount: 20 }),
    updateRules: () => ({ reusedCache: false }),
    getStartupEnabled: () => false,
    setStartupEnabled: () => null,
    getVpnStatus: () => ({ connected: r.core.running, mode: null }),
  };
  const table = { ...defaults, ...options.settings };
  const bridge = Object.fromEntries(
    Object.entries(table).map(([name, fn]) => [
      name,
      (...args: unknown[]) => (calls.push([name, args]), Promise.resolve().then(() => fn!(...args))),
    ]),
  ) as unknown as SettingsBridge;
  const clipboard: string[] = [];
  const settings = new SettingsController({
    bridge,
    connection: r.machine,
    store: r.deps.store,
    t: (_zh, en) => en,
    writeClipboard: async (text) => void clipboard.push(text),
    now: () => new Date(r.clock.now()),
    timers: r.clock,
    appVersion: () => "1.0.6",
  });
  await settings.start();
  return { ...r, settings, clipboard };
}

// The approval bar on every page follows the count: a request that expires while the user is
// elsewhere stops being announced at its expiry, with no new answer from the core.
test("a waiting request leaves the agent-service count when it expires", async () => {
  let expiresAt = 0;
  const r = await settingsRig({
    settings: { getMcpState: () => ({ pendingConfirmations: [{ status: "pending", expiresAt }] }) },
  });
  expiresAt = r.clock.now() / 1000 + 90;
  await r.settings.refreshMcp();
  assert.equal(r.settings.state.mcp.pendingConfirmations, 1);
  await r.clock.advance(89_000);
  assert.equal(r.settings.state.mcp.pendingConfirmations, 1);
  await r.clock.advance(1_000);
  assert.equal(r.settings.state.mcp.pendingConfirmations, 0);
  assert.equal(r.named("getMcpState").length, 1);
});

async function connected(r: Awaited<ReturnType<typeof settingsRig>>) {
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.phase, "connected");
  r.calls.length = 0;
}

test("an ad-block save reconnects only when connected; a failed reconnect shows the core's status and text", async () => {
  const idle = await settingsRig();
  await idle.settings.saveAdblockSettings(true, ["a.example"]);
  assert.deepEqual(idle.named("connect"), []);
  assert.equal(idle.settings.state.adblockEnabled, true);
  assert.equal(idle.machine.state.notice, "Ad blocking is enabled while the VPN is connected.");

  const on = await settingsRig();
  await connected(on);
  await on.settings.saveAdblockSettings(true, []);
  assert.deepEqual(
    on.calls.map(([name]) => name).filter((n) => n !== "getVpnStatus"),
    ["setAdblockSettings", "disconnect", "connect"],
  );
  assert.equal(on.machine.state.phase, "connected");
  assert.equal(on.machine.state.busy, false);

  // The reconnect fails: the settings stay saved and the phase follows the core.
  const failing = await settingsRig();
  await connected(failing);
  failing.deps.bridge.connect = async () => ({ ok: false, message: "节点握手失败。" });
  await failing.settings.saveAdblockSettings(false, ["x.example"]);
  assert.equal(failing.machine.state.phase, "failed");
  assert.equal(failing.machine.state.connected, false);
  assert.equal(failing.machine.state.error, "节点握手失败。");
  assert.deepEqual(failing.settings.state.adblockAllowlist, ["x.example"]);
  assert.equal(failing.settings.state.adblockBusy, false);
});

test("a rule update reconnects only when connected and new files arrived", async () => {
  for (const [reusedCache, reconnects, notice] of [
    [false, 1, "China (mainland) routing rules updated."],
    [true, 0, "Rule source unreachable; continuing with cached rules."],
  ] as const) {
    const r = await settingsRig({ settings: { updateRules: () => ({ reusedCache }) } });
    await connected(r);
    await r.settings.updateRuleSets();
    assert.equal(r.named("connect").length, reconnects, String(reusedCache));
    assert.equal(r.machine.state.notice, notice);
    assert.equal(r.machine.state.formBusy, false);
  }
  // Refused while a route test runs.
  const r = await settingsRig({ bridge: { testConnection: () => new Promise(() => undefined) } });
  void r.machine.runRouteTest();
  await r.settings.updateRuleSets();
  assert.deepEqual(r.named("updateRules"), []);
});

test("start-up shows the core's text when the ad-block settings cannot be read", async () => {
  for (const [error, shown] of [
    ["无法解析 adblock-settings.json", "无法解析 adblock-settings.json"],
    ["", "Could not read ad blocking settings."],
  ]) {
    const r = await settingsRig({ settings: { getAdblockSettings: () => Promise.reject(error) } });
    assert.equal(r.machine.state.error, shown);
  }
});

test("refreshing routes keeps a still-listed account route and replaces one that is gone", async () => {
  const nodes = [accountNode("n1"), accountNode("n2")];
  for (const [selected, listed, expected] of [
    ["n2", nodes, "n2"],
    ["n2", [accountNode("n1")], "direct:a"],
    ["direct:b", nodes, "direct:b"],
  ] as const) {
    let list: object[] = nodes;
    const r = await settingsRig({
      api: { account: () => ({ account: guestAccount("acct-1", false) }), nodes: () => ({ nodes: list }) },
    });
    await r.machine.completeSignIn({ token: "tok", account: guestAccount("acct-1", false) }, "");
    await r.machine.selectRoute(selected);
    list = [...listed];
    await r.machine.refreshRoutes();
    assert.equal(r.machine.state.selectedRouteId, expected, `${selected} with ${listed.length} listed`);
    assert.equal(r.machine.state.notice, "Account routes and local subscription refreshed.");
    assert.equal(r.machine.state.formBusy, false);
  }
});

test("the copied diagnostics name the platform the shell reports, and none before it answers", async () => {
  for (const [answer, platform] of [
    [{ activeMode: null, preferredMode: "proxy", platform: "linux" }, "Linux"],
    [{ activeMode: null, preferredMode: "proxy", platform: "macos" }, "macOS"],
    [null, null],
  ] as const) {
    const r = await settingsRig({ bridge: { getTunnelMode: () => answer } });
    await r.settings.copyDiagnostics();
    assert.equal(JSON.parse(r.clipboard[0]!).platform, platform, JSON.stringify(answer));
  }
});
