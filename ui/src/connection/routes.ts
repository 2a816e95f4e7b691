// Pure route rules of the connection page: which route a connect or a test uses,
// the fastest route, and the probe median.
export interface RouteRecord {
  id: string;
  name?: string;
  [key: string]: unknown;
}

export type Latencies = Readonly<Record<string, number | null>>;

export interface RouteView {
  selectedRouteId: string;
  importedRoutes: readonly RouteRecord[];
  accountRoutes: readonly RouteRecord[];
  latencies: Latencies;
  token: string | null;
}

export const isImportedRouteId = (id: string) => id.startsWith("direct:");

export function allRoutes(view: Pick<RouteView, "importedRoutes" | "accountRoutes">): RouteRecord[] {
  return [...view.importedRoutes, ...view.accountRoutes];
}

const firstId = (routes: readonly RouteRecord[]) => routes[0]?.id ?? "";

// The selection, else the first imported route, else the first account route.
export function currentRouteId(view: RouteView): string {
  return view.selectedRouteId || firstId(view.importedRoutes) || firstId(view.accountRoutes);
}

const measured = (value: number | null | undefined): value is number =>
  typeof value === "number" && Number.isFinite(value) && value > 0;

// The smallest measured latency over `routes` in list order; the first wins a tie.
export function fastestOf(routes: readonly RouteRecord[], latencies: Latencies): RouteRecord | null {
  let best: RouteRecord | null = null;
  for (const route of routes) {
    const value = latencies[route.id];
    if (measured(value) && (best === null || value < (latencies[best.id] as number))) best = route;
  }
  return best;
}

export function fastestRouteId(view: RouteView): string {
  return fastestOf(allRoutes(view), view.latencies)?.id ?? "";
}

// The route a connect from the orb uses.
export function connectTarget(view: RouteView): string {
  const selected = view.selectedRouteId;
  const firstImported = firstId(view.importedRoutes);
  if (isImportedRouteId(selected)) return selected;
  if (!view.token) return firstImported;
  if (!selected) return fastestRouteId(view) || firstImported || firstId(view.accountRoutes);
  return selected;
}

// The route a route test probes; signed out only imported routes can be used.
export function testTarget(view: RouteView): string {
  const selected = view.selectedRouteId;
  const firstImported = firstId(view.importedRoutes);
  if (isImportedRouteId(selected)) return selected;
  if (!view.token) return firstImported;
  return (selected ? selected : firstImported) || firstId(view.accountRoutes);
}

// The latency shown beside the route label.
export function shownLatency(view: RouteView): number | null | undefined {
  const byId = (id: string) => (id ? view.latencies[id] : undefined);
  const selected = byId(view.selectedRouteId);
  if (selected !== undefined) return selected;
  const fastest = byId(fastestRouteId(view));
  if (fastest !== undefined) return fastest;
  return byId(firstId(allRoutes(view)));
}

export function findRoute(
  view: Pick<RouteView, "importedRoutes" | "accountRoutes">,
  id: string,
): RouteRecord | undefined {
  return id ? allRoutes(view).find((route) => route.id === id) : undefined;
}

export function medianOf(samples: readonly (number | null)[]): { medianMs: number | null; successCount: number } {
  const kept = samples
    .filter((s): s is number => typeof s === "number" && Number.isFinite(s) && s >= 0)
    .sort((a, b) => a - b);
  const n = kept.length;
  if (n === 0) return { medianMs: null, successCount: 0 };
  const mid = Math.floor(n / 2);
  return { medianMs: n % 2 ? kept[mid] : (kept[mid - 1] + kept[mid]) / 2, successCount: n };
}

export function finiteOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// A latency from the core: a finite number rounded to whole milliseconds, anything else null.
export function wholeMs(value: unknown): number | null {
  const finite = finiteOrNull(value);
  return finite === null ? null : Math.round(finite);
}

export function batchRunId(nowMs: number, random: number): string {
  return `${nowMs}-${random.toString(36).slice(2, 8)}`;
}
