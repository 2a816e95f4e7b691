// Figures of the desktop program beside a bare web-view window of the same toolkit, size and
// engine flags with a trivial page (mivra_bare_window), in rounds that take turns between the two
// so both see the same machine (a benchmark, not a test), printed as text:
// - process start to the page's first contentful paint, median of 5 starts;
// - PSS of the process tree (its web-engine processes included, the core apart), idle, and for
//   the program also after a latency batch of 100 nodes through the sing-box stand-in, once it
//   has been idle as long again; the idle figure by kind of process, and the page's script heap;
// - the program's ratios to the bare window per round, then their median and spread;
// - the bridge's round trip of get_vpn_status over 1,000 calls, median and p99.
//   cmake --build build --target mivra_window_bench
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PageSession } from "../shell/qt/testing/cdp.mjs";
import { LoopbackWorld } from "../shell/qt/testing/loopback_world.mjs";

const [testShell, bareWindow, fakeCore, work] = process.argv.slice(2);
const ROUNDS = 3;
const STARTS = 5;
const IDLE_MS = 3000;
const ROUND_TRIPS = 1000;
const BATCH_NODES = 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.ceil((values.length * p) / 100) - 1];

function children(pid) {
  const result = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid) result.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return result;
}

// KiB of PSS of `pid` and its descendants, leaving out the core and its children.
function treePss(pid) {
  let comm;
  try {
    comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return 0;
  }
  if (comm.includes("sing-box")) return 0;
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const own = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  return own + children(pid).reduce((sum, child) => sum + treePss(child), 0);
}

// The kind of a process of the tree: its name, and for the web engine's helpers their type (the
// zygote's own children, which keep its command line, are the page renderers).
function processKind(pid, parentKind) {
  const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "))?.[1];
  if (type === "zygote" && parentKind?.endsWith(" zygote")) return `${comm} renderer`;
  return type ? `${comm} ${type}` : comm;
}

// KiB of PSS of the tree (the core left out) per kind of process.
function pssByKind(pid, into = new Map(), parentKind = undefined) {
  let kind;
  try {
    if (readFileSync(`/proc/${pid}/comm`, "utf8").includes("sing-box")) return into;
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    kind = processKind(pid, parentKind);
    into.set(kind, (into.get(kind) ?? 0) + Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0));
  } catch {
    return into;
  }
  for (const child of children(pid)) pssByKind(child, into, kind);
  return into;
}

// The page's script heap, as its engine counts it.
async function scriptHeap(page) {
  const { usedSize, totalSize } = await page.send("Runtime.getHeapUsage");
  return { used: usedSize / 1024, total: totalSize / 1024 };
}

const breakdown = (kinds) =>
  [...kinds]
    .sort((a, b) => b[1] - a[1])
    .map(([kind, kib]) => `${kind} ${mib(kib)}`)
    .join(", ");

let nextPort = 9600 + (process.pid % 100);

// A window started from `command`: its process, its page and the time from start to first paint.
async function startWindow(command) {
  const port = nextPort++;
  const { file, args, env } = command(port);
  const spawned = Date.now();
  const child = spawn(file, args, { env, stdio: "ignore" });
  const page = await PageSession.attach(port);
  const paint = await waitForPaint(page);
  return { child, page, startToPaint: paint - spawned };
}

async function waitForPaint(page) {
  for (;;) {
    const at = await page
      .evaluate(
        "(() => { const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? Date.now() - performance.now() + p.startTime : 0; })()",
      )
      .catch(() => 0);
    if (at) return at;
    await sleep(50);
  }
}

async function stop({ child, page }) {
  page.close();
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
}

