import { test } from "node:test";
import assert from "node:assert/strict";
import type { ConnectAnswer, SessionCounters } from "../../src/connection/common.ts";
import { accountNode, apiError, imported, rig, subscriptionOf, type Rig } from "./connection-fakes.ts";

const vpnSessionCalls = (r: Rig) => r.apiCalls.map(([n]) => n).filter((n) => n.includes("VpnSession"));

test("a failed route switch shows what the core runs, and the watchdog keeps watching it", async () => {
  // [case, account-server answer to the new route's VPN session, core answer to its connect,
  //  core still running afterwards, error shown]
  const cases: [string, () => Promise<SessionCounters> | SessionCounters, () => ConnectAnswer, boolean, string][] = [
    [
      "device limit (403)",
      () => Promise.reject(apiError(403, "设备数已达上限。", "device_limit")),
      () => ({ ok: true }),
      true,
      "Failed to switch to \u2068n1\u2069: The account's limit of devices online is reached.",
    ],
    [
      "server error (500)",
      () => Promise.reject(apiError(500, "")),
      () => ({ ok: true }),
      true,
      "Failed to switch to \u2068n1\u2069: Connection failed.",
    ],
    [
      "network failure",
      () => Promise.reject(new TypeError("Failed to fetch")),
      () => ({ ok: true }),
      true,
      "Failed to switch to \u2068n1\u2069: Cannot reach the account server. Check your network and try again.",
    ],
    [
      "the core refuses the new route",
      () => ({ maxDevices: 5, onlineDevices: 1 }),
      () => ({ ok: false, message: "节点不可用。" }),
      false,
      "Failed to switch to \u2068n1\u2069: 节点不可用。",
    ],
    [
      "nothing answers through the new route",
      () => ({ maxDevices: 5, onlineDevices: 1 }),
      () => ({
        ok: false,
        message:
          "VPN 隧道已启动，但公网连通性检查失败：https://www.gstatic.com/generate_204：error sending request for url (https://www.gstatic.com/generate_204)：Failure when receiving data from the peer：Proxy CONNECT aborted",
      }),
      false,
      "Failed to switch to \u2068n1\u2069: The route's server did not answer the connectivity check. The check reported: \u2068https://www.gstatic.com/generate_204: Failure when receiving data from the peer: Proxy CONNECT aborted\u2069",
    ],
  ];
  for (const [name, startVpnSession, refusedConnect, running, error] of cases) {
    const r: Rig = await rig({
      api: { nodes: () => ({ nodes: [accountNode("n1")] }), startVpnSession },
      bridge: {
        getSubscription: () => subscriptionOf(imported("a")),
        connect: (route: string) => {
          if (route !== "direct:a") return refusedConnect();
          r.core.running = true;
          return { ok: true, message: "VPN 已连接。" };
        },
      },
    });
    await r.machine.toggleConnection();
    await r.machine.selectRoute("n1");
    const s = r.machine.state;
    assert.deepEqual(
      [s.phase, s.connected, s.wantConnected, s.busy, s.error],
      [running ? "connected" : "failed", running, running, false, error],
      name,
    );
    assert.equal(r.core.running, running, name);
    assert.equal(s.selectedRouteId, running ? "direct:a" : "n1", `${name}: the route shown is the one that runs`);
    assert.equal(r.named("disconnect").length, running ? 0 : 1, name);
    assert.deepEqual(vpnSessionCalls(r), running ? ["startVpnSession"] : ["startVpnSession", "stopVpnSession"], name);
    await r.clock.advance(10_000);
    assert.equal(r.machine.state.phase, running ? "connected" : "failed", `${name}: 10 s later`);
    assert.equal(r.named("connect").length, running ? 1 : 2, `${name}: nothing restored while the core runs`);
    if (running) {
      // The old tunnel stops by itself: the watchdog restores it on its own route.
      r.core.running = false;
      await r.clock.advance(2000);
      assert.deepEqual(
        r.named("connect").map((a) => a[0]),
        ["direct:a", "direct:a"],
        name,
      );
      assert.equal(r.machine.state.notice, "Connection restored.", name);
    }
    r.machine.stop();
  }
});

test("a heartbeat refused while another operation waits on the core never leaves the page locked", async () => {
  // Each operation waits 5 s on the core; the heartbeat is refused 1 s into the wait.
  const operations: [string, (r: Rig) => Promise<void>][] = [
    ["disconnect", (r) => r.machine.toggleConnection()],
    ["route switch", (r) => r.machine.selectRoute("n2")],
    ["smart split", (r) => r.machine.toggleSmartSplit()],
    ["network check", (r) => r.machine.networkCheck()],
    ["sign-out", (r) => r.machine.signOut()],
  ];
  for (const status of [401, 403, 429]) {
    for (const [name, run] of operations) {
      const label = `${name}, ${status}`;
      let slow = false;
      const r: Rig = await rig({
        api: {
          nodes: () => ({ nodes: [accountNode("n1"), accountNode("n2")] }),
          heartbeatVpnSession: () => Promise.reject(apiError(status, "")),
        },
        bridge: {
          disconnect: async () => {
            if (slow) await r.clock.later(5000, null);
            r.core.running = false;
            return null;
          },
          testConnection: () => r.clock.later(5000, { ok: false }),
        },
      });
      await r.machine.toggleConnection();
      assert.equal(r.machine.state.phase, "connected", label);
      await r.clock.advance(29_000);
      slow = true;
      const operation = run(r);
      await r.clock.advance(12_000);
      await operation;
      slow = false;
      const s = r.machine.state;
      assert.equal(r.apiNamed("heartbeatVpnSession").length, 1, label);
      assert.deepEqual([s.phase, s.connected, s.busy, r.machine.operationBusy], ["idle", false, false, false], label);
      // The orb works again.
      await r.machine.toggleConnection();
      assert.deepEqual([r.machine.state.phase, r.machine.state.connected], ["connected", true], label);
      r.machine.stop();
    }
  }
});

test("a failed smart-split change says the tunnel is down only when it is", async () => {
  // [case, the core's disconnect, its connect after the first one, phase, error]
  const cases: [string, () => unknown, () => ConnectAnswer, string, string][] = [
    [
      "the old tunnel cannot be stopped",
      () => Promise.reject("无法停止内核。"),
      () => ({ ok: true }),
      "connected",
      "无法停止内核。",
    ],
    [
      "the new tunnel cannot be started",
      () => null,
      () => ({ ok: false, message: "节点不可用。" }),
      "failed",
      "节点不可用。 Disconnected.",
    ],
  ];
  for (const [name, disconnect, reconnect, phase, error] of cases) {
    let first = true;
    const r: Rig = await rig({
      api: { nodes: () => ({ nodes: [accountNode("n1")] }) },
      bridge: {
        disconnect: async () => {
          await disconnect();
          r.core.running = false;
          return null;
        },
        connect: () => {
          if (!first) return reconnect();
          first = false;
          r.core.running = true;
          return { ok: true, message: "VPN 已连接。" };
        },
      },
    });
    await r.machine.toggleConnection();
    await r.machine.toggleSmartSplit();
    const s = r.machine.state;
    assert.deepEqual(
      [s.phase, s.connected, s.wantConnected, s.busy, s.error],
      [phase, phase === "connected", phase === "connected", false, error],
      name,
    );
    assert.equal(s.smartSplit, false, `${name}: the next connect uses the new setting`);
    r.machine.stop();
  }
});
