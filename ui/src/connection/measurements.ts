// The two route measurements of the connection page: the latency batch over every route (its
// progress arrives as events, applied once per frame) and the route test of the selected route
// (three probes, or one from the mini bar), whose result is kept for the diagnostics.
import { BATCH_REFUSED } from "../notice.ts";
import { StorageKeys } from "../storage.ts";
import { englishCount, errorText } from "../util.ts";
import { type LineMeasurement, type MachineHost, type OperationSlot, ignore } from "./common.ts";
import {
  type Latencies,
  type RouteRecord,
  allRoutes,
  batchRunId,
  fastestOf,
  finiteOrNull,
  isImportedRouteId,
  medianOf,
  testTarget,
  wholeMs,
} from "./routes.ts";
import type { AccountSession } from "./session.ts";

export interface MeasurementHost extends MachineHost, OperationSlot {
  readonly session: AccountSession;
  holdIfMini(ms: number): void;
}

export function readMeasurement(text: string | null): LineMeasurement | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && Array.isArray(value.samples) ? value : null;
  } catch {
    return null;
  }
}

export class RouteMeasurements {
  private readonly host: MeasurementHost;
  private batchRunId = "";
  private pendingProgress = new Map<string, number | null>();
  private progressScheduled = false;

  constructor(host: MeasurementHost) {
    this.host = host;
  }

  // ---- latency batch ----

  async runLatencyBatch(): Promise<void> {
    const host = this.host;
    if (host.state.batchRunning) return;
    const t = host.t;
    const routes = allRoutes(host.state);
    if (routes.length === 0) {
      host.showError(t("暂无可测速的节点。", "No routes available to test."));
      return;
    }
    const runId = batchRunId(host.deps.clock.now(), host.deps.random());
    const ids = routes.map((r) => r.id);
    this.batchRunId = runId;
    this.pendingProgress.clear();
    host.set({
      batchRunning: true,
      batchTotal: ids.length,
      pinging: new Set(ids),
      error: "",
      notice: t(
        "正在并行测速 " + ids.length + " 条线路…",
        "Testing " + englishCount(ids.length, "route") + " in parallel…",
      ),
    });
    try {
      const answer = await host.deps.bridge.pingNodes(ids, host.state.token, host.state.accountRoutes, runId);
      if (this.batchRunId !== runId) return;
      this.pendingProgress.clear();
      const results = answer && typeof answer.results === "object" && answer.results ? answer.results : {};
      const latencies: Record<string, number | null> = { ...host.state.latencies };
      for (const id of ids) {
        const value = results[id];
        latencies[id] = typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
      }
      host.set({ latencies, pinging: new Set() });
      this.announceFastest(routes, latencies);
    } catch (error) {
      if (this.batchRunId !== runId) return;
      // A core that refused the whole batch is said once, with its words; no route timed out.
      const refusal = errorText(error, "");
      if (refusal.startsWith(BATCH_REFUSED)) host.set({ notice: "", error: refusal });
      else host.showNotice(t("节点测速未完成，请稍后重试。", "Speed check could not finish. Please try again."));
    } finally {
      if (this.batchRunId === runId) host.set({ batchRunning: false, pinging: new Set() });
    }
  }

  private announceFastest(routes: RouteRecord[], latencies: Latencies): void {
    const host = this.host;
    const t = host.t;
    const fastest = fastestOf(routes, latencies);
    if (!fastest) {
      host.showNotice(
        t("测速完成，当前网络暂未测得有效延迟。", "Speed check finished with no reachable route response."),
      );
      return;
    }
    const name = host.routeName(fastest);
    const ms = latencies[fastest.id];
    if (host.state.connected) {
      host.showNotice(
        t("⚡ 并行测速完成，最快节点：" + name + "（" + ms + " ms）", "⚡ Fastest route: " + name + " (" + ms + " ms)"),
      );
      return;
    }
    host.set({ selectedRouteId: fastest.id });
    host.showNotice(
      t(
        "⚡ 已自动优选最快节点：" + name + "（" + ms + " ms）",
        "⚡ Selected fastest route: " + name + " (" + ms + " ms)",
      ),
    );
  }

