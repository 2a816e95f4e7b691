import { test } from "node:test";
import assert from "node:assert/strict";
import { emptySubscription } from "../../src/bridge.ts";
import { accountNode, apiError, guestAccount, imported, rig } from "./connection-fakes.ts";

const subscriptionOf = (...nodes: object[]) => ({ ...emptySubscription(), configured: true, url: "https://sub.example.com/s", updatedAt: new Date().toISOString(), nodes });

test("refreshing routes keeps a selection that is still listed and replaces one that is gone", async () => {
  // [case, selection, account routes after, imported routes after, selection after]
  const cases: [string, string, string[], string[], string][] = [
    ["a listed account route stays", "n2", ["n1", "n2"], ["a"], "n2"],
    ["an account route that is gone: first imported", "n3", ["n1", "n2"], ["a"], "direct:a"],
    ["an account route that is gone, nothing imported: first account route", "n3", ["n1", "n2"], [], "n1"],
    ["a listed imported route stays", "direct:b", ["n1"], ["a", "b"], "direct:b"],
    ["an imported route that is gone: first imported", "direct:c", ["n1"], ["a", "b"], "direct:a"],
    ["auto: first imported", "", ["n1"], ["a"], "direct:a"],
    ["nothing listed", "n1", [], [], ""],
  ];
  for (const [name, selected, accountIds, importedIds, expected] of cases) {
    let accountList = ["n1", "n2", "n3"];
    let importedList: string[] = [];
    const r = await rig({
      api: {
        nodes: () => ({ nodes: accountList.map((id) => accountNode(id)) }),
        account: () => ({ account: { ...guestAccount("acct-1"), maxDevices: 8 } }),
      },
      bridge: { getSubscription: () => subscriptionOf(...importedList.map((id) => imported(id))) },
    });
    r.machine.applyNodeList({ nodes: accountList.map((id) => accountNode(id)) });
    await r.machine.selectRoute(selected);
    accountList = accountIds;
    importedList = importedIds;
    await r.machine.refreshRoutes();
    const s = r.machine.state;
    assert.equal(s.selectedRouteId, expected, name);
    assert.deepEqual(s.accountRoutes.map((n) => n.id), accountIds, name);
    assert.equal(s.maxDevices, 8, "the account record is reloaded too");
    assert.equal(s.notice, "Account routes and local subscription refreshed.");
    assert.equal(s.formBusy, false);
    r.machine.stop();
  }
});

test("a refresh whose account reload fails shows the server's message", async () => {
  const r = await rig({ api: { account: () => Promise.reject(apiError(503, "维护中。")) } });
  await r.machine.refreshRoutes();
  assert.equal(r.machine.state.error, "维护中。");
  assert.equal(r.machine.state.formBusy, false);
  const offline = await rig({ api: { account: () => Promise.reject(new TypeError("Failed to fetch")) } });
  await offline.machine.refreshRoutes();
  assert.equal(offline.machine.state.error, "Could not refresh routes. Try again later.");
});

test("sign-out stops the tunnel and the server session, clears the vault and switches to a new guest", async () => {
  const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) } });
  await r.machine.toggleConnection();
  assert.equal(r.machine.state.connected, true);
  r.calls.length = 0;
  r.apiCalls.length = 0;
  let signedOutAt = -1;
  await r.machine.signOut(() => (signedOutAt = r.calls.length));
  const order = [...r.calls, ...r.apiCalls].map(([n]) => n);
  assert.deepEqual(r.apiCalls.map(([n, args]) => [n, args[0]]).slice(0, 3), [["stopVpnSession", "guest-1"], ["logoutDevice", "guest-1"], ["buildDevice", undefined]]);
  assert.ok(order.indexOf("disconnect") >= 0 && r.named("clearSession").length === 1);
  assert.equal(signedOutAt, r.calls.findIndex(([n]) => n === "clearSession") + 1, "the page leaves once the vault is cleared");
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
