import { test } from "node:test";
import assert from "node:assert/strict";
import {
  batchRunId,
  connectTarget,
  currentRouteId,
  fastestRouteId,
  medianOf,
  shownLatency,
  testTarget,
  type RouteView,
} from "../../src/connection/routes.ts";
import { emptySubscription } from "../../src/bridge.ts";
import {
  accountNode,
  apiError,
  guestAccount,
  imported,
  rig,
  subscriptionOf,
  type Rig,
  type RigOptions,
} from "./connection-fakes.ts";

const noGuest = { createGuest: () => Promise.reject(apiError(503, "")) };

test("route choice for a connect, a route test and the shown values", () => {
  const A = imported("a");
  const B = imported("b");
  const n1 = accountNode("n1");
  const n2 = accountNode("n2");
  const view = (over: Partial<RouteView>): RouteView => ({
    selectedRouteId: "",
    importedRoutes: [A, B],
    accountRoutes: [n1, n2],
    latencies: {},
    token: "tok",
    ...over,
  });
  // [case, view, connect target, test target, current route]
  const cases: [string, RouteView, string, string, string][] = [
    ["an imported selection wins", view({ selectedRouteId: B.id, token: null }), B.id, B.id, B.id],
    ["signed out: the first imported route", view({ selectedRouteId: "n2", token: null }), A.id, A.id, "n2"],
    ["signed out without imported routes: nothing", view({ importedRoutes: [], token: null }), "", "", "n1"],
    ["auto takes the fastest route", view({ latencies: { n2: 40, [A.id]: 90 } }), "n2", A.id, A.id],
    ["auto with nothing measured: first imported", view({}), A.id, A.id, A.id],
    ["auto with only account routes", view({ importedRoutes: [] }), "n1", "n1", "n1"],
    ["an account selection", view({ selectedRouteId: "n2" }), "n2", "n2", "n2"],
    ["nothing anywhere", view({ importedRoutes: [], accountRoutes: [] }), "", "", ""],
  ];
  for (const [name, v, connect, probe, current] of cases) {
    assert.equal(connectTarget(v), connect, name);
    assert.equal(testTarget(v), probe, name);
    assert.equal(currentRouteId(v), current, name);
  }
  // Ties favour the route listed first, imported routes before account routes; 0 and null are not measurements.
  assert.equal(fastestRouteId(view({ latencies: { n1: 30, [B.id]: 30, [A.id]: 0, n2: null } })), B.id);
  assert.equal(fastestRouteId(view({})), "");
  assert.equal(shownLatency(view({ latencies: { n2: 40 } })), 40, "auto shows the fastest");
  assert.equal(
    shownLatency(view({ selectedRouteId: "n1", latencies: { n1: null, n2: 40 } })),
    null,
    "a failed selection shows the timeout",
  );
});

test("the median of probe samples and the batch run id", () => {
  const cases: [(number | null)[], number | null, number][] = [
    [[100, null, 121], 110.5, 2],
    [[30, 10, 20], 20, 3],
    [[null, null, null], null, 0],
    [[0, Number.NaN, -5, 7], 3.5, 2],
  ];
  for (const [samples, median, count] of cases)
    assert.deepEqual(medianOf(samples), { medianMs: median, successCount: count }, String(samples));
  assert.equal(batchRunId(1700000000123, 0.123456789), `1700000000123-${(0.123456789).toString(36).slice(2, 8)}`);
  assert.match(batchRunId(5, Math.random()), /^5-[0-9a-z]{1,6}$/);
});

