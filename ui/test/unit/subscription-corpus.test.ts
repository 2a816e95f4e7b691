// Link, Clash and sing-box forms gathered from public documents and parsers' examples
// (each row names its source; secrets are dummies, hosts are example names): what the
// parser makes of each, and whether the real core accepts every outbound it emits.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ERR_UNRECOGNIZED, parseSubscriptionContent } from "../../src/subscription/index.ts";

interface CorpusRow {
  source: string;
  input: string;
  expected?: Record<string, unknown>;
  skipped?: string;
}

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = join(here, "../../..");
const corpus: CorpusRow[] = JSON.parse(readFileSync(join(here, "../fixtures/subscription/corpus.json"), "utf8"));

// A usable entry of the same form beside a skipped one, so the import has a route to answer with.
function withCompanion(input: string): string {
  if (input.startsWith("{")) {
    const doc = JSON.parse(input);
    doc.outbounds.push({ type: "trojan", server: "companion.example.com", server_port: 443, password: "x", tls: {} });
    return JSON.stringify(doc);
  }
  if (/^\s*proxies\s*:/m.test(input))
    return `${input}  - {name: companion, type: trojan, server: companion.example.com, port: 443, password: x}\n`;
  return `${input}\ntrojan://x@companion.example.com:443`;
}

test("each corpus row gives the expected sing-box fields, or is skipped with its reason", async () => {
  for (const row of corpus) {
    const label = `${row.source}: ${row.input.slice(0, 80)}`;
    if (row.skipped) {
      const { routes, skipped } = await parseSubscriptionContent(withCompanion(row.input));
      assert.deepEqual(
        skipped.map((s) => s.reason),
        [row.skipped],
        label,
      );
      assert.deepEqual(
        routes.map((r) => r.outbounds[0].server),
        ["companion.example.com"],
        label,
      );
      continue;
    }
    const { routes, skipped } = await parseSubscriptionContent(row.input);
    assert.deepEqual(skipped, [], label);
    const outbound = routes[0].outbounds[0];
    for (const [key, value] of Object.entries(row.expected ?? {}))
      assert.deepEqual(outbound[key], value, `${label} ${key}`);
  }
});

function singBoxPath(): string | null {
  const found = spawnSync("bash", [join(repoRoot, "scripts/install-sing-box.sh"), "--print-path"], {
    encoding: "utf8",
  });
  const path = found.status === 0 ? found.stdout.trim() : "";
  return path && existsSync(path) ? path : null;
}

// `check` builds every outbound as a run would, so a refusal here is a node that could never connect.
function coreRefusal(core: string, outbounds: Record<string, unknown>[]): string {
  const dir = mkdtempSync(join(tmpdir(), "corpus-check-"));
  try {
    const file = join(dir, "config.json");
    writeFileSync(file, JSON.stringify({ outbounds: outbounds.map((o, i) => ({ ...o, tag: `n${i}` })) }));
    const run = spawnSync(core, ["check", "-c", file], { encoding: "utf8" });
    return run.status === 0 ? "" : run.stderr || run.stdout || `exit ${run.status}`;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("a subscription whose every entry is left out fails with the reasons attached", async () => {
  const onlySkipped = corpus.filter(
    (row) => row.skipped && !row.input.startsWith("{") && !row.input.includes("proxies:"),
  );
  await assert.rejects(
    parseSubscriptionContent(onlySkipped.map((row) => row.input).join("\n")),
    (error: Error & { skipped?: { reason: string }[] }) => {
      assert.equal(error.message, ERR_UNRECOGNIZED);
      assert.deepEqual(
        error.skipped?.map((s) => s.reason),
        onlySkipped.map((row) => row.skipped),
      );
      return true;
    },
  );
});

test("every outbound the parser emits for the corpus passes the real core's check", async (t) => {
  const core = singBoxPath();
  if (!core) {
    t.skip("sing-box is not installed (scripts/install-sing-box.sh)");
    return;
  }
  const emitted: { label: string; outbound: Record<string, unknown> }[] = [];
  for (const row of corpus) {
    const { routes } = await parseSubscriptionContent(row.skipped ? withCompanion(row.input) : row.input);
    for (const route of routes) emitted.push({ label: `${row.source}: ${route.name}`, outbound: route.outbounds[0] });
  }
  assert.ok(emitted.length >= corpus.length);
  if (
    !coreRefusal(
      core,
      emitted.map((e) => e.outbound),
    )
  )
    return;
  const refused = emitted.map((e) => [e.label, coreRefusal(core, [e.outbound])]).filter(([, why]) => why);
  assert.deepEqual(refused, []);
});
