// The connection page's state machine: connect, cancel, disconnect, reconnects, the watchdog and
// the network monitor. It keeps the page's connection state and coordinates its three parts:
// the account session, the route measurements and the subscription source. Everything it
// touches is handed in, so it runs the same in the page and under a fake clock.
import type { SessionAnswer } from "../api.ts";
import { emptySubscription } from "../bridge.ts";
import type { Translate } from "../i18n/types.ts";
import { PageState } from "../pageState.ts";
import { StorageKeys } from "../storage.ts";
import { errorText } from "../util.ts";
import { accountFailureText } from "../accountFailure.ts";
import {
  type ConnectAnswer,
  type ConnectionDeps,
  type ConnectionState,
  type NodeListAnswer,
  type TimerHandle,
  TIMING,
  failedAnswer,
  guestFailureText,
  switchFailureText,
  connectFailureText,
  ignore,
  routeList,
  routeNameInText,
} from "./common.ts";
import { RouteMeasurements, readMeasurement, type MeasurementHost } from "./measurements.ts";
import { type RouteRecord, allRoutes, connectTarget, currentRouteId, findRoute, isImportedRouteId } from "./routes.ts";
import { AccountSession, sessionCounters, type SessionHost } from "./session.ts";
import { SubscriptionSource, type SubscriptionHost } from "./subscriptionSource.ts";

export type {
  AccountApi,
  Bridge,
  Clock,
  ConnectionDeps,
  ConnectionPhase,
  ConnectionState,
  LineMeasurement,
  Store,
  TimerHandle,
} from "./common.ts";

const RUNNING_TUNNEL_KEY = "qira.runningTunnel";

interface RunningTunnel {
  routeId: string;
  vpnSession: boolean;
  // When the tunnel was connected (milliseconds since the epoch), for its connected time.
  since?: number;
}

function readRunningTunnel(text: string | null): RunningTunnel | null {
  try {
    const value = text ? JSON.parse(text) : null;
    if (!value || typeof value.routeId !== "string" || !value.routeId) return null;
    const since = Number.isFinite(value.since) ? { since: value.since as number } : {};
    return { routeId: value.routeId, vpnSession: value.vpnSession === true, ...since };
  } catch {
    return null;
  }
}

const CONNECTED_MESSAGE = "VPN 已连接。";

export class ConnectionMachine extends PageState<ConnectionState> {
  private readonly deps: ConnectionDeps;
  private readonly session: AccountSession;
  private readonly measurements: RouteMeasurements;
  private readonly subscriptions: SubscriptionSource;
  private generation = 0;
  private operationRunning = false;
  // The route the running tunnel was built for; reconnects keep it even when the selection moved.
  private tunnelRouteId = "";
  private lastMonitorTick = 0;
  private autoConnectTried = false;
  private readonly autoConnectAtStart: boolean;
  private readonly timers = new Map<string, TimerHandle>();
  private readonly intervals = new Map<string, TimerHandle>();
  private stopped = false;

  constructor(deps: ConnectionDeps) {
    const { store } = deps;
    super({
      phase: "idle",
      connected: false,
      busy: false,
      wantConnected: false,
      accountRoutes: [],
      accountListArrived: false,
      accountRoutesLoading: false,
      subscription: emptySubscription(),
      importedRoutes: [],
      // The user's last pick, until the route lists show whether it is still there.
      selectedRouteId: store.read(StorageKeys.selectedRouteId) ?? "",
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
      platform: "",
      tunnelSwitching: false,
      token: null,
      account: null,
      maxDevices: null,
      onlineDevices: 0,
      notice: "",
      noticeStays: false,
      error: "",
      miniNote: "",
      miniHeld: false,
      formBusy: false,
      accountOffline: false,
      accountConfirming: false,
    });
    this.deps = deps;
    this.autoConnectAtStart = store.read(StorageKeys.autoConnect) === "true";
    const host = this.partsHost();
    this.session = new AccountSession(host);
    this.measurements = new RouteMeasurements(host);
    this.subscriptions = new SubscriptionSource(host);
  }