test("a connect chooses its route, opens the VPN session only for account routes and reports failures", async () => {
  const cases: {
    name: string;
    options: Parameters<typeof rig>[0];
    phase: string;
    route?: string;
    error?: string;
    sessionCalls: string[];
  }[] = [
    {
      name: "signed out, imported route",
      options: { api: noGuest, bridge: { getSubscription: () => subscriptionOf(imported("a")) } },
      phase: "connected",
      route: "direct:a",
      sessionCalls: [],
    },
    {
      name: "signed in, account route from the loaded list",
      options: { api: { nodes: () => ({ nodes: [accountNode("n1"), accountNode("n2")], defaultNodeId: "n2" }) } },
      phase: "connected",
      route: "n1",
      sessionCalls: ["startVpnSession"],
    },
    {
      name: "no route anywhere",
      options: {},
      phase: "failed",
      error: "No routes are currently available. Please refresh routes and try again.",
      sessionCalls: [],
    },
    {
      name: "the core refuses and nothing runs",
      options: {
        api: { nodes: () => ({ nodes: [accountNode("n1")] }) },
        bridge: {
          connect: () => ({ ok: false, message: "FATAL[0000] initialize outbound[0]: unknown transport type: grpc" }),
        },
      },
      phase: "failed",
      route: "n1",
      // The route is named; the core's line is the detail.
      error:
        "Could not connect to \u2068n1\u2069: The proxy core could not start: a route uses a setting the core does not support. Choose another route or update the subscription. The core reported: \u2068FATAL[0000] initialize outbound[0]: unknown transport type: grpc\u2069",
      sessionCalls: ["startVpnSession", "stopVpnSession"],
    },
    {
      name: "the core refuses but the status says connected",
      options: {
        bridge: {
          getSubscription: () => subscriptionOf(imported("a")),
          connect: () => ({ ok: false, message: "" }),
          getVpnStatus: (() => {
            let n = 0;
            return () => ({ connected: n++ > 0, mode: null });
          })(),
        },
      },
      phase: "connected",
      route: "direct:a",
      error: "Could not connect to \u2068a\u2069: Connection failed.",
      sessionCalls: [],
    },
    {
      name: "the guest account cannot be created",
      options: { api: { createGuest: () => Promise.reject(apiError(503, "服务维护中。")) } },
      phase: "failed",
      error:
        "Could not initialize guest session. Please check your network and try again. You can also import a subscription link and use its routes.",
      sessionCalls: [],
    },
  ];
  for (const c of cases) {
    const r = await rig(c.options);
    await r.machine.toggleConnection();
    await r.clock.advance(0);
    const s = r.machine.state;
    assert.equal(s.phase, c.phase, c.name);
    assert.equal(s.connected, c.phase === "connected", c.name);
    assert.equal(s.busy, false, c.name);
    assert.equal(s.error, c.error ?? "", c.name);
    assert.deepEqual(
      r.named("connect").map((a) => a[0]),
      c.route ? [c.route] : [],
      c.name,
    );
    assert.deepEqual(
      r.apiCalls.map(([n]) => n).filter((n) => n.includes("VpnSession")),
      c.sessionCalls,
      c.name,
    );
    r.machine.stop();
  }
});

test("a second press while connecting cancels: canceling lasts 420 ms and the late answer changes nothing", async () => {
  const r = await rig({
    mini: true,
    bridge: {
      getSubscription: () => subscriptionOf(imported("a")),
      connect: () => r.clock.later(3000, { ok: true, message: "VPN 已连接。" }),
    },
  });
  void r.machine.toggleConnection();
  await r.clock.advance(10);
  assert.equal(r.machine.state.phase, "connecting");
  void r.machine.toggleConnection();
  await r.clock.advance(0);
  assert.equal(r.machine.state.phase, "canceling");
  assert.equal(r.machine.state.miniHeld, true);
  await r.clock.advance(419);
  assert.equal(r.machine.state.phase, "canceling");
  await r.clock.advance(1);
  assert.deepEqual(
    [r.machine.state.phase, r.machine.state.busy, r.machine.state.miniNote, r.machine.state.wantConnected],
    ["idle", false, "Canceled", false],
  );
  await r.clock.advance(3000);
  assert.equal(r.machine.state.phase, "idle", "the connect's late answer is dropped");
  assert.equal(r.machine.state.connected, false);
  assert.equal(r.machine.state.miniNote, "");
  assert.equal(r.machine.state.miniHeld, false);
  r.machine.stop();
});

// Connected through the fastest account route while the first imported route is what
// "current route" names: reconnects must keep the route that is really connected.
async function connectedToFastest(bridge: RigOptions["bridge"] = {}, core = { running: false }) {
  const r = await rig({
    core,
    api: { nodes: () => ({ nodes: [accountNode("n1"), accountNode("n2")] }) },
    bridge: {
      getSubscription: () => subscriptionOf(imported("a")),
      pingNodes: () => ({ results: { "direct:a": 90, n1: 70, n2: 20 } }),
      ...bridge,
    },
  });
  await r.machine.runLatencyBatch();
  await r.machine.selectRoute("");
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.phase, "connected");
  assert.deepEqual(
    r.named("connect").map((a) => a[0]),
    ["n2"],
  );
  return r;
}

