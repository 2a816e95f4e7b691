import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { AgentController, type AgentBridge } from "../../src/agent/controller.ts";
import { isExpired } from "../../src/agent/requests.ts";
import type { McpState, RoutingPlan } from "../../src/agent/types.ts";
import { FakeClock, recorder, settle, type Call, type Script } from "./connection-fakes.ts";

const fixture = <T>(name: string): T =>
  JSON.parse(readFileSync(new URL(`../fixtures/agent/${name}`, import.meta.url), "utf8"));
const stateFull = fixture<McpState>("state-full.json");
const plan = fixture<RoutingPlan>("plan-add.json");
const withVersion = (policyVersion: number): McpState => ({
  ...stateFull,
  policy: { ...stateFull.policy!, policyVersion },
});

// The agent page over a scripted bridge; answers can be held back on a fake clock.
function agentRig(script: Script<Required<AgentBridge>> = {}, connected = false) {
  const clock = new FakeClock();
  const calls: Call[] = [];
  const messages: string[] = [];
  const clipboard: string[] = [];
  const bridge = recorder<Required<AgentBridge>>(
    {
      getMcpState: () => stateFull,
      getVpnStatus: () => ({ connected: true, mode: "proxy" }),
      applyCustomRouting: () => ({}),
      previewCustomRouting: () => plan,
      updateMcpAgent: () => stateFull,
    },
    script,
    calls,
  );
  const controller = new AgentController({
    bridge,
    t: (_zh, en) => en,
    connected: () => connected,
    showNotice: (text) => void (text && messages.push(`notice: ${text}`)),
    showError: (text) => void (text && messages.push(`error: ${text}`)),
    writeClipboard: async (text) => void clipboard.push(text),
    clock,
  });
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, args]) => args);
  return { clock, calls, messages, clipboard, controller, named };
}

test("a state answer sent earlier never replaces one sent later", async () => {
  const older = withVersion(7);
  const newer = withVersion(8);
  let reads = 0;
  const late = agentRig({
    getMcpState: () => (++reads === 1 ? late.clock.later(500, older) : late.clock.later(100, newer)),
  });
  void late.controller.load();
  void late.controller.load();
  await late.clock.advance(100);
  assert.equal(late.controller.state.mcpState?.policy?.policyVersion, 8);
  await late.clock.advance(400);
  assert.equal(
    late.controller.state.mcpState?.policy?.policyVersion,
    8,
    "the older answer arrived last and is dropped",
  );
  assert.equal(late.controller.state.loading, false);

  // A page closed before its answer arrived keeps what it had.
  const closed = agentRig({ getMcpState: () => closed.clock.later(100, newer) });
  void closed.controller.load();
  closed.controller.stop();
  await closed.clock.advance(100);
  assert.deepEqual([closed.controller.state.mcpState, closed.controller.state.loading], [null, true]);
});

test("one action at a time; a failed one shows the command's own message", async () => {
  const r = agentRig({ updateMcpAgent: () => r.clock.later(50, () => Promise.reject(new Error("代理服务未运行。"))) });
  await r.controller.load();
  const agent = stateFull.agents![0];
  void r.controller.togglePermission(agent, "allowConnect");
  r.controller.askRevoke(agent);
  void r.controller.confirmRevoke();
  await settle();
  assert.equal(r.controller.state.busy, true);
  assert.deepEqual(r.named("revokeMcpAgent"), [], "refused while another action runs");
  assert.equal(
    (r.named("updateMcpAgent")[0][2] as Record<string, boolean>).allowConnect,
    !agent.permissions!.allowConnect,
  );
  await r.clock.advance(50);
  assert.equal(r.controller.state.busy, false);
  assert.deepEqual(r.messages, ["error: 代理服务未运行。"]);
});

test("applying re-reads the policy: an outdated plan is dropped; the notice says whether a tunnel runs", async () => {
  type Case = [string, Script<Required<AgentBridge>>, boolean, string];
  const cases: Case[] = [
    [
      "a newer policy",
      { getMcpState: () => withVersion(plan.basePolicyVersion + 1) },
      true,
      "error: This plan was made for policy v3 but the policy is now v4. Preview it again before applying.",
    ],
    ["a running tunnel", {}, false, "notice: Routing rules applied and verified by the local kernel!"],
    [
      "no tunnel",
      { getVpnStatus: () => ({ connected: false, mode: null }) },
      true,
      "notice: Routing rules saved. They take effect on the next connection.",
    ],
    [
      "an unknown status: the page's own",
      { getVpnStatus: () => Promise.reject(new Error("busy")) },
      false,
      "notice: Routing rules saved. They take effect on the next connection.",
    ],
  ];
  for (const [name, script, connected, message] of cases) {
    const r = agentRig(script, connected);
    r.controller.setRuleForm({ ruleType: "domain_suffix", outbound: "proxy", value: " example.org ", note: "" });
    await r.controller.preview();
    assert.deepEqual(
      r.named("previewCustomRouting"),
      [["add", [{ ruleType: "domain_suffix", value: "example.org", outbound: "proxy" }]]],
      name,
    );
    assert.equal(r.controller.state.plan, plan, name);
    r.messages.length = 0;
    await r.controller.apply();
    assert.deepEqual(r.messages, [message], name);
    assert.equal(r.controller.state.plan, null, name);
    const applied = r.named("applyCustomRouting");
    assert.deepEqual(applied, message.startsWith("error") ? [] : [[plan.planId]], name);
    assert.equal(r.controller.state.ruleForm.value, message.startsWith("error") ? " example.org " : "", name);
  }
});

