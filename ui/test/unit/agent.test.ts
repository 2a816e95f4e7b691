import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { AnswerOrder } from "../../src/agent/answerOrder.ts";
import { nameForClientType } from "../../src/agent/AgentsGroup.tsx";
import { fallbackClientConfigs, shownSnippets } from "../../src/agent/snippets.ts";
import type { IssuedAgent, McpState } from "../../src/agent/types.ts";

const fixture = (name: string) => JSON.parse(readFileSync(new URL(`../fixtures/agent/${name}`, import.meta.url), "utf8"));

test("answers are applied in the order their requests were sent", () => {
  // Each case: the order in which the answers to requests 1..n arrive, and which of them apply.
  const cases: [number[], number[]][] = [
    [[1, 2, 3], [1, 2, 3]],
    [[2, 1, 3], [2, 3]],
    [[3, 2, 1], [3]],
    [[1, 3, 2], [1, 3]],
  ];
  for (const [arrival, applied] of cases) {
    const order = new AnswerOrder();
    const tickets = arrival.map(() => order.next());
    assert.deepEqual(tickets, arrival.map((_, i) => i + 1));
    assert.deepEqual(arrival.filter((ticket) => order.accept(ticket)), applied, `arrival ${arrival}`);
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