test("the watchdog restores a stopped core once, on the route that was connected", async () => {
  for (const restoreOk of [true, false]) {
    let refuse = false;
    const core = { running: false };
    const r = await connectedToFastest(
      {
        connect: () => {
          if (refuse) return { ok: false, message: "core says no" };
          core.running = true;
          return { ok: true, message: "VPN 已连接。" };
        },
      },
      core,
    );
    await r.clock.advance(2000);
    assert.equal(r.named("connect").length, 1, "a running core is left alone");
    r.core.running = false;
    refuse = !restoreOk;
    await r.clock.advance(2000);
    const s = r.machine.state;
    assert.deepEqual(
      r.named("connect").map((a) => a[0]),
      ["n2", "n2"],
    );
    if (restoreOk) {
      assert.deepEqual([s.phase, s.notice], ["connected", "Connection restored."]);
    } else {
      assert.deepEqual(
        [s.phase, s.wantConnected, s.error],
        ["failed", false, "Connection lost and recovery failed. Check your network and reconnect."],
      );
      await r.clock.advance(20000);
      assert.equal(r.named("connect").length, 2, "no second restoration");
    }
    r.machine.stop();
  }
});

test("after a sleep the network monitor reconnects only when two route tests fail", async () => {
  const cases: [string, boolean[], number][] = [
    ["first test passes", [true], 1],
    ["second test passes", [false, true], 1],
    ["both fail", [false, false], 2],
  ];
  for (const [name, answers, connects] of cases) {
    const queue = [...answers];
    const r = await connectedToFastest({
      testConnection: () => (queue.shift() ? { ok: true, latencyMs: 30 } : Promise.reject("probe failed")),
    });
    await r.clock.advance(5000);
    assert.equal(r.named("testConnection").length, 0, `${name}: no check without a gap`);
    r.clock.sleep(20000);
    await r.clock.advance(5000);
    assert.deepEqual(
      r.named("testConnection").map((a) => a[0]),
      answers.map(() => "n2"),
      name,
    );
    assert.equal(r.named("connect").length, connects, name);
    assert.deepEqual(
      r.named("connect").map((a) => a[0]),
      Array(connects).fill("n2"),
      name,
    );
    assert.equal(r.machine.state.phase, "connected", name);
    if (connects === 2) assert.equal(r.machine.state.notice, "Connection restored after a network change.");
    r.machine.stop();
  }
});

test("a refused heartbeat ends the connection; 401 also signs out", async () => {
  // The server's own words are in one language: the page says it by the error code, else its own text.
  const cases: [number, string | undefined, string, boolean][] = [
    [401, "unauthorized", "Your session has expired. Please sign in again.", true],
    [403, undefined, "Session changed. VPN disconnected.", false],
    [429, "device_limit", "The account's limit of devices online is reached.", false],
    [500, undefined, "", false],
  ];
  for (const [status, code, shown, signsOut] of cases) {
    const r = await rig({
      api: {
        nodes: () => ({ nodes: [accountNode("n1")] }),
        heartbeatVpnSession: () => Promise.reject(apiError(status, "登录已过期。", code)),
      },
    });
    await r.machine.toggleConnection();
    await r.clock.advance(30000);
    assert.equal(r.apiNamed("heartbeatVpnSession").length, 1);
    assert.deepEqual(r.apiNamed("heartbeatVpnSession")[0], ["guest-1", 30]);
    const s = r.machine.state;
    if (status === 500) {
      assert.equal(s.phase, "connected", "other failures are ignored");
    } else {
      assert.deepEqual([s.phase, s.connected, s.wantConnected], ["idle", false, false], String(status));
      assert.equal(s.error, shown);
      assert.equal(r.named("disconnect").length, 1);
    }
    assert.equal(s.token === null, signsOut, String(status));
    assert.equal(r.named("clearSession").length, signsOut ? 1 : 0);
    r.machine.stop();
  }
});