test("a new agent needs a scope; its token opens on its client's configuration", async () => {
  const issued = fixture<{ agent: { name: string } }>("create-agent.json");
  const r = agentRig({ createMcpAgent: () => issued });
  const form = r.controller.state.agentForm;
  r.controller.setAgentForm({ ...form, scopes: { read: false, diagnose: false, modify: false } });
  await r.controller.createAgent();
  assert.deepEqual([r.named("createMcpAgent"), r.messages], [[], ["error: Select at least one permission scope."]]);

  r.messages.length = 0;
  r.controller.setAgentForm({ ...form, name: "  ", clientType: "codex" });
  await r.controller.createAgent();
  assert.deepEqual(
    r.named("createMcpAgent").map((args) => args.slice(0, 2)),
    [["AI Agent", "codex"]],
  );
  assert.deepEqual([r.controller.state.issued, r.controller.state.configTab], [issued, "codex"]);
  assert.deepEqual(r.messages, [`notice: Created token for "${issued.agent.name}"`]);
});

// A request reads as expired from its expiry on, also while the page stays open with no new
// answer from the core, and the page never sends an approval for it; a rejection still goes.
test("a request expires while the page is open and can then only be rejected", async () => {
  const request = { ...stateFull.pendingConfirmations![0], expiresAt: 0 };
  const state: McpState = { ...stateFull, pendingConfirmations: [request] };
  const r = agentRig({ getMcpState: () => state, resolveMcpConfirmation: () => state });
  request.expiresAt = r.clock.now() / 1000 + 30;
  await r.controller.load();
  assert.equal(isExpired(request, r.controller.state.now), false);
  await r.clock.advance(29_999);
  assert.equal(isExpired(request, r.controller.state.now), false);
  await r.clock.advance(1);
  assert.equal(isExpired(request, r.controller.state.now), true, "the view reads the expiry when it comes");

  await r.controller.resolveConfirmation(request.confirmationId, true);
  assert.deepEqual(r.named("resolveMcpConfirmation"), []);
  assert.deepEqual(r.messages, [
    "error: This request has expired and can no longer be approved; if it is still needed, ask the agent to make it again.",
  ]);
  await r.controller.resolveConfirmation(request.confirmationId, false);
  assert.deepEqual(r.named("resolveMcpConfirmation"), [[request.confirmationId, false]]);

  // The service refuses an approval the page still took for open (its clock ran ahead): the
  // refusal is shown as the service wrote it.
  const refusal = "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。";
  const late = agentRig({ resolveMcpConfirmation: () => Promise.reject(new Error(refusal)) });
  await late.controller.load();
  await late.controller.resolveConfirmation(stateFull.pendingConfirmations![0].confirmationId, true);
  assert.deepEqual(late.messages, [`error: ${refusal}`]);
});

// Approving a disconnect carries it out at once, so its notice says the VPN is off; an approved
// request of another kind leaves the rest to the agent.
test("the notice after an answer says what the answer did", async () => {
  const open = stateFull.pendingConfirmations![0];
  const cases: [string, boolean, string][] = [
    ["disconnect_vpn", true, "notice: Approved. The VPN is disconnected."],
    ["apply_routing_plan", true, "notice: Approved action. The Agent can now proceed."],
    ["disconnect_vpn", false, "notice: Rejected action request."],
  ];
  for (const [action, approve, notice] of cases) {
    const request = { ...open, action, expiresAt: undefined };
    const state: McpState = { ...stateFull, pendingConfirmations: [request] };
    const r = agentRig({
      getMcpState: () => state,
      resolveMcpConfirmation: () => ({ ...state, pendingConfirmations: [] }),
    });
    await r.controller.load();
    await r.controller.resolveConfirmation(request.confirmationId, approve);
    assert.deepEqual(r.messages, [notice], `${action} ${approve}`);
  }
});

test("a snippet with the token is copied as it is; a template says the token must be put in", async () => {
  const r = agentRig();
  await r.controller.copy("claude mcp add ... Bearer mivra_mcp_0123", "Claude Code CLI");
  await r.controller.copyTemplate("claude mcp add ... Bearer <YOUR_AGENT_TOKEN>");
  assert.deepEqual(r.clipboard, [
    "claude mcp add ... Bearer mivra_mcp_0123",
    "claude mcp add ... Bearer <YOUR_AGENT_TOKEN>",
  ]);
  assert.deepEqual(r.messages, [
    "notice: Copied Claude Code CLI",
    "notice: Copied the template: put the agent's token in place of <YOUR_AGENT_TOKEN>.",
  ]);
});

// Revoking asks first: the dialog names the agent, Cancel sends nothing, and the confirmation
// closes the dialog whether the service revoked the agent or refused.
test("revoking an agent waits for the user's confirmation", async () => {
  const agent = stateFull.agents![0];
  const r = agentRig({ revokeMcpAgent: () => stateFull });
  await r.controller.load();
  r.controller.askRevoke(agent);
  assert.equal(r.controller.state.revoking, agent);
  r.controller.cancelRevoke();
  assert.equal(r.controller.state.revoking, null);
  assert.deepEqual(r.named("revokeMcpAgent"), []);

  r.controller.askRevoke(agent);
  await r.controller.confirmRevoke();
  assert.deepEqual(r.named("revokeMcpAgent"), [[agent.id]]);
  assert.equal(r.controller.state.revoking, null);
  assert.deepEqual(r.messages, [`notice: Revoked "${agent.name}" (VPN tunnel remains unaffected)`]);

  const failing = agentRig({ revokeMcpAgent: () => Promise.reject(new Error("MCP 配置不可用。")) });
  failing.controller.askRevoke(agent);
  await failing.controller.confirmRevoke();
  assert.equal(failing.controller.state.revoking, null);
  assert.deepEqual(failing.messages, ["error: MCP 配置不可用。"]);
});
