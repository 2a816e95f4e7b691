// The connection machine inside the page: real clock, storage, bridge and account
// client, the progress and connection-state events and the browser's "online" event.
import { apiClient, buildDeviceRecord } from "../api.ts";
import { browserClock } from "../browserClock.ts";
import { listenShellEvent } from "../shell.ts";
import { readStored, removeStored, tabStorage, writeStored } from "../storage.ts";
import { usePageController } from "../usePageController.ts";
import { ConnectionMachine, type AccountApi, type ConnectionState } from "./machine.ts";
import type { Translate } from "../i18n/types.ts";

const FRAME_FALLBACK_MS = 100;

const accountApi: AccountApi = {
  buildDevice: buildDeviceRecord,
  createGuest: apiClient.createGuest,
  account: apiClient.account,
  registerDevice: apiClient.registerDevice,
  nodes: apiClient.nodes,
  startVpnSession: apiClient.startVpnSession,
  heartbeatVpnSession: apiClient.heartbeatVpnSession,
  stopVpnSession: apiClient.stopVpnSession,
  logoutDevice: apiClient.logoutDevice,
};

// Before the next paint; a hidden page paints no frames, so a timer stands in.
function onNextFrame(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    fn();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, FRAME_FALLBACK_MS);
}

export interface ConnectionContext {
  t: Translate;
  language: string;
  mini: boolean;
  appVersion: string;
}

export function useConnection(context: ConnectionContext): [ConnectionState, ConnectionMachine] {
  return usePageController(
    context,
    (live) =>
      new ConnectionMachine({
        bridge: window.qira!,
        api: accountApi,
        clock: browserClock,
        store: { read: readStored, write: writeStored, remove: removeStored },
        tabStore: tabStorage,
        t: (zh, en) => live.current.t(zh, en),
        language: () => live.current.language,
        isMini: () => live.current.mini,
        isOnline: () => navigator.onLine !== false,
        appVersion: () => live.current.appVersion,
        random: Math.random,
        onNextFrame,
      }),
    (machine) => {
      const unlistenProgress = listenShellEvent("node-ping-progress", (payload) => machine.onPingProgress(payload));
      const unlistenState = listenShellEvent("vpn-state-changed", (payload) => machine.onVpnStateChanged(payload));
      const online = () => void machine.networkCheck();
      window.addEventListener("online", online);
      machine.start();
      return () => {
        unlistenProgress();
        unlistenState();
        window.removeEventListener("online", online);
        machine.stop();
      };
    },
  );
}