test("an imported route gets no VPN session and no heartbeat; switching routes opens and closes it", async () => {
  const r = await rig({
    api: {
      nodes: () => ({ nodes: [accountNode("n1")] }),
      heartbeatVpnSession: () => Promise.reject(apiError(401, "no such session")),
    },
    bridge: { getSubscription: () => subscriptionOf(imported("a")) },
  });
  await r.machine.toggleConnection();
  assert.deepEqual(
    r.named("connect").map((a) => a[0]),
    ["direct:a"],
  );
  await r.clock.advance(61000);
  assert.equal(r.apiNamed("heartbeatVpnSession").length, 0, "no session was started, so none is beaten");
  assert.equal(r.machine.state.token, "guest-1", "still signed in");
  await r.machine.selectRoute("n1");
  assert.deepEqual(
    r.apiCalls.map(([n]) => n).filter((n) => n.includes("VpnSession")),
    ["startVpnSession"],
  );
  await r.machine.selectRoute("direct:a");
  assert.deepEqual(
    r.apiCalls.map(([n]) => n).filter((n) => n.includes("VpnSession")),
    ["startVpnSession", "stopVpnSession"],
  );
  assert.equal(r.machine.state.notice, "Switched to \u2068a\u2069.");
  r.machine.stop();
});

test("a page reloaded while the core runs takes up the tunnel's route and beats its VPN session", async () => {
  // Before the reload: an account route with its session; an imported route without one.
  const cases: [string, () => Promise<Rig>, string, number][] = [
    [
      "account route",
      () => rig({ api: { nodes: () => ({ nodes: [accountNode("n1"), accountNode("n2")] }) } }),
      "n1",
      1,
    ],
    [
      "imported route",
      () => rig({ bridge: { getSubscription: () => subscriptionOf(imported("a"), imported("b")) } }),
      "direct:a",
      0,
    ],
  ];
  for (const [name, before, route, beats] of cases) {
    const first = await before();
    await first.machine.toggleConnection();
    assert.deepEqual(
      first.named("connect").map((a) => a[0]),
      [route],
      name,
    );
    first.machine.stop();

    const again = await rig({
      core: { running: true },
      tabStorage: first.tabStorage,
      bridge: {
        getSession: () => "guest-1",
        getSubscription: () => subscriptionOf(imported("b"), imported("a")),
      },
      api: { nodes: () => ({ nodes: [accountNode("n2"), accountNode("n1")] }) },
    });
    assert.deepEqual([again.machine.state.phase, again.machine.state.selectedRouteId], ["connected", route], name);
    await again.clock.advance(30000);
    assert.deepEqual(again.apiNamed("heartbeatVpnSession"), Array(beats).fill(["guest-1", 30]), name);
    assert.equal(again.apiNamed("startVpnSession").length, 0, name);
    // A restoration keeps the tunnel's route, not the first one listed now.
    again.core.running = false;
    await again.clock.advance(2000);
    assert.deepEqual(
      again.named("connect").map((a) => a[0]),
      [route],
      name,
    );
    // A disconnect forgets the tunnel: the next reload finds nothing to take up.
    await again.machine.toggleConnection();
    assert.equal(again.tabStorage.size, 0, name);
    again.machine.stop();
  }
});

test("a page reloaded while connected goes on counting the connected time", async () => {
  const first = await rig({ bridge: { getSubscription: () => subscriptionOf(imported("a")) } });
  await first.machine.toggleConnection();
  await first.clock.advance(65_000);
  assert.equal(first.machine.state.elapsedSeconds, 65);
  first.machine.stop();

  const again = await rig({
    start: false,
    core: { running: true },
    tabStorage: first.tabStorage,
    bridge: { getSubscription: () => subscriptionOf(imported("a")) },
  });
  // The reload took five seconds.
  again.clock.nowMs = first.clock.nowMs + 5_000;
  again.machine.start();
  await again.clock.advance(0);
  assert.equal(again.machine.state.phase, "connected");
  assert.equal(again.machine.state.elapsedSeconds, 70);
  await again.clock.advance(1_000);
  assert.equal(again.machine.state.elapsedSeconds, 71);
  again.machine.stop();
});

