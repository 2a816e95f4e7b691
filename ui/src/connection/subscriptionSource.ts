// The imported subscription as a source of routes: loaded at start and every hour (a stale one
// is downloaded again first), imported and removed from the subscription panel, and the chained
// exit route that must stay one of its routes.
import { type SubscriptionState, emptySubscription } from "../bridge.ts";
import { ownMessageText, subscriptionFailureText, withDetail } from "../notice.ts";
import { StorageKeys } from "../storage.ts";
import { skippedSummary } from "../subscriptionFigures.ts";
import { englishCount } from "../util.ts";
import { type MachineHost, type OperationSlot, routeList } from "./common.ts";
import { isImportedRouteId } from "./routes.ts";

export interface SubscriptionHost extends MachineHost, OperationSlot {
  // The subscription is gone: the core's status decides whether a tunnel still runs (for the
  // operation `generation`, unless a newer one took over).
  adoptCoreStatus(generation: number): Promise<void>;
}

const STALE_AFTER_MS = 3600_000;

function isStale(updatedAt: string | null, nowMs: number): boolean {
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  return !Number.isFinite(at) || nowMs - at >= STALE_AFTER_MS;
}

export class SubscriptionSource {
  private readonly host: SubscriptionHost;
  private loading = false;

  constructor(host: SubscriptionHost) {
    this.host = host;
  }

  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    const { bridge, clock } = this.host.deps;
    try {
      let answer = await bridge.getSubscription();
      if (answer?.configured && answer.url && isStale(answer.updatedAt, clock.now())) {
        answer = await bridge.importSubscription(answer.url).catch(() => answer);
      }
      this.apply(answer);
    } catch {
      /* the next load tries again */
    } finally {
      this.loading = false;
    }
  }

  apply(answer: SubscriptionState | null | undefined): void {
    const host = this.host;
    const subscription = answer && typeof answer === "object" ? answer : emptySubscription();
    const imported = routeList(subscription.nodes);
    const selected = host.state.selectedRouteId;
    const first = imported[0]?.id ?? "";
    let selectedRouteId = selected;
    if (!selected) selectedRouteId = first;
    else if (isImportedRouteId(selected) && !imported.some((r) => r.id === selected)) selectedRouteId = first;
    host.set({ subscription, importedRoutes: imported, selectedRouteId });
    const exit = host.state.chainExitId;
    if (exit && subscription.updatedAt && !imported.some((r) => r.id === exit)) this.clearChainExit();
  }

  // The exit route of the next chained connection; an empty id switches chaining off.
  setChainExit(id: string): void {
    if (!id) {
      this.clearChainExit();
      return;
    }
    this.host.deps.store.write(StorageKeys.chainExitNodeId, id);
    this.host.set({ chainExitId: id });
  }

  clearChainExit(): void {
    this.host.deps.store.remove(StorageKeys.chainExitNodeId);
    this.host.set({ chainExitId: "" });
  }

  async importUrl(url: string): Promise<boolean> {
    const host = this.host;
    const t = host.t;
    const trimmed = url.trim();
    host.set({ formBusy: true, error: "", notice: "" });
    try {
      const answer = await host.deps.bridge.importSubscription(trimmed);
      const imported = routeList(answer?.nodes);
      host.set({ subscription: answer, importedRoutes: imported, selectedRouteId: imported[0]?.id ?? "" });
      this.clearChainExit();
      const done = t(
        "订阅导入成功，已添加 " + imported.length + " 条线路。",
        "Subscription imported (" + englishCount(imported.length, "route") + " added).",
      );
      const plain = /^http:/i.test(trimmed)
        ? t(
            "此订阅使用未加密的 HTTP，传输途中的任何人都可以篡改线路。",
            "This subscription uses unencrypted HTTP: anyone on the network path can alter its routes.",
          )
        : "";
      const skipped = skippedSummary(answer?.skipped, t);
      // The warning about plain HTTP stays until the user has dismissed it.
      host.showNotice([done, plain, skipped].reduce(withDetail), plain !== "");
      return true;
    } catch (error) {
      const failure = subscriptionFailureText(
        error,
        t("导入订阅失败，请检查链接后重试。", "Could not import subscription. Check the URL and try again."),
        t,
      );
      const skipped = skippedSummary((error as { skipped?: unknown } | null)?.skipped, t);
      host.showError(skipped ? withDetail(ownMessageText(failure, t), skipped) : failure);
      return false;
    } finally {
      host.set({ formBusy: false });
    }
  }

  async remove(): Promise<void> {
    const host = this.host;
    if (host.operationRunning || host.state.routeTesting) return;
    const t = host.t;
    const generation = host.beginOperation();
    host.set({ formBusy: true, error: "" });
    const removed = await host.deps.bridge.removeSubscription().then(
      () => true,
      (error: unknown) => {
        host.showError(subscriptionFailureText(error, t("移除订阅失败。", "Could not remove subscription."), t));
        return false;
      },
    );
    if (removed) {
      const selected = host.state.selectedRouteId;
      host.set({
        subscription: emptySubscription(),
        importedRoutes: [],
        selectedRouteId: isImportedRouteId(selected) ? (host.state.accountRoutes[0]?.id ?? "") : selected,
      });
      this.clearChainExit();
      host.showNotice(t("已移除本机保存的订阅链接。", "Removed saved subscription link."));
      // A failed status read keeps the last known connection state; the removal stands.
      await host.adoptCoreStatus(generation);
    }
    host.releaseOperation(generation);
    host.set({ formBusy: false });
  }
}
