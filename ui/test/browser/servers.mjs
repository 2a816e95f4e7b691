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

// The account server double: a little state, scripted failures and a request log.
export async function startAccountDouble(port = 4310) {
  const log = [];
  const failures = new Map(); // path -> { status, body }
  const state = {
    accounts: 0,
    devices: [],
    nodes: [
      { id: "acct-tokyo", name: "日本-东京 01" },
      { id: "acct-hk", name: "香港-02" },
    ],
    defaultNodeId: "acct-tokyo",
    sessions: { started: 0, heartbeats: 0, stopped: 0 },
  };
  const counters = () => ({ maxDevices: 3, onlineDevices: 1 });
  const account = (id) => ({
    id,
    isGuest: true,
    emailVerified: false,
    hasPassword: false,
    activationCode: "••••-••••",
    activationCodeMasked: true,
    maxDevices: 3,
  });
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
      log.push({ at: Date.now(), method: req.method, path, host: req.headers.host, auth: req.headers.authorization ?? null, body });
      const send = (status, value) => {
        res.writeHead(status, { ...cors, "Content-Type": "application/json" });
        res.end(typeof value === "string" ? value : JSON.stringify(value));
      };
      const failure = failures.get(path);
      if (failure) return send(failure.status, failure.body);
      if (req.method === "POST" && path === "/api/auth/guest") {
        state.accounts += 1;
        if (body?.device) state.devices.push(body.device);
        return send(200, { token: `guest-token-${state.accounts}`, account: account(`acct-${state.accounts}`) });
      }
      if (req.method === "GET" && path === "/api/account") {
        if (!req.headers.authorization) return send(401, { message: "请先登录。", error: "unauthorized" });
        return send(200, { account: account("acct-1") });
      }
      if (req.method === "GET" && path === "/api/client/nodes") {
        return send(200, { nodes: state.nodes, defaultNodeId: state.defaultNodeId });
      }
      const session = /^\/api\/client\/session\/(start|heartbeat|stop)$/.exec(path);
      if (req.method === "POST" && session) {
        if (!req.headers.authorization) return send(401, { message: "请先登录。", error: "unauthorized" });
        state.sessions[{ start: "started", heartbeat: "heartbeats", stop: "stopped" }[session[1]]] += 1;
        return send(200, counters());
      }
      if (req.method === "GET" && path === "/api/account/devices") {
        return send(200, { devices: state.devices, maxDevices: 3, onlineCount: 0 });
      }
      send(404, { message: "未找到。", error: "not_found" });
    });
  });
  await listen(server, port);
  return {
    log,
    failures,
    state,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}
