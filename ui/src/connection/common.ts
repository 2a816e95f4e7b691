// What the connection machine and its parts share: the world they are handed, the state they
// keep together, the timings and the host through which a part reads and changes that state.
import type { AccountRecord, DeviceRecord, SessionAnswer } from "../api.ts";
import type { QiraBridge, SubscriptionState } from "../bridge.ts";
import { routeLabelsOf } from "../i18n/routeName.ts";
import type { Translate } from "../i18n/types.ts";
import { errorText } from "../util.ts";
import { accountFailureText, isAccountFailure } from "../accountFailure.ts";
import { coreFailureWords, withDetail, type FailureWords } from "../notice.ts";
import type { Latencies, RouteRecord, RouteView } from "./routes.ts";

export type ConnectionPhase =
  "idle" | "connecting" | "connected" | "disconnecting" | "reconnecting" | "canceling" | "failed";

export interface LineMeasurement {
  time: string;
  version: string;
  samples: (number | null)[];
  medianMs: number | null;
  successCount: number;
  mode: "tunnel" | "probe";
}

export interface NodeListAnswer {
  nodes: unknown[];
  defaultNodeId?: string;
}

export interface SessionCounters {
  maxDevices?: unknown;
  onlineDevices?: unknown;
}

export interface AccountApi {
  buildDevice(): Promise<DeviceRecord>;
  createGuest(device: DeviceRecord): Promise<SessionAnswer>;
  account(token: string): Promise<{ account: AccountRecord }>;
  registerDevice(token: string, device: DeviceRecord): Promise<unknown>;
  nodes(token: string): Promise<NodeListAnswer>;
  startVpnSession(token: string): Promise<SessionCounters>;
  heartbeatVpnSession(token: string, elapsedSeconds: number): Promise<SessionCounters>;
  stopVpnSession(token: string): Promise<unknown>;
  logoutDevice(token: string): Promise<unknown>;
}

export type Bridge = Pick<
  QiraBridge,
  | "getSession"
  | "setSession"
  | "clearSession"
  | "getSubscription"
  | "importSubscription"
  | "removeSubscription"
  | "getTunnelMode"
  | "setTunnelMode"
  | "connect"
  | "disconnect"
  | "getVpnStatus"
  | "testConnection"
  | "pingNodes"
>;

export type TimerHandle = unknown;
export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

export interface Store {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
}

export interface ConnectionDeps {
  bridge: Bridge;
  api: AccountApi;
  clock: Clock;
  store: Store;
  // Kept across a reload of the page only: the running tunnel's route and whether it has a VPN session.
  tabStore: Store;
  t: Translate;
  // The page's language, for route labels inside texts.
  language(): string;
  isMini(): boolean;
  isOnline(): boolean;
  appVersion(): string;
  random(): number;
  // Runs `fn` once before the next paint; progress events are applied there in one go.
  onNextFrame(fn: () => void): void;
}

export interface ConnectionState {
  phase: ConnectionPhase;
  connected: boolean;
  busy: boolean;
  wantConnected: boolean;
  accountRoutes: RouteRecord[];
  accountListArrived: boolean;
  accountRoutesLoading: boolean;
  subscription: SubscriptionState;
  importedRoutes: RouteRecord[];
  selectedRouteId: string;
  smartSplit: boolean;
  chainExitId: string;
  latencies: Latencies;
  routeTesting: boolean;
  pinging: ReadonlySet<string>;
  batchRunning: boolean;
  batchTotal: number;
  lastLineMeasurement: LineMeasurement | null;
  elapsedSeconds: number;
  tunnelMode: string;
  // The operating system the program was built for ("linux", "macos"), as the shell reports it;
  // empty until it has answered.
  platform: string;
  tunnelSwitching: boolean;
  token: string | null;
  account: AccountRecord | null;
  // The account's device limit as the account server last said it; null until it has.
  maxDevices: number | null;
  onlineDevices: number;
  notice: string;
  // The notice is a warning the user must dismiss; it does not clear itself.
  noticeStays: boolean;
  error: string;
  miniNote: string;
  miniHeld: boolean;
  formBusy: boolean;
  // A stored session waits for the account server, which could not be reached; retried with back-off.
  accountOffline: boolean;
  // A stored session is being read or confirmed with the account server, which has not answered yet.
  accountConfirming: boolean;
}