  // What the parts may see and do of the machine.
  private partsHost(): SessionHost & MeasurementHost & SubscriptionHost {
    const machine = this;
    return {
      deps: this.deps,
      get state() {
        return machine.state;
      },
      get t() {
        return machine.t;
      },
      routeName: (route) => this.routeName(route),
      get session() {
        return machine.session;
      },
      get operationRunning() {
        return machine.operationRunning;
      },
      set: (patch) => this.set(patch),
      showNotice: (text, staysUntilDismissed) => this.showNotice(text, staysUntilDismissed),
      showError: (text) => this.showError(text),
      after: (name, ms, fn) => this.after(name, ms, fn),
      cancelTimer: (name) => this.cancelTimer(name),
      beginOperation: () => this.begin(),
      releaseOperation: (generation) => this.release(generation),
      holdIfMini: (ms) => this.holdIfMini(ms),
      keepRunningTunnel: () => this.keepRunningTunnel(),
      syncIntervals: () => this.syncIntervals(),
      sessionLost: (message, signedOut) => this.sessionLost(message, signedOut),
      adoptCoreStatus: (generation) => this.adoptCoreStatus(generation),
    };
  }

  protected override set(patch: Partial<ConnectionState>): void {
    if (!this.stopped) super.set(patch);
  }

  // The connected-time timers follow every change.
  protected override changed(): void {
    this.syncIntervals();
  }

  private get t(): Translate {
    return this.deps.t;
  }

  private routeName(route: RouteRecord): string {
    return routeNameInText(this.state, route, this.deps.language());
  }

  // ---- notices, mini bar and form helpers ----

  // A warning that stays until dismissed passes staysUntilDismissed; other notices clear themselves.
  showNotice(text: string, staysUntilDismissed = false): void {
    this.set({ notice: text, noticeStays: staysUntilDismissed && text !== "" });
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
    const connected = this.state.connected;
    const wasWatching = this.intervals.has("monitor");
    this.keepInterval("elapsed", connected, TIMING.elapsedMs, () =>
      this.set({ elapsedSeconds: this.state.elapsedSeconds + 1 }),
    );
    this.keepInterval("watchdog", connected, TIMING.watchdogMs, () => void this.watchdogTick());
    this.keepInterval("monitor", connected, TIMING.monitorMs, () => this.monitorTick());
    if (connected && !wasWatching) this.lastMonitorTick = this.deps.clock.now();
    const beating = connected && this.session.vpnSessionToken !== null && this.state.token !== null;
    this.keepInterval("heartbeat", beating, TIMING.heartbeatMs, () => void this.session.heartbeat());
  }

  // Kept for a reload of the page, which finds the core still connected.
  private get connectedRouteId(): string {
    return this.tunnelRouteId;
  }

  private set connectedRouteId(routeId: string) {
    this.tunnelRouteId = routeId;
    this.keepRunningTunnel();
  }

  private keepRunningTunnel(): void {
    if (!this.tunnelRouteId) return this.deps.tabStore.remove(RUNNING_TUNNEL_KEY);
    const record: RunningTunnel = {
      routeId: this.tunnelRouteId,
      vpnSession: this.session.vpnSessionToken !== null,
      since: this.deps.clock.now() - this.state.elapsedSeconds * 1000,
    };
    this.deps.tabStore.write(RUNNING_TUNNEL_KEY, JSON.stringify(record));
  }

  // A page reloaded while the core runs takes up the tunnel's route, its connected time, and its
  // VPN session once the stored session it was started with is confirmed.
  private takeUpRunningTunnel(): void {
    const tunnel = readRunningTunnel(this.deps.tabStore.read(RUNNING_TUNNEL_KEY));
    if (!tunnel) return;
    const connectedMs = this.deps.clock.now() - (tunnel.since ?? Infinity);
    if (connectedMs >= 0) this.set({ elapsedSeconds: Math.floor(connectedMs / 1000) });
    this.takeUpRoute(tunnel.routeId);
    this.session.resumeAfterReload(tunnel.vpnSession);
  }

