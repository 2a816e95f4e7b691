// The account session of the connection page: the stored or guest session at start-up, sign-ins,
// the account's route list and the VPN session with the account server (started for account
// routes, beaten while connected, stopped with the tunnel).
import type { SessionAnswer } from "../api.ts";
import { accountFailureText } from "../accountFailure.ts";
import {
  type ConnectionState,
  type MachineHost,
  type NodeListAnswer,
  type SessionCounters,
  TIMING,
  guestFailureText,
  ignore,
  routeList,
  statusOf,
} from "./common.ts";
import { isImportedRouteId } from "./routes.ts";

const SESSION_ENDING_STATUSES = new Set([401, 403, 429]);

export interface SessionHost extends MachineHost {
  // The VPN session opened or closed: the running tunnel's record for a reload follows it.
  keepRunningTunnel(): void;
  syncIntervals(): void;
  // The account server ended the VPN session (`signedOut`: the sign-in itself is no longer valid).
  sessionLost(message: string, signedOut: boolean): Promise<void>;
}

export const sessionCounters = (value: SessionCounters | null | undefined): Partial<ConnectionState> => {
  const patch: Partial<ConnectionState> = {};
  if (typeof value?.maxDevices === "number") patch.maxDevices = value.maxDevices;
  if (typeof value?.onlineDevices === "number") patch.onlineDevices = value.onlineDevices;
  return patch;
};

export class AccountSession {
  private readonly host: SessionHost;
  // The token a VPN session was started with; only a started session is beaten and stopped.
  private sessionToken: string | null = null;
  // The stored session token the start-up confirmed with the account server.
  private confirmedStoredToken: string | null = null;
  // A reload found the core connected and its tunnel had a VPN session: it is beaten again once
  // the stored token is confirmed.
  private pendingSessionResume = false;
  private nodeRequest: { token: string; promise: Promise<NodeListAnswer | null> } | null = null;
  private guestAnswer: SessionAnswer | null = null;
  private accountRetryMs: number = TIMING.accountRetryFirstMs;
  private startupFailure: { error: unknown } | null = null;
  private guestPending: Promise<SessionAnswer> | null = null;
  // The start-up's sign-in (stored session or a new guest); a connect waits for it.
  startup: Promise<void> = Promise.resolve();

  constructor(host: SessionHost) {
    this.host = host;
  }

  get vpnSessionToken(): string | null {
    return this.sessionToken;
  }

  private set vpnSessionToken(token: string | null) {
    this.sessionToken = token;
    this.host.keepRunningTunnel();
  }

  // ---- start-up ----

  start(): Promise<void> {
    this.startup = this.runStartup();
    return this.startup;
  }

  private async runStartup(): Promise<void> {
    try {
      await this.signInFromStore(this.host.t("已为你分配游客身份。", "A guest identity was assigned."));
    } catch (error) {
      // A stored session the server cannot confirm yet stays, shown as offline and retried.
      if (!this.host.state.accountOffline) this.startupFailure = { error };
    }
  }

  // Once the start-up's loads ended: a failed sign-in is shown only when no imported route can
  // be used without one (a connect that needs the session says so again).
  reportStartupFailure(): void {
    const failure = this.startupFailure;
    this.startupFailure = null;
    const s = this.host.state;
    if (failure && !s.token && s.importedRoutes.length === 0)
      this.host.showError(guestFailureText(failure.error, this.host.t));
  }

