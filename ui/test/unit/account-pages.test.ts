import { test } from "node:test";
import assert from "node:assert/strict";
import { AccountController, keptSession, type AccountClient, type AccountTab } from "../../src/account/controller.ts";
import type { AccountRecord, DeviceEntry } from "../../src/api.ts";
import {
  accountNode,
  apiError,
  guestAccount,
  recorder,
  rig,
  type Call,
  type RigOptions,
  type Script,
} from "./connection-fakes.ts";

const member = (over: Partial<AccountRecord> = {}): AccountRecord => ({
  ...guestAccount("acct-9", false),
  hasPassword: true,
  email: "ana@example.org",
  ...over,
});
const device = (id: string, isOnline: boolean, isCurrent = false): DeviceEntry => ({
  id,
  name: id,
  platform: "linux",
  isOnline,
  isCurrent,
  lastSeenAt: "",
});
const submit = { preventDefault() {} } as Event;

// The account pages over a real connection machine on a fake clock, with a scripted account server.
async function pagesRig(api: Script<AccountClient> = {}, options: RigOptions = {}) {
  const r = await rig({ api: { nodes: () => ({ nodes: [accountNode("n1")] }) }, ...options });
  const serverCalls: Call[] = [];
  const clipboard: string[] = [];
  const tabs: AccountTab[] = [];
  let clipboardWorks = true;
  const client = recorder<AccountClient>(
    {
      buildDevice: () => ({ id: "device-1", name: "Linux · MIVRA · DEVI", platform: "linux" }),
      registerDevice: () => ({}),
      devices: () => ({ devices: [], maxDevices: 5, onlineCount: 0 }),
    },
    api,
    serverCalls,
  );
  const pages = new AccountController({
    api: client,
    session: r.machine,
    clock: r.clock,
    t: (_zh, en) => en,
    language: () => "en",
    writeClipboard: async (text) => {
      if (!clipboardWorks) throw new Error("denied");
      clipboard.push(text);
    },
    setTab: (tab) => void tabs.push(tab),
    tab: () => tabs.at(-1) ?? "connection",
  });
  return {
    ...r,
    pages,
    serverCalls,
    clipboard,
    tabs,
    refuseClipboard: () => void (clipboardWorks = false),
    server: (name: string) => serverCalls.filter(([n]) => n === name).map(([, args]) => args),
  };
}

test("a code sign-in ends the running tunnel only once the server accepted the code", async () => {
  const r = await pagesRig({
    codeLogin: (code: string) =>
      code === "MIVR-GOOD-CODE-0001"
        ? { token: "user-1", account: member() }
        : Promise.reject(apiError(401, "激活码无效。", "invalid_code")),
  });
  await r.machine.toggleConnection();
  r.calls.length = 0;

  r.pages.setField("code", "MIVR-BAD0-CODE-0001");
  await r.pages.submitAuthForm(submit);
  assert.equal(r.machine.state.connected, true, "a refused code leaves the tunnel running");
  assert.equal(r.named("disconnect").length, 0);
  assert.equal(r.machine.state.error, "The code is invalid or has expired.", "the refusal by its code");
  assert.ok(r.pages.ownsMessage(r.machine.state.error), "the sign-in card shows its own failure");
  assert.equal(r.pages.state.fields.code, "MIVR-BAD0-CODE-0001", "the code stays for a correction");
  assert.equal(r.machine.state.formBusy, false);

  r.pages.setField("code", "MIVR-GOOD-CODE-0001");
  await r.pages.submitAuthForm(submit);
  assert.ok(r.named("disconnect").length > 0, "a new account's session ends the old tunnel");
  assert.deepEqual([r.machine.state.token, r.machine.state.account?.id], ["user-1", "acct-9"]);
  assert.equal(r.pages.state.fields.code, "");
  assert.equal(r.machine.state.notice, "Signed in with your activation code.");
  r.machine.showError("The core stopped.");
  assert.equal(r.pages.ownsMessage("The core stopped."), false, "other pages' messages stay in the notice bar");
});

