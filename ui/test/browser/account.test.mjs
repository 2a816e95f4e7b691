// The account pages against the account double and the fake shell's stand-in core.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { EMAIL_CODE } from "./servers.mjs";
import { coreShell, openPage, registerAccount, shellCalls, startEnvironment } from "./setup.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});
beforeEach(() => {
  env.account.failures.clear();
  env.account.log.length = 0;
  env.account.state.maxDevices = 3;
});

const requests = (method, path) => env.account.log.filter((r) => r.method === method && r.path === path);

// The page in English, signed in (a guest, or the account of `token`), with its browser dialogs recorded.
async function openSignedIn({ token, extra = {}, permissions } = {}) {
  const opened = await openPage(env, {
    shell: coreShell(token ? { get_session: token, ...extra } : extra),
    storage: { "qira.language": "en" },
    beforeLoad: permissions
      ? (p) => p.context().grantPermissions(permissions, { origin: env.pages.origin })
      : undefined,
  });
  const { page } = opened;
  opened.browserDialogs = [];
  page.on("dialog", (dialog) => {
    opened.browserDialogs.push(dialog.message());
    void dialog.dismiss();
  });
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  return opened;
}

const openAccountDetails = async (page) => {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.locator("[data-row=subscription]").click();
};

const openDevices = async (page) => {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.locator("[data-row=devices]").click();
};

// The page's notice: in the bar at the top, or beside the sign-in card's form while that is shown.
const NOTICE = ".notice-text, .auth-card .form-notice";
const noticeText = (page) => page.locator(NOTICE).textContent();
const waitForNotice = (page, text) =>
  page.waitForFunction(([where, t]) => document.querySelector(where)?.textContent === t, [NOTICE, text]);

const connect = async (page) => {
  await page.locator(".orb").click();
  await page.waitForFunction(
    () => window.__fakeShell.core.running && document.querySelector(".connection-stage[data-phase=connected]"),
  );
};

test("deleting a guest sends confirmDelete and no password, then leaves the page signed out", async () => {
  const { page, browserDialogs } = await openSignedIn();
  await openAccountDetails(page);
  await page.locator(".danger-card button").click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.locator("input").count(), 0, "a guest confirms without a password");
  await dialog.getByRole("button", { name: "Delete permanently" }).click();
  await page.locator(".auth-card").waitFor();
  const [deletion] = requests("DELETE", "/api/account");
  assert.deepEqual(deletion.body, { confirmDelete: true });
  assert.equal(await noticeText(page), "Account deleted. Sign-in details were removed from this device.");
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal((await shellCalls(page, "clear_session")).length, 1);
  await page.waitForTimeout(300);
  assert.equal(requests("POST", "/api/auth/guest").length, 1, "no new guest after the deletion");
  assert.deepEqual(browserDialogs, []);
  await page.context().close();
});

test("deleting an account with a password needs it; a wrong one says so in the dialog", async () => {
  const token = await registerAccount(env, "delete_me");
  const { page } = await openSignedIn({ token });
  await openAccountDetails(page);
  await page.locator(".danger-card button").click();
  const dialog = page.getByRole("dialog");
  const submit = dialog.getByRole("button", { name: "Delete permanently" });
  assert.equal(await submit.isDisabled(), true, "disabled while the password is empty");
  const field = dialog.getByLabel("Confirm your password");
  assert.equal(await field.getAttribute("type"), "password");
  await field.fill("wrong-one");
  await submit.click();
  await dialog.locator(".form-error").waitFor();
  assert.equal(await dialog.locator(".form-error").textContent(), "The current password is incorrect.");
  await field.fill("secret-1");
  await submit.click();
  await page.locator(".auth-card").waitFor();
  assert.deepEqual(
    requests("DELETE", "/api/account").map((r) => r.body),
    [{ password: "wrong-one" }, { password: "secret-1" }],
  );
  await page.context().close();
});