// Starts the window STARTS times; the last one stays open for the caller, idle for IDLE_MS.
async function measureStarts(command) {
  const paints = [];
  for (let i = 0; i < STARTS; i++) {
    const started = await startWindow(command);
    paints.push(started.startToPaint);
    if (i < STARTS - 1) {
      await stop(started);
      continue;
    }
    await sleep(IDLE_MS);
    const idle = treePss(started.child.pid);
    const kinds = pssByKind(started.child.pid);
    const heap = await scriptHeap(started.page);
    return { started, paint: median(paints), paints, idle, kinds, heap };
  }
}

async function latencyBatch(world, page) {
  const nodes = Array.from({ length: BATCH_NODES }, (_, n) => world.node(`node-${n}`));
  const started = Date.now();
  const answer = await page.evaluate(
    `window.__MIVRA_SHELL__.invoke("ping_nodes", ${JSON.stringify({ nodeIds: nodes.map((n) => n.id), nodes, token: "session-token", runId: "bench" })})`,
  );
  return { ms: Date.now() - started, answer };
}

async function bridgeRoundTrips(page) {
  return page.evaluate(`(async () => {
    const times = [];
    for (let i = 0; i < ${ROUND_TRIPS}; i++) {
      const t = performance.now();
      await window.__MIVRA_SHELL__.invoke("get_vpn_status", {});
      times.push(performance.now() - t);
    }
    return times;
  })()`);
}

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const ratio = (value, anchor) => value / anchor;
const spread = (values) =>
  `${median(values).toFixed(2)}x (${Math.min(...values).toFixed(2)}-${Math.max(...values).toFixed(2)})`;

const world = await LoopbackWorld.start(work, fakeCore);
let dataDirs = 0;
const bare = (port) => ({ file: bareWindow, args: ["--devtools-port", String(port)], env: process.env });
const program = (port) => {
  const { args, env } = world.shellCommand(join(work, `data-${dataDirs++}`), port);
  return { file: testShell, args, env };
};
const ratios = { paint: [], idle: [], afterBatch: [] };
let trips;
for (let round = 1; round <= ROUNDS; round++) {
  const anchor = await measureStarts(bare);
  await stop(anchor.started);
  const own = await measureStarts(program);
  const batch = await latencyBatch(world, own.started.page);
  await sleep(IDLE_MS);
  const afterBatch = treePss(own.started.child.pid);
  if (round === ROUNDS) trips = await bridgeRoundTrips(own.started.page);
  await stop(own.started);
  ratios.paint.push(ratio(own.paint, anchor.paint));
  ratios.idle.push(ratio(own.idle, anchor.idle));
  ratios.afterBatch.push(ratio(afterBatch, anchor.idle));
  console.log(`round ${round}:`);
  console.log(`  start to first contentful paint, median of ${STARTS}: bare window ${Math.round(anchor.paint)} ms (${anchor.paints.map(Math.round).join(", ")}), program ${Math.round(own.paint)} ms (${own.paints.map(Math.round).join(", ")})`);
  console.log(`  PSS of the process tree, idle: bare window ${mib(anchor.idle)}, program ${mib(own.idle)}; program after a ${BATCH_NODES}-node latency batch ${mib(afterBatch)}`);
  console.log(`  idle by process: bare window ${breakdown(anchor.kinds)}; program ${breakdown(own.kinds)}`);
  console.log(`  page script heap, idle: bare window ${mib(anchor.heap.used)} used of ${mib(anchor.heap.total)}, program ${mib(own.heap.used)} used of ${mib(own.heap.total)}`);
  console.log(`  the batch took ${batch.ms} ms; its answer begins ${JSON.stringify(batch.answer).slice(0, 120)}`);
}
console.log(`program / bare window over ${ROUNDS} rounds, median (min-max):`);
console.log(`  start to first contentful paint ${spread(ratios.paint)}`);
console.log(`  PSS idle ${spread(ratios.idle)}, after the batch ${spread(ratios.afterBatch)}`);
console.log(
  `get_vpn_status round trip over ${ROUND_TRIPS} calls: median ${median(trips).toFixed(3)} ms, p99 ${percentile(trips, 99).toFixed(3)} ms`,
);
world.close();