test("a password reset by e-mail signs the account out and leaves the e-mail as the user name", async () => {
  const r = await pagesRig({
    forgotPassword: () => ({ message: "Code sent." }),
    resetPassword: () => ({ message: "Password changed." }),
  });
  await r.machine.completeSignIn({ token: "user-1", account: member() }, "");
  r.pages.forgotPassword();
  assert.deepEqual([r.pages.state.authView, r.pages.state.fields.email], ["forgot", "ana@example.org"]);
  await r.pages.submitAuthForm(submit);
  assert.deepEqual(r.server("forgotPassword"), [["ana@example.org", "en"]]);
  assert.deepEqual([r.pages.state.authView, r.machine.state.notice], ["reset", "Code sent."]);

  r.pages.setField("emailCode", "123456");
  r.pages.setField("password", "new-secret");
  await r.pages.submitAuthForm(submit);
  assert.deepEqual(r.server("resetPassword"), [["ana@example.org", "123456", "new-secret"]]);
  const { authView, loginMode, guestTab, fields } = r.pages.state;
  assert.deepEqual([authView, loginMode, guestTab], ["login", "password", "signin"]);
  assert.deepEqual([fields.username, fields.password, fields.emailCode], ["ana@example.org", "", ""]);
  assert.notEqual(r.machine.state.token, "user-1", "the old session is over");
  assert.equal(r.machine.state.notice, "Password changed.");
});

test("the sign-in code asks for the password, and its copied mark lasts two seconds", async () => {
  const r = await pagesRig({ revealActivationCode: () => ({ activationCode: "MIVR-AAAA-BBBB-CCCC" }) });
  await r.machine.completeSignIn(
    { token: "user-1", account: member({ activationCode: "MIVR-••••-••••-CCCC", activationCodeMasked: true }) },
    "",
  );

  const cancelled = r.pages.copySignInCode();
  r.pages.state.passwordRequest!.answer(null);
  await cancelled;
  assert.deepEqual(
    [r.server("revealActivationCode").length, r.clipboard.length],
    [0, 0],
    "a cancelled question asks nothing",
  );

  const copied = r.pages.copySignInCode();
  assert.equal(r.pages.state.passwordRequest!.passwordLabel, "Current password");
  r.pages.state.passwordRequest!.answer("secret");
  await copied;
  assert.deepEqual(r.server("revealActivationCode"), [["user-1", "secret"]]);
  assert.deepEqual(r.clipboard, ["MIVR-AAAA-BBBB-CCCC"]);
  assert.equal(r.machine.state.account?.activationCode, "MIVR-AAAA-BBBB-CCCC", "the revealed code is kept");
  assert.equal(r.pages.state.passwordRequest, null);
  assert.equal(r.pages.state.codeCopied, true);
  await r.clock.advance(1999);
  assert.equal(r.pages.state.codeCopied, true);
  await r.clock.advance(1);
  assert.equal(r.pages.state.codeCopied, false);

  // The code is known now: no question, and without a clipboard the code is shown instead.
  r.refuseClipboard();
  await r.pages.copySignInCode();
  assert.equal(r.server("revealActivationCode").length, 1);
  assert.equal(r.machine.state.notice, "MIVR-AAAA-BBBB-CCCC");
});

test("the devices page lists the account's devices and signs one out", async () => {
  const list = [device("this", true, true), device("laptop", true), device("phone", false)];
  let refuse = false;
  const r = await pagesRig({
    devices: () => ({ devices: list, maxDevices: 8, onlineCount: 2 }),
    revokeDevice: () => (refuse ? Promise.reject(apiError(409, "该设备正在同步。")) : {}),
  });
  await r.pages.loadDevices();
  assert.deepEqual(
    r.serverCalls.map(([n]) => n),
    ["buildDevice", "registerDevice", "devices"],
  );
  assert.deepEqual(r.tabs, ["devices"]);
  assert.deepEqual(r.pages.state.deviceList, list);
  assert.deepEqual(
    [r.machine.state.maxDevices, r.machine.state.onlineDevices, r.pages.state.devicesLoading],
    [8, 2, false],
  );

  await r.pages.removeDevice(list[0]);
  assert.equal(r.server("revokeDevice").length, 0, "this device signs out with the sign-out button");
  r.pages.chooseDeviceToRemove(list[1]);
  await r.pages.removeDevice(list[1]);
  assert.deepEqual(r.server("revokeDevice"), [["guest-1", "laptop"]]);
  assert.deepEqual(
    r.pages.state.deviceList.map((d) => d.id),
    ["this", "phone"],
  );
  assert.deepEqual([r.pages.state.deviceToRemove, r.machine.state.onlineDevices], [null, 1]);

  // A refused removal keeps the list and says why in its dialog; an unrelated error leaves both alone.
  r.machine.showError("Session changed. VPN disconnected.");
  refuse = true;
  r.pages.chooseDeviceToRemove(list[2]);
  await r.pages.removeDevice(list[2]);
  assert.deepEqual(
    [r.pages.state.deviceToRemove?.id, r.pages.state.removeDeviceError, r.pages.state.deviceListError],
    ["phone", "Could not sign out that device. Try again.", ""],
  );
  assert.equal(r.pages.state.deviceList.length, 2);
  assert.equal(r.machine.state.error, "Session changed. VPN disconnected.");
  r.pages.chooseDeviceToRemove(null);
  r.pages.chooseDeviceToRemove(list[2]);
  assert.equal(r.pages.state.removeDeviceError, "", "a dialog opened again starts without the old error");

  // Signed out, the page sends the user to sign in instead.
  const out = await pagesRig({}, { api: { createGuest: () => Promise.reject(new TypeError("Failed to fetch")) } });
  await out.pages.loadDevices();
  assert.deepEqual(
    [out.tabs, out.serverCalls.length, out.machine.state.notice],
    [["account-details"], 0, "Sign in to view devices on your account."],
  );
});