  // "node-ping-progress": events of the current run are gathered and applied once per frame.
  onPingProgress(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { runId, nodeId, latencyMs } = payload as { runId?: unknown; nodeId?: unknown; latencyMs?: unknown };
    if (!this.batchRunId || runId !== this.batchRunId || typeof nodeId !== "string" || !this.host.state.batchRunning)
      return;
    this.pendingProgress.set(nodeId, wholeMs(latencyMs));
    if (this.progressScheduled) return;
    this.progressScheduled = true;
    this.host.deps.onNextFrame(() => {
      this.progressScheduled = false;
      this.flushProgress();
    });
  }

  private flushProgress(): void {
    if (this.pendingProgress.size === 0) return;
    const s = this.host.state;
    const latencies: Record<string, number | null> = { ...s.latencies };
    const pinging = new Set(s.pinging);
    for (const [id, value] of this.pendingProgress) {
      latencies[id] = value;
      pinging.delete(id);
    }
    this.pendingProgress.clear();
    this.host.set({ latencies, pinging });
  }

  // ---- route test ----

  async runRouteTest(mini = false): Promise<void> {
    const host = this.host;
    if (host.state.routeTesting || host.operationRunning) return;
    const t = host.t;
    const generation = host.beginOperation();
    host.set({ routeTesting: true, error: "" });
    host.holdIfMini(6000);
    try {
      await this.prepareRouteTest();
      const s = host.state;
      const target = testTarget(s);
      const shown = s.selectedRouteId || s.importedRoutes[0]?.id || s.accountRoutes[0]?.id || target;
      const credit = (value: number | null) => {
        const latencies = { ...host.state.latencies };
        for (const id of [target, shown]) if (id) latencies[id] = value;
        host.set({ latencies });
      };
      if (!target) {
        if (shown) credit(null);
        host.showError(t("请先导入订阅链接或登录后选择线路。", "Import a subscription or sign in first."));
        return;
      }
      const probes = mini ? 1 : 3;
      if (!mini) host.showNotice(t("正在进行 3 次线路连通测试…", "Testing route connectivity (3 probes)…"));
      const samples: (number | null)[] = [];
      for (let i = 0; i < probes; i += 1) {
        const sample = await this.probe(target);
        samples.push(sample);
        if (i === 0 && sample !== null) credit(Math.round(sample));
      }
      const { medianMs, successCount } = medianOf(samples);
      credit(medianMs === null ? null : Math.round(medianMs));
      const measurement: LineMeasurement = {
        time: new Date(host.deps.clock.now()).toISOString(),
        version: host.deps.appVersion(),
        samples,
        medianMs,
        successCount,
        mode: host.state.connected ? "tunnel" : "probe",
      };
      host.deps.store.write(StorageKeys.lastLineMeasurement, JSON.stringify(measurement));
      host.set({ lastLineMeasurement: measurement });
      if (!mini) {
        const rounded = medianMs === null ? 0 : Math.round(medianMs);
        host.showNotice(
          successCount > 0
            ? t(
                "测试完成：" + successCount + "/" + probes + " 次成功，中位耗时 " + rounded + " ms。",
                "Route check passed (" + successCount + "/" + probes + "), median " + rounded + " ms.",
              )
            : t("线路测试超时，请检查网络或切换线路。", "Route check timed out. Check your network or switch routes."),
        );
      }
      host.holdIfMini(3200);
    } catch (error) {
      host.set({ notice: "", error: errorText(error, t("线路连通性测试失败。", "Route latency check failed.")) });
      host.holdIfMini(2500);
    } finally {
      host.releaseOperation(generation);
      host.set({ routeTesting: false });
    }
  }

  // A route test without an imported route needs the account's routes first.
  private async prepareRouteTest(): Promise<void> {
    const { session } = this.host;
    const s = this.host.state;
    if (isImportedRouteId(s.selectedRouteId) || s.importedRoutes.length > 0) return;
    if (!s.token) {
      await session.startup;
      await session.signInFromStore("").catch(ignore);
      return;
    }
    if (s.accountRoutes.length === 0) await session.loadAccountNodes(s.token);
  }

  private async probe(target: string): Promise<number | null> {
    const s = this.host.state;
    try {
      const answer = await this.host.deps.bridge.testConnection(target, s.smartSplit, s.token, s.accountRoutes);
      return answer?.ok ? finiteOrNull(answer.latencyMs) : null;
    } catch {
      return null;
    }
  }
}