test("smart split and tunnel mode reconnect the route that is connected", async () => {
  const r = await connectedToFastest({ connect: () => ({ ok: true, message: "", mode: "tun" }) });
  await r.machine.toggleSmartSplit();
  assert.equal(r.storage.get("qira.smartSplit"), "false");
  await r.machine.switchTunnelMode("tun");
  assert.deepEqual(
    r.named("connect").map((a) => [a[0], a[1]]),
    [
      ["n2", true],
      ["n2", false],
      ["n2", false],
    ],
  );
  assert.deepEqual(
    [r.machine.state.phase, r.machine.state.tunnelMode, r.machine.state.notice],
    ["connected", "tun", "Switched to enhanced system TUN mode."],
  );
  r.machine.stop();
});

test("a tunnel-mode switch while connected restarts the core once; a watchdog tick in the middle stays quiet", async () => {
  const core = { running: false };
  let switching = false;
  const r: Rig = await connectedToFastest(
    {
      connect: async () => {
        // The switch's connect answers 3 s later; the core is down until then.
        if (switching) await r.clock.later(3000, null);
        core.running = true;
        return { ok: true, message: "VPN 已连接。", mode: switching ? "tun" : "proxy" };
      },
    },
    core,
  );
  switching = true;
  const switched = r.machine.switchTunnelMode("tun");
  await r.clock.advance(5000);
  await switched;
  const s = r.machine.state;
  assert.deepEqual(
    r.named("connect").map((a) => a[0]),
    ["n2", "n2"],
    "one connect for the switch",
  );
  assert.deepEqual(
    [s.phase, s.connected, s.tunnelMode, s.tunnelSwitching, s.notice, s.error],
    ["connected", true, "tun", false, "Switched to enhanced system TUN mode.", ""],
  );
  await r.clock.advance(4000);
  assert.equal(r.named("connect").length, 2, "the watchdog finds the switched core running");
  r.machine.stop();
});

test("a connection made or stopped by another path shows at once; the page's own operations are not disturbed", async () => {
  const r: Rig = await rig({
    bridge: {
      getSubscription: () => subscriptionOf(imported("a")),
      // The page's own connect answers a second later.
      connect: () =>
        r.clock.later(1000, () => {
          r.core.running = true;
          return { ok: true, message: "VPN 已连接。", mode: "proxy" };
        }),
    },
  });
  // An agent connects in TUN mode, then disconnects.
  r.core.running = true;
  r.machine.onVpnStateChanged({ connected: true, mode: "tun" });
  let s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.wantConnected, s.tunnelMode], ["connected", true, true, "tun"]);
  r.core.running = false;
  r.machine.onVpnStateChanged({ connected: false, mode: null });
  s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.wantConnected], ["idle", false, false]);
  await r.clock.advance(6000);
  assert.equal(r.named("connect").length, 0, "a connection stopped on purpose is not restored");

  // The page's own connect announces itself too: its events change nothing while it runs.
  const toggled = r.machine.toggleConnection();
  await r.clock.advance(500);
  r.machine.onVpnStateChanged({ connected: false, mode: null });
  assert.equal(r.machine.state.phase, "connecting");
  await r.clock.advance(500);
  await toggled;
  r.machine.onVpnStateChanged({ connected: true, mode: "proxy" });
  s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.tunnelMode], ["connected", true, "proxy"]);
  r.machine.stop();
});

test("a tunnel another path restarts shows one reconnecting step; a route picked meanwhile replaces it", async () => {
  const routes = () => subscriptionOf(imported("a", "Alpha"), imported("b", "Beta"));
  const r: Rig = await rig({ api: noGuest, bridge: { getSubscription: routes } });
  await r.machine.selectRoute("direct:a");
  await r.machine.toggleConnection();
  // A routing change restarts the tunnel: the core reports no tunnel until the new one runs.
  r.core.running = false;
  r.machine.onVpnStateChanged({ connected: false, mode: null, nodeId: "direct:a", restarting: true });
  let s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.selectedRouteId], ["reconnecting", true, "direct:a"]);
  await r.clock.advance(6000);
  assert.equal(r.named("connect").length, 1, "no recovery is started while the restart runs");
  r.core.running = true;
  r.machine.onVpnStateChanged({ connected: true, mode: "proxy", nodeId: "direct:a", restarting: false });
  s = r.machine.state;
  assert.deepEqual([s.phase, s.connected], ["connected", true]);

  // The user picks another route during the next restart: her switch replaces it.
  r.machine.onVpnStateChanged({ connected: false, mode: null, nodeId: "direct:a", restarting: true });
  await r.machine.selectRoute("direct:b");
  s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.selectedRouteId], ["connected", true, "direct:b"]);
  assert.deepEqual(
    r.named("connect").map((a) => a[0]),
    ["direct:a", "direct:b"],
  );
  r.machine.stop();
});