test("a guest sees its profile first; the account page opens on the sign-in form", async () => {
  const r = await pagesRig();
  assert.equal(r.pages.state.guestTab, "signin");
  r.pages.accountChanged(member());
  assert.equal(r.pages.state.guestTab, "signin");
  r.pages.accountChanged(r.machine.state.account);
  assert.equal(r.pages.state.guestTab, "profile");
  r.pages.forgotPassword();
  r.machine.showError("Something else failed.");
  r.pages.openAccountDetails(true);
  assert.deepEqual([r.pages.state.authView, r.machine.state.error, r.tabs], ["login", "", ["account-details"]]);
});

test("a kept session the account server has not confirmed shows as kept, never as signed out, and its devices follow its confirmation", async () => {
  let serverBack = false;
  const r = await pagesRig(
    { devices: () => ({ devices: [device("this", true, true)], maxDevices: 7, onlineCount: 1 }) },
    {
      bridge: { getSession: () => "stored-1" },
      api: {
        account: () =>
          serverBack ? { account: member({ maxDevices: 7 }) } : Promise.reject(new TypeError("Failed to fetch")),
        nodes: () => ({ nodes: [accountNode("n1")] }),
      },
    },
  );
  assert.deepEqual([keptSession(r.machine.state), r.machine.state.maxDevices], ["offline", null]);

  // The devices page opens for the kept session and asks the server nothing yet.
  await r.pages.loadDevices();
  assert.deepEqual(r.tabs, ["devices"]);
  assert.deepEqual(r.serverCalls, []);
  assert.deepEqual([r.machine.state.notice, r.machine.state.error, r.pages.state.deviceListError], ["", "", ""]);

  // A retry while the server is still away keeps the session and its back-off; one that finds it
  // back signs in, and the devices page shown lists the session's devices.
  const tries = () => r.apiNamed("account").length;
  const before = tries();
  await r.pages.retryKeptSession();
  assert.deepEqual([tries(), keptSession(r.machine.state)], [before + 1, "offline"]);
  serverBack = true;
  await r.pages.retryKeptSession();
  assert.deepEqual([r.machine.state.token, keptSession(r.machine.state)], ["stored-1", null]);
  r.pages.sessionChanged(r.machine.state.token);
  await r.clock.advance(0);
  assert.deepEqual(
    [r.pages.state.deviceList.map((d) => d.id), r.machine.state.maxDevices, r.machine.state.onlineDevices],
    [["this"], 7, 1],
  );
  // Away from the devices page, a new session loads no list.
  const listed = r.server("devices").length;
  r.tabs.push("account");
  r.pages.sessionChanged("another-token");
  await r.clock.advance(0);
  assert.equal(r.server("devices").length, listed);
  r.machine.stop();
});

test("the kept session's state while the vault and the account server answer", async () => {
  // [case, stored session, vault answer time, account answer time, server reachable, state at 50 ms, state at the end]
  const cases: [string, string | null, number, number, boolean, string | null, string | null][] = [
    ["the vault is slow", "stored-1", 100, 0, true, "confirming", null],
    ["the server is slow", "stored-1", 0, 100, true, "confirming", null],
    ["the server is away", "stored-1", 0, 100, false, "confirming", "offline"],
    ["nothing stored: a guest", null, 100, 0, true, "confirming", null],
  ];
  for (const [name, stored, vaultMs, serverMs, reachable, during, after] of cases) {
    let clock: { later: <T>(ms: number, value: T | (() => T)) => Promise<T> } | null = null;
    const r = await rig({
      start: false,
      bridge: { getSession: () => clock!.later(vaultMs, stored) },
      api: {
        account: () =>
          clock!.later(serverMs, null).then(() => {
            if (!reachable) throw new TypeError("Failed to fetch");
            return { account: guestAccount("acct-9", false) };
          }),
      },
    });
    clock = r.clock;
    r.machine.start();
    await r.clock.advance(50);
    assert.equal(keptSession(r.machine.state), during, `${name}: while waiting`);
    await r.clock.advance(100);
    assert.equal(keptSession(r.machine.state), after, `${name}: at the end`);
    r.machine.stop();
  }
});
