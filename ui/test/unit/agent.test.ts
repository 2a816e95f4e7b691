import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { AnswerOrder } from "../../src/agent/answerOrder.ts";
import { nameForClientType } from "../../src/agent/AgentsGroup.tsx";
import { fallbackClientConfigs, shownSnippets } from "../../src/agent/snippets.ts";
import type { IssuedAgent, McpState } from "../../src/agent/types.ts";

const fixture = (name: string) =>
  JSON.parse(readFileSync(new URL(`../fixtures/agent/${name}`, import.meta.url), "utf8"));

test("answers are applied in the order their requests were sent", () => {
  // Each case: the order in which the answers to requests 1..n arrive, and which of them apply.
  const cases: [number[], number[]][] = [
    [
      [1, 2, 3],
      [1, 2, 3],
    ],
    [
      [2, 1, 3],
      [2, 3],
    ],
    [[3, 2, 1], [3]],
    [
      [1, 3, 2],
      [1, 3],
    ],
  ];
  for (const [arrival, applied] of cases) {
    const order = new AnswerOrder();
    const tickets = arrival.map(() => order.next());
    assert.deepEqual(
      tickets,
      arrival.map((_, i) => i + 1),
    );
    assert.deepEqual(
      arrival.filter((ticket) => order.accept(ticket)),
      applied,
      `arrival ${arrival}`,
    );
  }
});

test("each snippet comes from the issued agent, else the state, else the page's own", () => {
  const full: McpState = fixture("state-full.json");
  const issued: IssuedAgent = fixture("create-agent.json");
  const own = fallbackClientConfigs(38410);
  assert.equal(shownSnippets(issued, full).cliCommand, issued.clientConfigs.claudeCode.cliCommand);
  assert.equal(shownSnippets(null, full).codexToml, full.clientConfigs!.codex.configToml);
  assert.equal(shownSnippets(null, null).stdioJson, own.universalStdio.mcpJson);
  // A state without snippets (or with an empty one) falls back per snippet, on the state's port.
  const bare = { ...full, port: 40001, clientConfigs: { ...full.clientConfigs!, codex: { configToml: "" } } };
  assert.match(shownSnippets(null, bare).codexToml, /^url = "http:\/\/127\.0\.0\.1:40001\/mcp"$/m);
  assert.equal(shownSnippets(null, bare).cliCommand, full.clientConfigs!.claudeCode.cliCommand);
});