test("a connect the core answers as cancelled, with no newer page operation, says so and leaves connecting", async () => {
  const r: Rig = await rig({
    api: noGuest,
    bridge: {
      getSubscription: () => subscriptionOf(imported("a")),
      // Another path (an agent's connect) took the tunnel over while this connect waited.
      connect: () => {
        r.core.running = true;
        return { ok: false, cancelled: true, message: "已取消连接。" };
      },
    },
  });
  await r.machine.toggleConnection();
  const s = r.machine.state;
  assert.deepEqual(
    [s.phase, s.connected, s.busy, s.notice],
    ["connected", true, false, "This connection request was replaced by another action."],
  );
  r.machine.stop();
});

test("the page names the node the core runs, whoever moved it there, and remembers the user's pick", async () => {
  const routes = () => subscriptionOf(imported("a", "Alpha"), imported("b", "Beta"));
  const r: Rig = await rig({ api: noGuest, bridge: { getSubscription: routes } });
  await r.machine.selectRoute("direct:a");
  assert.equal(r.storage.get("qira.selectedRouteId"), "direct:a");
  await r.machine.toggleConnection();
  assert.deepEqual([r.machine.state.connected, r.machine.state.selectedRouteId], [true, "direct:a"]);

  // An agent moves the running tunnel to another node: still connected, now through "b".
  r.machine.onVpnStateChanged({ connected: true, mode: "proxy", nodeId: "direct:b" });
  assert.deepEqual([r.machine.state.connected, r.machine.state.selectedRouteId], [true, "direct:b"]);
  assert.equal(r.storage.get("qira.selectedRouteId"), "direct:a", "an agent's move is not the user's pick");
  // An agent connects while the page shows no connection: the page takes up its node too.
  r.machine.onVpnStateChanged({ connected: false, mode: null, nodeId: null });
  r.machine.onVpnStateChanged({ connected: true, mode: "tun", nodeId: "direct:a" });
  assert.deepEqual([r.machine.state.phase, r.machine.state.selectedRouteId], ["connected", "direct:a"]);
  r.machine.stop();

  // The next start begins with the user's pick.
  const next: Rig = await rig({
    api: noGuest,
    storage: { "qira.selectedRouteId": "direct:b" },
    bridge: { getSubscription: routes },
  });
  assert.equal(next.machine.state.selectedRouteId, "direct:b");
  next.machine.stop();
});

test("a tunnel-mode switch while disconnected only stores the preference", async () => {
  const r = await rig({ api: noGuest, bridge: { getSubscription: () => subscriptionOf(imported("a")) } });
  await r.machine.switchTunnelMode("tun");
  assert.deepEqual(r.named("setTunnelMode"), [["tun"]]);
  assert.deepEqual([r.named("connect").length, r.named("disconnect").length], [0, 0]);
  assert.deepEqual([r.machine.state.tunnelMode, r.machine.state.tunnelSwitching], ["tun", false]);
  r.machine.stop();
});

test("stopForAccountChange leaves the connect button usable", async () => {
  const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) } });
  await r.machine.toggleConnection();
  await r.machine.stopForAccountChange();
  assert.deepEqual([r.machine.state.phase, r.machine.state.connected, r.machine.state.busy], ["idle", false, false]);
  assert.deepEqual(
    r.apiCalls.map(([n]) => n).filter((n) => n.includes("VpnSession")),
    ["startVpnSession", "stopVpnSession"],
  );
  await r.machine.toggleConnection();
  assert.equal(r.named("connect").length, 2, "a later connect is not refused");
  assert.equal(r.machine.state.phase, "connected");
  r.machine.stop();
});

