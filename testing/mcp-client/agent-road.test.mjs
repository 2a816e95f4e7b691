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

// The rules that send "web.test" to `outbound`: a routing check asks the core for the address this
// machine's resolver gave for the name, and the stand-in core routes that address by its own rule
// (the real core reads the name back from the request).
function siteRules(outbound) {
  return [
    { ruleType: "domain", value: "web.test", outbound },
    { ruleType: "ip_cidr", value: `${ready.siteAddress}/32`, outbound },
  ];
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

    const { payload: preview } = await call(client, "preview_routing_rules", { rules: siteRules("direct") });
    assert.equal(preview.authorization.requiresUserConfirmation, true);
    assert.equal(preview.authorization.userApproved, false);
    assert.match(preview.authorization.confirmationId, /^confirm_[0-9a-f]{12}_[0-9a-f]{8}$/);
    assert.equal(preview.networkModified, false);
    assert.deepEqual(preview.impactScope.affectedTargets, [
      "domain:web.test -> direct",
      `ip_cidr:${ready.siteAddress}/32 -> direct`,
    ]);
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
    // The check asked the restarted core for web.test's address, which it sent direct.
    const checked = applied.verification.targetVerification;
    assert.deepEqual(
      [checked.target, checked.expectedOutbound, checked.kernelLogEvidence?.observedOutbound, checked.outboundVerified],
      ["web.test", "direct", "direct", true],
      JSON.stringify(checked),
    );
    assert.equal(await stateEvents(), (events += 1));
    assert.ok(
      (await page("host:core_log")).includes(`outbound/direct[direct]: outbound connection to ${ready.siteAddress}:`),
    );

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
    assert.deepEqual(
      payload.customRules.map((rule) => [rule.value, rule.outbound]),
      siteRules("direct").map((rule) => [rule.value, rule.outbound]),
    );
    assert.equal(payload.exitInfo.exitIp, "198.51.100.7");
    assert.equal(payload.exitInfo.country, "ZZ");
  });

  test("rollback puts the state before the apply back", async () => {
    // Taking a direct rule away and keeping the policy's smart split is within this agent's grants.
    const before = (await page("get_mcp_state")).policy.policyVersion;
    const events = await stateEvents();
    const { payload } = await call(client, "rollback_routing_rules");
    assert.equal(payload.status, "rolled_back", JSON.stringify(payload));
    assert.deepEqual(payload.activeCustomRules, []);
    assert.equal(payload.smartSplit, true);
    assert.equal(payload.policyVersion, before + 1);
    assert.equal(await stateEvents(), events + 1);
    const state = await page("get_mcp_state");
    assert.deepEqual(
      state.auditLog.slice(0, 2).map((entry) => [entry.tool, entry.status]),
      [["rollback_routing_rules", "ok"], ["get_vpn_status", "ok"]],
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
    // The agent redeems the approval once, with its id: the tunnel is down already, and no new
    // request is made.
    const { payload: redeemed, isError } = await call(client, "disconnect_vpn", { confirmationId: payload.confirmationId });
    assert.equal(isError, false, JSON.stringify(redeemed));
    assert.deepEqual(redeemed, {
      connected: false,
      message: "VPN 隧道已处于断开状态，无需再次断开。",
      policyVersion: redeemed.policyVersion,
      status: "disconnected",
    });
    let state = await page("get_mcp_state");
    assert.equal(state.pendingConfirmations[0].confirmationId, payload.confirmationId);
    assert.equal(state.pendingConfirmations[0].status, "consumed");
    assert.equal(state.pendingConfirmations.filter((request) => request.status === "pending").length, 0);

    // Used once: the same id now asks anew. That request, approved after the user connected
    // again, leaves the new tunnel alone.
    const { payload: again } = await call(client, "disconnect_vpn", { confirmationId: payload.confirmationId });
    assert.equal(again.status, "requires_user_confirmation");
    assert.notEqual(again.confirmationId, payload.confirmationId);
    await page("connect", { nodeId: "node-a", smartSplit: false, token: "session-token", nodes: ready.nodes, chainNodeId: null });
    await page("resolve_mcp_confirmation", { confirmationId: again.confirmationId, approve: true });
    assert.deepEqual(await page("get_vpn_status"), { connected: true, mode: "proxy" });
    await page("disconnect");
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

describe("routing changes verify what they claim", () => {
  const everyGrant = {
    allowConnect: true,
    allowSwitchNode: true,
    allowAddProxyRules: true,
    allowAddDirectRules: true,
    allowDisconnect: true,
  };
  let client;

  // Previews and applies a change; the apply's answer.
  async function change({ operation, rules, verifyTarget }) {
    const { payload: preview } = await call(client, "preview_routing_rules", { operation, rules });
    assert.equal(preview.authorization.requiresUserConfirmation, false, JSON.stringify(preview));
    return call(client, "apply_routing_rules", { planId: preview.planId, ...(verifyTarget && { verifyTarget }) });
  }

  // Puts exactly `rules` in force.
  async function setRules(rules) {
    const { payload: status } = await call(client, "get_vpn_status", { probeExitIp: false });
    const current = status.customRules.map(({ ruleType, value, outbound }) => ({ ruleType, value, outbound }));
    if (rules.length === 0 && current.length === 0) return;
    const { payload, isError } = await change(rules.length ? { operation: "replace", rules } : { operation: "remove", rules: current });
    assert.equal(isError, false, JSON.stringify(payload));
  }

  // Runs the tunnel with smart split `on`, reconnecting only when the running one differs.
  async function runSmartSplit(on) {
    const { payload: status } = await call(client, "get_vpn_status", { probeExitIp: false });
    if (status.smartSplit === on) return;
    const { payload, isError } = await call(client, "connect_vpn", { smartSplit: on });
    assert.equal(isError, false, JSON.stringify(payload));
    assert.equal(payload.smartSplit, on);
  }

  test("an agent's connect keeps the last connection's smart split over the policy's, and one with every grant turns it on", async () => {
    const made = await page("create_mcp_agent", {
      name: "Verify Agent",
      clientType: "codex",
      scopes: ["read", "diagnose", "modify"],
      permissions: everyGrant,
    });
    client = await connectAgent(made.plainToken);
    // The user's last tunnel of this run went without smart split; the policy's flag is on.
    assert.equal((await page("get_mcp_state")).policy.smartSplit, true);
    const kept = await call(client, "connect_vpn", { nodeId: "node-a" });
    assert.equal(kept.isError, false, JSON.stringify(kept.payload));
    assert.equal(kept.payload.smartSplit, false);
    const { payload, isError } = await call(client, "connect_vpn", { nodeId: "node-a", smartSplit: true });
    assert.equal(isError, false, JSON.stringify(payload));
    assert.equal(payload.smartSplit, true);
    assert.equal((await call(client, "get_vpn_status", { probeExitIp: false })).payload.smartSplit, true);
  });

  test("each change's verification says what it could and could not check", async () => {
    const site = `:${ready.sitePort}/`;
    const chinaRule = { ruleType: "ip_cidr", value: "1.0.1.0/24", outbound: "direct" };
    const uncompared = "目标未命中任何自定义规则，智能分流可能按国内 IP 段或站点规则集将其直连，因此未比较内核出站。";
    const cases = [
      {
        name: "a new rule an earlier rule shadows is not in force",
        before: [
          { ruleType: "domain_suffix", value: "web.test", outbound: "direct" },
          { ruleType: "ip_cidr", value: `${ready.siteAddress}/32`, outbound: "direct" },
        ],
        change: { operation: "add", rules: [{ ruleType: "domain", value: "web.test", outbound: "proxy" }] },
        error:
          "RULE_NOT_IN_FORCE: 新增规则 domain:web.test -> proxy 对目标 web.test 不会生效：排在它前面的规则 " +
          "domain_suffix:web.test -> direct 先匹配该目标。请先移除或修改该规则后重新预览。",
      },
      {
        name: "a removal checked on a China-list address under the core's smart split is not compared",
        smartSplit: true,
        before: [chinaRule],
        change: { operation: "remove", rules: [chinaRule], verifyTarget: "1.0.1.1" },
        verification: { expectedOutbound: null, note: uncompared, observedOutbound: "direct", outboundVerified: false },
      },
      {
        name: "the same removal under a core without smart split expects the proxy, though the policy's flag is on",
        smartSplit: false,
        before: [chinaRule],
        change: { operation: "remove", rules: [chinaRule], verifyTarget: "1.0.1.1" },
        verification: { expectedOutbound: "proxy", note: null, observedOutbound: "proxy", outboundVerified: true },
      },
      {
        name: "a site sent to the node is probed through the tunnel",
        before: [],
        change: { operation: "add", rules: siteRules("proxy"), verifyTarget: `http://web.test${site}` },
        verification: { expectedOutbound: "proxy", httpStatus: 200, note: null, observedOutbound: "proxy", outboundVerified: true },
      },
      {
        name: "a mixed plan expects the outbound of the rule that names the target",
        // The stand-in routes the site's address by the address rule already in force, ahead of
        // the plan's wider one.
        before: [{ ruleType: "ip_cidr", value: `${ready.siteAddress}/32`, outbound: "proxy" }],
        change: {
          operation: "add",
          rules: [
            { ruleType: "ip_cidr", value: "11.222.0.0/24", outbound: "direct" },
            { ruleType: "domain", value: "web.test", outbound: "proxy" },
          ],
        },
        verification: { expectedOutbound: "proxy", note: null, observedOutbound: "proxy", outboundVerified: true },
      },
      ...["direct", "proxy"].map((outbound) => ({
        name: `a name only the node resolves, sent ${outbound}, is not probed, and says so`,
        before: [],
        change: {
          operation: "add",
          rules: [{ ruleType: "domain", value: "tunnel-only.test", outbound }],
          verifyTarget: `http://tunnel-only.test${site}`,
        },
        verification: { outboundVerified: false, reason: "无法解析订阅服务器地址。", skipped: true, target: "tunnel-only.test" },
      })),
    ];
    for (const c of cases) {
      await runSmartSplit(c.smartSplit ?? true);
      await setRules(c.before);
      const version = (await page("get_mcp_state")).policy.policyVersion;
      const { payload, isError } = await change(c.change);
      if (c.error) {
        assert.deepEqual(payload, { error: c.error, ok: false, tool: "apply_routing_rules" }, c.name);
        assert.equal((await page("get_mcp_state")).policy.policyVersion, version, c.name);
        continue;
      }
      assert.equal(isError, false, `${c.name}: ${JSON.stringify(payload)}`);
      assert.equal(payload.status, "applied", c.name);
      assert.equal((await page("get_mcp_state")).policy.smartSplit, true, c.name);
      const verification = payload.verification.targetVerification;
      const seen = { ...verification, observedOutbound: verification.kernelLogEvidence?.observedOutbound };
      for (const [key, value] of Object.entries(c.verification)) assert.deepEqual(seen[key], value, `${c.name}: ${key} in ${JSON.stringify(verification)}`);
    }
    await setRules([]);
  });

  test("the status and the diagnosis describe the tunnel that runs, not the policy", async () => {
    const off = await call(client, "connect_vpn", { smartSplit: false });
    assert.equal(off.payload.smartSplit, false);
    assert.equal((await page("get_mcp_state")).policy.smartSplit, true);
    const { payload: status } = await call(client, "get_vpn_status", { probeExitIp: false });
    assert.equal(status.smartSplit, false);
    const { payload: offRoute } = await call(client, "diagnose_connection", { target: "www.baidu.com" });
    assert.deepEqual([offRoute.expectedRoute, offRoute.matchedRule.source], ["proxy", "default_final"]);

    // An agent that may add proxy rules only: its plan keeps the policy's flag, while the restarted
    // core keeps the smart split that ran, and the check expects the route that core gives.
    const made = await page("create_mcp_agent", {
      name: "Proxy Agent",
      clientType: "codex",
      scopes: ["read", "modify"],
      permissions: { ...everyGrant, allowAddDirectRules: false, allowDisconnect: false },
    });
    const proxyOnly = await connectAgent(made.plainToken);
    const { payload: preview } = await call(proxyOnly, "preview_routing_rules", { rules: siteRules("proxy") });
    assert.equal(preview.changes.targetSmartSplit, true);
    assert.equal(preview.authorization.requiresUserConfirmation, false);
    const { payload: applied } = await call(proxyOnly, "apply_routing_rules", { planId: preview.planId });
    assert.equal(applied.status, "applied", JSON.stringify(applied));
    const checked = applied.verification.targetVerification;
    assert.deepEqual(
      [checked.expectedOutbound, checked.kernelLogEvidence?.observedOutbound, checked.outboundVerified],
      ["proxy", "proxy", true],
      JSON.stringify(checked),
    );
    assert.equal((await page("get_mcp_state")).policy.smartSplit, true);
    assert.equal((await call(client, "get_vpn_status", { probeExitIp: false })).payload.smartSplit, false);
    await setRules([]);

    // A connect that names no smart split keeps the running tunnel's; asked for, it turns it on.
    const kept = await call(client, "connect_vpn", {});
    assert.equal(kept.payload.smartSplit, false, JSON.stringify(kept.payload));
    const on = await call(client, "connect_vpn", { smartSplit: true });
    assert.equal(on.payload.smartSplit, true, JSON.stringify(on.payload));
    const { payload: onRoute } = await call(client, "diagnose_connection", { target: "www.baidu.com" });
    assert.deepEqual([onRoute.expectedRoute, onRoute.matchedRule.source], ["direct", "smart_split_domestic"]);
    await page("disconnect");
  });
});

describe("what the user approves is what the agent does", () => {
  // May change the routing, but neither add proxy routes nor send anything direct on its own.
  const askFirst = { ...agentPermissions, allowAddProxyRules: false };
  const github = [{ ruleType: "domain", value: "github.com", outbound: "proxy" }];
  let made;
  let client;
  let plans;

  test("each step of an approval, a rejection, a revocation and an unknown rule", async (t) => {
    made = await page("create_mcp_agent", { name: "Consent Agent", clientType: "codex", scopes: ["read", "modify"], permissions: askFirst });
    client = await connectAgent(made.plainToken);
    const pendingOf = async () =>
      (await page("get_mcp_state")).pendingConfirmations
        .filter((c) => c.status === "pending" && c.agentName === "Consent Agent")
        .map((c) => c.confirmationId);

    const steps = [
      {
        name: "two previews of the same rules in one second, the second switching smart split, are two plans with two requests",
        run: async () => {
          const split = (await page("get_mcp_state")).policy.smartSplit;
          const a = (await call(client, "preview_routing_rules", { rules: github })).payload;
          const b = (await call(client, "preview_routing_rules", { rules: github, smartSplit: !split })).payload;
          assert.notEqual(a.planId, b.planId);
          assert.notEqual(a.authorization.confirmationId, b.authorization.confirmationId);
          assert.deepEqual([a.changes.targetSmartSplit, b.changes.targetSmartSplit], [split, !split]);
          plans = { a, b, split };
          const pending = await pendingOf();
          assert.ok(pending.includes(a.authorization.confirmationId) && pending.includes(b.authorization.confirmationId));
        },
      },
      {
        name: "the user approves A's card; redeeming that approval for B is refused and changes nothing",
        run: async () => {
          await page("resolve_mcp_confirmation", { confirmationId: plans.a.authorization.confirmationId, approve: true });
          const version = (await page("get_mcp_state")).policy.policyVersion;
          const { payload, isError } = await call(client, "apply_routing_rules", {
            planId: plans.b.planId,
            confirmationId: plans.a.authorization.confirmationId,
          });
          assert.equal(isError, true);
          assert.equal(
            payload.error,
            `CONFIRMATION_MISMATCH: 确认请求 '${plans.a.authorization.confirmationId}' 经用户审阅的内容与分流计划 '${plans.b.planId}' 不一致，已拒绝应用；请为该计划单独请求用户确认。`,
          );
          const { payload: waiting } = await call(client, "apply_routing_rules", { planId: plans.b.planId });
          assert.equal(waiting.status, "requires_user_confirmation");
          assert.equal(waiting.confirmationId, plans.b.authorization.confirmationId);
          assert.match(waiting.message, /点击『批准执行』（英文界面为『Approve』）后方可应用/);
          assert.equal((await page("get_mcp_state")).policy.policyVersion, version);
        },
      },
      {
        name: "the redeemed approval applies A exactly: its rule, smart split as it was",
        run: async () => {
          const { payload, isError } = await call(client, "apply_routing_rules", { planId: plans.a.planId });
          assert.equal(isError, false, JSON.stringify(payload));
          assert.equal(payload.status, "applied");
          const { policy } = await page("get_mcp_state");
          assert.equal(policy.smartSplit, plans.split);
          assert.deepEqual(policy.customRules.map((r) => [r.ruleType, r.value, r.outbound]), [["domain", "github.com", "proxy"]]);
        },
      },
      {
        name: "the user rejects B's card; the retry hears 'rejected by the user' and makes no new request",
        run: async () => {
          await page("resolve_mcp_confirmation", { confirmationId: plans.b.authorization.confirmationId, approve: false });
          for (const args of [{ planId: plans.b.planId }, { planId: plans.b.planId, confirmationId: plans.b.authorization.confirmationId }]) {
            const { payload, isError } = await call(client, "apply_routing_rules", args);
            assert.equal(isError, true);
            assert.equal(
              payload.error,
              `USER_REJECTED: 用户已在 MIVRA 客户端内拒绝请求 '${plans.b.authorization.confirmationId}'（rejected by the user），该请求不会被执行；如仍需变更，请重新预览并发起新的请求。`,
            );
          }
          assert.deepEqual(await pendingOf(), []);
          const { policy } = await page("get_mcp_state");
          assert.equal(policy.smartSplit, plans.split);
        },
      },
      {
        name: "removing a rule id the policy does not hold answers so and changes nothing",
        run: async () => {
          const before = (await page("get_mcp_state")).policy;
          await assert.rejects(page("remove_custom_rule", { ruleId: "rule_domain_nowhere.test" }), { message: "未找到指定的自定义规则。" });
          assert.deepEqual((await page("get_mcp_state")).policy, before);
          await page("remove_custom_rule", { ruleId: before.customRules[0].id });
        },
      },
      {
        name: "a batch in flight stops at the call after the user revokes the agent",
        run: async () => {
          await page("host:hold_apply_lock");
          const batch = fetch(endpoint, {
            method: "POST",
            headers: {
              authorization: `Bearer ${made.plainToken}`,
              "content-type": "application/json",
              accept: "application/json, text/event-stream",
            },
            body: JSON.stringify([
              { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "apply_routing_rules", arguments: { planId: "plan_000000000000" } } },
              { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "get_capabilities", arguments: {} } },
            ]),
          });
          // The first call has passed its checks and waits for the routing lock.
          while ((await page("host:apply_lock_queued")) < 2) await new Promise((resolve) => setTimeout(resolve, 20));
          await page("revoke_mcp_agent", { agentId: made.agent.id });
          await page("host:release_apply_lock");
          const replies = await (await batch).json();
          assert.deepEqual(
            replies.map((reply) => [reply.id, reply.result.isError, reply.result.structuredContent.error]),
            [
              [1, true, "PLAN_NOT_FOUND: 未找到分流计划 'plan_000000000000'，请先调用 preview_routing_rules。"],
              [2, true, "REVOKED_TOKEN: Agent 'Consent Agent' 的访问凭证已被用户撤销。"],
            ],
          );
        },
      },
    ];
    for (const step of steps) await t.test(step.name, step.run);
  });
});
