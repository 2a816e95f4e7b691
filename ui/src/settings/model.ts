// Pure rules of the settings page: the allowlist text, the chain selector's routes, the
// agent-service row's summary and the connection diagnostics summary.
import { isAwaiting } from "../agent/requests.ts";
import { PLATFORM_LABELS } from "../api.ts";
import type { ConnectionPhase, LineMeasurement } from "../connection/machine.ts";
import { type RouteRecord, type RouteView, connectTarget } from "../connection/routes.ts";

export const SUPPORT_EMAIL = "support@mivra.example";
export const PRODUCT_SITE = "mivra.example";

// Line breaks, commas and fullwidth commas separate domains; each is trimmed and lower-cased.
export function parseAllowlist(text: string): string[] {
  return text
    .split(/[\r\n,，]+/)
    .map((part) => part.trim().toLowerCase())
    .filter((part) => part !== "");
}

// The imported routes the chain selector offers as exits: never the entry route, which is the
// route the next connect from the orb uses (signed out, a selected imported route too).
export function chainExitChoices(view: RouteView): RouteRecord[] {
  const entry = connectTarget(view);
  return view.importedRoutes.filter((route) => route.id !== entry);
}

export interface McpSummary {
  enabled: boolean;
  running: boolean;
  port: number;
  activeAgents: number;
  customRules: number;
  pendingConfirmations: number;
}

export const MCP_OFF: McpSummary = {
  enabled: false,
  running: false,
  port: 38410,
  activeAgents: 0,
  customRules: 0,
  pendingConfirmations: 0,
};

const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === "object") : [];

// The entry row's figures from the agent service's state; an expired request waits for no one.
export function mcpSummary(state: unknown, nowMs: number): McpSummary {
  if (!state || typeof state !== "object") return MCP_OFF;
  const s = state as Record<string, unknown>;
  const policy = s.policy && typeof s.policy === "object" ? (s.policy as Record<string, unknown>) : {};
  return {
    enabled: s.enabled === true,
    running: s.listening === true,
    port: typeof s.port === "number" ? s.port : MCP_OFF.port,
    activeAgents: list(s.agents).filter((agent) => agent.revokedAt === null || agent.revokedAt === undefined).length,
    customRules: list(policy.customRules).length,
    pendingConfirmations: list(s.pendingConfirmations).filter((c) => isAwaiting(c, nowMs)).length,
  };
}

export interface DiagnosticInputs {
  now: Date;
  appVersion: string;
  // The answer of a fresh status call, or null when it failed.
  status: { connected?: unknown; mode?: unknown } | null;
  tunnelMode: string;
  // The shell's platform name ("linux", "macos"); empty when it is not known.
  platform: string;
  phase: ConnectionPhase;
  smartSplit: boolean;
  lastLineMeasurement: LineMeasurement | null;
  // The text stored under the download measurements key.
  downloadMeasurements: string | null;
}

const finiteOrNull = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

// Only the measurement's own figures: whatever else a stored record holds stays out.
function measurementFigures(m: LineMeasurement | null) {
  if (!m || typeof m !== "object") return null;
  return {
    time: typeof m.time === "string" ? m.time : null,
    version: typeof m.version === "string" ? m.version : null,
    samples: Array.isArray(m.samples) ? m.samples.map(finiteOrNull) : [],
    medianMs: finiteOrNull(m.medianMs),
    successCount: finiteOrNull(m.successCount),
    mode: m.mode === "tunnel" || m.mode === "probe" ? m.mode : null,
  };
}

const isTime = (value: unknown): value is string =>
  typeof value === "string" && value.length <= 40 && Number.isFinite(Date.parse(value));

// A download measurement's figures (bytes, time taken, speed, connected, when).
function downloadFigures(entry: unknown) {
  const e = entry && typeof entry === "object" ? (entry as Record<string, unknown>) : {};
  return {
    time: isTime(e.time) ? e.time : null,
    bytes: finiteOrNull(e.bytes),
    elapsedMs: finiteOrNull(e.elapsedMs),
    mbps: finiteOrNull(e.mbps),
    connected: typeof e.connected === "boolean" ? e.connected : null,
  };
}

function storedDownloads(text: string | null) {
  try {
    const value = text ? JSON.parse(text) : [];
    return Array.isArray(value) ? value.slice(0, 10).map(downloadFigures) : [];
  } catch {
    return [];
  }
}

// The summary copied by "connection diagnostics": no account, subscription or route
// configuration, and its keys in this order.
export function diagnosticSummary(input: DiagnosticInputs): string {
  const mode =
    input.status && typeof input.status.mode === "string" && input.status.mode ? input.status.mode : input.tunnelMode;
  const summary = {
    generatedAt: input.now.toISOString(),
    appVersion: input.appVersion,
    platform: PLATFORM_LABELS[input.platform] ?? (input.platform || null),
    tunnelMode: mode,
    connectionPhase: input.phase,
    coreRunning: input.status ? input.status.connected === true : null,
    smartSplit: input.smartSplit,
    lastLineMeasurement: measurementFigures(input.lastLineMeasurement),
    downloadMeasurements: storedDownloads(input.downloadMeasurements),
  };
  return JSON.stringify(summary, null, 2);
}
