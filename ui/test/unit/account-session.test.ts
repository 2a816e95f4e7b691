import { test } from "node:test";
import assert from "node:assert/strict";
import { emptySubscription } from "../../src/bridge.ts";
import { accountNode, apiError, guestAccount, imported, rig, subscriptionOf, type Rig } from "./connection-fakes.ts";

test("sign-out stops the tunnel and the server session, clears the vault and switches to a new guest", async () => {
  const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) } });
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.connected, true);
  r.calls.length = 0;
  r.apiCalls.length = 0;
  let signedOutAt = -1;
  await r.machine.signOut(() => (signedOutAt = r.calls.length));
  const order = [...r.calls, ...r.apiCalls].map(([n]) => n);
  assert.deepEqual(r.apiCalls.map(([n, args]) => [n, args[0]]).slice(0, 3), [
    ["stopVpnSession", "guest-1"],
    ["logoutDevice", "guest-1"],
    ["buildDevice", undefined],
  ]);
  assert.ok(order.indexOf("disconnect") >= 0 && r.named("clearSession").length === 1);
  assert.equal(
    signedOutAt,
    r.calls.findIndex(([n]) => n === "clearSession") + 1,
    "the page leaves once the vault is cleared",
  );
  const s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.wantConnected, s.token], ["idle", false, false, "guest-2"]);
  assert.equal(s.notice, "Signed out and switched back to guest mode.");

  // A tunnel that cannot be stopped keeps the session.
  const stuck = await rig({ bridge: { disconnect: () => Promise.reject("无法停止内核。") } });
  await stuck.machine.signOut();
  assert.equal(stuck.named("clearSession").length, 0);
  assert.equal(stuck.machine.state.token, "guest-1");
  assert.equal(stuck.machine.state.error, "无法停止内核。");
  // Without a new guest the page says it signed out.
  const offline = await rig();
  offline.deps.api.createGuest = () => Promise.reject(new TypeError("Failed to fetch"));
  await offline.machine.signOut();
  assert.equal(offline.machine.state.token, null);
  assert.equal(offline.machine.state.notice, "Signed out.");
});

test("a deleted account stops the tunnel and leaves the page signed out without a guest", async () => {
  const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) } });
  await r.machine.toggleConnection();
  const guests = r.apiNamed("createGuest").length;
  await r.machine.forgetDeletedAccount();
  const s = r.machine.state;
  assert.deepEqual([s.phase, s.connected, s.token, s.account, s.accountRoutes.length], ["idle", false, null, null, 0]);
  assert.equal(r.core.running, false);
  assert.equal(r.named("clearSession").length, 1);
  await r.clock.advance(60_000);
  assert.equal(r.apiNamed("createGuest").length, guests, "no guest is created");
  assert.equal(r.apiNamed("heartbeatVpnSession").length, 0, "the heartbeat stopped with the account");
  r.machine.stop();
});

