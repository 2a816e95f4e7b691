// Test doubles for the connection machine: a clock that only moves when told,
// a scripted bridge and a scripted account client that record their calls.
import { ApiError } from "../../src/api.ts";
import { emptySubscription } from "../../src/bridge.ts";
import {
  ConnectionMachine,
  type AccountApi,
  type Bridge,
  type Clock,
  type ConnectionDeps,
} from "../../src/connection/machine.ts";

interface Timer {
  at: number;
  fn: () => void;
  every?: number;
}

// Lets every pending promise chain run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 30; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export class FakeClock implements Clock {
  nowMs = Date.UTC(2026, 0, 1);
  private timers = new Map<number, Timer>();
  private seq = 0;
  now() {
    return this.nowMs;
  }
  setTimeout(fn: () => void, ms: number) {
    this.timers.set(++this.seq, { at: this.nowMs + ms, fn });
    return this.seq;
  }
  setInterval(fn: () => void, ms: number) {
    this.timers.set(++this.seq, { at: this.nowMs + ms, fn, every: ms });
    return this.seq;
  }
  clearTimeout(handle: unknown) {
    this.timers.delete(handle as number);
  }
  clearInterval(handle: unknown) {
    this.timers.delete(handle as number);
  }
  // Runs every timer due within `ms`, in time order, settling promises in between.
  async advance(ms: number) {
    const end = this.nowMs + ms;
    await settle();
    for (;;) {
      let next: [number, Timer] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
      if (!next) break;
      const [id, timer] = next;
      this.nowMs = timer.at;
      if (timer.every) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
      await settle();
    }
    this.nowMs = end;
    await settle();
  }
  // The machine sleeps: the clock moves and suspended timers move with it.
  sleep(ms: number) {
    this.nowMs += ms;
    for (const timer of this.timers.values()) timer.at += ms;
  }
  // A promise the clock settles after `ms`.
  later<T>(ms: number, value: T | (() => T)): Promise<T> {
    return new Promise((resolve) =>
      this.setTimeout(() => resolve(typeof value === "function" ? (value as () => T)() : value), ms),
    );
  }
}

export type Script<T> = {
  [K in keyof T]?: T[K] extends (...args: infer A) => infer R ? (...args: A) => Awaited<R> | R : never;
};
export type Call = [string, unknown[]];

export function recorder<T extends object>(defaults: Script<T>, script: Script<T>, calls: Call[]): T {
  const target: Record<string, unknown> = {};
  for (const name of new Set([...Object.keys(defaults), ...Object.keys(script)])) {
    target[name] = (...args: unknown[]) => {
      calls.push([name, args]);
      const fn = ((script as any)[name] ?? (defaults as any)[name]) as (...a: unknown[]) => unknown;
      return Promise.resolve().then(() => fn(...args));
    };
  }
  return target as T;
}

export const guestAccount = (id = "acct-1", isGuest = true) => ({
  id,
  isGuest,
  emailVerified: false,
  hasPassword: false,
  activationCode: "",
  activationCodeMasked: true,
  maxDevices: 5,
});

export const imported = (id: string, name = id) => ({ id: `direct:${id}`, name, outbounds: [] });
// A stored subscription, fresh at the fake clock's start, with these routes.
export const subscriptionOf = (...nodes: object[]) => ({
  ...emptySubscription(),
  configured: true,
  url: "https://sub.example.com/s",
  updatedAt: new Date(Date.UTC(2026, 0, 1)).toISOString(),
  nodes,
});
export const accountNode = (id: string, name = id) => ({ id, name });
export const apiError = (status: number, message = "", code?: string) => new ApiError(status, message, code);

export interface Rig {
  machine: ConnectionMachine;
  core: { running: boolean };
  clock: FakeClock;
  calls: Call[];
  apiCalls: Call[];
  storage: Map<string, string>;
  tabStorage: Map<string, string>;
  deps: ConnectionDeps;
  named(name: string): unknown[][];
  apiNamed(name: string): unknown[][];
}

export interface RigOptions {
  bridge?: Script<Bridge>;
  api?: Script<AccountApi>;
  storage?: Record<string, string>;
  // The page's storage that outlives a reload: pass one rig's to the next to reload the page.
  tabStorage?: Map<string, string>;
  mini?: boolean;
  online?: boolean;
  start?: boolean;
  core?: { running: boolean };
}

export async function rig(options: RigOptions = {}): Promise<Rig> {
  const clock = new FakeClock();
  const calls: Call[] = [];
  const apiCalls: Call[] = [];
  const storage = new Map(Object.entries(options.storage ?? {}));
  const tabStorage = options.tabStorage ?? new Map<string, string>();
  let guests = 0;
  // The stand-in core: a connect starts it, a disconnect stops it.
  const core = options.core ?? { running: false };
  const bridge = recorder<Bridge>(
    {
      getSession: () => null,
      setSession: () => null,
      clearSession: () => null,
      getSubscription: () => emptySubscription(),
      importSubscription: () => emptySubscription(),
      removeSubscription: () => null,
      getTunnelMode: () => ({ activeMode: null, preferredMode: "proxy" }),
      setTunnelMode: (mode: string) => ({ activeMode: null, preferredMode: mode }),
      connect: () => {
        core.running = true;
        return { ok: true, message: "VPN 已连接。", mode: "proxy" };
      },
      disconnect: () => {
        core.running = false;
        return null;
      },
      getVpnStatus: () => ({ connected: core.running, mode: null }),
      testConnection: () => ({ ok: true, latencyMs: 50 }),
      pingNodes: () => ({ results: {} }),
    },
    options.bridge ?? {},
    calls,
  );
  const api = recorder<AccountApi>(
    {
      buildDevice: () => ({ id: "device-1", name: "Linux · MIVRA · DEVI", platform: "linux" }),
      createGuest: () => {
        guests += 1;
        return { token: `guest-${guests}`, account: guestAccount(`acct-${guests}`) };
      },
      account: () => ({ account: guestAccount() }),
      registerDevice: () => ({}),
      nodes: () => ({ nodes: [] }),
      startVpnSession: () => ({ maxDevices: 5, onlineDevices: 1 }),
      heartbeatVpnSession: () => ({ maxDevices: 5, onlineDevices: 1 }),
      stopVpnSession: () => ({}),
      logoutDevice: () => ({}),
    },
    options.api ?? {},
    apiCalls,
  );
  const deps: ConnectionDeps = {
    bridge,
    api,
    clock,
    store: {
      read: (key) => storage.get(key) ?? null,
      write: (key, value) => void storage.set(key, value),
      remove: (key) => void storage.delete(key),
    },
    tabStore: {
      read: (key) => tabStorage.get(key) ?? null,
      write: (key, value) => void tabStorage.set(key, value),
      remove: (key) => void tabStorage.delete(key),
    },
    t: (_zh, en) => en,
    language: () => "en",
    isMini: () => options.mini ?? false,
    isOnline: () => options.online ?? true,
    appVersion: () => "1.0.6",
    random: () => 0.123456789,
    onNextFrame: (fn) => void clock.setTimeout(fn, 16),
  };
  const machine = new ConnectionMachine(deps);
  if (options.start !== false) {
    machine.start();
    await clock.advance(0);
  }
  const pick = (list: Call[], name: string) => list.filter(([n]) => n === name).map(([, args]) => args);
  return {
    machine,
    core,
    clock,
    calls,
    apiCalls,
    storage,
    tabStorage,
    deps,
    named: (name) => pick(calls, name),
    apiNamed: (name) => pick(apiCalls, name),
  };
}