  // ---- operations bookkeeping ----

  private begin(): number {
    this.session.dropPendingResume();
    this.generation += 1;
    this.operationRunning = true;
    return this.generation;
  }

  private current(generation: number): boolean {
    return generation === this.generation && !this.stopped;
  }

  private release(generation: number): void {
    if (this.current(generation)) this.operationRunning = false;
  }

  private finish(generation: number, patch: Partial<ConnectionState> = {}): void {
    if (!this.current(generation)) return;
    this.operationRunning = false;
    this.set({ busy: false, ...patch });
  }

  private reconnectRouteId(): string {
    return this.connectedRouteId || currentRouteId(this.state);
  }

  private connectWith(route: string, smartSplit = this.state.smartSplit): Promise<ConnectAnswer> {
    return this.deps.bridge.connect(route, smartSplit, this.state.token, this.state.accountRoutes);
  }

  // The core's answer whether a tunnel runs; null when the status cannot be read.
  private readStatus(): Promise<boolean | null> {
    return this.deps.bridge.getVpnStatus().then(
      (status) => Boolean(status?.connected),
      () => null,
    );
  }

  // After a failed operation an unreadable status counts as not connected.
  private async statusConnected(): Promise<boolean> {
    return (await this.readStatus()) ?? false;
  }

  // ---- start-up ----

  start(): void {
    const status = this.checkStatusAtStart();
    void this.readTunnelMode();
    const subscription = this.subscriptions.load();
    const sessionStartup = this.session.start();
    let statusDone = false;
    let loadsDone = false;
    const tryAuto = () => statusDone && loadsDone && this.autoConnectOnce();
    status.then(() => {
      statusDone = true;
      tryAuto();
    });
    Promise.all([subscription, sessionStartup]).then(() => {
      this.session.reportStartupFailure();
      loadsDone = true;
      tryAuto();
    });
    this.intervals.set(
      "subscription",
      this.deps.clock.setInterval(() => void this.subscriptions.load(), TIMING.subscriptionRefreshMs),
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
    const connected = await this.readStatus();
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
      if (typeof mode?.platform === "string") this.set({ platform: mode.platform });
    } catch {
      /* keeps the default mode */
    }
  }

  private autoConnectOnce(): void {
    if (this.deps.store.read(StorageKeys.autoConnect) !== "true" || !this.autoConnectAtStart || this.autoConnectTried)
      return;
    this.autoConnectTried = true;
    const s = this.state;
    if (s.connected || s.busy || allRoutes(s).length === 0) return;
    this.after("autoConnect", TIMING.autoConnectDelayMs, () => void this.toggleConnection());
  }

  // ---- account session ----

  ensureGuestSession(): Promise<SessionAnswer> {
    return this.session.ensureGuestSession();
  }

  completeSignIn(
    answer: SessionAnswer,
    notice: string = this.t("登录成功。", "Signed in."),
    registerDevice = false,
  ): Promise<void> {
    return this.session.completeSignIn(answer, notice, registerDevice);
  }

  // The account pages' figures: the account record (with its device limit), the counters, the busy flag.
  updateSession(patch: Partial<Pick<ConnectionState, "account" | "maxDevices" | "onlineDevices" | "formBusy">>): void {
    this.set(patch.account ? { ...patch, ...sessionCounters(patch.account) } : patch);
  }

  loadAccountNodes(token: string | null): Promise<NodeListAnswer | null> {
    return this.session.loadAccountNodes(token);
  }

  // The account pages' retry of a kept session the account server has not confirmed.
  retryStoredSession(): Promise<void> {
    return this.session.retryStoredSessionNow();
  }