test("devices: the server's maxDevices is the limit shown (3, then 10); removing another device recounts the online ones", async () => {
  const { page } = await openSignedIn();
  const accountId = "acct-" + env.account.state.accounts;
  env.account.addDevice(accountId, { id: "ipad/7f3a", name: "iPad · MIVRA · 7F3A", platform: "ipad", isOnline: true });
  env.account.addDevice(accountId, { id: "phone-1", name: "Pixel", platform: "android", isOnline: true });
  await openDevices(page);
  await page.locator(".device-card").nth(2).waitFor();
  assert.equal(await page.locator(".device-counts").textContent(), "Signed in 3/3 · VPN online 2/3");
  const current = page.locator(".device-card.is-current");
  assert.equal(await current.locator("button").count(), 0, "the current device cannot be removed");
  assert.match(await current.textContent(), /CURRENT/);
  assert.deepEqual(await page.locator(".device-card small:first-of-type").allTextContents(), [
    "Linux PC · This device",
    "iPad · Other device",
    "Android Phone · Other device",
  ]);
  await page.locator(".device-card", { hasText: "iPad" }).getByRole("button", { name: "Remove" }).click();
  const dialog = page.getByRole("dialog");
  assert.match(await dialog.textContent(), /The session on iPad · MIVRA · 7F3A will be revoked immediately/);
  await dialog.getByRole("button", { name: "Remove device" }).click();
  await waitForNotice(page, "That device has been signed out.");
  assert.equal(requests("DELETE", "/api/account/devices/ipad%2F7f3a").length, 1);
  assert.equal(await page.locator(".device-counts").textContent(), "Signed in 2/3 · VPN online 1/3");

  env.account.state.maxDevices = 10;
  await page.locator(".back-button").click();
  await page.locator("[data-row=devices]").click();
  await page.waitForFunction(
    () => document.querySelector(".device-counts")?.textContent === "Signed in 2/10 · VPN online 1/10",
  );
  await page.context().close();
});

test("the sign-in code is revealed and rotated through an in-page password field, never a browser prompt", async () => {
  const token = await registerAccount(env, "code_owner");
  const { page, browserDialogs } = await openSignedIn({ token, permissions: ["clipboard-read", "clipboard-write"] });
  await openAccountDetails(page);
  const code = page.locator(".sign-in-code");
  assert.match(await code.textContent(), /^MIVR-••••-••••-[A-Z0-9]{4}$/);

  // Cancelling asks nothing of the server.
  await page.getByRole("button", { name: "Show" }).click();
  let dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(requests("POST", "/api/account/activation-code/reveal").length, 0);

  // A wrong password shows the server's refusal.
  await page.getByRole("button", { name: "Show" }).click();
  const field = dialog.getByLabel("Current password");
  assert.equal(await field.getAttribute("type"), "password");
  await field.fill("nope-nope");
  await dialog.getByRole("button", { name: "OK" }).click();
  await page.locator(".notice-bar.is-error").waitFor();
  assert.equal(await noticeText(page), "The current password is incorrect.");

  await page.getByRole("button", { name: "Copy" }).click();
  await dialog.getByLabel("Current password").fill("secret-1");
  await dialog.getByRole("button", { name: "OK" }).click();
  await page.getByRole("button", { name: "Copied ✓" }).waitFor();
  const accountId = env.account.state.tokens.get(token).accountId;
  const full = env.account.state.records.get(accountId).activationCode;
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), full);
  assert.deepEqual(
    requests("POST", "/api/account/activation-code/reveal").map((r) => r.body),
    [{ currentPassword: "nope-nope" }, { currentPassword: "secret-1" }],
  );
  await page.getByRole("button", { name: "Copy" }).waitFor({ timeout: 3000 });
  // The revealed code is kept: showing it asks no second time.
  await page.getByRole("button", { name: "Show" }).click();
  assert.equal(await code.textContent(), full);
  assert.equal(requests("POST", "/api/account/activation-code/reveal").length, 2);

  await page.getByRole("button", { name: "Rotate" }).click();
  dialog = page.getByRole("dialog");
  assert.match(await dialog.textContent(), /Generate a new activation code\?/);
  await dialog.getByLabel("Enter your current password to rotate your activation code:").fill("secret-1");
  await dialog.getByRole("button", { name: "OK" }).click();
  await waitForNotice(page, "New activation code generated. Please copy and save it.");
  const rotated = env.account.state.records.get(accountId).activationCode;
  assert.notEqual(rotated, full);
  assert.equal(await code.textContent(), rotated);
  assert.deepEqual(
    requests("POST", "/api/account/activation-code/rotate").map((r) => r.body),
    [{ currentPassword: "secret-1" }],
  );
  assert.deepEqual(browserDialogs, [], "no browser prompt or confirm");
  await page.context().close();
});

