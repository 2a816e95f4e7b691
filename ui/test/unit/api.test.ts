import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { installStorage } from "./helpers.ts";
import {
  ApiError,
  apiClient,
  apiBaseFailed,
  apiRequest,
  buildDeviceRecord,
  currentApiBase,
  devicePlatform,
  resetApiClientForTests,
  setApiBase,
} from "../../src/api.ts";

const storage = installStorage();

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}

function fakeFetch(status: number, body: string) {
  const seen: Seen[] = [];
  (globalThis as any).fetch = async (url: string, init: RequestInit) => {
    seen.push({
      url,
      method: String(init.method),
      headers: init.headers as Record<string, string>,
      body: init.body as string,
    });
    return new Response(body, { status });
  };
  return seen;
}

test("requests wait for the base address and use it without trailing slashes", async () => {
  resetApiClientForTests();
  const seen = fakeFetch(200, '{"account":{"id":"a"}}');
  let settled = false;
  const pending = apiClient.account("tok").then((v) => {
    settled = true;
    return v;
  });
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(settled, false);
  assert.equal(seen.length, 0);
  setApiBase("https://acct.test/qira-api///");
  assert.deepEqual(await pending, { account: { id: "a" } });
  assert.equal(seen[0].url, "https://acct.test/qira-api/api/account");
  assert.equal(seen[0].method, "GET");
  assert.equal(seen[0].headers.Authorization, "Bearer tok");
  assert.equal(seen[0].headers["Content-Type"], "application/json");
  assert.equal(seen[0].body, undefined);
});

// The shipped page has no fallback address: without one every request fails with the reason.
test("without a base address requests fail with the shell's reason and send nothing", async () => {
  const seen = fakeFetch(200, "{}");
  const cases: [() => void, string][] = [
    [() => setApiBase(""), "无法获取账户服务器地址。"],
    [() => apiBaseFailed("command get_api_base_url not found"), "command get_api_base_url not found"],
    [() => apiBaseFailed(new Error("")), "无法获取账户服务器地址。"],
  ];
  for (const [handOver, message] of cases) {
    resetApiClientForTests();
    handOver();
    await assert.rejects(apiClient.logoutDevice("t"), (error: unknown) => {
      assert.ok(error instanceof ApiError);
      assert.equal(error.message, message);
      return true;
    });
    assert.equal(currentApiBase(), "");
  }
  assert.equal(seen.length, 0);
});

test("bodies carry exactly their keys and methods follow the body", async () => {
  resetApiClientForTests();
  setApiBase("http://127.0.0.1:4310");
  const seen = fakeFetch(200, "{}");
  const device = { id: "d", name: "n", platform: "linux" };
  await apiClient.register("u", "p", undefined, device);
  await apiClient.deleteAccount("t", { confirmDelete: true });
  await apiClient.revokeDevice("t", "a/b c");
  await apiClient.heartbeatVpnSession("t");
  assert.deepEqual(JSON.parse(seen[0].body!), { username: "u", password: "p", device });
  assert.equal(seen[0].headers.Authorization, undefined);
  assert.equal(seen[1].method, "DELETE");
  assert.deepEqual(JSON.parse(seen[1].body!), { confirmDelete: true });
  assert.equal(seen[2].url, "http://127.0.0.1:4310/api/account/devices/a%2Fb%20c");
  assert.equal(seen[2].method, "DELETE");
  assert.deepEqual(JSON.parse(seen[3].body!), { elapsedSeconds: 30 });
});

test("error answers become ApiError with the server's message and code", async () => {
  resetApiClientForTests();
  setApiBase("http://127.0.0.1:4310");
  const cases: [number, string, string, string | undefined][] = [
    [500, "", "请求失败，请稍后重试。", undefined],
    [502, "<html>bad gateway</html>", "请求失败，请稍后重试。", undefined],
    [401, '{"message":"登录已过期","error":"unauthorized"}', "登录已过期", "unauthorized"],
    [429, '{"message":"","error":"rate_limited"}', "请求失败，请稍后重试。", "rate_limited"],
  ];
  for (const [status, body, message, code] of cases) {
    fakeFetch(status, body);
    await assert.rejects(apiRequest("/api/account", "t"), (error: unknown) => {
      assert.ok(error instanceof ApiError);
      assert.equal(error.name, "ApiError");
      assert.equal(error.status, status);
      assert.equal(error.message, message);
      assert.equal(error.code, code);
      return true;
    });
  }
  fakeFetch(200, "not json");
  assert.deepEqual(await apiRequest("/api/account"), {});
});