  // The route list's reload button: the account's routes, after a sign-in (the stored session,
  // else a guest) when the page has no session yet.
  async reloadAccountRoutes(): Promise<void> {
    const token = this.state.token;
    if (token) {
      await this.loadAccountNodes(token);
      return;
    }
    await this.session.startup;
    await this.session.signInFromStore("").catch((error) => this.showError(guestFailureText(error, this.t)));
  }

  // The sign-out button: the tunnel stops, the session ends on the server and here, and a
  // guest takes over. `onSignedOut` runs once the stored session is gone.
  async signOut(onSignedOut: () => void = ignore): Promise<void> {
    if (this.operationRunning || this.state.routeTesting) return;
    const t = this.t;
    const generation = this.begin();
    this.set({ wantConnected: false });
    try {
      await this.deps.bridge.disconnect();
      const token = this.state.token;
      if (token) {
        this.session.forgetVpnSession();
        await this.deps.api.stopVpnSession(token).catch(ignore);
        await this.deps.api.logoutDevice(token).catch(ignore);
      }
      await this.deps.bridge.clearSession();
      this.connectedRouteId = "";
      this.session.signedOut();
      this.set({
        elapsedSeconds: 0,
        connected: false,
        phase: "idle",
        selectedRouteId: this.state.importedRoutes[0]?.id ?? "",
      });
      onSignedOut();
      try {
        const guest = await this.session.ensureGuestSession();
        await this.completeSignIn(
          guest,
          t("已退出登录，已为你切换回游客模式。", "Signed out and switched back to guest mode."),
        );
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
    this.session.signedOut();
  }

  // The account is gone on the server: the tunnel stops and the page is signed out. No guest is
  // created until the next connect or start.
  async forgetDeletedAccount(): Promise<void> {
    const generation = this.begin();
    this.set({ wantConnected: false });
    if (this.state.connected) await this.deps.bridge.disconnect().catch(ignore);
    await this.deps.bridge.clearSession().catch(ignore);
    this.connectedRouteId = "";
    this.session.signedOut();
    this.finish(generation, { connected: false, phase: "idle", elapsedSeconds: 0 });
  }

  // The account server refused the VPN session's heartbeat: the tunnel stops, and a sign-in that
  // is no longer valid is forgotten. It takes over the operation slot from whatever operation
  // was waiting on the core, so it frees the slot when it ends.
  private async sessionLost(message: string, signedOut: boolean): Promise<void> {
    const generation = this.begin();
    this.set({ wantConnected: false, busy: true, phase: "disconnecting" });
    await this.deps.bridge.disconnect().catch(ignore);
    this.connectedRouteId = "";
    this.set({ connected: false, elapsedSeconds: 0 });
    if (signedOut) {
      await this.deps.bridge.clearSession().catch(ignore);
      this.session.signedOut();
    }
    this.finish(generation, { phase: "idle", error: message });
  }

  // ---- connect, disconnect, cancel ----

  async toggleConnection(): Promise<void> {
    const s = this.state;
    if (s.routeTesting || s.phase === "canceling" || s.phase === "disconnecting") return;
    const starting = s.phase === "connecting" || s.phase === "reconnecting" || (s.busy && !s.connected);
    if (this.operationRunning || starting) {
      if (starting) await this.cancelConnect();
      return;
    }
    const target = connectTarget(this.state);
    const wasConnected = s.connected;
    const generation = this.begin();
    this.cancelTimer("miniNote");
    this.set({
      wantConnected: !wasConnected,
      phase: wasConnected ? "disconnecting" : "connecting",
      busy: true,
      error: "",
      miniNote: "",
      // What a notice said before ("press the power button") no longer holds; a warning that
      // waits to be dismissed stays.
      ...(s.noticeStays ? {} : { notice: "" }),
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
    void this.session.stopVpnSession();
    if (!this.current(generation)) return;
    this.connectedRouteId = "";
    this.set({ connected: false, elapsedSeconds: 0, phase: "idle" });
  }

  private async connectByUser(generation: number, chosen: string): Promise<void> {
    let target = chosen;
    let token = this.state.token;
    if (!isImportedRouteId(target) && !token) {
      const signedIn = await this.signInForConnect(generation);
      if (signedIn === undefined) return;
      token = signedIn;
    }
    let routes = this.state.accountRoutes;
    if (!isImportedRouteId(target) && token && (!this.state.accountListArrived || routes.length === 0)) {
      const answer = await this.loadAccountNodes(token);
      if (!this.current(generation)) return;
      const loaded = routeList(answer?.nodes);
      if (loaded.length) {
        routes = loaded;
        if (!target || !loaded.some((r) => r.id === target)) target = answer?.defaultNodeId || loaded[0].id;
      }
    }
    if (!target) target = this.state.importedRoutes[0]?.id ?? routes[0]?.id ?? "";
    if (routes.length === 0 && this.state.importedRoutes.length === 0) {
      this.set({
        wantConnected: false,
        phase: "failed",
        error: this.t(
          "当前账户没有可用线路配置，请稍后刷新线路重试。",
          "No routes are currently available. Please refresh routes and try again.",
        ),
      });
      return;
    }
    if (token && !isImportedRouteId(target)) {
      await this.session.startVpnSession(token);
      if (!this.current(generation)) {
        void this.session.stopVpnSession();
        return;
      }
    }
    const answer = await this.connectRoute(target, token, routes);
    // A connect the core did not refuse and that did not succeed was cancelled.
    if (!this.current(generation) || !answer?.ok) {
      void this.session.stopVpnSession();
      await this.settleReplacedRequest(generation);
      return;
    }
    this.connectedRouteId = target;
    const mode = answer.mode === "tun" || answer.mode === "proxy" ? { tunnelMode: answer.mode } : {};
    this.set({ ...mode, elapsedSeconds: 0, connected: true, phase: "connected" });
    if (answer.message && answer.message !== CONNECTED_MESSAGE) this.showNotice(answer.message);
  }

  // The core's connect of the route: ok or cancelled; a failure names the route it was for.
  private async connectRoute(target: string, token: string | null, routes: RouteRecord[]): Promise<ConnectAnswer> {
    try {
      const answer: ConnectAnswer = await this.deps.bridge.connect(target, this.state.smartSplit, token, routes);
      if (!answer?.cancelled && !answer?.ok) failedAnswer(answer);
      return answer;
    } catch (error) {
      const route = findRoute(this.state, target) ?? routes.find((listed) => listed.id === target);
      throw route ? new Error(connectFailureText(error, this.routeName(route), this.t)) : error;
    }
  }

  // A connect without a token signs in first: the stored session once the account server
  // confirms it, else a new guest. Answers the token, or undefined when the connect must stop.
  private async signInForConnect(generation: number): Promise<string | undefined> {
    await this.session.startup;
    if (!this.current(generation)) return undefined;
    try {
      const token = await this.session.signInFromStore("");
      return this.current(generation) ? token : undefined;
    } catch (error) {
      if (!this.current(generation)) return undefined;
      this.set({
        wantConnected: false,
        phase: "failed",
        error: guestFailureText(error, this.t),
      });
      return undefined;
    }
  }

  // The core cancelled a request of this page that no newer page operation replaced: another path
  // (an agent, the tray, the exit) took the tunnel over. The status says what runs, and the page
  // says that its request was replaced.
  private async settleReplacedRequest(generation: number): Promise<void> {
    if (!this.current(generation)) return;
    const connected = await this.statusConnected();
    if (!this.current(generation)) return;
    if (!connected) this.connectedRouteId = "";
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle" });
    this.showNotice(
      this.t("这次连接请求已被另一项操作取代。", "This connection request was replaced by another action."),
    );
  }

  // A connect that failed may still have left a running core; the status decides.
  private async settleFailedConnect(generation: number, error: unknown): Promise<void> {
    void this.session.stopVpnSession();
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
      this.session.stopVpnSession(),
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
    if (!this.state.connected && !this.state.busy) return;
    const generation = this.begin();
    this.set({ wantConnected: false });
    await this.deps.bridge.disconnect().catch(ignore);
    await this.session.stopVpnSession();
    this.connectedRouteId = "";
    this.finish(generation, { connected: false, phase: "idle", elapsedSeconds: 0 });
  }

  // ---- reconnects ----

  // Restarts the core on `route` for an operation that already owns `generation`.
  // Answers true on success, false when a newer operation took over; throws on failure.
  private async restartCore(
    generation: number,
    route: string,
    smartSplit: boolean,
    disconnectFirst: boolean,
  ): Promise<boolean> {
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

  // One reconnect operation: the phase shows "reconnecting" until the core answers. A failure
  // asks the core what runs: a tunnel that still runs (the old one, when the failure came before
  // the core was touched) stays shown as connected, with the error.
  private async reconnectOperation(
    route: string,
    smartSplit: boolean,
    disconnectFirst: boolean,
    onSuccess: () => void,
    onFailure: (error: unknown, stillConnected: boolean) => Partial<ConnectionState>,
    prepare: () => Promise<void> = async () => undefined,
    generation: number = this.begin(),
  ): Promise<void> {
    this.set({ phase: "reconnecting", busy: true });
    try {
      await prepare();
      if (!this.current(generation)) return;
      if (await this.restartCore(generation, route, smartSplit, disconnectFirst)) onSuccess();
      else await this.settleReplacedRequest(generation);
    } catch (error) {
      await this.settleFailedRestart(generation, error, onFailure);
    } finally {
      this.finish(generation);
    }
  }

  private async settleFailedRestart(
    generation: number,
    error: unknown,
    onFailure: (error: unknown, stillConnected: boolean) => Partial<ConnectionState>,
  ): Promise<void> {
    if (!this.current(generation)) return;
    const connected = await this.statusConnected();
    if (!this.current(generation)) return;
    if (connected) this.session.closeVpnSessionUnlessFor(this.connectedRouteId);
    else {
      this.connectedRouteId = "";
      void this.session.stopVpnSession();
    }
    this.set({
      connected,
      wantConnected: connected,
      phase: connected ? "connected" : "failed",
      ...onFailure(error, connected),
    });
  }

  // Another path is replacing the running tunnel (a routing change, an agent's switch): the core
  // reports no tunnel until the new one runs, and no recovery is wanted meanwhile.
  private get restartShown(): boolean {
    return this.state.phase === "reconnecting" && !this.operationRunning;
  }

  private async watchdogTick(): Promise<void> {
    const generation = this.generation;
    const connected = await this.readStatus();
    if (
      connected !== false ||
      generation !== this.generation ||
      this.restartShown ||
      this.operationRunning ||
      this.state.routeTesting ||
      !this.state.wantConnected
    )
      return;
    await this.reconnectOperation(
      this.reconnectRouteId(),
      this.state.smartSplit,
      false,
      () => this.showNotice(this.t("连接已恢复。", "Connection restored.")),
      () => ({
        error: this.t(
          "连接中断，自动恢复失败。请检查网络后重新连接。",
          "Connection lost and recovery failed. Check your network and reconnect.",
        ),
      }),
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
    if (
      !this.deps.isOnline() ||
      !this.state.wantConnected ||
      this.restartShown ||
      this.operationRunning ||
      this.state.routeTesting ||
      !route
    )
      return;
    const generation = this.begin();
    let healthy = false;
    for (let attempt = 0; attempt < 2 && !healthy; attempt += 1) {
      try {
        const answer = await this.deps.bridge.testConnection(
          route,
          this.state.smartSplit,
          this.state.token,
          this.state.accountRoutes,
        );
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
      this.state.smartSplit,
      true,
      () => this.showNotice(this.t("网络变化后连接已恢复。", "Connection restored after a network change.")),
      () => ({
        error: this.t(
          "网络变化后连接恢复失败，请检查网络并重新连接。",
          "Could not restore the connection after a network change. Please reconnect.",
        ),
      }),
      undefined,
      generation,
    );
  }

  async selectRoute(id: string): Promise<void> {
    if (this.operationRunning) return;
    const t = this.t;
    const previous = this.state.selectedRouteId;
    if (id && id === this.state.chainExitId) this.subscriptions.clearChainExit();
    this.set({ selectedRouteId: id, error: "" });
    const listed = findRoute(this.state, id);
    if (id && !listed) {
      this.showNotice(t("线路列表已更新，请重新选择线路。", "Routes updated. Please select a route again."));
      return;
    }
    // Remembered for the next start (connecting on launch uses it too).
    this.deps.store.write(StorageKeys.selectedRouteId, id);
    if (!id) this.showNotice(t("已选择自动选择线路。", "Auto route selection enabled."));
    if (!this.state.connected) {
      if (listed) {
        const name = this.routeName(listed);
        this.showNotice(
          t(
            "已选择线路：" + name + "。点击电源按钮连接。",
            "Selected " + name + ". Press the power button to connect.",
          ),
        );
      }
      return;
    }
    const route = id || this.state.importedRoutes[0]?.id || this.state.accountRoutes[0]?.id || "";
    const target = findRoute(this.state, route);
    const name = target ? this.routeName(target) : t("自动选择线路", "Auto select");
    if (!isImportedRouteId(route) && !this.state.token) {
      this.set({ selectedRouteId: previous, error: t("此线路需要登录账户后使用。", "Sign in to use this route.") });
      return;
    }
    this.showNotice(t("正在切换到 " + name + "…", "Switching to " + name + "…"));
    await this.reconnectOperation(
      route,
      this.state.smartSplit,
      true,
      () => {
        this.session.closeVpnSessionUnlessFor(route);
        this.showNotice(t("已切换到 " + name + "。", "Switched to " + name + "."));
      },
      (error, stillConnected) => ({
        // A tunnel that still runs is the old route's.
        ...(stillConnected ? { selectedRouteId: previous } : {}),
        error: switchFailureText(error, name, t),
      }),
      () => this.session.openVpnSessionFor(route),
    );
  }

  async toggleSmartSplit(): Promise<void> {
    if (this.operationRunning || this.state.routeTesting) return;
    const smartSplit = !this.state.smartSplit;
    this.deps.store.write(StorageKeys.smartSplit, String(smartSplit));
    this.set({ smartSplit });
    if (!this.state.connected) return;
    const t = this.t;
    this.set({ error: "" });
    await this.reconnectOperation(
      this.reconnectRouteId(),
      smartSplit,
      true,
      () =>
        this.showNotice(
          smartSplit
            ? t("已切换到国内智能分流。", "Switched to Smart Split.")
            : t("已切换到全局代理。", "Switched to Global VPN."),
        ),
      (error, stillConnected) => ({
        error: stillConnected
          ? errorText(error, t("连接失败。", "Connection failed."))
          : t(
              errorText(error, "连接失败。") + " 当前已断开连接。",
              errorText(error, "Connection failed.") + " Disconnected.",
            ),
      }),
    );
  }

  async switchTunnelMode(mode: "tun" | "proxy"): Promise<void> {
    if (this.state.tunnelSwitching || this.state.busy || this.operationRunning) return;
    const t = this.t;
    this.set({ tunnelSwitching: true, error: "" });
    // An operation of its own, so the watchdog leaves the core alone while the switch restarts it.
    const generation = this.begin();
    try {
      const state = await this.deps.bridge.setTunnelMode(mode);
      if (state && typeof state.preferredMode === "string") this.set({ tunnelMode: state.preferredMode });
      const route = this.reconnectRouteId();
      if (this.state.connected && route) {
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
    return this.operationRunning || this.state.routeTesting;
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
    this.subscriptions.setChainExit(id);
  }

  // Reloads the account and its routes and re-reads the subscription. A selection that is still
  // listed (imported or account route) stays; otherwise the first imported route, else the first
  // account route, is selected.
  async refreshRoutes(): Promise<void> {
    const t = this.t;
    this.set({ formBusy: true, error: "" });
    const before = this.state.selectedRouteId;
    try {
      const token = this.state.token;
      if (token) {
        const [fresh] = await Promise.all([this.deps.api.account(token), this.loadAccountNodes(token)]);
        if (this.state.token === token) this.set({ account: fresh.account, ...sessionCounters(fresh.account) });
      }
      this.subscriptions.apply(await this.deps.bridge.getSubscription());
      const s = this.state;
      this.set({
        selectedRouteId: findRoute(s, before) ? before : s.importedRoutes[0]?.id || s.accountRoutes[0]?.id || "",
      });
      this.showNotice(t("账户线路和本机订阅已刷新。", "Account routes and local subscription refreshed."));
    } catch (error) {
      this.showError(
        accountFailureText(error, t("线路刷新失败，请稍后重试。", "Could not refresh routes. Try again later."), t),
      );
    } finally {
      this.set({ formBusy: false });
    }
  }

  // "vpn-state-changed": the core's connection was made or stopped. Outside the page's own
  // operations another path did it (an agent, the tray, a rollback): the page takes it over. A stop
  // marked "restarting" is the first half of a replacement (a routing change, an agent's switch):
  // the page shows one reconnecting step, keeps the route and the connection, and the
  // replacement's end follows.
  onVpnStateChanged(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const { connected, mode, nodeId, restarting } = payload as {
      connected?: unknown;
      mode?: unknown;
      nodeId?: unknown;
      restarting?: unknown;
    };
    if (typeof connected !== "boolean" || this.state.busy || this.state.tunnelSwitching || this.operationBusy) return;
    if (mode === "tun" || mode === "proxy") this.set({ tunnelMode: mode });
    if (restarting === true) {
      // A status read still in flight belongs to the tunnel being replaced.
      this.generation += 1;
      if (typeof nodeId === "string" && nodeId) this.takeUpRoute(nodeId);
      this.set({ phase: "reconnecting" });
      return;
    }
    // The page names the node the core runs, whoever started it: an agent may move the running
    // tunnel to another node without it ever stopping.
    const runningRoute = connected && typeof nodeId === "string" ? nodeId : "";
    if (connected === this.state.connected) {
      if (runningRoute && runningRoute !== this.tunnelRouteId) this.takeUpRoute(runningRoute);
      if (this.restartShown) this.set({ phase: connected ? "connected" : "idle" });
      return;
    }
    // A status read still in flight belongs to the state before this change.
    this.generation += 1;
    this.connectedRouteId = "";
    if (runningRoute) this.takeUpRoute(runningRoute);
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle", elapsedSeconds: 0 });
  }

  private takeUpRoute(routeId: string): void {
    this.connectedRouteId = routeId;
    this.set({ selectedRouteId: routeId });
  }

  // ---- the parts' operations ----

  runLatencyBatch(): Promise<void> {
    return this.measurements.runLatencyBatch();
  }

  onPingProgress(payload: unknown): void {
    this.measurements.onPingProgress(payload);
  }

  runRouteTest(mini = false): Promise<void> {
    return this.measurements.runRouteTest(mini);
  }

  importSubscriptionUrl(url: string): Promise<boolean> {
    return this.subscriptions.importUrl(url);
  }

  removeImportedSubscription(): Promise<void> {
    return this.subscriptions.remove();
  }

  // An unreadable status keeps the last known connection state.
  private async adoptCoreStatus(generation: number): Promise<void> {
    const connected = await this.readStatus();
    if (connected === null || !this.current(generation)) return;
    if (!connected) this.connectedRouteId = "";
    this.set({ connected, wantConnected: connected, phase: connected ? "connected" : "idle" });
  }
}
