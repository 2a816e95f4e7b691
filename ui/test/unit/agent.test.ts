import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { AnswerOrder } from "../../src/agent/answerOrder.ts";
import { nameForClientType } from "../../src/agent/AgentsGroup.tsx";
import { agentServiceText } from "../../src/agent/serviceTexts.ts";
import { fallbackClientConfigs, shownSnippets } from "../../src/agent/snippets.ts";
import { agentTimeText } from "../../src/agent/timeText.ts";
import type { IssuedAgent, McpState } from "../../src/agent/types.ts";
import { loadAllLanguages } from "../../src/i18n/data.ts";
import { translate } from "../../src/i18n/translate.ts";

await loadAllLanguages();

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

// The service's own snippets carry an agent's token preview, which no client can use: only the
// just-issued agent's snippets hold a token, every other one is a template with the placeholder,
// on the service's port and with its stdio bridge.
test("only the issued agent's snippets hold a token; the others are templates on the service's port", () => {
  const full: McpState = fixture("state-full.json");
  const issued: IssuedAgent = fixture("create-agent.json");
  const withToken = shownSnippets(issued, full);
  assert.equal(withToken.cliCommand, issued.clientConfigs.claudeCode.cliCommand);
  assert.equal(withToken.holdToken, true);
  // The command line never holds the token: the client reads it from the variable when it runs.
  assert.ok(!withToken.cliCommand.includes(issued.plainToken));
  assert.ok(withToken.cliCommand.endsWith(`--header 'Authorization: Bearer \${MIVRA_MCP_TOKEN}'`));

  const stdio = (text: string) => JSON.parse(text).mcpServers.mivra;
  const coreStdio = stdio(full.clientConfigs!.universalStdio.mcpJson);
  const cases: [string, McpState | null, number, string][] = [
    ["the service's state", full, full.port, coreStdio.args[0]],
    ["another port", { ...full, port: 40001 }, 40001, coreStdio.args[0]],
    ["no state", null, 38410, "<PATH_TO_MIVRA>/scripts/mivra-mcp-stdio.mjs"],
    ["no snippets", { ...full, clientConfigs: undefined }, full.port, "<PATH_TO_MIVRA>/scripts/mivra-mcp-stdio.mjs"],
  ];
  for (const [name, state, port, script] of cases) {
    const shown = shownSnippets(null, state);
    assert.equal(shown.holdToken, false, name);
    assert.equal(JSON.parse(shown.httpJson).mcpServers.mivra.url, `http://127.0.0.1:${port}/mcp`, name);
    assert.ok(shown.cliCommand.includes(`http://127.0.0.1:${port}/mcp `), name);
    assert.ok(shown.cliCommand.includes("${MIVRA_MCP_TOKEN}"), name);
    for (const text of [shown.httpJson, shown.codexToml, shown.stdioJson]) {
      assert.ok(text.includes("<YOUR_AGENT_TOKEN>"), `${name}: ${text}`);
    }
    for (const text of [shown.cliCommand, shown.httpJson, shown.codexToml, shown.stdioJson]) {
      for (const agent of full.agents!) assert.ok(!text.includes(agent.tokenPreview), `${name}: ${text}`);
    }
    assert.deepEqual(stdio(shown.stdioJson).args, [script], name);
  }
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
  "clientConfigs.universalStdio.mcpJson:string",
];
const PENDING_READS = [
  ...["confirmationId", "agentName", "action", "summary", "status"].map((m) => `pendingConfirmations[].${m}:string`),
  "pendingConfirmations[].expiresAt:number",
];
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

test("a recorded time shows its date when the day is not today's, and its year when the year is not this one", () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const seconds = (...parts: [number, number, number, number, number, number]) => new Date(...parts).getTime() / 1000;
  // Each case: the time, and what the English and the Chinese page show for it.
  const cases: [number, RegExp, RegExp][] = [
    [seconds(2026, 5, 15, 8, 0, 5), /^8:00:05\sAM$/, /^8:00:05$/],
    [seconds(2026, 5, 15, 0, 0, 0), /^12:00:00\sAM$/, /^0:00:00$/],
    [seconds(2026, 5, 14, 23, 59, 59), /^Jun 14, 11:59:59\sPM$/, /^6月14日 23:59:59$/],
    [seconds(2026, 5, 16, 9, 30, 0), /^Jun 16, 9:30:00\sAM$/, /^6月16日 9:30:00$/],
    [seconds(2025, 11, 31, 23, 0, 0), /^Dec 31, 2025, 11:00:00\sPM$/, /^2025年12月31日 23:00:00$/],
  ];
  for (const [time, english, chinese] of cases) {
    assert.match(agentTimeText(time, now, "en-US"), english);
    assert.match(agentTimeText(time, now, "zh-CN"), chinese);
  }
});

test("a route the service names by its id is shown by its name where the page knows it", () => {
  const names: Record<string, string> = { "direct:hk1": "\u2068Hong Kong 1\u2069", node_7: "\u2068Tokyo\u2069" };
  const routeName = (id: string) => names[id];
  // Each case: the service's line, and what the English and the German page show.
  const cases: [string, string, string][] = [
    ["连接 VPN 节点 direct:hk1", "Connected VPN route \u2068Hong Kong 1\u2069", "\u2068Hong Kong 1\u2069"],
    ["连接 VPN 节点 node_7", "Connected VPN route \u2068Tokyo\u2069", "\u2068Tokyo\u2069"],
    // A route the page does not know keeps its id.
    ["连接 VPN 节点 direct:gone", "Connected VPN route direct:gone", "direct:gone"],
  ];
  for (const [line, english, name] of cases) {
    assert.equal(
      agentServiceText(line, (_zh, en) => en, routeName),
      english,
    );
    const zh = agentServiceText(line, (zh) => zh, routeName);
    assert.equal(zh, "连接 VPN 节点 " + name);
    const de = agentServiceText(line, (zhText, en) => translate("de", zhText, en), routeName);
    assert.ok(de.includes(name) && !/\p{Script=Han}/u.test(de), de);
  }
  // Without names every line stays as the service wrote it.
  assert.equal(
    agentServiceText(cases[0][0], (zh) => zh),
    cases[0][0],
  );
});
