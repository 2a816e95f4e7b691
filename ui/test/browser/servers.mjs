// Loopback servers for the page tests: the built page (unknown paths answer
// index.html, as the shell's asset table does) and a double of the account server.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });
}

// `roots` are searched in order; the first holds index.html.
export async function startPageServer(roots) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const safe = normalize(path).replace(/^(\.\.[/\\])+/, "");
    const file = safe === "/" ? "/index.html" : safe;
    for (const root of roots) {
      try {
        const body = await readFile(join(root, file));
        res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
        res.end(body);
        return;
      } catch {
        /* try the next root */
      }
    }
    res.writeHead(200, { "Content-Type": TYPES[".html"] });
    res.end(await readFile(join(roots[0], "index.html")));
  });
  const port = await listen(server, 0);
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// The account server double: every path of the page's client, a little state, scripted
// failures and a request log. Accounts answer with masked sign-in codes; e-mail codes are
// always EMAIL_CODE.
export const EMAIL_CODE = "123456";

export async function startAccountDouble(port = 4310) {
  const log = [];
  const failures = new Map(); // path -> { status, body }
  const state = {
    accounts: 0,
    records: new Map(), // account id -> record
    tokens: new Map(), // token -> { accountId, deviceId }
    devices: new Map(), // account id -> DeviceEntry list (isCurrent is worked out per request)
    nodes: [
      { id: "acct-tokyo", name: "日本-东京 01" },
      { id: "acct-hk", name: "香港-02" },
    ],
    defaultNodeId: "acct-tokyo",
    sessions: { started: 0, heartbeats: 0, stopped: 0 },
    maxDevices: 3,
  };
  const counters = () => ({ maxDevices: state.maxDevices, onlineDevices: 1 });
  const freshCode = () => {
    const part = () => Math.random().toString(36).slice(2, 6).toUpperCase().padEnd(4, "0");
    return `MIVR-${part()}-${part()}-${part()}`;
  };
  const view = (r) => ({
    id: r.id,
    isGuest: r.isGuest,
    ...(r.username ? { username: r.username } : {}),
    ...(r.email ? { email: r.email } : {}),
    emailVerified: r.emailVerified,
    hasPassword: Boolean(r.password),
    activationCode: `MIVR-••••-••••-${r.activationCode.slice(-4)}`,
    activationCodeMasked: true,
    maxDevices: state.maxDevices,
  });
  const createAccount = (fields) => {
    state.accounts += 1;
    const record = {
      id: `acct-${state.accounts}`,
      isGuest: true,
      emailVerified: false,
      password: null,
      activationCode: freshCode(),
      ...fields,
    };
    state.records.set(record.id, record);
    state.devices.set(record.id, []);
    return record;
  };
  // A session on `device` for `record`: the device is listed, the token remembers it. A guest's
  // token carries its account number.
  let issued = 0;
  const session = (record, device) => {
    issued += 1;
    const token = record.isGuest ? `guest-token-${record.id.slice("acct-".length)}` : `user-token-${issued}`;
    state.tokens.set(token, { accountId: record.id, deviceId: device?.id ?? null });
    if (device?.id) listDevice(record.id, device);
    return { token, account: view(record) };
  };
  const listDevice = (accountId, device) => {
    const list = state.devices.get(accountId) ?? [];
    if (!list.some((d) => d.id === device.id)) {
      list.push({
        id: device.id,
        name: device.name,
        platform: device.platform,
        isOnline: false,
        lastSeenAt: new Date().toISOString(),
      });
    }
    state.devices.set(accountId, list);
  };
  const find = (test) => [...state.records.values()].find(test);
  // Adds a device to an account's list (tests use it for the other machines of an account).
  const addDevice = (accountId, entry) => {
    const list = state.devices.get(accountId) ?? [];
    list.push({ isOnline: false, lastSeenAt: "2030-01-01T08:30:00Z", ...entry });
    state.devices.set(accountId, list);
  };

  const routes = {
    "POST /api/auth/guest": ({ body }) => [200, session(createAccount({}), body?.device)],
    "POST /api/auth/register": ({ body }) => {
      if (find((r) => r.username === body.username))
        return [409, { message: "用户名已被占用。", error: "username_taken" }];
      return [
        200,
        session(
          createAccount({ isGuest: false, username: body.username, password: body.password, email: body.email }),
          body.device,
        ),
      ];
    },
    "POST /api/auth/login": ({ body }) => {
      const record = find(
        (r) => (r.username === body.account || r.email === body.account) && r.password === body.password,
      );
      return record
        ? [200, session(record, body.device)]
        : [401, { message: "用户名或密码错误。", error: "invalid_credentials" }];
    },
    "POST /api/auth/code-login": ({ body }) => {
      const record = find((r) => r.activationCode === body.code);
      return record
        ? [200, session(record, body.device)]
        : [401, { message: "激活码无效或已失效。", error: "invalid_code" }];
    },
    "POST /api/auth/forgot-password": ({ body }) =>
      find((r) => r.email === body.email)
        ? [200, { message: "验证码已发送至 " + body.email + "。" }]
        : [404, { message: "该邮箱未绑定账户。", error: "unknown_email" }],
    "POST /api/auth/reset-password": ({ body }) => {
      const record = find((r) => r.email === body.email);
      if (!record || body.code !== EMAIL_CODE) return [400, { message: "验证码错误。", error: "invalid_code" }];
      record.password = body.password;
      return [200, { message: "密码已重设，请使用新密码登录。" }];
    },
    "POST /api/auth/reset-password-by-code": ({ body }) => {
      const record = find((r) => r.activationCode === body.code);
      if (!record) return [401, { message: "激活码无效或已失效。", error: "invalid_code" }];
      record.password = body.password;
      return [200, session(record, body.device)];
    },
    "GET /api/account": ({ record }) => [200, { account: view(record) }],
    "POST /api/account/bind": ({ record, body, device }) => {
      if (!record.isGuest) return [409, { message: "账户已绑定。", error: "already_bound" }];
      Object.assign(record, { isGuest: false, username: body.username, password: body.password, email: body.email });
      return [200, session(record, device ?? body.device)];
    },
    "POST /api/account/activation-code/reveal": ({ record, body }) =>
      record.password && record.password !== body.currentPassword
        ? [403, { message: "当前密码不正确。", error: "invalid_password" }]
        : [200, { activationCode: record.activationCode }],
    "POST /api/account/activation-code/rotate": ({ record, body }) => {
      if (record.password && record.password !== body.currentPassword)
        return [403, { message: "当前密码不正确。", error: "invalid_password" }];
      record.activationCode = freshCode();
      return [200, { activationCode: record.activationCode }];
    },
    "POST /api/account/password": ({ record, body }) => {
      if (record.password !== body.currentPassword)
        return [403, { message: "当前密码不正确。", error: "invalid_password" }];
      record.password = body.newPassword;
      return [200, session(record, body.device)];
    },
    "DELETE /api/account": ({ record, body }) => {
      const allowed = record.password ? body?.password === record.password : body?.confirmDelete === true;
      if (!allowed) return [403, { message: "密码错误，无法注销。", error: "invalid_password" }];
      state.records.delete(record.id);
      for (const [token, held] of state.tokens) if (held.accountId === record.id) state.tokens.delete(token);
      return [200, { ok: true }];
    },
    // The session learns its device here.
    "POST /api/account/devices/register": ({ record, body, session }) => {
      if (body?.device?.id) listDevice(record.id, body.device);
      if (session && body?.device?.id) session.deviceId = body.device.id;
      return [200, { ok: true }];
    },
    "GET /api/account/devices": ({ record, device }) => {
      const devices = (state.devices.get(record.id) ?? []).map((d) => ({ ...d, isCurrent: d.id === device }));
      return [200, { devices, maxDevices: state.maxDevices, onlineCount: devices.filter((d) => d.isOnline).length }];
    },
    "POST /api/account/devices/logout": () => [200, { ok: true }],
    "POST /api/account/recovery-email": ({ record, body }) => {
      record.pendingEmail = body.email;
      return [200, { message: "验证码已发送至 " + body.email + "。" }];
    },
    "POST /api/account/recovery-email/verify": ({ record, body }) => {
      if (body.code !== EMAIL_CODE || record.pendingEmail !== body.email)
        return [400, { message: "验证码错误。", error: "invalid_code" }];
      Object.assign(record, { email: body.email, emailVerified: true });
      return [200, { account: view(record) }];
    },
    "GET /api/client/nodes": () => [200, { nodes: state.nodes, defaultNodeId: state.defaultNodeId }],
  };
  const STAND_IN = {
    id: "acct-1",
    isGuest: true,
    emailVerified: false,
    password: null,
    activationCode: "MIVR-0000-0000-0000",
  };
  const SIGNED_IN = /^(GET|POST|DELETE) \/api\/(account|client)\b/;

  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", () => {
      const cors = {
        "Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Headers": "Content-Type, Authorization",
        "Access-Control-Allow-Methods": "GET, POST, DELETE, OPTIONS",
      };
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors);
        res.end();
        return;
      }
      const path = new URL(req.url, "http://x").pathname;
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      log.push({
        at: Date.now(),
        method: req.method,
        path,
        host: req.headers.host,
        auth: req.headers.authorization ?? null,
        body,
      });
      const send = (status, value) => {
        res.writeHead(status, { ...cors, "Content-Type": "application/json" });
        res.end(typeof value === "string" ? value : JSON.stringify(value));
      };
      const failure = failures.get(path);
      if (failure) return send(failure.status, failure.body);
      const key = `${req.method} ${path}`;
      const revoke = /^DELETE \/api\/account\/devices\/(.+)$/.exec(key);
      const sessionCall = /^POST \/api\/client\/session\/(start|heartbeat|stop)$/.exec(key);
      const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
      const held = state.tokens.get(token);
      let record = null;
      if (SIGNED_IN.test(key)) {
        if (!token) return send(401, { message: "请先登录。", error: "unauthorized" });
        // A token the double never issued stands for a plain guest.
        record = held ? state.records.get(held.accountId) : /^(guest|user)-token-/.test(token) ? null : STAND_IN;
        if (!record) return send(401, { message: "登录已失效，请重新登录。", error: "unauthorized" });
      }
      const context = { body, record, session: held, device: held?.deviceId ?? null };
      if (revoke) {
        const id = decodeURIComponent(revoke[1]);
        state.devices.set(
          record.id,
          (state.devices.get(record.id) ?? []).filter((d) => d.id !== id),
        );
        return send(200, { ok: true });
      }
      if (sessionCall) {
        state.sessions[{ start: "started", heartbeat: "heartbeats", stop: "stopped" }[sessionCall[1]]] += 1;
        return send(200, counters());
      }
      const route = routes[key];
      if (route) return send(...route(context));
      send(404, { message: "未找到。", error: "not_found" });
    });
  });
  await listen(server, port);
  return {
    log,
    failures,
    state,
    addDevice,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}
