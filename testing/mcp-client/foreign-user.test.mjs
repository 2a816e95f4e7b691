// Another user on this machine gets nothing of the agent service's user: while a program of that
// user holds the service's port, the stdio bridge sends it no token; a request that program makes
// to the service with a valid token is turned away, also when it resets the connection right after
// sending; and idle connections, of either user, do not keep the service from answering. Both users
// are real: the test runs as root and starts the other user's programs under a system user it
// creates when missing.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

const serverPath = process.env.MIVRA_MCP_TEST_SERVER;
const bridgePath = process.env.MIVRA_MCP_STDIO_BRIDGE;
const PEER = "mivra-peer-test";

// Without root the test cannot act as two users; CI (MIVRA_REQUIRE_ROOT_TESTS=1) must not skip it.
const rootMissing = process.getuid() !== 0 ? "acting as another user needs root" : false;
if (rootMissing && process.env.MIVRA_REQUIRE_ROOT_TESTS === "1") {
  test("runs as root", () => assert.fail(rootMissing));
}

function peerIds() {
  const id = (flag) => Number(execFileSync("/usr/bin/id", [flag, PEER], { encoding: "utf8" }));
  try {
    return { uid: id("-u"), gid: id("-g") };
  } catch {
    execFileSync("/usr/sbin/useradd", ["--system", "--no-create-home", "--shell", "/usr/sbin/nologin", PEER]);
    return { uid: id("-u"), gid: id("-g") };
  }
}