test("two callers of ensureGuestSession share one request; a failure is not kept", async () => {
  let fail = true;
  const r = await rig({
    start: false,
    api: {
      createGuest: () => (fail ? Promise.reject(apiError(503, "down")) : { token: "g", account: guestAccount() }),
    },
  });
  const failed = await Promise.allSettled([r.machine.ensureGuestSession(), r.machine.ensureGuestSession()]);
  assert.deepEqual(
    failed.map((f) => f.status),
    ["rejected", "rejected"],
  );
  fail = false;
  const [a, b] = await Promise.all([r.machine.ensureGuestSession(), r.machine.ensureGuestSession()]);
  assert.equal(a, b);
  assert.equal(r.apiNamed("createGuest").length, 2, "one request per attempt");
  assert.deepEqual(r.named("setSession"), [["g"]]);
  assert.equal(await r.machine.ensureGuestSession(), a, "the settled answer is reused");
  assert.equal(r.apiNamed("createGuest").length, 2);
});

test("the start-up replaces a stored token the server refuses with a guest", async () => {
  const r = await rig({
    bridge: { getSession: () => "old-token" },
    api: {
      account: (token: string) =>
        token === "old-token" ? Promise.reject(apiError(401, "expired")) : { account: guestAccount() },
    },
  });
  assert.equal(r.named("clearSession").length, 1);
  assert.equal(r.machine.state.token, "guest-1");
  assert.deepEqual(r.named("setSession"), [["guest-1"], ["guest-1"]]);
  assert.equal(r.machine.state.error, "");
  // Without network the browser's fetch failure gives way to the page's own text.
  const offline = await rig({ api: { createGuest: () => Promise.reject(new TypeError("Failed to fetch")) } });
  assert.equal(
    offline.machine.state.error,
    "Could not initialize guest session. Please check your network and try again. You can also import a subscription link and use its routes.",
  );
});

test("latency batch: progress of the current run only, applied once per frame; the fastest is selected while disconnected", async () => {
  const r = await rig({
    api: { nodes: () => ({ nodes: [accountNode("n1", "Tokyo"), accountNode("n2", "Osaka")] }) },
    bridge: {
      getSubscription: () => subscriptionOf(imported("a", "Home")),
      pingNodes: () => r.clock.later(1000, { results: { "direct:a": 80.4, n1: 35, n2: 35 } }),
    },
  });
  const renders: number[] = [];
  r.machine.subscribe(() => renders.push(r.clock.now()));
  const batch = r.machine.runLatencyBatch();
  await r.clock.advance(0);
  const [ids, token, nodes, runId] = r.named("pingNodes")[0] as [string[], string, unknown[], string];
  assert.deepEqual(
    [ids, token, (nodes as { id: string }[]).map((n) => n.id)],
    [["direct:a", "n1", "n2"], "guest-1", ["n1", "n2"]],
  );
  assert.equal(r.machine.state.notice, "Testing 3 routes in parallel…");
  renders.length = 0;
  for (let i = 0; i < 500; i += 1) r.machine.onPingProgress({ runId, nodeId: "n1", latencyMs: 40 + i / 2 });
  r.machine.onPingProgress({ runId: "older-run", nodeId: "n2", latencyMs: 5 });
  r.machine.onPingProgress({ runId, nodeId: "direct:a", latencyMs: "x" });
  await r.clock.advance(20);
  assert.equal(renders.length, 1, "one state change for the whole burst");
  assert.deepEqual(r.machine.state.latencies, { n1: 290, "direct:a": null });
  assert.deepEqual([...r.machine.state.pinging], ["n2"]);
  await r.clock.advance(1000);
  await batch;
  assert.deepEqual(r.machine.state.latencies, { "direct:a": 80, n1: 35, n2: 35 });
  assert.equal(r.machine.state.selectedRouteId, "n1", "a tie favours the route listed first");
  assert.equal(r.machine.state.notice, "⚡ Selected fastest route: \u2068Tokyo\u2069 (35 ms)");
  assert.deepEqual([r.machine.state.batchRunning, r.machine.state.pinging.size], [false, 0]);
  // Connected, a batch leaves the selection alone.
  await r.machine.toggleConnection();
  await r.machine.selectRoute("direct:a");
  const again = r.machine.runLatencyBatch();
  await r.clock.advance(1000);
  await again;
  assert.equal(r.machine.state.selectedRouteId, "direct:a");
  assert.equal(r.machine.state.notice, "⚡ Fastest route: \u2068Tokyo\u2069 (35 ms)");
  r.machine.stop();
});

