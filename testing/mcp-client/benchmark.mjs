// Load benchmark of the agent server against a reference server built with the official SDK
// (McpServer + StreamableHTTPServerTransport, stateful sessions, JSON answers, keep-alive), both
// serving the same catalogue and the same cheap tool. Not a test: it prints figures.
//
//   node benchmark.mjs <path of mivra_mcp_test_server> [seconds per run]
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import { createInterface } from "node:readline";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [serverPath, secondsText = "5"] = process.argv.slice(2);
if (isMainThread && !serverPath) {
  process.stderr.write("usage: node benchmark.mjs <mivra_mcp_test_server> [seconds]\n");
  process.exit(2);
}
const seconds = Number(secondsText);
const catalogue = JSON.parse(readFileSync(new URL("../../mcp/service/data/tool_catalogue.json", import.meta.url)));

// The stand-in tool of the agent server's test executable, for the reference server.
function standInResult(tool, args) {
  const payload = { arguments: args, tool };
  return { content: [{ type: "text", text: JSON.stringify(payload, null, 2) }], structuredContent: payload, isError: false };
}

function startReferenceServer() {
  const sessions = new Map();
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      const mcp = new McpServer({ name: "reference", version: "1.0.0" }, { capabilities: { tools: { listChanged: true } } });
      mcp.server.setRequestHandler(ListToolsRequestSchema, () => ({ tools: catalogue }));
      mcp.server.setRequestHandler(CallToolRequestSchema, (request) =>
        standInResult(request.params.name, request.params.arguments ?? {}),
      );
      await mcp.connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function startAgentServer() {
  const child = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const { value } = await createInterface({ input: child.stdout })[Symbol.asyncIterator]().next();
  return { child, ...JSON.parse(value) };
}

function post(port, agent, headers, message) {
  const body = JSON.stringify(message);
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/mcp",
        method: "POST",
        agent,
        headers: {
          "content-type": "application/json",
          accept: "application/json, text/event-stream",
          "content-length": Buffer.byteLength(body),
          ...headers,
        },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const ms = Number(process.hrtime.bigint() - started) / 1e6;
          if (res.statusCode !== 200 && res.statusCode !== 202) reject(new Error(`HTTP ${res.statusCode}`));
          else resolve({ ms, headers: res.headers, text: Buffer.concat(chunks).toString() });
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// One client of a server: the headers its requests carry after the handshake.
async function openClient(target) {
  const agent = new http.Agent({ keepAlive: target.keepAlive, maxSockets: 1 });
  let headers = { ...target.headers };
  const init = await post(target.port, agent, headers, {
    jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
  });
  headers = { ...headers, "mcp-session-id": init.headers["mcp-session-id"], "mcp-protocol-version": "2025-03-26" };
  await post(target.port, agent, headers, { jsonrpc: "2.0", method: "notifications/initialized" });
  return { agent, headers };
}

// The clients of one load thread: they open their sessions, warm up until `measureFrom`, then
// record every request's latency until `stopAt` (both wall-clock milliseconds).
async function drive({ target, clients, message, measureFrom, stopAt }) {
  const opened = await Promise.all(Array.from({ length: clients }, () => openClient(target)));
  const latencies = [];
  await Promise.all(
    opened.map(async ({ agent, headers }) => {
      for (let id = 1; Date.now() < stopAt; id += 1) {
        const { ms } = await post(target.port, agent, headers, { ...message, id });
        if (Date.now() >= measureFrom) latencies.push(ms);
      }
      agent.destroy();
    }),
  );
  return latencies;
}

// Spreads the clients over a few load threads, so the load generator itself is not the limit.
async function run(target, clients, message, durationMs) {
  const threads = Math.min(clients, 4);
  const measureFrom = Date.now() + 1500;
  const stopAt = measureFrom + durationMs;
  const parts = await Promise.all(
    Array.from({ length: threads }, (_, i) => {
      const share = Math.floor(clients / threads) + (i < clients % threads ? 1 : 0);
      const worker = new Worker(new URL(import.meta.url), {
        workerData: { target, clients: share, message, measureFrom, stopAt },
      });
      return new Promise((resolve, reject) => {
        worker.once("message", resolve);
        worker.once("error", reject);
      });
    }),
  );
  const latencies = parts.flat().sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rps: latencies.length / (durationMs / 1000), p50: at(0.5), p99: at(0.99) };
}

if (!isMainThread) {
  parentPort.postMessage(await drive(workerData));
  process.exit(0);
}

const reference = await startReferenceServer();
const agentServer = await startAgentServer();
const targets = [
  { name: "mivra", port: agentServer.port, keepAlive: false, headers: { authorization: `Bearer ${agentServer.token}` } },
  { name: "sdk reference", port: reference.address().port, keepAlive: true, headers: {} },
];
const scenarios = [
  { name: "tools/list, 16 clients", clients: 16, message: { jsonrpc: "2.0", method: "tools/list", params: {} } },
  { name: "tools/call, 16 clients", clients: 16, message: { jsonrpc: "2.0", method: "tools/call", params: { name: "list_servers", arguments: {} } } },
  { name: "tools/list, 1 client", clients: 1, message: { jsonrpc: "2.0", method: "tools/list", params: {} } },
];
console.log("scenario                 server          req/s      p50 ms   p99 ms");
for (const scenario of scenarios) {
  for (const target of targets) {
    const { rps, p50, p99 } = await run(target, scenario.clients, scenario.message, seconds * 1000);
    console.log(
      `${scenario.name.padEnd(24)} ${target.name.padEnd(14)} ${rps.toFixed(0).padStart(7)} ${p50.toFixed(3).padStart(10)} ${p99.toFixed(3).padStart(8)}`,
    );
  }
}
agentServer.child.stdin.end();
reference.close();
reference.closeAllConnections();