test("a network failure is passed on as it is", async () => {
  resetApiClientForTests();
  setApiBase("https://acct.test");
  const failure = new TypeError("Failed to fetch");
  (globalThis as any).fetch = async () => {
    throw failure;
  };
  await assert.rejects(apiRequest("/api/account"), (e) => e === failure);
});

function hangingFetch() {
  (globalThis as any).fetch = (_url: string, init: RequestInit) =>
    new Promise((_resolve, reject) => {
      init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
    });
}

test("requests time out after 15 s, the node list after 35 s", async (t) => {
  resetApiClientForTests();
  setApiBase("https://acct.test");
  t.mock.timers.enable({ apis: ["setTimeout"] });
  hangingFetch();
  const cases: [() => Promise<unknown>, number][] = [
    [() => apiClient.account("t"), 15000],
    [() => apiClient.nodes("t"), 35000],
  ];
  for (const [call, limit] of cases) {
    let outcome: any = "pending";
    const pending = call().then(
      () => (outcome = "resolved"),
      (e) => (outcome = e),
    );
    await new Promise((r) => setImmediate(r));
    t.mock.timers.tick(limit - 1);
    await new Promise((r) => setImmediate(r));
    assert.equal(String(outcome), "pending", `still waiting before ${limit} ms`);
    t.mock.timers.tick(1);
    await pending;
    assert.ok(outcome instanceof ApiError);
    assert.equal((outcome as ApiError).status, 408);
    assert.equal((outcome as ApiError).code, "timeout");
    assert.equal((outcome as ApiError).message, "网络响应超时，请检查网络连接后重试。");
  }
});