// A node program run as the other user (or, with no user, as this one); its output lines are JSON.
function asPeer(peer, script, args = []) {
  const child = spawn(process.execPath, ["--input-type=module", "-e", script, ...args], {
    ...(peer ? { uid: peer.uid, gid: peer.gid } : {}),
    cwd: "/",
    env: {},
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return { child, next: async () => JSON.parse((await lines.next()).value) };
}

// Listens where it is told, reports its port, and on the end of its input reports how many
// connections and which bytes it received.
const SQUATTER = `
import { createServer } from "node:net";
let connections = 0;
const received = [];
const server = createServer((socket) => {
  connections += 1;
  // Hangs up once it has the request, so a client that sent one is not left waiting.
  socket.on("data", (chunk) => {
    received.push(chunk);
    socket.destroy();
  });
  socket.on("error", () => {});
});
server.listen({ host: process.argv[1], port: 0 }, () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
process.stdin.on("data", () => {});
process.stdin.on("end", () => {
  console.log(JSON.stringify({ connections, bytes: Buffer.concat(received).toString("latin1") }));
  process.exit(0);
});
`;

// One POST as the other user; reports the status and the body.
const CLIENT = `
const [url, token] = process.argv.slice(1);
const response = await fetch(url, {
  method: "POST",
  headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
  body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
});
console.log(JSON.stringify({ status: response.status, body: await response.json() }));
`;

// Sends whole tool calls with a valid token, each connection reset (SO_LINGER {1, 0}) right after
// its request is written; reports how many it sent.
const RESETTER = `
import { connect } from "node:net";
const [port, token, count] = process.argv.slice(1);
const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "disconnect_vpn", arguments: {} } });
const request = "POST /mcp HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nAuthorization: Bearer " + token +
  "\\r\\nContent-Type: application/json\\r\\nContent-Length: " + Buffer.byteLength(body) + "\\r\\n\\r\\n" + body;
for (let i = 0; i < Number(count); i += 1) {
  await new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port: Number(port) }, () => {
      socket.write(request, () => {
        socket.resetAndDestroy();
        resolve();
      });
    });
    socket.on("error", resolve);
  });
}
console.log(JSON.stringify({ sent: Number(count) }));
`;

// Holds this many idle connections to the port, opening a new one whenever one is closed, until
// its input ends; reports once all are open.
const FLOODER = `
import { connect } from "node:net";
const [port, count] = process.argv.slice(1).map(Number);
let open = 0;
let reported = false;
let stopping = false;
function hold() {
  const socket = connect({ host: "127.0.0.1", port });
  socket.on("connect", () => {
    open += 1;
    if (open === count && !reported) {
      reported = true;
      console.log(JSON.stringify({ open }));
    }
  });
  socket.on("error", () => {});
  socket.on("close", () => {
    open -= 1;
    if (!stopping) hold();
  });
}
for (let i = 0; i < count; i += 1) hold();
process.stdin.on("data", () => {});
process.stdin.on("end", () => {
  stopping = true;
  process.exit(0);
});
`;

describe("another user on the agent port", { skip: rootMissing }, () => {
  let peer;
  let server;
  let port;
  let token;
  let logDir;
  const toolRuns = () => {
    try {
      return readFileSync(join(logDir, "tools.log"), "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };

  before(async () => {
    assert.ok(serverPath && bridgePath, "MIVRA_MCP_TEST_SERVER and MIVRA_MCP_STDIO_BRIDGE name the programs");
    peer = peerIds();
    logDir = mkdtempSync(join(tmpdir(), "mivra-foreign-"));
    server = spawn(serverPath, [], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, MIVRA_MCP_TEST_TOOL_LOG: join(logDir, "tools.log") },
    });
    const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
    ({ port, token } = JSON.parse((await lines.next()).value));
  });

  after(() => {
    server?.stdin.end();
    if (logDir) rmSync(logDir, { recursive: true, force: true });
  });

  // One authenticated request as this user, given at most three seconds.
  const ownRequest = (message) =>
    fetch(`http://127.0.0.1:${port}/mcp`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, ...message }),
      signal: AbortSignal.timeout(3000),
    });

  // Each squatter listens on its address; the bridge is given the URL the row names.
  for (const [listen, url] of [
    ["127.0.0.1", (p) => `http://127.0.0.1:${p}/mcp`],
    ["0.0.0.0", (p) => `http://localhost:${p}/mcp`],
    ["::", (p) => `http://127.0.0.1:${p}/mcp`],
  ]) {
    test(`the bridge sends no token to another user's listener on ${listen}`, async () => {
      const squatter = asPeer(peer, SQUATTER, [listen]);
      const { port: held } = await squatter.next();
      const bridge = spawn(process.execPath, [bridgePath], {
        env: { MIVRA_MCP_URL: url(held), MIVRA_MCP_TOKEN: token },
        stdio: ["pipe", "pipe", "inherit"],
      });
      bridge.stdin.end(`${JSON.stringify({ jsonrpc: "2.0", id: 7, method: "initialize", params: {} })}\n`);
      const replies = [];
      for await (const line of createInterface({ input: bridge.stdout })) replies.push(JSON.parse(line));
      squatter.child.stdin.end();
      const seen = await squatter.next();

      assert.equal(replies.length, 1);
      assert.equal(replies[0].id, 7);
      assert.match(
        replies[0].error.message,
        new RegExp(`^Refusing to send the MIVRA token: .*:${held} is held by a program of another user \\(uid ${peer.uid}\\)`),
      );
      assert.deepEqual(seen, { connections: 0, bytes: "" });
    });
  }

  test("the service turns away another user's request with a valid token", async () => {
    const endpoint = `http://127.0.0.1:${port}/mcp`;
    const client = asPeer(peer, CLIENT, [endpoint, token]);
    assert.deepEqual(await client.next(), {
      status: 403,
      body: {
        error: {
          code: -32003,
          message: `FORBIDDEN_PEER: 拒绝本机其他系统用户（uid ${peer.uid}）的程序连接：本地 MCP 服务只接受当前用户自己的程序。`,
        },
        id: null,
        jsonrpc: "2.0",
      },
    });
    // The service's own user is served with the same token.
    const own = await fetch(endpoint, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
    });
    assert.deepEqual(await own.json(), { id: 1, jsonrpc: "2.0", result: {} });
  });

  test("a request whose sender resets the connection right after sending it runs no tool", async () => {
    const before = toolRuns().length;
    const resetter = asPeer(peer, RESETTER, [String(port), token, "40"]);
    assert.deepEqual(await resetter.next(), { sent: 40 });
    // This user's own call is taken after every one of the other user's, and runs.
    const own = await ownRequest({ method: "tools/call", params: { name: "disconnect_vpn", arguments: {} } });
    assert.equal(own.status, 200);
    assert.deepEqual(toolRuns().slice(before), ["disconnect_vpn"]);
  });

  for (const [who, flooder] of [
    ["this user", () => null],
    ["another user", () => peer],
  ]) {
    test(`70 idle connections of ${who}, reopened whenever closed, leave every request answered`, async () => {
      const flood = asPeer(flooder(), FLOODER, [String(port), "70"]);
      try {
        assert.deepEqual(await flood.next(), { open: 70 });
        const answers = await Promise.allSettled(
          Array.from({ length: 5 }, () => ownRequest({ method: "tools/list" }).then((r) => r.status)),
        );
        assert.deepEqual(
          answers.map((a) => a.value ?? String(a.reason)),
          [200, 200, 200, 200, 200],
        );
      } finally {
        flood.child.stdin.end();
      }
    });
  }
});
