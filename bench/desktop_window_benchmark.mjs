// Figures of the desktop program (a benchmark, not a test), printed as text:
// - process start to the page's first contentful paint, median of 5 starts;
// - PSS of the program's process tree (its web-engine processes included, the core apart), idle
//   and after a latency batch of 100 nodes through the sing-box stand-in;
// - the bridge's round trip of get_vpn_status over 1,000 calls, median and p99.
//   cmake --build build --target mivra_window_bench
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PageSession } from "../shell/qt/testing/cdp.mjs";
import { LoopbackWorld } from "../shell/qt/testing/loopback_world.mjs";

const [testShell, fakeCore, work] = process.argv.slice(2);
const STARTS = 5;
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

async function startProgram(world, index) {
  const port = 9600 + (process.pid % 100) + index;
  const { args, env } = world.shellCommand(join(work, `data-${index}`), port);
  const spawned = Date.now();
  const child = spawn(testShell, args, { env, stdio: "ignore" });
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

const world = await LoopbackWorld.start(work, fakeCore);
const paints = [];
for (let i = 0; i < STARTS; i++) {
  const started = await startProgram(world, i);
  paints.push(started.startToPaint);
  if (i < STARTS - 1) await stop(started);
  else {
    await sleep(3000);
    const idle = treePss(started.child.pid);
    const nodes = Array.from({ length: BATCH_NODES }, (_, n) => world.node(`node-${n}`));
    const batchStarted = Date.now();
    const batch = await started.page.evaluate(
      `window.__MIVRA_SHELL__.invoke("ping_nodes", ${JSON.stringify({ nodeIds: nodes.map((n) => n.id), nodes, token: "session-token", runId: "bench" })})`,
    );
    const batchMs = Date.now() - batchStarted;
    const afterBatch = treePss(started.child.pid);
    const trips = await started.page.evaluate(`(async () => {
      const times = [];
      for (let i = 0; i < ${ROUND_TRIPS}; i++) {
        const t = performance.now();
        await window.__MIVRA_SHELL__.invoke("get_vpn_status", {});
        times.push(performance.now() - t);
      }
      return times;
    })()`);
    await stop(started);
    console.log(`start to first contentful paint, median of ${STARTS}: ${Math.round(median(paints))} ms (${paints.map(Math.round).join(", ")})`);
    console.log(`PSS of the process tree, idle: ${(idle / 1024).toFixed(1)} MiB`);
    console.log(`PSS after a ${BATCH_NODES}-node latency batch: ${(afterBatch / 1024).toFixed(1)} MiB`);
    console.log(`the batch took ${batchMs} ms; its answer begins ${JSON.stringify(batch).slice(0, 120)}`);
    console.log(
      `get_vpn_status round trip over ${ROUND_TRIPS} calls: median ${median(trips).toFixed(3)} ms, p99 ${percentile(trips, 99).toFixed(3)} ms`,
    );
  }
}
world.close();