export const TIMING = {
  cancelMinimumMs: 420,
  watchdogMs: 2000,
  monitorMs: 5000,
  monitorGapMs: 15000,
  heartbeatMs: 30000,
  heartbeatSeconds: 30,
  elapsedMs: 1000,
  subscriptionRefreshMs: 3600_000,
  nodeReloadsMs: [2200, 6500],
  // A stored session the account server could not confirm is tried again after these waits,
  // each twice the last, up to the longest.
  accountRetryFirstMs: 5000,
  accountRetryLongestMs: 300_000,
  autoConnectDelayMs: 700,
  miniNoteMs: 1800,
} as const;

export function routeList(value: unknown): RouteRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (r): r is RouteRecord => r !== null && typeof r === "object" && typeof (r as RouteRecord).id === "string",
  );
}

export const statusOf = (error: unknown) =>
  error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number"
    ? (error as { status: number }).status
    : 0;

export const ignore = () => undefined;

// A route inside a page text: the label the route list shows in the page's language, isolated
// so that its writing direction cannot reorder the text around it. The translator keeps an
// isolated name as it stands.
export function routeNameInText(
  view: Pick<RouteView, "importedRoutes" | "accountRoutes">,
  route: RouteRecord,
  language: string,
): string {
  return `\u2068${routeLabelsOf(view, language).get(route.id) ?? route.id}\u2069`;
}

// Why no session could be had. When the account server failed (not the core, whose failures are
// plain texts), the subscription's routes, which need no session, are pointed to.
export const guestFailureText = (error: unknown, t: Translate) => {
  const guest = t(
    "游客账户暂时无法创建，请检查网络后重试。",
    "Could not initialize guest session. Please check your network and try again.",
  );
  const failure = error instanceof TypeError ? guest : accountFailureText(error, guest, t);
  if (typeof error === "string") return failure;
  return (
    failure +
    " " +
    t("也可以导入订阅链接，使用订阅中的线路。", "You can also import a subscription link and use its routes.")
  );
};

// Why a connect of a route failed, in the page's language (the VPN session's refusal by its code,
// a known core text translated), with the core's own words as the detail.
function routeFailureWords(error: unknown, t: Translate): FailureWords {
  const failed = t("连接失败。", "Connection failed.");
  if (isAccountFailure(error)) return { sentence: accountFailureText(error, failed, t), detail: "" };
  return coreFailureWords(errorText(error, failed), t);
}

// A failed switch names the route and why it failed; the core's words come last.
export function switchFailureText(error: unknown, name: string, t: Translate): string {
  const { sentence, detail } = routeFailureWords(error, t);
  return withDetail(
    t("切换到 " + name + " 失败：" + sentence + "请重新连接。", "Failed to switch to " + name + ": " + sentence),
    detail,
  );
}

// A connect that failed for its route (the core refused it, nothing answered through it) names it.
export function connectFailureText(error: unknown, name: string, t: Translate): string {
  const { sentence, detail } = routeFailureWords(error, t);
  return withDetail(t("连接 " + name + " 失败：" + sentence, "Could not connect to " + name + ": " + sentence), detail);
}

// A thrown text or error from a failed answer, so the failure paths see the core's own message.
class AnswerFailure extends Error {}
export function failedAnswer(answer: unknown): never {
  const message = answer && typeof answer === "object" ? (answer as { message?: unknown }).message : undefined;
  throw new AnswerFailure(typeof message === "string" ? message : "");
}

export type ConnectAnswer = { ok?: boolean; cancelled?: boolean; message?: string; mode?: string } | null;

// The machine as its parts see it: the shared state, the page's messages and named one-shot timers.
export interface MachineHost {
  readonly deps: ConnectionDeps;
  readonly state: ConnectionState;
  readonly t: Translate;
  // A route's name inside a notice (see `routeNameInText`).
  routeName(route: RouteRecord): string;
  set(patch: Partial<ConnectionState>): void;
  showNotice(text: string, staysUntilDismissed?: boolean): void;
  showError(text: string): void;
  after(name: string, ms: number, fn: () => void): void;
  cancelTimer(name: string): void;
}

// The single operation slot of the machine: connects, disconnects, reconnects, route tests and
// the removal of the subscription never overlap.
export interface OperationSlot {
  readonly operationRunning: boolean;
  // Takes the slot and answers the operation's generation.
  beginOperation(): number;
  // Frees the slot without touching `busy` (operations that never set it), unless a newer
  // operation took it over meanwhile (that one frees it when it ends).
  releaseOperation(generation: number): void;
}
