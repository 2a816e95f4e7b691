// Load benchmark of the agent server against reference servers built with the official SDKs:
// the TypeScript one (McpServer + StreamableHTTPServerTransport, stateful sessions, JSON answers)
// serving the same catalogue and the same cheap tool, and a one-tool server on the Go SDK
// (bench/go_sdk_reference). Every client opens a new connection for each request, as most agent
// HTTP clients do. Not a test: it prints figures.
//
//   node benchmark.mjs <mivra_mcp_test_server> [seconds per run] [Go reference server]
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { createInterface } from "node:readline";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [serverPath, secondsText = "5", goReferencePath] = process.argv.slice(2);
if (isMainThread && !serverPath) {
  process.stderr.write("usage: node benchmark.mjs <mivra_mcp_test_server> [seconds] [Go reference server]\n");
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

// A server program that prints {"port":...} (and its token, if it has one) as its first line and
// stops when its standard input closes.
async function startServerProgram(path) {
  const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const { value } = await createInterface({ input: child.stdout })[Symbol.asyncIterator]().next();
  return { child, ...JSON.parse(value) };
}

// One request on a connection of its own, written and read on the socket directly (the load
// generator's own HTTP machinery would be the limit before any of the servers is): the response
// ends when the server closes the connection, which the request asks for.
function post(port, headers, message) {
  const body = JSON.stringify(message);
  const head = Object.entries({
    host: `127.0.0.1:${port}`,
    "content-type": "application/json",
    accept: "application/json, text/event-stream",
    "content-length": Buffer.byteLength(body),
    connection: "close",
    ...headers,
  })
    .map(([name, value]) => `${name}: ${value}\r\n`)
    .join("");
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const chunks = [];
    const socket = net.connect({ host: "127.0.0.1", port }, () => {
      socket.write(`POST /mcp HTTP/1.1\r\n${head}\r\n${body}`);
    });
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", reject);
    socket.on("close", () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const text = Buffer.concat(chunks).toString();
      const headEnd = text.indexOf("\r\n\r\n");
      const [statusLine, ...lines] = text.slice(0, headEnd).split("\r\n");
      const status = Number(statusLine.split(" ")[1]);
      if (status !== 200 && status !== 202) return reject(new Error(`HTTP ${status || "without an answer"}`));
      const responseHeaders = Object.fromEntries(
        lines.map((line) => [line.slice(0, line.indexOf(":")).toLowerCase(), line.slice(line.indexOf(":") + 1).trim()]),
      );
      resolve({ ms, headers: responseHeaders, text: text.slice(headEnd + 4) });
    });
  });
}

// One client of a server: the headers its requests carry after the handshake (a server without
// sessions names none).
async function openClient(target) {
  let headers = { ...target.headers };
  const init = await post(target.port, headers, {
    jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
  });
  const session = init.headers["mcp-session-id"];
  headers = { ...headers, ...(session ? { "mcp-session-id": session } : {}), "mcp-protocol-version": "2025-03-26" };
  await post(target.port, headers, { jsonrpc: "2.0", method: "notifications/initialized" });
  return headers;
}

// The clients of one load thread: they open their sessions, warm up until `measureFrom`, then
// record every request's latency until `stopAt` (both wall-clock milliseconds).
async function drive({ target, clients, message, measureFrom, stopAt }) {
  const opened = await Promise.all(Array.from({ length: clients }, () => openClient(target)));
  const latencies = [];
  await Promise.all(
    opened.map(async (headers) => {
      for (let id = 1; Date.now() < stopAt; id += 1) {
        const { ms } = await post(target.port, headers, { ...message, id });
        if (Date.now() >= measureFrom) latencies.push(ms);
      }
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
const agentServer = await startServerProgram(serverPath);
const goReference = goReferencePath ? await startServerProgram(goReferencePath) : null;
const targets = [
  { name: "mivra", port: agentServer.port, headers: { authorization: `Bearer ${agentServer.token}` } },
  ...(goReference ? [{ name: "go sdk", port: goReference.port, headers: {} }] : []),
  { name: "ts sdk", port: reference.address().port, headers: {} },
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
goReference?.child.stdin.end();
reference.close();
reference.closeAllConnections();