  // Signs in with the stored session, once the account server confirms it, else with a new
  // guest; answers the token. A stored token the server refuses (401) is cleared and a guest
  // takes over; a vault that cannot be read or a server out of reach fails, and the stored
  // session stays for the next try.
  async signInFromStore(guestNotice: string): Promise<string> {
    const { bridge, api } = this.host.deps;
    // Until the vault has answered, a stored session may be there: the page does not read as
    // signed out.
    this.host.set({ accountConfirming: true });
    const token = await bridge.getSession().catch((error) => {
      this.host.set({ accountConfirming: false });
      throw error;
    });
    if (!token) this.host.set({ accountConfirming: false });
    if (token) {
      try {
        const { account } = await api.account(token).finally(() => this.host.set({ accountConfirming: false }));
        this.confirmedStoredToken = token;
        await this.completeSignIn({ token, account }, "", true);
        this.resumeVpnSession();
        return token;
      } catch (error) {
        if (statusOf(error) !== 401) {
          this.retryStoredSessionLater();
          throw error;
        }
        await bridge.clearSession().catch(ignore);
      }
    }
    const guest = await this.ensureGuestSession();
    await this.completeSignIn(guest, guestNotice, false);
    return guest.token;
  }

  // The account server did not confirm the stored session (out of reach, or failing): it is
  // tried again later, each wait twice the last, until it answers or another sign-in happens.
  private retryStoredSessionLater(): void {
    const wait = this.accountRetryMs;
    this.accountRetryMs = Math.min(wait * 2, TIMING.accountRetryLongestMs);
    this.host.set({ accountOffline: true });
    this.host.after("accountRetry", wait, () => void this.signInFromStore("").catch(ignore));
  }

  // The user's retry of a kept session: now, instead of at the end of the current wait. Nothing
  // to do while a confirmation is under way or a session is in place.
  async retryStoredSessionNow(): Promise<void> {
    const s = this.host.state;
    if (s.token || s.accountConfirming) return;
    this.host.cancelTimer("accountRetry");
    await this.signInFromStore("").catch(ignore);
  }

  // A session is in place (or none is wanted): no retry waits.
  private stopAccountRetry(): void {
    this.host.cancelTimer("accountRetry");
    this.accountRetryMs = TIMING.accountRetryFirstMs;
    this.host.set({ accountOffline: false });
  }

  // A page reloaded while the core runs takes up the tunnel's VPN session once the stored
  // session it was started with is confirmed.
  resumeAfterReload(hadVpnSession: boolean): void {
    this.pendingSessionResume = hadVpnSession;
    this.resumeVpnSession();
  }

  // An operation of this page life decides about the VPN session from now on.
  dropPendingResume(): void {
    this.pendingSessionResume = false;
  }

  private resumeVpnSession(): void {
    const token = this.confirmedStoredToken;
    const s = this.host.state;
    if (!this.pendingSessionResume || !token || !s.connected || s.token !== token) return;
    this.pendingSessionResume = false;
    this.vpnSessionToken = token;
    this.host.syncIntervals();
  }

  // ---- sign-in ----