test("the page's own JSON snippets have the core's form", () => {
  // Same members in the same order as the core writes them, differing only in the token.
  const core = fixture("state-off.json").clientConfigs;
  const own = fallbackClientConfigs(38410);
  const token = (text: string) => text.replace(/<[^>"]*>/g, "TOKEN");
  assert.equal(token(own.claudeCode.mcpJson), token(core.claudeCode.mcpJson));
  assert.equal(token(own.claudeCode.cliCommand), token(core.claudeCode.cliCommand));
  const stdio = (text: string) => JSON.parse(text).mcpServers.mivra;
  assert.deepEqual(Object.keys(stdio(own.universalStdio.mcpJson)), Object.keys(stdio(core.universalStdio.mcpJson)));
});

test("the agent name follows the client type only while it is the other client's default", () => {
  const cases: [string, string, string][] = [
    ["OpenAI Codex", "claude-code", "Claude Code"],
    ["Claude Code", "codex", "OpenAI Codex"],
    ["Claude Code", "custom", "Claude Code"],
    ["My agent", "codex", "My agent"],
    ["Claude Code", "claude-code", "Claude Code"],
  ];
  for (const [name, clientType, expected] of cases) assert.equal(nameForClientType(name, clientType), expected);
});

// The members the page reads, with their kinds; "[]" steps into every element of a list. The
// recorded answers are the core's own (mcp.page_fixtures_current keeps them current), so a member
// the core renamed or dropped shows here.
const STATE_READS = [
  "enabled:boolean",
  "listening:boolean",
  "port:number",
  "agents[].id:string",
  "agents[].name:string",
  "agents[].clientType:string",
  "agents[].tokenPreview:string",
  "agents[].scopes[]:string",
  "agents[].permissions.allowConnect:boolean",
  "agents[].permissions.allowSwitchNode:boolean",
  "agents[].permissions.allowAddProxyRules:boolean",
  "agents[].permissions.allowAddDirectRules:boolean",
  "agents[].permissions.allowDisconnect:boolean",
  "agents[].lastUsedAt:number|null",
  "agents[].revokedAt:number|null",
  "auditLog[].id:string",
  "auditLog[].status:string",
  "auditLog[].actor:string",
  "auditLog[].tool:string",
  "auditLog[].summary:string",
  "auditLog[].timestamp:number",
  "policy.policyVersion:number",
  "policy.customRules[].id:string",
  "policy.customRules[].ruleType:string",
  "policy.customRules[].value:string",
  "policy.customRules[].outbound:string",
  "policy.customRules[].sourcePreset:string|null",
  "policy.customRules[].createdBy:string",
  "policy.snapshots[].snapshotId:string",
  "policy.snapshots[].policyVersion:number",
  "policy.snapshots[].reason:string",
  "policy.snapshots[].customRules[].id:string",
  "policy.snapshots[].createdAt:number",
  "servicePresets[].id:string",
  "servicePresets[].name:string",
  "servicePresets[].domainSuffix[]:string",
  "clientConfigs.claudeCode.cliCommand:string",
  "clientConfigs.claudeCode.mcpJson:string",
  "clientConfigs.codex.configToml:string",
  "clientConfigs.universalStdio.mcpJson:string",
];
const PENDING_READS = ["confirmationId", "agentName", "action", "summary", "status"].map(
  (m) => `pendingConfirmations[].${m}:string`,
);
// The page previews additions only, so its plans' removed rules are always empty.
const PLAN_READS = [
  "planId:string",
  "basePolicyVersion:number",
  "reconnectRequired:boolean",
  "removedRules:object",
  ...["id", "ruleType", "value", "outbound"].map((m) => `addedRules[].${m}:string`),
  "conflicts[].conflictSource:string",
  "conflicts[].description:string",
];

// The kinds found at `path` in `value` (one per list element reached); lists that are empty add none.
function kindsAt(value: unknown, path: string[]): string[] {
  if (path.length === 0) return [value === null ? "null" : typeof value];
  const [step, ...rest] = path;
  if (step.endsWith("[]")) {
    const list = (value as Record<string, unknown>)[step.slice(0, -2)];
    return Array.isArray(list) ? list.flatMap((item) => kindsAt(item, rest)) : ["missing list"];
  }
  const object = value as Record<string, unknown>;
  return step in object ? kindsAt(object[step], rest) : ["missing"];
}

test("the core's recorded answers carry every member the page reads, of the kind it expects", () => {
  const cases: [string, string[]][] = [
    ["state-full.json", [...STATE_READS, ...PENDING_READS]],
    ["apply-answer.json", STATE_READS],
    ["remove-rule-answer.json", STATE_READS],
    ["rollback-answer.json", STATE_READS],
    ["revoke-answer.json", STATE_READS],
    ["plan-add.json", PLAN_READS.filter((read) => !read.startsWith("conflicts"))],
    ["plan-conflict.json", PLAN_READS],
    [
      "create-agent.json",
      ["plainToken:string", "agent.id:string", "agent.name:string", "clientConfigs.claudeCode.cliCommand:string"],
    ],
  ];
  for (const [file, reads] of cases) {
    const answer = fixture(file);
    for (const read of reads) {
      const [path, kinds] = read.split(":");
      const found = kindsAt(answer, path.split("."));
      assert.ok(found.length > 0, `${file}: no ${path} to look at`);
      for (const kind of found) assert.ok(kinds.split("|").includes(kind), `${file}: ${path} is ${kind}`);
    }
  }
});
