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
const catalogue = JSON.parse(readFileSync(new URL("../../mcp/service/data/tool_catalogue.json", import.meta.url)));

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
    ({ endpoint } = await page("set_mcp_enabled", { enabled: true }));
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

  test("a direct rule beyond the agent's grants is applied once the user approves it in the page", async () => {
    const connected = await page("connect", {
      nodeId: "node-a",
      smartSplit: false,
      token: "session-token",
      nodes: ready.nodes,
      chainNodeId: null,
    });
    assert.equal(connected.ok, true);
    let events = await stateEvents();

    const { payload: preview } = await call(client, "preview_routing_rules", {
      rules: [{ ruleType: "domain", value: "web.test", outbound: "direct" }],
    });
    assert.equal(preview.authorization.requiresUserConfirmation, true);
    assert.equal(preview.authorization.userApproved, false);
    assert.match(preview.authorization.confirmationId, /^confirm_[0-9a-f]{12}_[0-9a-f]{8}$/);
    assert.equal(preview.networkModified, false);
    assert.deepEqual(preview.impactScope.affectedTargets, ["domain:web.test -> direct"]);
    assert.equal(await stateEvents(), (events += 1));

    const args = { planId: preview.planId, idempotencyKey: "road-1" };
    const { payload: waiting } = await call(client, "apply_routing_rules", args);
    assert.equal(waiting.status, "requires_user_confirmation");
    assert.equal(waiting.confirmationId, preview.authorization.confirmationId);
    assert.equal(await stateEvents(), events);

    const approved = await page("resolve_mcp_confirmation", {
      confirmationId: preview.authorization.confirmationId,
      approve: true,
    });
    assert.equal(approved.pendingConfirmations[0].status, "approved");
    events = await stateEvents();

    const { payload: applied, isError } = await call(client, "apply_routing_rules", args);
    assert.equal(isError, false, JSON.stringify(applied));
    assert.equal(applied.status, "applied");
    assert.equal(applied.policyVersion, preview.basePolicyVersion + 1);
    assert.equal(applied.verification.tunnelReloaded, true);
    assert.equal(await stateEvents(), (events += 1));
    assert.match(await page("host:core_log"), /outbound\/direct\[direct\]: outbound connection to web\.test:/);

    const { payload: replay } = await call(client, "apply_routing_rules", args);
    assert.deepEqual(replay, { ...applied, idempotentReplay: true });
    assert.equal(await stateEvents(), events);

    const state = await page("get_mcp_state");
    assert.equal(state.pendingConfirmations[0].status, "consumed");
    assert.deepEqual(
      state.auditLog.slice(0, 2).map((entry) => [entry.tool, entry.status]),
      [["apply_routing_rules", "ok"], ["resolve_confirmation", "approved"]],
    );
  });

  test("get_vpn_status reports the tunnel, its rule and its exit", async () => {
    const { payload } = await call(client, "get_vpn_status");
    assert.equal(payload.connected, true);
    assert.equal(payload.tunnelMode, "proxy");
    assert.equal(payload.currentNode.id, "node-a");
    assert.deepEqual(payload.customRules.map((rule) => [rule.value, rule.outbound]), [["web.test", "direct"]]);
    assert.equal(payload.exitInfo.exitIp, "198.51.100.7");
    assert.equal(payload.exitInfo.country, "ZZ");
  });

  test("rollback puts the state before the apply back, once the user allows its smart-split switch", async () => {
    // The tunnel runs without smart split; the snapshot before the apply has it on, so putting it
    // back sends domestic traffic direct: beyond this agent's grants.
    const before = (await page("get_mcp_state")).policy.policyVersion;
    let events = await stateEvents();
    const { payload: asked } = await call(client, "rollback_routing_rules");
    assert.equal(asked.status, "requires_user_confirmation");
    assert.match(asked.confirmationId, /^confirm_rb_[0-9]+_[0-9a-f]{8}$/);
    assert.equal(await stateEvents(), (events += 1));
    assert.equal((await page("get_mcp_state")).policy.policyVersion, before);

    await page("resolve_mcp_confirmation", { confirmationId: asked.confirmationId, approve: true });
    events = await stateEvents();
    const { payload } = await call(client, "rollback_routing_rules");
    assert.equal(payload.status, "rolled_back", JSON.stringify(payload));
    assert.deepEqual(payload.activeCustomRules, []);
    assert.equal(payload.smartSplit, true);
    assert.equal(payload.policyVersion, before + 1);
    assert.equal(await stateEvents(), events + 1);
    const state = await page("get_mcp_state");
    assert.deepEqual(
      state.auditLog.slice(0, 3).map((entry) => [entry.tool, entry.status]),
      [["rollback_routing_rules", "ok"], ["resolve_confirmation", "approved"], ["rollback_routing_rules", "pending_confirmation"]],
    );
  });

  test("expired plans and moved versions are refused with their texts", async () => {
    const rules = [{ ruleType: "domain_suffix", value: "web.test", outbound: "proxy" }];
    const { payload: first } = await call(client, "preview_routing_rules", { rules });
    assert.equal(first.authorization.requiresUserConfirmation, false);
    await page("host:expire_plan", { planId: first.planId });
    let events = await stateEvents();
    const expired = await call(client, "apply_routing_rules", { planId: first.planId });
    assert.equal(expired.isError, true);
    assert.deepEqual(expired.payload, {
      error: `PLAN_EXPIRED: 分流计划 '${first.planId}' 已过期，请重新预览生成新计划。`,
      ok: false,
      tool: "apply_routing_rules",
    });
    assert.equal(await stateEvents(), (events += 1));

    const { payload: second } = await call(client, "preview_routing_rules", { rules });
    const version = second.basePolicyVersion;
    const conflict = await call(client, "apply_routing_rules", { planId: second.planId, expectedPolicyVersion: version - 1 });
    assert.equal(
      conflict.payload.error,
      `POLICY_VERSION_CONFLICT (409): 期望策略版本为 v${version - 1}，但当前实际版本为 v${version}。其他操作已修改分流配置，请重新预览。`,
    );
    const state = await page("get_mcp_state");
    assert.deepEqual([state.auditLog[0].status, state.auditLog[0].summary], ["error", conflict.payload.error]);
    assert.equal(state.policy.policyVersion, version);
  });

  test("a disconnect beyond the agent's grants waits for the user, whose approval stops the tunnel", async () => {
    const { payload } = await call(client, "disconnect_vpn");
    assert.equal(payload.status, "requires_user_confirmation");
    assert.equal((await page("get_vpn_status")).connected, true);
    await page("resolve_mcp_confirmation", { confirmationId: payload.confirmationId, approve: true });
    assert.deepEqual(await page("get_vpn_status"), { connected: false, mode: null });
    // The approval was used by the page's own disconnect: the agent cannot use it again.
    const { payload: again } = await call(client, "disconnect_vpn", { confirmationId: payload.confirmationId });
    assert.equal(again.status, "requires_user_confirmation");
    assert.notEqual(again.confirmationId, payload.confirmationId);
  });

  test("list_servers and connect_vpn see the authorised nodes only", async () => {
    const { payload: listed } = await call(client, "list_servers");
    assert.equal(listed.count, 2);
    assert.deepEqual(listed.servers[1], { id: "node-b", name: "node-b", protocol: "socks", region: "", source: "account" });
    assert.equal(JSON.stringify(listed).includes("server_port"), false);

    const refused = await call(client, "connect_vpn", { nodeId: "node-x" });
    assert.equal(refused.payload.error, "NODE_NOT_AUTHORIZED: 节点 'node-x' 不存在或不在当前用户授权范围内。");
    const events = await stateEvents();
    const { payload, isError } = await call(client, "connect_vpn", { nodeId: "node-b" });
    assert.equal(isError, false, JSON.stringify(payload));
    assert.equal(payload.connected, true);
    assert.equal(payload.currentNode.id, "node-b");
    assert.equal(await stateEvents(), events + 1);
    assert.deepEqual(await page("get_vpn_status"), { connected: true, mode: "proxy" });
    await page("disconnect");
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
    ({ endpoint } = await page("set_mcp_enabled", { enabled: true }));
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