  ensureGuestSession(): Promise<SessionAnswer> {
    if (this.guestAnswer) return Promise.resolve(this.guestAnswer);
    if (!this.guestPending) {
      const { api, bridge } = this.host.deps;
      const pending = (async () => {
        const answer = await api.createGuest(await api.buildDevice());
        await bridge.setSession(answer.token);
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

  async completeSignIn(answer: SessionAnswer, notice: string, registerDevice: boolean): Promise<void> {
    const host = this.host;
    const { api, bridge } = host.deps;
    host.cancelTimer("reload0");
    host.cancelTimer("reload1");
    host.set({ accountListArrived: false, accountRoutes: [] });
    await bridge.setSession(answer.token);
    this.stopAccountRetry();
    if (!answer.account?.isGuest) this.guestAnswer = null;
    // A new token for the running tunnel's account (a password change, a guest bound to a
    // sign-in) carries its VPN session on; account changes end that session first.
    if (this.vpnSessionToken) this.vpnSessionToken = answer.token;
    host.set({ token: answer.token, account: answer.account, error: "", ...sessionCounters(answer.account) });
    if (notice) host.showNotice(notice);
    if (registerDevice) {
      try {
        await api.registerDevice(answer.token, await api.buildDevice());
        const fresh = await api.account(answer.token);
        host.set({ account: fresh.account, ...sessionCounters(fresh.account) });
      } catch {
        /* the device list catches up later */
      }
    }
    const list = await this.loadAccountNodes(answer.token);
    if (host.state.token !== answer.token) return;
    if (!list || routeList(list.nodes).length <= 1) this.scheduleNodeReloads(answer.token);
  }

  // Forgets the signed-in session in memory (the sign-out paths).
  signedOut(): void {
    this.host.cancelTimer("reload0");
    this.host.cancelTimer("reload1");
    this.stopAccountRetry();
    this.guestAnswer = null;
    this.vpnSessionToken = null;
    this.host.set({ token: null, account: null, accountListArrived: false, accountRoutes: [] });
  }

  // ---- account route list ----

  loadAccountNodes(token: string | null): Promise<NodeListAnswer | null> {
    if (!token) return Promise.resolve(null);
    if (this.nodeRequest?.token === token) return this.nodeRequest.promise;
    this.host.set({ accountRoutesLoading: true });
    const promise = this.host.deps.api.nodes(token).then(
      (answer) => {
        // An answer for a session that ended meanwhile (a sign-out, another account) is dropped.
        if (this.host.state.token !== token) return null;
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
      this.host.set({ accountRoutesLoading: false });
    });
    return promise;
  }

  private applyNodeList(answer: NodeListAnswer): void {
    const s = this.host.state;
    const nodes = routeList(answer?.nodes);
    const selected = s.selectedRouteId;
    const keep = !selected || isImportedRouteId(selected) || nodes.some((r) => r.id === selected);
    this.host.set({
      accountRoutes: nodes,
      accountListArrived: s.accountListArrived || nodes.length > 0,
      selectedRouteId: keep ? selected : (answer?.defaultNodeId ?? ""),
    });
  }

  scheduleNodeReloads(token: string): void {
    TIMING.nodeReloadsMs.forEach((ms, i) =>
      this.host.after(`reload${i}`, ms, () => {
        const s = this.host.state;
        if (!s.accountListArrived && s.token === token) void this.loadAccountNodes(token);
      }),
    );
  }

  // ---- VPN session with the account server ----

  async startVpnSession(token: string): Promise<void> {
    const answer = await this.host.deps.api.startVpnSession(token);
    this.vpnSessionToken = token;
    this.host.set(sessionCounters(answer));
  }

  stopVpnSession(): Promise<void> {
    const token = this.vpnSessionToken;
    if (!token) return Promise.resolve();
    this.vpnSessionToken = null;
    this.host.syncIntervals();
    return this.host.deps.api.stopVpnSession(token).then(ignore, ignore);
  }

  // The sign-out ends the session on the server itself.
  forgetVpnSession(): void {
    this.vpnSessionToken = null;
  }

  // An account route needs a VPN session before the core switches to it (signed in only).
  async openVpnSessionFor(route: string): Promise<void> {
    const token = this.host.state.token;
    if (token && !isImportedRouteId(route) && !this.vpnSessionToken) await this.startVpnSession(token);
  }

  // A tunnel on an imported route (or none) keeps no VPN session.
  closeVpnSessionUnlessFor(route: string): void {
    if (!this.host.state.token || !route || isImportedRouteId(route)) void this.stopVpnSession();
  }

  async heartbeat(): Promise<void> {
    const token = this.vpnSessionToken;
    if (!token) return;
    try {
      const answer = await this.host.deps.api.heartbeatVpnSession(token, TIMING.heartbeatSeconds);
      this.host.set(sessionCounters(answer));
    } catch (error) {
      const status = statusOf(error);
      // A refusal of a token the page no longer holds says nothing about the current session.
      if (!SESSION_ENDING_STATUSES.has(status) || this.vpnSessionToken !== token || this.host.state.token !== token)
        return;
      this.vpnSessionToken = null;
      await this.host.sessionLost(
        accountFailureText(
          error,
          this.host.t("会话状态已变更，连接已断开。", "Session changed. VPN disconnected."),
          this.host.t,
        ),
        status === 401,
      );
    }
  }
}
