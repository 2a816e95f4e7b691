// The connection page's state machine: route lists, session, connect, cancel,
// disconnect, the VPN session with the account server, the watchdog, the network
// monitor and the two route measurements. Everything it touches is handed in, so it
// runs the same in the page and under a fake clock.
import type { AccountRecord, DeviceRecord, SessionAnswer } from "../api.ts";
import { emptySubscription, type QiraBridge, type SubscriptionState } from "../bridge.ts";
import { localizeRouteName } from "../i18n/routeName.ts";
import type { Translate } from "../i18n/types.ts";
import { StorageKeys } from "../storage.ts";
import { englishCount, errorText } from "../util.ts";
import { ownMessageText, subscriptionFailureText } from "../notice.ts";
import { skippedSummary } from "../subscriptionFigures.ts";
import {
  type Latencies,
  type RouteRecord,
  allRoutes,
  batchRunId,
  connectTarget,
  currentRouteId,
  fastestOf,
  findRoute,
  finiteOrNull,
  isImportedRouteId,
  medianOf,
  testTarget,
  wholeMs,
} from "./routes.ts";

export type ConnectionPhase = "idle" | "connecting" | "connected" | "disconnecting" | "reconnecting" | "canceling" | "failed";

export interface LineMeasurement {
  time: string;
  version: string;
  samples: (number | null)[];
  medianMs: number | null;
  successCount: number;
  mode: "tunnel" | "probe";
}

interface NodeListAnswer {
  nodes: unknown[];
  defaultNodeId?: string;
}

interface SessionCounters {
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
  tunnelSwitching: boolean;
  token: string | null;
  account: AccountRecord | null;
  maxDevices: number;
  onlineDevices: number;
  notice: string;
  error: string;
  miniNote: string;
  miniHeld: boolean;
  formBusy: boolean;
}


const TIMING = {
  cancelMinimumMs: 420,
  watchdogMs: 2000,
  monitorMs: 5000,
  monitorGapMs: 15000,
  heartbeatMs: 30000,
  heartbeatSeconds: 30,
  elapsedMs: 1000,
  subscriptionRefreshMs: 3600_000,
  nodeReloadsMs: [2200, 6500],
  autoConnectDelayMs: 700,
  miniNoteMs: 1800,
} as const;

const SESSION_ENDING_STATUSES = new Set([401, 403, 429]);
const RUNNING_TUNNEL_KEY = "qira.runningTunnel";

interface RunningTunnel {
  routeId: string;
  vpnSession: boolean;
}

function readRunningTunnel(text: string | null): RunningTunnel | null {
  try {
    const value = text ? JSON.parse(text) : null;
    if (!value || typeof value.routeId !== "string" || !value.routeId) return null;
    return { routeId: value.routeId, vpnSession: value.vpnSession === true };
  } catch {
    return null;
  }
}

const CONNECTED_MESSAGE = "VPN 已连接。";

function routeList(value: unknown): RouteRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter((r): r is RouteRecord => r !== null && typeof r === "object" && typeof (r as RouteRecord).id === "string");
}

function readMeasurement(text: string | null): LineMeasurement | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && Array.isArray(value.samples) ? value : null;
  } catch {
    return null;
  }
}

function isStale(updatedAt: string | null, nowMs: number): boolean {
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  return !Number.isFinite(at) || nowMs - at >= 3600_000;
}

const statusOf = (error: unknown) =>
  error && typeof error === "object" && typeof (error as { status?: unknown }).status === "number"
    ? (error as { status: number }).status
    : 0;

const ignore = () => undefined;

// A route's name in an English text, as the route list shows it; the other languages localise
// it when they translate the Chinese text.
const englishName = (name: string) => localizeRouteName(name, "en");

// A network failure of the browser's fetch carries the browser's own words; the page's text replaces them.
export const accountFailureText = (error: unknown, fallback: string) =>
  error instanceof TypeError ? fallback : errorText(error, fallback);

const guestFailure = (t: Translate) =>
  t("游客账户暂时无法创建，请检查网络后重试。", "Could not initialize guest session. Please check your network and try again.");

// A thrown text or error from a failed answer, so the failure paths see the core's own message.
class AnswerFailure extends Error {}
function failedAnswer(answer: unknown): never {
  const message = answer && typeof answer === "object" ? (answer as { message?: unknown }).message : undefined;
  throw new AnswerFailure(typeof message === "string" ? message : "");
}

type ConnectAnswer = { ok?: boolean; cancelled?: boolean; message?: string; mode?: string } | null;

export class ConnectionMachine {
  private s: ConnectionState;
  private readonly listeners = new Set<(state: ConnectionState) => void>();
  private readonly deps: ConnectionDeps;
  private generation = 0;
  private operationRunning = false;
  // The route the running tunnel was built for; reconnects keep it even when the selection moved.
  private tunnelRouteId = "";
  // The token a VPN session was started with; only a started session is beaten and stopped.
  private sessionToken: string | null = null;
  // The stored session token the start-up confirmed with the account server.
  private confirmedStoredToken: string | null = null;
  // A reload found the core connected and its tunnel had a VPN session: it is beaten again once
  // the stored token is confirmed.
  private pendingSessionResume = false;
  private nodeRequest: { token: string; promise: Promise<NodeListAnswer | null> } | null = null;
  private guestAnswer: SessionAnswer | null = null;
  private guestPending: Promise<SessionAnswer> | null = null;
  private subscriptionLoading = false;
  private sessionStartup: Promise<void> = Promise.resolve();
  private batchRunId = "";
  private pendingProgress = new Map<string, number | null>();
  private progressScheduled = false;
  private lastMonitorTick = 0;
  private autoConnectTried = false;
  private readonly autoConnectAtStart: boolean;
  private readonly timers = new Map<string, TimerHandle>();
  private readonly intervals = new Map<string, TimerHandle>();
  private stopped = false;