test("latency batch: a core that refuses the whole batch is said once, and no route is marked as timed out", async () => {
  const refusal = "测速内核拒绝了整批线路：start service: initialize DNS server[0]: invalid server address: :53";
  for (const [failure, error, notice] of [
    [refusal, refusal, ""],
    ["无法启动批量测速核心：No such file or directory", "", "Speed check could not finish. Please try again."],
  ]) {
    const r = await rig({
      api: noGuest,
      bridge: {
        getSubscription: () => subscriptionOf(imported("a"), imported("b")),
        pingNodes: () => Promise.reject(failure),
      },
    });
    await r.machine.runLatencyBatch();
    const s = r.machine.state;
    assert.deepEqual([s.error, s.notice], [error, notice], failure);
    assert.deepEqual(s.latencies, {}, failure);
    assert.deepEqual([s.batchRunning, s.pinging.size], [false, 0], failure);
    r.machine.stop();
  }
});

test("route test: three probes, the median of the successes, the stored measurement", async () => {
  const answers = [
    { ok: true, latencyMs: 100 },
    { ok: false, latencyMs: 999 },
    { ok: true, latencyMs: 121 },
  ];
  const r = await rig({
    api: noGuest,
    bridge: { getSubscription: () => subscriptionOf(imported("a")), testConnection: () => answers.shift()! },
  });
  await r.machine.runRouteTest();
  const s = r.machine.state;
  assert.equal(s.notice, "Route check passed (2/3), median 111 ms.");
  assert.equal(s.latencies["direct:a"], 111);
  const stored = JSON.parse(r.storage.get("qira.lastLineMeasurement")!);
  assert.deepEqual(stored, {
    time: "2026-01-01T00:00:00.000Z",
    version: "1.0.6",
    samples: [100, null, 121],
    medianMs: 110.5,
    successCount: 2,
    mode: "probe",
  });
  assert.deepEqual(s.lastLineMeasurement, stored);
  assert.equal(s.routeTesting, false);
  // Nothing to test: only the error.
  const empty = await rig({ api: noGuest });
  await empty.machine.runRouteTest();
  assert.equal(empty.machine.state.error, "Import a subscription or sign in first.");
  assert.equal(empty.named("testConnection").length, 0);
});

test("selecting the chain exit clears it", async () => {
  const r = await rig({
    api: noGuest,
    storage: { "qira.chainExitNodeId": "direct:b" },
    bridge: { getSubscription: () => subscriptionOf(imported("a"), imported("b")) },
  });
  assert.equal(r.machine.state.chainExitId, "direct:b");
  await r.machine.selectRoute("direct:b");
  assert.equal(r.machine.state.chainExitId, "");
  assert.equal(r.storage.has("qira.chainExitNodeId"), false);
  assert.equal(r.machine.state.notice, "Selected \u2068b\u2069. Press the power button to connect.");
});

test("a connect clears the notice that told how to connect; a warning waiting to be dismissed stays", async () => {
  const r = await rig({
    api: noGuest,
    bridge: { getSubscription: () => subscriptionOf(imported("a"), imported("b")) },
  });
  await r.machine.selectRoute("direct:b");
  assert.equal(r.machine.state.notice, "Selected \u2068b\u2069. Press the power button to connect.");
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.connected, true);
  assert.equal(r.machine.state.notice, "");
  r.machine.showNotice("Keep this in mind.", true);
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.connected, false);
  assert.equal(r.machine.state.notice, "Keep this in mind.");
});

test("auto-connect at start runs once, 700 ms after the loads, and not without routes", async () => {
  for (const withRoutes of [true, false]) {
    const r = await rig({
      api: noGuest,
      storage: { "qira.autoConnect": "true" },
      bridge: { getSubscription: () => (withRoutes ? subscriptionOf(imported("a")) : emptySubscription()) },
    });
    await r.clock.advance(699);
    assert.equal(r.named("connect").length, 0);
    await r.clock.advance(1);
    assert.equal(r.named("connect").length, withRoutes ? 1 : 0);
    r.machine.stop();
  }
});