test("the device record keeps a well-formed stored id and replaces a bad one", async () => {
  (globalThis as any).window = { qira: { getDeviceFingerprint: async () => "f".repeat(64) } };
  storage.setItem("qira.deviceId", "ABCDEF01-2345-6789-abcd-ef0123456789");
  const kept = await buildDeviceRecord();
  assert.equal(kept.id, "ABCDEF01-2345-6789-abcd-ef0123456789");
  assert.match(kept.name, / · MIVRA · ABCD$/);
  assert.equal(kept.fingerprint, "f".repeat(64));

  storage.setItem("qira.deviceId", "not-a-uuid");
  (globalThis as any).window = { qira: { getDeviceFingerprint: async () => Promise.reject("no") } };
  const fresh = await buildDeviceRecord();
  assert.match(fresh.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(storage.getItem("qira.deviceId"), fresh.id);
  assert.equal("fingerprint" in fresh, false);
  delete (globalThis as any).window;
});

test("devicePlatform reads the user agent, first match wins", () => {
  const cases: [string, number, string][] = [
    ["Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X)", 5, "ipad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 5, "ipad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0, "macos"],
    ["Mozilla/5.0 (Linux; Android 13; SM-X700)", 5, "tablet"],
    ["Mozilla/5.0 (Linux; Android 13; Pixel 7) Mobile", 5, "android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", 5, "ios"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0, "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", 0, "linux"],
    ["curl/8", 0, "other"],
  ];
  for (const [ua, touch, expected] of cases) assert.equal(devicePlatform(ua, touch), expected, ua);
});

test("each account call sends its path, method, bearer token and exactly its body keys", async () => {
  resetApiClientForTests();
  setApiBase("http://127.0.0.1:4310");
  const seen = fakeFetch(200, "{}");
  const d = { id: "d", name: "n", platform: "linux" };
  // [call, method, path, token sent, body keys (null: no body)]
  const cases: [() => Promise<unknown>, string, string, boolean, string[] | null][] = [
    [() => apiClient.createGuest(d), "POST", "/api/auth/guest", false, ["device"]],
    [
      () => apiClient.register("u", "p", "e@x.org", d),
      "POST",
      "/api/auth/register",
      false,
      ["username", "password", "email", "device"],
    ],
    [
      () => apiClient.register("u", "p", undefined, d),
      "POST",
      "/api/auth/register",
      false,
      ["username", "password", "device"],
    ],
    [
      () => apiClient.bindGuest("t", "u", "p", "e@x.org", d),
      "POST",
      "/api/account/bind",
      true,
      ["username", "password", "email", "device"],
    ],
    [
      () => apiClient.bindGuest("t", "u", "p", undefined, d),
      "POST",
      "/api/account/bind",
      true,
      ["username", "password", "device"],
    ],
    [() => apiClient.login("u", "p", d), "POST", "/api/auth/login", false, ["account", "password", "device"]],
    [() => apiClient.codeLogin("MIVR-AAAA-BBBB-CCCC", d), "POST", "/api/auth/code-login", false, ["code", "device"]],
    [() => apiClient.forgotPassword("e@x.org", "en"), "POST", "/api/auth/forgot-password", false, ["email", "locale"]],
    [
      () => apiClient.resetPassword("e@x.org", "123456", "p"),
      "POST",
      "/api/auth/reset-password",
      false,
      ["email", "code", "password"],
    ],
    [
      () => apiClient.resetPasswordByCode("MIVR-AAAA-BBBB-CCCC", "p", d),
      "POST",
      "/api/auth/reset-password-by-code",
      false,
      ["code", "password", "device"],
    ],
    [() => apiClient.account("t"), "GET", "/api/account", true, null],
    [
      () => apiClient.revealActivationCode("t", "p"),
      "POST",
      "/api/account/activation-code/reveal",
      true,
      ["currentPassword"],
    ],
    [() => apiClient.revealActivationCode("t"), "POST", "/api/account/activation-code/reveal", true, []],
    [
      () => apiClient.rotateActivationCode("t", "p"),
      "POST",
      "/api/account/activation-code/rotate",
      true,
      ["currentPassword"],
    ],
    [
      () => apiClient.changePassword("t", "old", "new", d),
      "POST",
      "/api/account/password",
      true,
      ["currentPassword", "newPassword", "device"],
    ],
    [() => apiClient.deleteAccount("t", { confirmDelete: true }), "DELETE", "/api/account", true, ["confirmDelete"]],
    [() => apiClient.deleteAccount("t", { password: "p" }), "DELETE", "/api/account", true, ["password"]],
    [() => apiClient.registerDevice("t", d), "POST", "/api/account/devices/register", true, ["device"]],
    [() => apiClient.devices("t"), "GET", "/api/account/devices", true, null],
    [() => apiClient.revokeDevice("t", "dev-2"), "DELETE", "/api/account/devices/dev-2", true, null],
    [() => apiClient.logoutDevice("t"), "POST", "/api/account/devices/logout", true, []],
    [
      () => apiClient.setRecoveryEmail("t", "e@x.org", "zh"),
      "POST",
      "/api/account/recovery-email",
      true,
      ["email", "locale"],
    ],
    [
      () => apiClient.verifyRecoveryEmail("t", "e@x.org", "123456"),
      "POST",
      "/api/account/recovery-email/verify",
      true,
      ["email", "code"],
    ],
    [() => apiClient.nodes("t"), "GET", "/api/client/nodes", true, null],
    [() => apiClient.startVpnSession("t"), "POST", "/api/client/session/start", true, []],
    [() => apiClient.heartbeatVpnSession("t"), "POST", "/api/client/session/heartbeat", true, ["elapsedSeconds"]],
    [() => apiClient.stopVpnSession("t"), "POST", "/api/client/session/stop", true, []],
  ];
  for (const [call, method, path, withToken, keys] of cases) {
    seen.length = 0;
    await call();
    const [request] = seen;
    const where = `${method} ${path}`;
    assert.equal(request.url, "http://127.0.0.1:4310" + path, where);
    assert.equal(request.method, method, where);
    assert.equal(request.headers.Authorization, withToken ? "Bearer t" : undefined, where);
    if (keys === null) assert.equal(request.body, undefined, where);
    else assert.deepEqual(Object.keys(JSON.parse(request.body!)), keys, where);
  }
});