  constructor(deps: ConnectionDeps) {
    this.deps = deps;
    const { store } = deps;
    this.autoConnectAtStart = store.read(StorageKeys.autoConnect) === "true";
    this.s = {
      phase: "idle",
      connected: false,
      busy: false,
      wantConnected: false,
      accountRoutes: [],
      accountListArrived: false,
      accountRoutesLoading: false,
      subscription: emptySubscription(),
      importedRoutes: [],
      selectedRouteId: "",
      smartSplit: store.read(StorageKeys.smartSplit) !== "false",
      chainExitId: store.read(StorageKeys.chainExitNodeId) ?? "",
      latencies: {},
      routeTesting: false,
      pinging: new Set(),
      batchRunning: false,
      batchTotal: 0,
      lastLineMeasurement: readMeasurement(store.read(StorageKeys.lastLineMeasurement)),
      elapsedSeconds: 0,
      tunnelMode: "proxy",
      tunnelSwitching: false,
      token: null,
      account: null,
      maxDevices: 5,
      onlineDevices: 0,
      notice: "",
      error: "",
      miniNote: "",
      miniHeld: false,
      formBusy: false,
    };
  }

  get state(): ConnectionState {
    return this.s;
  }

  subscribe(listener: (state: ConnectionState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<ConnectionState>): void {
    if (this.stopped) return;
    this.s = { ...this.s, ...patch };
    this.syncIntervals();
    for (const listener of this.listeners) listener(this.s);
  }

  private get t(): Translate {
    return this.deps.t;
  }

  // ---- notices, mini bar and form helpers ----

  showNotice(text: string): void {
    this.set({ notice: text });
  }

  showError(text: string): void {
    this.set({ error: text });
  }

  holdMiniExpanded(ms: number): void {
    this.set({ miniHeld: true });
    this.after("miniHold", ms, () => this.set({ miniHeld: false }));
  }

  releaseMiniHold(): void {
    this.cancelTimer("miniHold");
    this.set({ miniHeld: false });
  }

  private holdIfMini(ms: number): void {
    if (this.deps.isMini()) this.holdMiniExpanded(ms);
  }

  private flashMiniNote(text: string, ms: number = TIMING.miniNoteMs): void {
    this.set({ miniNote: text });
    this.after("miniNote", ms, () => this.set({ miniNote: "" }));
  }

  // ---- timers ----

  private after(name: string, ms: number, fn: () => void): void {
    this.cancelTimer(name);
    this.timers.set(
      name,
      this.deps.clock.setTimeout(() => {
        this.timers.delete(name);
        fn();
      }, ms),
    );
  }

  private cancelTimer(name: string): void {
    const handle = this.timers.get(name);
    if (handle !== undefined) this.deps.clock.clearTimeout(handle);
    this.timers.delete(name);
  }

  private keepInterval(name: string, wanted: boolean, ms: number, tick: () => void): void {
    const running = this.intervals.get(name);
    if (wanted && running === undefined) this.intervals.set(name, this.deps.clock.setInterval(tick, ms));
    if (!wanted && running !== undefined) {
      this.deps.clock.clearInterval(running);
      this.intervals.delete(name);
    }
  }

  // The connected-time timers run while connected; the heartbeat only while a VPN session is open.
  private syncIntervals(): void {
    const connected = this.s.connected;
    const wasWatching = this.intervals.has("monitor");
    this.keepInterval("elapsed", connected, TIMING.elapsedMs, () => this.set({ elapsedSeconds: this.s.elapsedSeconds + 1 }));
    this.keepInterval("watchdog", connected, TIMING.watchdogMs, () => void this.watchdogTick());
    this.keepInterval("monitor", connected, TIMING.monitorMs, () => this.monitorTick());
    if (connected && !wasWatching) this.lastMonitorTick = this.deps.clock.now();
    const beating = connected && this.vpnSessionToken !== null && this.s.token !== null;
    this.keepInterval("heartbeat", beating, TIMING.heartbeatMs, () => void this.heartbeat());
  }

  // Both are kept for a reload of the page, which finds the core still connected.
  private get connectedRouteId(): string {
    return this.tunnelRouteId;
  }

  private set connectedRouteId(routeId: string) {
    this.tunnelRouteId = routeId;
    this.keepRunningTunnel();
  }

  private get vpnSessionToken(): string | null {
    return this.sessionToken;
  }

  private set vpnSessionToken(token: string | null) {
    this.sessionToken = token;
    this.keepRunningTunnel();
  }

  private keepRunningTunnel(): void {
    if (!this.tunnelRouteId) return this.deps.tabStore.remove(RUNNING_TUNNEL_KEY);
    const record: RunningTunnel = { routeId: this.tunnelRouteId, vpnSession: this.sessionToken !== null };
    this.deps.tabStore.write(RUNNING_TUNNEL_KEY, JSON.stringify(record));
  }

  // A page reloaded while the core runs takes up the tunnel's route, and its VPN session once
  // the stored session it was started with is confirmed.
  private takeUpRunningTunnel(): void {
    const tunnel = readRunningTunnel(this.deps.tabStore.read(RUNNING_TUNNEL_KEY));
    if (!tunnel) return;
    this.connectedRouteId = tunnel.routeId;
    this.pendingSessionResume = tunnel.vpnSession;
    this.set({ selectedRouteId: tunnel.routeId });
    this.resumeVpnSession();
  }

  private resumeVpnSession(): void {
    const token = this.confirmedStoredToken;
    if (!this.pendingSessionResume || !token || !this.s.connected || this.s.token !== token) return;
    this.pendingSessionResume = false;
    this.vpnSessionToken = token;
    this.syncIntervals();
  }

  // ---- operations bookkeeping ----

  private begin(): number {
    // An operation of this page life decides about the VPN session from now on.
    this.pendingSessionResume = false;
    this.generation += 1;
    this.operationRunning = true;
    return this.generation;
  }

  private current(generation: number): boolean {
    return generation === this.generation && !this.stopped;
  }

  private finish(generation: number, patch: Partial<ConnectionState> = {}): void {
    if (!this.current(generation)) return;
    this.operationRunning = false;
    this.set({ busy: false, ...patch });
  }

  private reconnectRouteId(): string {
    return this.connectedRouteId || currentRouteId(this.s);
  }

  private connectWith(route: string, smartSplit = this.s.smartSplit): Promise<ConnectAnswer> {
    return this.deps.bridge.connect(route, smartSplit, this.s.token, this.s.accountRoutes);
  }

  private async statusConnected(): Promise<boolean> {
    try {
      return Boolean((await this.deps.bridge.getVpnStatus())?.connected);
    } catch {
      return false;
    }
  }

  // ---- start-up ----

  start(): void {
    const status = this.checkStatusAtStart();
    void this.readTunnelMode();
    const subscription = this.loadSubscription();
    this.sessionStartup = this.runSessionStartup();
    let statusDone = false;
    let loadsDone = false;
    const tryAuto = () => statusDone && loadsDone && this.autoConnectOnce();
    status.then(() => {
      statusDone = true;
      tryAuto();
    });
    Promise.all([subscription, this.sessionStartup]).then(() => {
      loadsDone = true;
      tryAuto();
    });
    this.intervals.set(
      "subscription",
      this.deps.clock.setInterval(() => void this.loadSubscription(), TIMING.subscriptionRefreshMs),
    );
  }

  stop(): void {
    for (const handle of this.timers.values()) this.deps.clock.clearTimeout(handle);
    for (const handle of this.intervals.values()) this.deps.clock.clearInterval(handle);
    this.timers.clear();
    this.intervals.clear();
    this.stopped = true;
  }

  private async checkStatusAtStart(): Promise<void> {
    const generation = this.generation;
    const connected = await this.deps.bridge.getVpnStatus().then((s) => Boolean(s?.connected), () => null);
    if (connected === null || this.operationRunning || generation !== this.generation) return;
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle" });
    if (connected) this.takeUpRunningTunnel();
    else this.connectedRouteId = "";
  }

  private async readTunnelMode(): Promise<void> {
    try {
      const mode = await this.deps.bridge.getTunnelMode();
      const value = mode?.activeMode || mode?.preferredMode;
      if (typeof value === "string" && value) this.set({ tunnelMode: value });
    } catch {
      /* keeps the default mode */
    }
  }

  private autoConnectOnce(): void {
    if (this.deps.store.read(StorageKeys.autoConnect) !== "true" || !this.autoConnectAtStart || this.autoConnectTried) return;
    this.autoConnectTried = true;
    const s = this.s;
    if (s.connected || s.busy || allRoutes(s).length === 0) return;
    this.after("autoConnect", TIMING.autoConnectDelayMs, () => void this.toggleConnection());
  }

  // ---- subscription ----

  async loadSubscription(): Promise<void> {
    if (this.subscriptionLoading) return;
    this.subscriptionLoading = true;
    try {
      let answer = await this.deps.bridge.getSubscription();
      if (answer?.configured && answer.url && isStale(answer.updatedAt, this.deps.clock.now())) {
        answer = await this.deps.bridge.importSubscription(answer.url).catch(() => answer);
      }
      this.applySubscription(answer);
    } catch {
      /* the next load tries again */
    } finally {
      this.subscriptionLoading = false;
    }
  }

  private applySubscription(answer: SubscriptionState | null | undefined): void {
    const subscription = answer && typeof answer === "object" ? answer : emptySubscription();
    const imported = routeList(subscription.nodes);
    const selected = this.s.selectedRouteId;
    const first = imported[0]?.id ?? "";
    let selectedRouteId = selected;
    if (!selected) selectedRouteId = first;
    else if (isImportedRouteId(selected) && !imported.some((r) => r.id === selected)) selectedRouteId = first;
    this.set({ subscription, importedRoutes: imported, selectedRouteId });
    const exit = this.s.chainExitId;
    if (exit && subscription.updatedAt && !imported.some((r) => r.id === exit)) this.clearChainExit();
  }

  private clearChainExit(): void {
    this.deps.store.remove(StorageKeys.chainExitNodeId);
    this.set({ chainExitId: "" });
  }

  // ---- account session ----

  ensureGuestSession(): Promise<SessionAnswer> {
    if (this.guestAnswer) return Promise.resolve(this.guestAnswer);
    if (!this.guestPending) {
      const pending = (async () => {
        const answer = await this.deps.api.createGuest(await this.deps.api.buildDevice());
        await this.deps.bridge.setSession(answer.token);
        return answer;
      })();
      this.guestPending = pending;
      pending.then(
        (answer) => {
          this.guestAnswer = answer;
          this.guestPending = null;
        },
        () => {
          this.guestPending = null;
        },
      );
    }
    return this.guestPending;
  }

  async completeSignIn(answer: SessionAnswer, notice: string = this.t("登录成功。", "Signed in."), registerDevice = false): Promise<void> {
    this.cancelTimer("reload0");
    this.cancelTimer("reload1");
    this.set({ accountListArrived: false, accountRoutes: [] });
    await this.deps.bridge.setSession(answer.token);
    if (!answer.account?.isGuest) this.guestAnswer = null;
    this.set({ token: answer.token, account: answer.account, error: "", ...this.counters(answer.account) });
    if (notice) this.showNotice(notice);
    if (registerDevice) {
      try {
        await this.deps.api.registerDevice(answer.token, await this.deps.api.buildDevice());
        const fresh = await this.deps.api.account(answer.token);
        this.set({ account: fresh.account, ...this.counters(fresh.account) });
      } catch {
        /* the device list catches up later */
      }
    }
    const list = await this.loadAccountNodes(answer.token);
    if (!list || routeList(list.nodes).length <= 1) this.scheduleNodeReloads(answer.token);
  }

  // Forgets the signed-in session in memory (the sign-out paths).
  signedOut(): void {
    this.cancelTimer("reload0");
    this.cancelTimer("reload1");
    this.guestAnswer = null;
    this.vpnSessionToken = null;
    this.set({ token: null, account: null, accountListArrived: false, accountRoutes: [] });
  }

  // The account pages' figures: the account record (with its device limit), the counters, the busy flag.
  updateSession(patch: Partial<Pick<ConnectionState, "account" | "maxDevices" | "onlineDevices" | "formBusy">>): void {
    this.set(patch.account ? { ...patch, ...this.counters(patch.account) } : patch);
  }

  // The sign-out button: the tunnel stops, the session ends on the server and here, and a
  // guest takes over. `onSignedOut` runs once the stored session is gone.
  async signOut(onSignedOut: () => void = ignore): Promise<void> {
    if (this.operationRunning || this.s.routeTesting) return;
    const t = this.t;
    const generation = this.begin();
    this.set({ wantConnected: false });
    try {
      await this.deps.bridge.disconnect();
      const token = this.s.token;
      if (token) {
        this.vpnSessionToken = null;
        await this.deps.api.stopVpnSession(token).catch(ignore);
        await this.deps.api.logoutDevice(token).catch(ignore);
      }
      await this.deps.bridge.clearSession();
      this.connectedRouteId = "";
      this.signedOut();
      this.set({ elapsedSeconds: 0, connected: false, phase: "idle", selectedRouteId: this.s.importedRoutes[0]?.id ?? "" });
      onSignedOut();
      try {
        const guest = await this.ensureGuestSession();
        await this.completeSignIn(guest, t("已退出登录，已为你切换回游客模式。", "Signed out and switched back to guest mode."));
      } catch {
        this.showNotice(t("已退出登录。", "Signed out."));
      }
    } catch (error) {
      this.showError(errorText(error, t("退出登录失败，请稍后重试。", "Could not sign out. Please try again.")));
    } finally {
      this.finish(generation);
    }
  }

  // A password reset by e-mail ends a regular account's session; no guest is created.
  async endSignedInSession(): Promise<void> {
    await this.stopForAccountChange();
    await this.deps.bridge.clearSession();
    this.signedOut();
  }

  // The account is gone on the server: the tunnel stops and the page is signed out. No guest is
  // created until the next connect or start.
  async forgetDeletedAccount(): Promise<void> {
    const generation = this.begin();
    this.set({ wantConnected: false });
    if (this.s.connected) await this.deps.bridge.disconnect().catch(ignore);
    await this.deps.bridge.clearSession().catch(ignore);
    this.connectedRouteId = "";
    this.signedOut();
    this.finish(generation, { connected: false, phase: "idle", elapsedSeconds: 0 });
  }

  private counters(value: SessionCounters | null | undefined): Partial<ConnectionState> {
    const patch: Partial<ConnectionState> = {};
    if (typeof value?.maxDevices === "number") patch.maxDevices = value.maxDevices;
    if (typeof value?.onlineDevices === "number") patch.onlineDevices = value.onlineDevices;
    return patch;
  }

  private async runSessionStartup(): Promise<void> {
    const { bridge, api } = this.deps;
    try {
      let token = await bridge.getSession().catch(() => null);
      if (token) {
        try {
          const { account } = await api.account(token);
          this.confirmedStoredToken = token;
          await this.completeSignIn({ token, account }, "", true);
          this.resumeVpnSession();
          return;
        } catch (error) {
          if (statusOf(error) !== 401) throw error;
          await bridge.clearSession().catch(ignore);
          token = null;
        }
      }
      const guest = await this.ensureGuestSession();
      await this.completeSignIn(guest, this.t("已为你分配游客身份。", "A guest identity was assigned."));
    } catch (error) {
      this.showError(accountFailureText(error, guestFailure(this.t)));
    }
  }

  // ---- account route list ----

  loadAccountNodes(token: string | null): Promise<NodeListAnswer | null> {
    if (!token) return Promise.resolve(null);
    if (this.nodeRequest?.token === token) return this.nodeRequest.promise;
    this.set({ accountRoutesLoading: true });
    const promise = this.deps.api.nodes(token).then(
      (answer) => {
        this.applyNodeList(answer);
        return answer;
      },
      () => null,
    );
    const request = { token, promise };
    this.nodeRequest = request;
    promise.then(() => {
      if (this.nodeRequest !== request) return;
      this.nodeRequest = null;
      this.set({ accountRoutesLoading: false });
    });
    return promise;
  }

  applyNodeList(answer: NodeListAnswer): void {
    const nodes = routeList(answer?.nodes);
    const selected = this.s.selectedRouteId;
    const keep = !selected || isImportedRouteId(selected) || nodes.some((r) => r.id === selected);
    this.set({
      accountRoutes: nodes,
      accountListArrived: this.s.accountListArrived || nodes.length > 0,
      selectedRouteId: keep ? selected : (answer?.defaultNodeId ?? ""),
    });
  }

  scheduleNodeReloads(token: string): void {
    TIMING.nodeReloadsMs.forEach((ms, i) =>
      this.after(`reload${i}`, ms, () => {
        if (!this.s.accountListArrived) void this.loadAccountNodes(token);
      }),
    );
  }

  // ---- VPN session with the account server ----

  private async startVpnSession(token: string): Promise<void> {
    const answer = await this.deps.api.startVpnSession(token);
    this.vpnSessionToken = token;
    this.set(this.counters(answer));
  }

  private stopVpnSession(): Promise<void> {
    const token = this.vpnSessionToken;
    if (!token) return Promise.resolve();
    this.vpnSessionToken = null;
    this.syncIntervals();
    return this.deps.api.stopVpnSession(token).then(ignore, ignore);
  }

  // Switching between an imported and an account route opens or closes the VPN session.
  private async matchVpnSession(route: string): Promise<void> {
    const token = this.s.token;
    const wanted = Boolean(token) && !isImportedRouteId(route);
    if (wanted && !this.vpnSessionToken) await this.startVpnSession(token!);
    if (!wanted) void this.stopVpnSession();
  }

  private async heartbeat(): Promise<void> {
    const token = this.vpnSessionToken;
    if (!token) return;
    try {
      const answer = await this.deps.api.heartbeatVpnSession(token, TIMING.heartbeatSeconds);
      this.set(this.counters(answer));
    } catch (error) {
      const status = statusOf(error);
      if (!SESSION_ENDING_STATUSES.has(status) || this.vpnSessionToken !== token) return;
      this.vpnSessionToken = null;
      this.generation += 1;
      this.set({ wantConnected: false });
      await this.deps.bridge.disconnect().catch(ignore);
      this.connectedRouteId = "";
      this.set({
        connected: false,
        phase: "idle",
        elapsedSeconds: 0,
        error: errorText(error, this.t("会话状态已变更，连接已断开。", "Session changed. VPN disconnected.")),
      });
      if (status === 401) {
        await this.deps.bridge.clearSession().catch(ignore);
        this.signedOut();
      }
    }
  }

  // ---- connect, disconnect, cancel ----

  async toggleConnection(): Promise<void> {
    const s = this.s;
    if (s.routeTesting || s.phase === "canceling" || s.phase === "disconnecting") return;
    const starting = s.phase === "connecting" || s.phase === "reconnecting" || (s.busy && !s.connected);
    if (this.operationRunning || starting) {
      if (starting) await this.cancelConnect();
      return;
    }
    const target = connectTarget(this.s);
    const wasConnected = s.connected;
    const generation = this.begin();
    this.cancelTimer("miniNote");
    this.set({
      wantConnected: !wasConnected,
      phase: wasConnected ? "disconnecting" : "connecting",
      busy: true,
      error: "",
      miniNote: "",
    });
    try {
      if (wasConnected) await this.disconnectByUser(generation);
      else await this.connectByUser(generation, target);
    } catch (error) {
      await this.settleFailedConnect(generation, error);
    } finally {
      this.finish(generation);
    }
  }

  private async disconnectByUser(generation: number): Promise<void> {
    await this.deps.bridge.disconnect();
    void this.stopVpnSession();
    if (!this.current(generation)) return;
    this.connectedRouteId = "";
    this.set({ connected: false, elapsedSeconds: 0, phase: "idle" });
  }

  private async connectByUser(generation: number, chosen: string): Promise<void> {
    const { bridge } = this.deps;
    let target = chosen;
    let token = this.s.token;
    if (!isImportedRouteId(target) && !token) {
      const signedIn = await this.signInForConnect(generation);
      if (signedIn === undefined) return;
      token = signedIn;
    }
    let routes = this.s.accountRoutes;
    if (!isImportedRouteId(target) && token && (!this.s.accountListArrived || routes.length === 0)) {
      const answer = await this.loadAccountNodes(token);
      if (!this.current(generation)) return;
      const loaded = routeList(answer?.nodes);
      if (loaded.length) {
        routes = loaded;
        if (!target || !loaded.some((r) => r.id === target)) target = answer?.defaultNodeId || loaded[0].id;
      }
    }
    if (!target) target = this.s.importedRoutes[0]?.id ?? routes[0]?.id ?? "";
    if (routes.length === 0 && this.s.importedRoutes.length === 0) {
      this.set({
        wantConnected: false,
        phase: "failed",
        error: this.t("当前账户没有可用线路配置，请稍后刷新线路重试。", "No routes are currently available. Please refresh routes and try again."),
      });
      return;
    }
    if (token && !isImportedRouteId(target)) {
      await this.startVpnSession(token);
      if (!this.current(generation)) {
        void this.stopVpnSession();
        return;
      }
    }
    const answer: ConnectAnswer = await bridge.connect(target, this.s.smartSplit, token, routes);
    if (!this.current(generation) || answer?.cancelled) {
      void this.stopVpnSession();
      return;
    }
    if (!answer?.ok) failedAnswer(answer);
    this.connectedRouteId = target;
    const mode = answer.mode === "tun" || answer.mode === "proxy" ? { tunnelMode: answer.mode } : {};
    this.set({ ...mode, elapsedSeconds: 0, connected: true, phase: "connected" });
    if (answer.message && answer.message !== CONNECTED_MESSAGE) this.showNotice(answer.message);
  }

  // A connect without a token signs in first (a guest when nothing is stored).
  // Answers the token, or undefined when the connect must stop.
  private async signInForConnect(generation: number): Promise<string | undefined> {
    await this.sessionStartup;
    if (!this.current(generation)) return undefined;
    const stored = await this.deps.bridge.getSession().catch(() => null);
    if (!this.current(generation)) return undefined;
    if (stored) return stored;
    try {
      const guest = await this.ensureGuestSession();
      if (!this.current(generation)) return undefined;
      await this.completeSignIn(guest, "");
      if (!this.current(generation)) return undefined;
      return guest.token;
    } catch (error) {
      if (!this.current(generation)) return undefined;
      this.set({
        wantConnected: false,
        phase: "failed",
        error: accountFailureText(error, guestFailure(this.t)),
      });
      return undefined;
    }
  }

  // A connect that failed may still have left a running core; the status decides.
  private async settleFailedConnect(generation: number, error: unknown): Promise<void> {
    void this.stopVpnSession();
    if (!this.current(generation)) return;
    const connected = await this.statusConnected();
    if (!this.current(generation)) return;
    this.set({
      connected,
      wantConnected: connected,
      phase: connected ? "connected" : "failed",
      error: errorText(error, this.t("暂时无法建立连接。", "Could not establish the VPN connection.")),
    });
  }

  async cancelConnect(): Promise<void> {
    const generation = this.begin();
    this.set({ wantConnected: false, phase: "canceling", notice: "", error: "" });
    this.holdIfMini(2200);
    await Promise.all([
      this.deps.bridge.disconnect().then(ignore, ignore),
      this.stopVpnSession(),
      new Promise<void>((resolve) => this.deps.clock.setTimeout(resolve, TIMING.cancelMinimumMs)),
    ]);
    if (!this.current(generation)) return;
    this.connectedRouteId = "";
    this.finish(generation, { connected: false, elapsedSeconds: 0, phase: "idle" });
    this.flashMiniNote(this.t("已取消连接", "Canceled"));
    this.holdIfMini(1800);
  }

  // Used before a sign-in or another account change: the tunnel and the VPN session end.
  async stopForAccountChange(): Promise<void> {
    if (!this.s.connected && !this.s.busy) return;
    const generation = this.begin();
    this.set({ wantConnected: false });
    await this.deps.bridge.disconnect().catch(ignore);
    await this.stopVpnSession();
    this.connectedRouteId = "";
    this.finish(generation, { connected: false, phase: "idle", elapsedSeconds: 0 });
  }

  // ---- reconnects ----

  // Restarts the core on `route` for an operation that already owns `generation`.
  // Answers true on success, false when a newer operation took over; throws on failure.
  private async restartCore(generation: number, route: string, smartSplit: boolean, disconnectFirst: boolean): Promise<boolean> {
    if (disconnectFirst) {
      await this.deps.bridge.disconnect();
      if (!this.current(generation)) return false;
    }
    this.set({ connected: false });
    const answer = await this.connectWith(route, smartSplit);
    if (!this.current(generation) || answer?.cancelled) return false;
    if (!answer?.ok) failedAnswer(answer);
    this.connectedRouteId = route;
    this.set({ connected: true, wantConnected: true, phase: "connected" });
    return true;
  }

  // One reconnect operation: the phase shows "reconnecting" until the core answers.
  private async reconnectOperation(
    route: string,
    smartSplit: boolean,
    disconnectFirst: boolean,
    onSuccess: () => void,
    onFailure: (error: unknown) => Partial<ConnectionState>,
    prepare: () => Promise<void> = async () => undefined,
    generation: number = this.begin(),
  ): Promise<void> {
    this.set({ phase: "reconnecting", busy: true });
    try {
      await prepare();
      if (this.current(generation) && (await this.restartCore(generation, route, smartSplit, disconnectFirst))) onSuccess();
    } catch (error) {
      if (this.current(generation)) this.set({ connected: false, wantConnected: false, phase: "failed", ...onFailure(error) });
    } finally {
      this.finish(generation);
    }
  }

  private async watchdogTick(): Promise<void> {
    const generation = this.generation;
    let connected: boolean;
    try {
      connected = Boolean((await this.deps.bridge.getVpnStatus())?.connected);
    } catch {
      return;
    }
    if (connected || generation !== this.generation || this.operationRunning || this.s.routeTesting || !this.s.wantConnected) return;
    await this.reconnectOperation(
      this.reconnectRouteId(),
      this.s.smartSplit,
      false,
      () => this.showNotice(this.t("连接已恢复。", "Connection restored.")),
      () => ({ error: this.t("连接中断，自动恢复失败。请检查网络后重新连接。", "Connection lost and recovery failed. Check your network and reconnect.") }),
    );
  }

  private monitorTick(): void {
    const now = this.deps.clock.now();
    const gap = now - this.lastMonitorTick;
    this.lastMonitorTick = now;
    if (gap > TIMING.monitorGapMs) void this.networkCheck();
  }

  // After a sleep or when the network comes back: two route tests, and a reconnect when both fail.
  async networkCheck(): Promise<void> {
    const route = this.reconnectRouteId();
    if (!this.deps.isOnline() || !this.s.wantConnected || this.operationRunning || this.s.routeTesting || !route) return;
    const generation = this.begin();
    let healthy = false;
    for (let attempt = 0; attempt < 2 && !healthy; attempt += 1) {
      try {
        const answer = await this.deps.bridge.testConnection(route, this.s.smartSplit, this.s.token, this.s.accountRoutes);
        healthy = Boolean(answer?.ok);
      } catch {
        /* a thrown test counts as a failed try */
      }
      if (!this.current(generation)) return;
    }
    if (healthy) {
      this.finish(generation);
      return;
    }
    await this.reconnectOperation(
      route,
      this.s.smartSplit,
      true,
      () => this.showNotice(this.t("网络变化后连接已恢复。", "Connection restored after a network change.")),
      () => ({ error: this.t("网络变化后连接恢复失败，请检查网络并重新连接。", "Could not restore the connection after a network change. Please reconnect.") }),
      undefined,
      generation,
    );
  }

  async selectRoute(id: string): Promise<void> {
    if (this.operationRunning) return;
    const t = this.t;
    const previous = this.s.selectedRouteId;
    if (id && id === this.s.chainExitId) this.clearChainExit();
    this.set({ selectedRouteId: id, error: "" });
    const listed = findRoute(this.s, id);
    if (id && !listed) {
      this.showNotice(t("线路列表已更新，请重新选择线路。", "Routes updated. Please select a route again."));
      return;
    }
    if (!id) this.showNotice(t("已选择自动选择线路。", "Auto route selection enabled."));
    if (!this.s.connected) {
      if (listed) this.showNotice(t("已选择线路：" + (listed.name ?? id) + "。点击电源按钮连接。", "Selected " + englishName(listed.name ?? id) + ". Press the power button to connect."));
      return;
    }
    const route = id || this.s.importedRoutes[0]?.id || this.s.accountRoutes[0]?.id || "";
    const name = findRoute(this.s, route)?.name || t("自动选择线路", "Auto select");
    if (!isImportedRouteId(route) && !this.s.token) {
      this.set({ selectedRouteId: previous, error: t("此线路需要登录账户后使用。", "Sign in to use this route.") });
      return;
    }
    this.showNotice(t("正在切换到 " + name + "…", "Switching to " + englishName(name) + "…"));
    await this.reconnectOperation(
      route,
      this.s.smartSplit,
      true,
      () => this.showNotice(t("已切换到 " + name + "。", "Switched to " + englishName(name) + ".")),
      (error) => ({
        error: t(
          "切换到 " + name + " 失败：" + errorText(error, "连接失败。") + " 请重新连接。",
          "Failed to switch to " + englishName(name) + ": " + errorText(error, "Connection failed."),
        ),
      }),
      () => this.matchVpnSession(route),
    );
  }

  async toggleSmartSplit(): Promise<void> {
    if (this.operationRunning || this.s.routeTesting) return;
    const smartSplit = !this.s.smartSplit;
    this.deps.store.write(StorageKeys.smartSplit, String(smartSplit));
    this.set({ smartSplit });
    if (!this.s.connected) return;
    const t = this.t;
    this.set({ error: "" });
    await this.reconnectOperation(
      this.reconnectRouteId(),
      smartSplit,
      true,
      () => this.showNotice(smartSplit ? t("已切换到国内智能分流。", "Switched to Smart Split.") : t("已切换到全局代理。", "Switched to Global VPN.")),
      (error) => ({
        error: t(errorText(error, "连接失败。") + " 当前已断开连接。", errorText(error, "Connection failed.") + " Disconnected."),
      }),
    );
  }

  async switchTunnelMode(mode: "tun" | "proxy"): Promise<void> {
    if (this.s.tunnelSwitching || this.s.busy || this.operationRunning) return;
    const t = this.t;
    this.set({ tunnelSwitching: true, error: "" });
    // An operation of its own, so the watchdog leaves the core alone while the switch restarts it.
    const generation = this.begin();
    try {
      const state = await this.deps.bridge.setTunnelMode(mode);
      if (state && typeof state.preferredMode === "string") this.set({ tunnelMode: state.preferredMode });
      const route = this.reconnectRouteId();
      if (this.s.connected && route) {
        await this.deps.bridge.disconnect();
        const answer = await this.connectWith(route);
        if (answer && answer.ok === false) failedAnswer(answer);
        if (answer?.mode === "tun" || answer?.mode === "proxy") this.set({ tunnelMode: answer.mode });
      }
      this.showNotice(
        mode === "tun"
          ? t("已切换至增强 TUN 全局虚拟网卡模式。", "Switched to enhanced system TUN mode.")
          : t("已切换至免授权系统代理模式。", "Switched to system proxy mode."),
      );
    } catch (error) {
      this.showError(errorText(error, t("切换连接模式失败。", "Could not switch connection mode.")));
    } finally {
      this.finish(generation);
      this.set({ tunnelSwitching: false });
    }
  }

  // After a rule-set or ad-block change; the caller shows a failure and clears `busy`.
  async reconnectCurrentRoute(): Promise<void> {
    this.set({ busy: true, phase: "reconnecting" });
    await this.deps.bridge.disconnect();
    this.set({ connected: false });
    const route = this.reconnectRouteId();
    const answer = await this.connectWith(route);
    if (!answer?.ok) failedAnswer(answer);
    this.connectedRouteId = route;
    this.set({ connected: true, wantConnected: true, phase: "connected" });
  }

  // ---- hooks for the settings page ----

  // A connect, disconnect, route switch or route test is under way.
  get operationBusy(): boolean {
    return this.operationRunning || this.s.routeTesting;
  }

  // Takes the operation slot for an operation of another page; answers its generation, or
  // null (refused) while another operation or a route test runs.
  beginExclusive(): number | null {
    return this.operationBusy ? null : this.begin();
  }

  // Releases the slot (and `busy`) unless a newer operation took over meanwhile.
  endExclusive(generation: number): void {
    this.finish(generation);
  }

  isCurrent(generation: number): boolean {
    return this.current(generation);
  }

  // After a failed reconnect the core's status decides: still running shows "connected", else "failed".
  async settleFromStatus(generation: number): Promise<void> {
    const connected = await this.statusConnected();
    if (!this.current(generation)) return;
    if (!connected) this.connectedRouteId = "";
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "failed" });
  }

  setFormBusy(formBusy: boolean): void {
    this.set({ formBusy });
  }

  // The exit route of the next chained connection; an empty id switches chaining off.
  setChainExit(id: string): void {
    if (!id) {
      this.clearChainExit();
      return;
    }
    this.deps.store.write(StorageKeys.chainExitNodeId, id);
    this.set({ chainExitId: id });
  }

  // Reloads the account and its routes and re-reads the subscription. A selection that is still
  // listed (imported or account route) stays; otherwise the first imported route, else the first
  // account route, is selected.
  async refreshRoutes(): Promise<void> {
    const t = this.t;
    this.set({ formBusy: true, error: "" });
    const before = this.s.selectedRouteId;
    try {
      const token = this.s.token;
      if (token) {
        const [fresh] = await Promise.all([this.deps.api.account(token), this.loadAccountNodes(token)]);
        if (this.s.token === token) this.set({ account: fresh.account, ...this.counters(fresh.account) });
      }
      this.applySubscription(await this.deps.bridge.getSubscription());
      const s = this.s;
      this.set({ selectedRouteId: findRoute(s, before) ? before : s.importedRoutes[0]?.id || s.accountRoutes[0]?.id || "" });
      this.showNotice(t("账户线路和本机订阅已刷新。", "Account routes and local subscription refreshed."));
    } catch (error) {
      this.showError(accountFailureText(error, t("线路刷新失败，请稍后重试。", "Could not refresh routes. Try again later.")));
    } finally {
      this.set({ formBusy: false });
    }
  }

  // ---- latency batch ----

  async runLatencyBatch(): Promise<void> {
    if (this.s.batchRunning) return;
    const t = this.t;
    const routes = allRoutes(this.s);
    if (routes.length === 0) {
      this.showError(t("暂无可测速的节点。", "No routes available to test."));
      return;
    }
    const runId = batchRunId(this.deps.clock.now(), this.deps.random());
    const ids = routes.map((r) => r.id);
    this.batchRunId = runId;
    this.pendingProgress.clear();
    this.set({
      batchRunning: true,
      batchTotal: ids.length,
      pinging: new Set(ids),
      error: "",
      notice: t("正在并行测速 " + ids.length + " 条线路…", "Testing " + ids.length + " route(s) in parallel…"),
    });
    try {
      const answer = await this.deps.bridge.pingNodes(ids, this.s.token, this.s.accountRoutes, runId);
      if (this.batchRunId !== runId) return;
      this.pendingProgress.clear();
      const results = answer && typeof answer.results === "object" && answer.results ? answer.results : {};
      const latencies: Record<string, number | null> = { ...this.s.latencies };
      for (const id of ids) {
        const value = results[id];
        latencies[id] = typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
      }
      this.set({ latencies, pinging: new Set() });
      this.announceFastest(routes, latencies);
    } catch {
      if (this.batchRunId === runId) this.showNotice(t("节点测速未完成，请稍后重试。", "Speed check could not finish. Please try again."));
    } finally {
      if (this.batchRunId === runId) this.set({ batchRunning: false, pinging: new Set() });
    }
  }

  private announceFastest(routes: RouteRecord[], latencies: Latencies): void {
    const t = this.t;
    const fastest = fastestOf(routes, latencies);
    if (!fastest) {
      this.showNotice(t("测速完成，当前网络暂未测得有效延迟。", "Speed check finished with no reachable route response."));
      return;
    }
    const name = fastest.name ?? fastest.id;
    const ms = latencies[fastest.id];
    if (this.s.connected) {
      this.showNotice(t("⚡ 并行测速完成，最快节点：" + name + "（" + ms + " ms）", "⚡ Fastest route: " + englishName(name) + " (" + ms + " ms)"));
      return;
    }
    this.set({ selectedRouteId: fastest.id });
    this.showNotice(t("⚡ 已自动优选最快节点：" + name + "（" + ms + " ms）", "⚡ Selected fastest route: " + englishName(name) + " (" + ms + " ms)"));
  }

  // "vpn-state-changed": the core's connection was made or stopped. Outside the page's own
  // operations another path did it (an agent, the tray, a rollback): the page takes it over.
  onVpnStateChanged(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { connected, mode } = payload as { connected?: unknown; mode?: unknown };
    if (typeof connected !== "boolean" || this.s.busy || this.s.tunnelSwitching || this.operationBusy) return;
    if (mode === "tun" || mode === "proxy") this.set({ tunnelMode: mode });
    if (connected === this.s.connected) return;
    // A status read still in flight belongs to the state before this change.
    this.generation += 1;
    this.connectedRouteId = "";
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle", elapsedSeconds: 0 });
  }

  // "node-ping-progress": events of the current run are gathered and applied once per frame.
  onPingProgress(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { runId, nodeId, latencyMs } = payload as { runId?: unknown; nodeId?: unknown; latencyMs?: unknown };
    if (!this.batchRunId || runId !== this.batchRunId || typeof nodeId !== "string" || !this.s.batchRunning) return;
    this.pendingProgress.set(nodeId, wholeMs(latencyMs));
    if (this.progressScheduled) return;
    this.progressScheduled = true;
    this.deps.onNextFrame(() => {
      this.progressScheduled = false;
      this.flushProgress();
    });
  }

  private flushProgress(): void {
    if (this.pendingProgress.size === 0) return;
    const latencies: Record<string, number | null> = { ...this.s.latencies };
    const pinging = new Set(this.s.pinging);
    for (const [id, value] of this.pendingProgress) {
      latencies[id] = value;
      pinging.delete(id);
    }
    this.pendingProgress.clear();
    this.set({ latencies, pinging });
  }

  // ---- route test ----

  async runRouteTest(mini = false): Promise<void> {
    if (this.s.routeTesting || this.operationRunning) return;
    const t = this.t;
    this.begin();
    this.set({ routeTesting: true, error: "" });
    this.holdIfMini(6000);
    try {
      await this.prepareRouteTest();
      const s = this.s;
      const target = testTarget(s);
      const shown = s.selectedRouteId || s.importedRoutes[0]?.id || s.accountRoutes[0]?.id || target;
      const credit = (value: number | null) => {
        const latencies = { ...this.s.latencies };
        for (const id of [target, shown]) if (id) latencies[id] = value;
        this.set({ latencies });
      };
      if (!target) {
        if (shown) credit(null);
        this.showError(t("请先导入订阅链接或登录后选择线路。", "Import a subscription or sign in first."));
        return;
      }
      const probes = mini ? 1 : 3;
      if (!mini) this.showNotice(t("正在进行 3 次线路连通测试…", "Testing route connectivity (3 probes)…"));
      const samples: (number | null)[] = [];
      for (let i = 0; i < probes; i += 1) {
        const sample = await this.probe(target);
        samples.push(sample);
        if (i === 0 && sample !== null) credit(Math.round(sample));
      }
      const { medianMs, successCount } = medianOf(samples);
      credit(medianMs === null ? null : Math.round(medianMs));
      const measurement: LineMeasurement = {
        time: new Date(this.deps.clock.now()).toISOString(),
        version: this.deps.appVersion(),
        samples,
        medianMs,
        successCount,
        mode: this.s.connected ? "tunnel" : "probe",
      };
      this.deps.store.write(StorageKeys.lastLineMeasurement, JSON.stringify(measurement));
      this.set({ lastLineMeasurement: measurement });
      if (!mini) {
        const rounded = medianMs === null ? 0 : Math.round(medianMs);
        this.showNotice(
          successCount > 0
            ? t("测试完成：" + successCount + "/" + probes + " 次成功，中位耗时 " + rounded + " ms。", "Route check passed (" + successCount + "/" + probes + "), median " + rounded + " ms.")
            : t("线路测试超时，请检查网络或切换线路。", "Route check timed out. Check your network or switch routes."),
        );
      }
      this.holdIfMini(3200);
    } catch (error) {
      this.set({ notice: "", error: errorText(error, t("线路连通性测试失败。", "Route latency check failed.")) });
      this.holdIfMini(2500);
    } finally {
      this.operationRunning = false;
      this.set({ routeTesting: false });
    }
  }

  // A route test without an imported route needs the account's routes first.
  private async prepareRouteTest(): Promise<void> {
    const s = this.s;
    if (isImportedRouteId(s.selectedRouteId) || s.importedRoutes.length > 0) return;
    if (!s.token) {
      await this.sessionStartup;
      const stored = await this.deps.bridge.getSession().catch(() => null);
      if (!stored) {
        await this.ensureGuestSession()
          .then((guest) => this.completeSignIn(guest, ""))
          .catch(ignore);
      }
      return;
    }
    if (s.accountRoutes.length === 0) {
      await this.deps.api.nodes(s.token).then((answer) => this.applyNodeList(answer), ignore);
    }
  }

  private async probe(target: string): Promise<number | null> {
    try {
      const answer = await this.deps.bridge.testConnection(target, this.s.smartSplit, this.s.token, this.s.accountRoutes);
      return answer?.ok ? finiteOrNull(answer.latencyMs) : null;
    } catch {
      return null;
    }
  }

  // ---- subscription panel ----

  async importSubscriptionUrl(url: string): Promise<boolean> {
    const t = this.t;
    const trimmed = url.trim();
    this.set({ formBusy: true, error: "", notice: "" });
    try {
      const answer = await this.deps.bridge.importSubscription(trimmed);
      const imported = routeList(answer?.nodes);
      this.set({ subscription: answer, importedRoutes: imported, selectedRouteId: imported[0]?.id ?? "" });
      this.clearChainExit();
      const done = t("订阅导入成功，已添加 " + imported.length + " 条线路。", "Subscription imported (" + englishCount(imported.length, "route") + " added).");
      const plain = /^http:/i.test(trimmed)
        ? " " + t("此订阅使用未加密的 HTTP，传输途中的任何人都可以篡改线路。", "This subscription uses unencrypted HTTP: anyone on the network path can alter its routes.")
        : "";
      const skipped = skippedSummary(answer?.skipped, t);
      this.showNotice(done + plain + (skipped ? " " + skipped : ""));
      return true;
    } catch (error) {
      const failure = subscriptionFailureText(error, t("导入订阅失败，请检查链接后重试。", "Could not import subscription. Check the URL and try again."), t);
      const skipped = skippedSummary((error as { skipped?: unknown } | null)?.skipped, t);
      this.showError(skipped ? ownMessageText(failure, t) + " " + skipped : failure);
      return false;
    } finally {
      this.set({ formBusy: false });
    }
  }

  async removeImportedSubscription(): Promise<void> {
    if (this.operationRunning || this.s.routeTesting) return;
    const t = this.t;
    this.begin();
    this.set({ formBusy: true, error: "" });
    try {
      await this.deps.bridge.removeSubscription();
      const selected = this.s.selectedRouteId;
      this.set({
        subscription: emptySubscription(),
        importedRoutes: [],
        selectedRouteId: isImportedRouteId(selected) ? (this.s.accountRoutes[0]?.id ?? "") : selected,
      });
      this.clearChainExit();
      const connected = await this.statusConnected();
      if (!connected) this.connectedRouteId = "";
      this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle" });
      this.showNotice(t("已移除本机保存的订阅链接。", "Removed saved subscription link."));
    } catch (error) {
      this.showError(subscriptionFailureText(error, t("移除订阅失败。", "Could not remove subscription."), t));
    } finally {
      this.operationRunning = false;
      this.set({ formBusy: false });
    }
  }
}