test("the tokens the page holds: the heartbeat follows the current one, and a failed start keeps the stored one", async () => {
  const cases: { name: string; run(): Promise<void> }[] = [
    {
      name: "a password change while connected: the heartbeat and the stop use the new token",
      async run() {
        const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) } });
        await r.machine.toggleConnection();
        await r.machine.completeSignIn({ token: "changed-1", account: guestAccount("acct-1", false) }, "");
        await r.clock.advance(30_000);
        assert.deepEqual(r.apiNamed("heartbeatVpnSession"), [["changed-1", 30]]);
        await r.machine.toggleConnection();
        assert.deepEqual(r.apiNamed("stopVpnSession"), [["changed-1"]]);
        r.machine.stop();
      },
    },
    {
      name: "a 401 for the old token, answered after a guest was bound, keeps the new session",
      async run() {
        const r: Rig = await rig({
          api: {
            nodes: () => ({ nodes: [accountNode("n1")] }),
            heartbeatVpnSession: (token: string) =>
              token === "guest-1" ? r.clock.later(5000, () => Promise.reject(apiError(401, "expired"))) : {},
          },
        });
        await r.machine.toggleConnection();
        await r.clock.advance(30_000);
        await r.machine.completeSignIn({ token: "bound-1", account: guestAccount("acct-1", false) }, "");
        await r.clock.advance(5000);
        const s = r.machine.state;
        assert.deepEqual([s.phase, s.token, s.error], ["connected", "bound-1", ""]);
        assert.deepEqual([r.named("clearSession").length, r.named("disconnect").length], [0, 0]);
        r.machine.stop();
      },
    },
    {
      name: "a vault that cannot be read at start-up: the error shows and no guest overwrites the session",
      async run() {
        const r = await rig({ bridge: { getSession: () => Promise.reject("无法读取钥匙串。") } });
        const s = r.machine.state;
        assert.deepEqual([s.token, s.error], [null, "无法读取钥匙串。"]);
        assert.deepEqual([r.apiNamed("createGuest").length, r.named("setSession").length], [0, 0]);
        // A connect reading the vault again fails the same way.
        await r.machine.toggleConnection();
        assert.deepEqual([r.machine.state.phase, r.machine.state.error], ["failed", "无法读取钥匙串。"]);
        assert.deepEqual([r.apiNamed("createGuest").length, r.named("setSession").length], [0, 0]);
      },
    },
    {
      name: "an offline start, then a connect: the stored session is adopted before connecting",
      async run() {
        let online = false;
        const stored = guestAccount("acct-9", false);
        const r = await rig({
          bridge: { getSession: () => "stored-1" },
          api: {
            account: () => (online ? { account: stored } : Promise.reject(new TypeError("Failed to fetch"))),
            nodes: () => ({ nodes: [accountNode("n1")] }),
          },
        });
        assert.deepEqual([r.machine.state.token, r.named("clearSession").length], [null, 0]);
        assert.deepEqual([r.machine.state.accountOffline, r.machine.state.error], [true, ""]);
        online = true;
        await r.machine.toggleConnection();
        const s = r.machine.state;
        assert.deepEqual([s.phase, s.token, s.account?.id, s.error], ["connected", "stored-1", "acct-9", ""]);
        assert.equal(r.apiNamed("createGuest").length, 0);
        assert.deepEqual(r.named("connect")[0][2], "stored-1");
        assert.deepEqual(r.apiNamed("startVpnSession"), [["stored-1"]]);
        await r.clock.advance(30_000);
        assert.deepEqual(r.apiNamed("heartbeatVpnSession"), [["stored-1", 30]]);
        await r.machine.toggleConnection();
        assert.deepEqual(r.apiNamed("stopVpnSession"), [["stored-1"]]);
        r.machine.stop();
      },
    },
  ];
  for (const c of cases) await test(c.name, c.run);
});

test("a node list answered for a session that ended meanwhile is dropped", async () => {
  // [case, what ends the first session while its node list is loading]
  const cases: [string, (r: Rig) => Promise<void>][] = [
    ["sign-out", (r) => r.machine.signOut()],
    [
      "another account signs in",
      (r) => r.machine.completeSignIn({ token: "other-1", account: guestAccount("acct-7", false) }, ""),
    ],
  ];
  for (const [name, endSession] of cases) {
    const r: Rig = await rig({
      start: false,
      api: {
        nodes: (token: string) =>
          token === "guest-1"
            ? r.clock.later(30_000, { nodes: [accountNode("old-1"), accountNode("old-2")], defaultNodeId: "old-1" })
            : { nodes: [] },
      },
    });
    r.machine.start();
    await r.clock.advance(1000);
    assert.equal(r.machine.state.token, "guest-1", name);
    await endSession(r);
    await r.clock.advance(40_000);
    const s = r.machine.state;
    assert.notEqual(s.token, "guest-1", name);
    assert.deepEqual([s.accountRoutes, s.accountListArrived, s.selectedRouteId], [[], false, ""], name);
    assert.ok(
      r.apiNamed("nodes").every(([token]) => token === "guest-1" || token === s.token),
      `${name}: no reload for the old session`,
    );
    assert.equal(r.apiNamed("nodes").filter(([token]) => token === "guest-1").length, 1, name);
    r.machine.stop();
  }
});

