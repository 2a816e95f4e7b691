import { test } from "node:test";
import assert from "node:assert/strict";
import { accountNode, rig } from "./connection-fakes.ts";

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
