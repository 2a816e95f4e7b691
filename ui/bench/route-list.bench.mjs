// Route list benchmark in the browser harness (a measurement, not a test):
//   open:    500 imported routes, the route list from the click to the first paint with every row;
//   updates: 500 "node-ping-progress" events 1 ms apart, from the last event to every row updated;
//   tasks:   the longest main-thread task over both (Chromium reports tasks over 50 ms).
// Run: npm --prefix ui run build && node ui/bench/route-list.bench.mjs [rounds]
import { coreShell, openPage, startEnvironment } from "../test/browser/setup.mjs";

const ROUTES = 500;
const rounds = Number(process.argv[2] ?? 5);
const nodes = Array.from({ length: ROUTES }, (_, i) => ({ id: `direct:r${i}`, name: `Route ${i}`, outbounds: [] }));

async function measureOnce(env) {
  const shell = coreShell({ __core: false, ping_nodes: { value: { results: {} }, delayMs: 600000 } }, nodes);
  const { page } = await openPage(env, { shell, storage: { "qira.language": "en" } });
  await page.locator(".route-pill").waitFor();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({
      type: "longtask",
    });
  });
  // Open: from the click to the painted frame that shows the placed list with its rows.
  const openMs = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        document.querySelector(".route-pill").click();
        const shown = () => {
          const list = document.querySelector(".route-list");
          return list && list.style.visibility !== "hidden" && list.querySelector(".route-option");
        };
        const check = () => {
          if (!shown()) return requestAnimationFrame(check);
          // The frame is painted once the next task runs.
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
        };
        check();
      }),
  );
  await page.locator(".route-batch").click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "ping_nodes"));
  // One event per measured route (the account double adds its two routes to the 500).
  const { updateMs, events } = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const { runId, nodeIds } = window.__fakeShell.calls.find((c) => c.command === "ping_nodes").args;
        let last = 0;
        nodeIds.forEach((nodeId, i) =>
          setTimeout(() => {
            window.__fakeShell.emit("node-ping-progress", { runId, nodeId, latencyMs: 40 + (i % 200) });
            if (i === nodeIds.length - 1) last = performance.now();
          }, i),
        );
        // Every row's value is in place once the batch counter reads done; the rows in view show it.
        const done = () =>
          last > 0 &&
          document.querySelector(".route-batch")?.textContent === `Testing ${nodeIds.length}/${nodeIds.length}` &&
          !Array.from(document.querySelectorAll(".route-option-latency")).some((e) => e.textContent === "Testing…");
        const finish = () => resolve({ updateMs: performance.now() - last, events: nodeIds.length });
        const check = () => (done() ? requestAnimationFrame(() => setTimeout(finish)) : requestAnimationFrame(check));
        check();
      }),
  );
  const longTasks = await page.evaluate(() => window.__longTasks);
  await page.context().close();
  return {
    openMs,
    updateMs,
    events,
    longestTaskMs: longTasks.length ? Math.max(...longTasks) : 0,
    longTasks: longTasks.length,
  };
}

const env = await startEnvironment();
try {
  const runs = [];
  for (let i = 0; i < rounds; i += 1) runs.push(await measureOnce(env));
  const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  const fmt = (ms) => `${ms.toFixed(1)} ms`;
  for (const [i, r] of runs.entries()) {
    console.log(
      `round ${i + 1}: open ${fmt(r.openMs)}, rows updated ${fmt(r.updateMs)} after the last of ${r.events} events, tasks over 50 ms: ${r.longTasks} (longest ${fmt(r.longestTaskMs)})`,
    );
  }
  console.log(
    `median of ${rounds}: open ${fmt(median("openMs"))} (goal <= 100 ms), rows updated ${fmt(median("updateMs"))} (goal <= 500 ms), longest task ${fmt(Math.max(...runs.map((r) => r.longestTaskMs)))} (goal < 50 ms; 0 = none over 50 ms)`,
  );
} finally {
  await env.close();
}