test("a stored session the account server cannot confirm is shown offline and retried with back-off until it answers", async () => {
  // [case, seconds after the start when the server answers again, seconds of the tries until then]
  const cases: [string, number, number[]][] = [
    ["the server stays away", Infinity, [0, 5, 15, 35, 75, 155, 315, 615, 915]],
    ["the server is back after 12 s", 12, [0, 5, 15]],
  ];
  for (const [name, backAfter, expected] of cases) {
    const tries: number[] = [];
    const clock = { now: () => 0 };
    const r: Rig = await rig({
      start: false,
      bridge: { getSession: () => "stored-1" },
      api: {
        account: () => {
          const at = clock.now();
          tries.push(at);
          return at >= backAfter
            ? { account: guestAccount("acct-9", false) }
            : Promise.reject(new TypeError("Failed to fetch"));
        },
      },
    });
    const start = r.clock.now();
    clock.now = () => (r.clock.now() - start) / 1000;
    r.machine.start();
    await r.clock.advance(0);
    assert.deepEqual(
      [r.machine.state.accountOffline, r.machine.state.token, r.machine.state.error],
      [true, null, ""],
      name,
    );
    await r.clock.advance(1000_000);
    const signedIn = backAfter !== Infinity;
    // A sign-in fetches the account once more after registering the device.
    assert.deepEqual(signedIn ? tries.slice(0, -1) : tries, expected, name);
    const s = r.machine.state;
    assert.deepEqual(
      [s.accountOffline, s.token, s.account?.id ?? null, s.error],
      signedIn ? [false, "stored-1", "acct-9", ""] : [true, null, null, ""],
      name,
    );
    assert.deepEqual([r.apiNamed("createGuest").length, r.named("clearSession").length], [0, 0], name);
    r.machine.stop();
  }
});

test("without the account server a subscription user sees no account error; the others are pointed to a subscription", async () => {
  // [case, imported routes, error at start]
  const cases: [string, boolean, string][] = [
    ["routes from a subscription", true, ""],
    [
      "no routes at all",
      false,
      "Could not initialize guest session. Please check your network and try again. You can also import a subscription link and use its routes.",
    ],
  ];
  for (const [name, withSubscription, error] of cases) {
    const r = await rig({
      api: { createGuest: () => Promise.reject(new TypeError("Failed to fetch")) },
      bridge: { getSubscription: () => (withSubscription ? subscriptionOf(imported("a")) : emptySubscription()) },
    });
    assert.deepEqual([r.machine.state.token, r.machine.state.error], [null, error], name);
    if (withSubscription) {
      await r.machine.toggleConnection();
      assert.deepEqual([r.machine.state.phase, r.machine.state.error], ["connected", ""], `${name}: no session needed`);
    }
    r.machine.stop();
  }
});

test("the route list's reload signs in first when the start could not", async () => {
  let online = false;
  const r = await rig({
    api: {
      createGuest: () =>
        online
          ? { token: "guest-9", account: guestAccount("acct-9") }
          : Promise.reject(new TypeError("Failed to fetch")),
      nodes: () => ({ nodes: [accountNode("n1")] }),
    },
  });
  assert.equal(r.machine.state.token, null);
  await r.machine.reloadAccountRoutes();
  assert.match(r.machine.state.error, /^Could not initialize guest session/);
  online = true;
  await r.machine.reloadAccountRoutes();
  const s = r.machine.state;
  assert.deepEqual([s.token, s.accountRoutes.map((n) => n.id), s.error], ["guest-9", ["n1"], ""]);
  r.machine.stop();
});