test("a guest's code is revealed without a password", async () => {
  const { page, browserDialogs } = await openSignedIn();
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Show" }).click();
  await page.getByRole("button", { name: "Hide" }).waitFor();
  assert.match(await page.locator(".sign-in-code").textContent(), /^MIVR-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  assert.deepEqual(
    requests("POST", "/api/account/activation-code/reveal").map((r) => r.body),
    [{}],
  );
  assert.deepEqual(browserDialogs, []);
  await page.context().close();
});

test("failed sign-ins keep the tunnel up and say why; a successful one ends it first", async () => {
  const taken = await registerAccount(env, "taken_name");
  const owner = env.account.state.records.get(env.account.state.tokens.get(taken).accountId);
  const { page } = await openSignedIn();
  await connect(page);
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  const card = page.locator(".auth-card");
  const submit = card.locator("button[type=submit]");
  const failedWith = async (text) => {
    await card.locator(".form-error").waitFor();
    assert.equal(await card.locator(".form-error").textContent(), text);
    assert.equal(await page.evaluate(() => window.__fakeShell.core.running), true, "the tunnel still runs");
    assert.equal((await shellCalls(page, "disconnect")).length, 0);
  };

  // Code sign-in with an unknown code; the field formats what is typed.
  await card.getByLabel("MIVR Activation Code").pressSequentially("mivr aaaa bbbb cccc zz");
  assert.equal(await card.getByLabel("MIVR Activation Code").inputValue(), "MIVR-AAAA-BBBB-CCCC");
  await submit.click();
  await failedWith("The code is invalid or has expired.");
  assert.deepEqual(
    requests("POST", "/api/auth/code-login").map((r) => r.body.code),
    ["MIVR-AAAA-BBBB-CCCC"],
  );

  // Registration with a name that is taken.
  await card.getByRole("button", { name: "Create account" }).first().click();
  await card.getByLabel("Username").fill("taken_name");
  await card.getByLabel("Password").fill("secret-2");
  await submit.click();
  await failedWith("That username is already taken.");

  // Password reset by sign-in code with an unknown code.
  await card.getByRole("button", { name: "Back to sign in" }).click();
  await card.getByRole("button", { name: "Forgot password?" }).click();
  await card.getByRole("button", { name: "🔑 Activation code" }).click();
  await card.getByLabel("MIVR Activation Code").fill("MIVR-0000-0000-0001");
  await card.getByLabel("New password").fill("secret-3");
  await submit.click();
  await failedWith("The code is invalid or has expired.");

  // Password sign-in with a wrong password, then the right one.
  await card.getByRole("button", { name: "Back to sign in" }).click();
  await card.getByRole("button", { name: "👤 Password" }).click();
  await card.getByLabel("Username or email").fill("taken_name");
  await card.getByLabel("Password").fill("wrong-pw");
  await submit.click();
  await failedWith("Incorrect username or password.");
  await card.getByLabel("Password").fill("secret-1");
  await submit.click();
  await page.locator(".user-card").waitFor();
  assert.equal(await page.locator(".user-card strong").textContent(), "taken_name");
  assert.equal((await shellCalls(page, "disconnect")).length, 1, "the tunnel of the old account ended");
  assert.equal(await page.evaluate(() => window.__fakeShell.core.running), false);
  const stored = (await shellCalls(page, "set_session")).at(-1).args.token;
  assert.equal(env.account.state.tokens.get(stored).accountId, owner.id);
  await page.context().close();
});

test("a core failure after a successful sign-in shows the core's own text", async () => {
  const token = await registerAccount(env, "vault_case");
  const { page } = await openSignedIn();
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  await page.evaluate(() => window.__fakeShell.script("set_session", { error: "无法写入本机保险库。" }));
  const code = env.account.state.records.get(env.account.state.tokens.get(token).accountId).activationCode;
  await page.getByLabel("MIVR Activation Code").fill(code);
  await page.locator(".auth-card button[type=submit]").click();
  await page.locator(".auth-card .form-error").waitFor();
  assert.equal(await page.locator(".auth-card .form-error").textContent(), "无法写入本机保险库。");
  await page.context().close();
});

test("resetting the password by e-mail signs the account out and leaves the password sign-in filled in", async () => {
  const token = await registerAccount(env, "forgetful");
  const { page } = await openSignedIn({ token });
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.locator("[data-row=reset-password]").click();
  const card = page.locator(".auth-card");
  await waitForNotice(page, "Verify your recovery email to set a new password.");
  assert.equal(await card.getByLabel("Email address").inputValue(), "forgetful@example.com");
  assert.equal(await card.getByRole("button", { name: "Back to account" }).count(), 1);
  await card.locator("button[type=submit]").click();
  await waitForNotice(page, "验证码已发送至 forgetful@example.com。");
  assert.equal(await card.getAttribute("data-auth-view"), "reset");
  await card.getByLabel("Email code").fill(EMAIL_CODE);
  await card.getByLabel("New password").fill("brand-new-pw");
  await card.locator("button[type=submit]").click();
  await waitForNotice(page, "密码已重设，请使用新密码登录。");
  assert.equal(await card.getAttribute("data-auth-view"), "login");
  assert.equal(await card.getByLabel("Username or email").inputValue(), "forgetful@example.com");
  assert.equal(await card.getByLabel("Password").inputValue(), "");
  assert.equal((await shellCalls(page, "clear_session")).length, 1);
  assert.equal(requests("POST", "/api/auth/guest").length, 0, "no guest replaces the account");
  assert.deepEqual(requests("POST", "/api/auth/reset-password")[0].body, {
    email: "forgetful@example.com",
    code: EMAIL_CODE,
    password: "brand-new-pw",
  });
  await page.context().close();
});

test("a guest links a user name and password, then signs out back to a new guest", async () => {
  const { page } = await openSignedIn();
  await openAccountDetails(page);
  const form = page.locator("form", { hasText: "Link a sign-in account" });
  await form.getByLabel("Username").fill("linked_user");
  await form.getByLabel("Password").fill("secret-9");
  await form.getByRole("button", { name: "Link account" }).click();
  await waitForNotice(page, "Sign-in account linked.");
  assert.deepEqual(Object.keys(requests("POST", "/api/account/bind")[0].body), ["username", "password", "device"]);
  assert.equal(await page.locator(".user-card strong").textContent(), "linked_user");
  await page.locator(".user-card").getByRole("button", { name: "Sign out" }).click();
  await page.locator(".connection-stage").waitFor();
  await waitForNotice(page, "Signed out and switched back to guest mode.");
  assert.equal(requests("POST", "/api/account/devices/logout").length, 1);
  assert.equal(requests("POST", "/api/auth/guest").length, 2);
  await page.context().close();
});

test("a recovery e-mail is verified with its code and a password change keeps the account signed in", async () => {
  const token = await registerAccount(env, "mail_owner");
  const { page } = await openSignedIn({ token });
  await openAccountDetails(page);
  const recovery = page.locator(".recovery-card");
  assert.equal(await recovery.locator(".pill").textContent(), "Pending");
  await recovery.getByLabel("Link recovery email").fill("new@example.com");
  await recovery.getByRole("button", { name: "Send code" }).click();
  await waitForNotice(page, "验证码已发送至 new@example.com。");
  assert.deepEqual(requests("POST", "/api/account/recovery-email")[0].body, { email: "new@example.com", locale: "en" });
  await recovery.getByLabel("Email verification code").fill(EMAIL_CODE);
  await recovery.getByRole("button", { name: "Verify email" }).click();
  await waitForNotice(page, "Recovery email verified.");
  assert.equal(await recovery.locator(".pill").textContent(), "Verified ✓");
  assert.equal(await page.locator(".user-card small").textContent(), "Recovery email verified");

  await page.locator(".password-card summary").click();
  const form = page.locator(".password-card form");
  await form.getByLabel("Current password").fill("secret-1");
  await form.getByLabel("New password (min 6 chars)").fill("secret-2");
  await form.getByRole("button", { name: "Update password" }).click();
  await waitForNotice(page, "Password updated.");
  assert.equal(await form.getByLabel("Current password").inputValue(), "");
  const stored = (await shellCalls(page, "set_session")).at(-1).args.token;
  assert.equal(env.account.state.tokens.get(stored).accountId, env.account.state.tokens.get(token).accountId);
  await page.context().close();
});

test("the sign-in card shows its messages beside the form, not a second time at the top", async () => {
  const { page } = await openSignedIn();
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  await page.getByLabel("MIVR Activation Code").fill("MIVR-AAAA-BBBB-CCCC");
  await page.locator(".auth-card button[type=submit]").click();
  await page.locator(".auth-card .form-error").waitFor();
  assert.equal(await page.locator(".notice-bar").count(), 0);
  // Switching halves clears the messages, so none turns up in the bar afterwards.
  await page.getByRole("button", { name: "Current guest & bind" }).click();
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  assert.equal(await page.locator(".notice-bar").count(), 0, "switching halves cleared the messages");
  await page.context().close();
});

test("a network failure during sign-in says the account server is out of reach", async () => {
  const { page } = await openSignedIn();
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  await page.route("**/api/auth/**", (route) => route.abort("connectionrefused"));
  await page.getByLabel("MIVR Activation Code").fill("MIVR-AAAA-BBBB-CCCC");
  await page.locator(".auth-card button[type=submit]").click();
  await page.locator(".auth-card .form-error").waitFor();
  assert.equal(
    await page.locator(".auth-card .form-error").textContent(),
    "Cannot reach the account server. Check your network and try again.",
  );
  await page.context().close();
});

test("on the sign-in half a subscription's failure shows in the bar, not inside the sign-in card", async () => {
  const { page } = await openSignedIn({ extra: { fetch_subscription: { error: "无法解析订阅服务器地址。" } } });
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Code / Account sign-in" }).click();
  const panel = page.locator(".subscription-panel");
  await panel.getByLabel("Subscription URL").fill("https://sub.example.com/s");
  await panel.getByRole("button", { name: "Import" }).click();
  await page.locator(".notice-bar.is-error").waitFor();
  assert.equal(
    await page.locator(".notice-bar .notice-text").textContent(),
    "Could not import subscription. Check the URL and try again. Could not resolve the subscription server's address.",
  );
  assert.equal(await page.locator(".auth-card .form-error, .auth-card .form-notice").count(), 0);
  await page.context().close();
});

test("a failed device list says so with a retry and unknown counts; a failed removal says why inside its dialog", async () => {
  const { page } = await openSignedIn();
  env.account.addDevice("acct-" + env.account.state.accounts, { id: "other-1", name: "Other Mac", platform: "macos" });
  env.account.failures.set("/api/account/devices", {
    status: 503,
    body: { message: "设备服务维护中。", error: "maintenance" },
  });
  await openDevices(page);
  const empty = page.locator(".devices-empty");
  await empty.getByRole("button", { name: "Retry" }).waitFor();
  // The server's words are Chinese only and its code is not one the page knows: the page's own text.
  assert.match(await empty.textContent(), /^Device list unavailableCould not load the device list\.Retry$/);
  assert.equal(await page.locator(".device-counts").textContent(), "Signed in –/3 · VPN online –/3");
  assert.equal(await page.locator(".notice-bar.is-error").count(), 0, "the error shows once, in place of the list");
  env.account.failures.clear();
  await empty.getByRole("button", { name: "Retry" }).click();
  await page.locator(".device-card").nth(1).waitFor();

  env.account.failures.set("/api/account/devices/other-1", {
    status: 409,
    body: { message: "该设备正在同步，请稍后再试。" },
  });
  await page.getByRole("button", { name: "Remove", exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Remove device" }).click();
  await dialog.locator(".form-error").waitFor();
  assert.equal(await dialog.locator(".form-error").textContent(), "Could not sign out that device. Try again.");
  assert.equal(await page.locator(".device-card").count(), 2, "the list stays behind the dialog");
  assert.equal(await page.locator(".devices-empty").count(), 0);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await page.context().close();
});

test("a stored session the account server cannot confirm shows offline, with no error, and signs in when the server answers", async () => {
  const token = await registerAccount(env, "away_user");
  env.account.failures.set("/api/account", { status: 503, body: { message: "服务暂不可用。" } });
  const { page } = await openPage(env, {
    shell: coreShell({ get_session: token }),
    storage: { "qira.language": "en" },
  });
  await page.getByRole("button", { name: "Account", exact: true }).click();
  const identity = page.locator(".settings-identity");
  await identity.getByText("Account offline").waitFor();
  assert.equal(await identity.textContent(), "Account offlineCannot reach the account server, retrying…OFFLINE");
  assert.equal(await page.locator(".notice-bar.is-error").count(), 0);
  env.account.failures.clear();
  await identity.getByText("away_user", { exact: true }).waitFor({ timeout: 10_000 });
  assert.equal(await identity.getByText("ACTIVE").count(), 1);
  assert.deepEqual(
    (await shellCalls(page, "set_session")).map((c) => c.args.token),
    [token],
    "the stored session was kept, never replaced by a guest",
  );
  await page.context().close();
});

test("while a kept session waits for the account server, the account and devices pages show it offline with a retry, never a sign-in form", async () => {
  const token = await registerAccount(env, "kept_user");
  env.account.state.maxDevices = 7;
  env.account.failures.set("/api/account", { status: 503, body: { message: "服务暂不可用。" } });
  const { page } = await openPage(env, {
    shell: coreShell({ get_session: token }),
    storage: { "qira.language": "en" },
  });
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.locator(".settings-identity").getByText("Account offline").waitFor();
  // The limit is not known yet: it reads unknown, not a number of the page's own.
  assert.equal(await page.locator(".overview-cell").nth(1).locator("strong").textContent(), "–");
  assert.equal(await page.locator("[data-row=devices] small").textContent(), "Device limit unknown");

  const pageText = () => page.locator(".account-page").innerText();
  const kept = page.locator(".kept-session");
  const keptText =
    "Account offline\nCannot reach the account server, retrying…\nYour session is kept on this device and resumes once the account server answers.\nRetry";
  await page.locator("[data-row=subscription]").click();
  await kept.waitFor();
  assert.equal(await kept.innerText(), keptText);
  assert.equal(await page.locator(".auth-card").count(), 0);
  assert.doesNotMatch(await pageText(), /sign[ -]?in\b/i);

  await page.locator(".back-button").click();
  await page.locator("[data-row=devices]").click();
  await kept.waitFor();
  assert.equal(await kept.innerText(), keptText);
  assert.equal(await page.locator(".device-counts").textContent(), "Signed in –/– · VPN online –/–");
  assert.doesNotMatch(await pageText(), /sign[ -]?in\b/i);
  assert.equal(await page.locator(".notice-bar").count(), 0);
  assert.equal(requests("GET", "/api/account/devices").length, 0);

  // The server is back: the retry confirms the session, and the devices page shown lists its devices.
  env.account.failures.clear();
  await kept.getByRole("button", { name: "Retry" }).click();
  await page.locator(".device-card").first().waitFor();
  assert.equal(await kept.count(), 0);
  assert.match(await page.locator(".device-counts").textContent(), /^Signed in \d\/7 · VPN online \d\/7$/);
  assert.deepEqual(
    (await shellCalls(page, "set_session")).map((c) => c.args.token),
    [token],
    "the kept session was never replaced",
  );
  await page.context().close();
});

test("a stored session the account server has not answered for yet is not shown as signed out", async () => {
  const token = await registerAccount(env, "waiting_user");
  const { page } = await openPage(env, {
    shell: coreShell({ get_session: token }),
    storage: { "qira.language": "en" },
    // The account server takes the confirmation and keeps it unanswered.
    beforeLoad: (p) => p.route("**/api/account", () => undefined),
  });
  await page.getByRole("button", { name: "Account", exact: true }).click();
  const identity = page.locator(".settings-identity");
  await identity.getByText("Contacting the account server…").waitFor();
  assert.equal(await identity.textContent(), "AccountContacting the account server…");
  await page.context().close();
});

test("when the clipboard refuses, the code itself is shown", async () => {
  const { page } = await openSignedIn();
  await page.evaluate(() => {
    navigator.clipboard.writeText = () =>
      Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
  });
  await openAccountDetails(page);
  await page.getByRole("button", { name: "Copy" }).click();
  const record = env.account.state.records.get("acct-" + env.account.state.accounts);
  await waitForNotice(page, record.activationCode);
  assert.equal(await page.getByRole("button", { name: "Copied ✓" }).count(), 0);
  await page.context().close();
});
