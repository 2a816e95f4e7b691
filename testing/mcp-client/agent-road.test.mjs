// The whole agent road as a real MCP client walks it: the official SDK client against the test
// host (the page's dispatcher with the local agent service and the real tools, over the sing-box
// stand-in). The page's side is played by sending the host page commands. The host's path comes
// from the environment.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const hostPath = process.env.MIVRA_AGENT_TEST_HOST;
const catalogue = JSON.parse(readFileSync(new URL("../../mcp/testdata/tools_list.json", import.meta.url)));

let host;
let ready;
let endpoint;
const waiting = new Map();
let nextId = 1;

before(async () => {
  assert.ok(hostPath, "MIVRA_AGENT_TEST_HOST names the test host");
  host = spawn(hostPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: host.stdout });
  ready = await new Promise((resolve) => {
    lines.on("line", (line) => {
      const message = JSON.parse(line);
      if (message.ready) return resolve(message);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    });
  });
  endpoint = `http://127.0.0.1:${ready.port}/mcp`;
});

after(() => host.stdin.end());

// A page command: its value, or a rejection with its error text.
function page(command, args = {}) {
  const id = nextId++;
  host.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
  return new Promise((resolve, reject) => {
    waiting.set(id, (reply) => (reply.ok ? resolve(reply.value) : reject(new Error(reply.error))));
  });
}

async function connectAgent(token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "mivra-agent-road", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// A tool's payload; every answer's structuredContent is an object (the client checks it too).
async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(typeof result.structuredContent, "object");
  assert.ok(result.structuredContent !== null && !Array.isArray(result.structuredContent));
  assert.deepEqual(result.content, [{ type: "text", text: JSON.stringify(result.structuredContent, null, 2) }]);
  return { payload: result.structuredContent, isError: result.isError };
}

async function stateEvents() {
  return (await page("host:events"))["mcp-state-changed"];
}

const agentPermissions = {
  allowConnect: true,
  allowSwitchNode: false,
  allowAddProxyRules: true,
  allowAddDirectRules: false,
  allowDisconnect: false,
};

describe("an agent made in the page", () => {
  let agent;
  let client;

  test("the page switches the service on and creates an agent whose token connects", async () => {
    await page("set_mcp_enabled", { enabled: true, port: ready.port });
    agent = await page("create_mcp_agent", {
      name: "Road Agent",
      clientType: "claude-code",
      scopes: ["read", "modify"],
      permissions: agentPermissions,
    });
    assert.match(agent.plainToken, /^mivra_mcp_[0-9a-f]{64}$/);
    client = await connectAgent(agent.plainToken);
    assert.deepEqual(client.getServerVersion(), { name: "mivra-local-mcp", version: "1.0.6" });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 9);
    assert.deepEqual(tools, catalogue);
  });

  test("get_capabilities names the agent's own grants", async () => {
    const { payload, isError } = await call(client, "get_capabilities");
    assert.equal(isError, false);
    assert.deepEqual(payload.agentAuthorization, {
      agentId: agent.agent.id,
      agentName: "Road Agent",
      clientType: "claude-code",
      permissions: agentPermissions,
      scopes: ["read", "modify"],
    });
    assert.equal(payload.tunnelMode.preferredMode, "proxy");
  });

  test("a direct rule beyond the agent's grants needs the user's confirmation", async () => {
    const before = await stateEvents();
    const { payload } = await call(client, "preview_routing_rules", {
      rules: [{ ruleType: "domain", value: "web.test", outbound: "direct" }],
    });
    assert.equal(payload.authorization.requiresUserConfirmation, true);
    assert.equal(payload.authorization.userApproved, false);
    assert.match(payload.authorization.confirmationId, /^confirm_[0-9a-f]{12}_[0-9a-f]{8}$/);
    assert.equal(payload.networkModified, false);
    assert.deepEqual(payload.impactScope.affectedTargets, ["domain:web.test -> direct"]);
    assert.equal(await stateEvents(), before + 1);

    const state = await page("get_mcp_state");
    const request = state.pendingConfirmations.find((c) => c.confirmationId === payload.authorization.confirmationId);
    assert.equal(request.status, "pending");
    assert.equal(request.planId, payload.planId);
    assert.equal(state.auditLog[0].status, "ok");
    assert.equal(state.auditLog[0].tool, "preview_routing_rules");
  });

  test("an unknown tool answers its refusal, audited as an error", async () => {
    const { payload, isError } = await call(client, "Get_Capabilities");
    assert.equal(isError, true);
    assert.deepEqual(payload, {
      error: "UNKNOWN_TOOL: 未知的 MCP 工具 'Get_Capabilities'。",
      ok: false,
      tool: "Get_Capabilities",
    });
    const state = await page("get_mcp_state");
    assert.equal(state.auditLog[0].status, "error");
    assert.equal(state.auditLog[0].actor, "Road Agent");
  });

  test("a service switched off in the page stops answering, and answers again once on", async () => {
    await page("set_mcp_enabled", { enabled: false });
    await assert.rejects(call(client, "get_capabilities"), /fetch failed/);
    await page("set_mcp_enabled", { enabled: true, port: ready.port });
    client = await connectAgent(agent.plainToken);
    assert.equal((await call(client, "get_capabilities")).isError, false);
  });

  test("once revoked in the page, the token's next call fails with the revoked-token text", async () => {
    await page("revoke_mcp_agent", { agentId: agent.agent.id });
    await assert.rejects(
      client.callTool({ name: "get_capabilities", arguments: {} }),
      (error) => {
        assert.equal(error.code, 401);
        assert.match(error.message, /REVOKED_TOKEN: Agent 'Road Agent' 的访问凭证已被用户撤销。/);
        return true;
      },
    );
  });
});
