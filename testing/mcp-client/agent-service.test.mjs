// The agent service as real MCP clients see it: the official SDK client over Streamable HTTP
// and, through the stdio bridge, over standard input and output. The server is the test-only
// executable with stand-in tools; its path and the bridge's come from the environment.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { JSONRPCMessageSchema } from "@modelcontextprotocol/sdk/types.js";

const serverPath = process.env.MIVRA_MCP_TEST_SERVER;
const bridgePath = process.env.MIVRA_MCP_STDIO_BRIDGE;
const catalogue = JSON.parse(readFileSync(new URL("../../mcp/service/data/tool_catalogue.json", import.meta.url)));
const failure = "NOT_CONNECTED: VPN 未连接";

let server;
let port;
let token;
let endpoint;

before(async () => {
  assert.ok(serverPath && bridgePath, "MIVRA_MCP_TEST_SERVER and MIVRA_MCP_STDIO_BRIDGE name the programs");
  server = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const [first] = await createInterface({ input: server.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]);
  ({ port, token } = JSON.parse(first));
  endpoint = `http://127.0.0.1:${port}/mcp`;
});

after(() => server.stdin.end());

function httpClient(withToken) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${withToken}` } },
  });
  return { client: new Client({ name: "mivra-e2e", version: "1.0.0" }), transport };
}

function stdioClient(env) {
  const transport = new StdioClientTransport({ command: process.execPath, args: [bridgePath], env, stderr: "pipe" });
  return { client: new Client({ name: "mivra-e2e", version: "1.0.0" }), transport };
}

// What every client must see once connected, whatever carries the messages.
async function checkSession(client) {
  assert.deepEqual(client.getServerVersion(), { name: "mivra-local-mcp", version: "1.0.6" });
  assert.match(client.getInstructions(), /^MIVRA Local MCP Server\./);

  const { tools } = await client.listTools();
  assert.deepEqual(tools, catalogue);

  const ok = await client.callTool({ name: "get_vpn_status", arguments: { probeExitIp: false } });
  const payload = { arguments: { probeExitIp: false }, tool: "get_vpn_status" };
  assert.equal(ok.isError, false);
  assert.deepEqual(ok.structuredContent, payload);
  assert.deepEqual(ok.content, [{ type: "text", text: JSON.stringify(payload, null, 2) }]);

  const failed = await client.callTool({ name: "connect_vpn", arguments: { fail: failure } });
  assert.equal(failed.isError, true);
  assert.deepEqual(failed.structuredContent, { error: failure, ok: false, tool: "connect_vpn" });
}

describe("over Streamable HTTP", () => {
  test("connects, lists the catalogue, calls tools and ends the session", async () => {
    const { client, transport } = httpClient(token);
    await client.connect(transport);
    assert.equal(transport.protocolVersion, "2024-11-05");
    assert.equal(transport.sessionId.startsWith("mivra-session-agent_"), true);
    await checkSession(client);
    await transport.terminateSession();
    await client.close();
  });

  test("a wrong token fails with the refusal text", async () => {
    const { client, transport } = httpClient("mivra_mcp_wrong");
    await assert.rejects(client.connect(transport), (error) => {
      assert.equal(error.code, 401);
      assert.match(error.message, /INVALID_TOKEN: 未知的 Agent 访问凭证。/);
      return true;
    });
  });

  test("the MCP Inspector command line lists the catalogue", async () => {
    // It finds its own package.json relative to the working directory: run it from its folder.
    const build = fileURLToPath(new URL("node_modules/@modelcontextprotocol/inspector-cli/build/", import.meta.url));
    const { stdout } = await promisify(execFile)(
      process.execPath,
      ["index.js", endpoint, "--transport", "http", "--header", `Authorization: Bearer ${token}`, "--method", "tools/list"],
      { cwd: build, timeout: 60000 },
    );
    assert.deepEqual(JSON.parse(stdout).tools, catalogue);
  });

  test("a number id comes back in the very text it was sent in", async () => {
    for (const id of ["18446744073709551616", "123456789012345678901234567890", "-0", "1.50", "0", "-7"]) {
      const response = await fetch(endpoint, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: `{"jsonrpc":"2.0","id":${id},"method":"ping"}`,
      });
      const text = await response.text();
      assert.equal(text, `{"id":${id},"jsonrpc":"2.0","result":{}}`);
      // The official client reads the answer to an id it could send itself (a safe integer) with
      // the very value it sent; it takes no other number as an id, in either direction.
      const read = JSONRPCMessageSchema.safeParse(JSON.parse(text));
      assert.equal(read.success, Number.isSafeInteger(JSON.parse(id)), id);
      if (read.success) assert.ok(Object.is(read.data.id, JSON.parse(id)), id);
    }
  });

  test("an oversized body is answered 413 every time", async () => {
    const body = "x".repeat(5 * 1024 * 1024);
    for (let round = 0; round < 20; round += 1) {
      const response = await fetch(endpoint, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body,
      });
      assert.equal(response.status, 413);
      assert.deepEqual(await response.json(), { error: "Request payload exceeds 512KB limit" });
    }
  });
});

describe("through the stdio bridge", () => {
  test("connects, lists the catalogue and calls tools", async () => {
    const { client, transport } = stdioClient({ MIVRA_MCP_URL: endpoint, MIVRA_MCP_TOKEN: token });
    await client.connect(transport);
    await checkSession(client);
    await client.close();
  });

  for (const [name, env, expected] of [
    ["a wrong token", () => ({ MIVRA_MCP_URL: endpoint, MIVRA_MCP_TOKEN: "mivra_mcp_wrong" }), /INVALID_TOKEN: 未知的 Agent 访问凭证。/],
    ["an unreachable server", () => ({ MIVRA_MCP_URL: "http://127.0.0.1:9/mcp", MIVRA_MCP_TOKEN: token }), /Cannot reach the MIVRA MCP server/],
  ]) {
    test(`${name} fails the request at once instead of leaving it waiting`, async () => {
      const { client, transport } = stdioClient(env());
      await assert.rejects(client.connect(transport, { timeout: 5000 }), expected);
      await client.close();
    });
  }

  test("splits batches, writes nothing for notifications and finishes its requests at end of input", async () => {
    const bridge = spawn(process.execPath, [bridgePath], {
      env: { MIVRA_MCP_URL: endpoint, MIVRA_MCP_TOKEN: token },
      stdio: ["pipe", "pipe", "inherit"],
    });
    const batch = [
      { jsonrpc: "2.0", id: 1, method: "ping" },
      { jsonrpc: "2.0", method: "notifications/initialized" },
      { jsonrpc: "2.0", id: "b", method: "tools/call", params: { name: "list_servers" } },
    ];
    bridge.stdin.write(`${JSON.stringify(batch)}\n`);
    bridge.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
    bridge.stdin.end();
    const lines = [];
    for await (const line of createInterface({ input: bridge.stdout })) lines.push(line);
    const code = await new Promise((resolve) => bridge.on("exit", resolve));
    assert.equal(code, 0);
    assert.equal(lines.length, 2);
    assert.deepEqual(JSON.parse(lines[0]), { id: 1, jsonrpc: "2.0", result: {} });
    assert.equal(JSON.parse(lines[1]).id, "b");
    assert.equal(lines[1], JSON.stringify(JSON.parse(lines[1])));
  });
});
