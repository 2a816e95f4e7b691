// Stand-in bridge for a plain browser: the page runs without a core.
import { emptySubscription, type QiraBridge } from "./bridge.ts";
import { StorageKeys, readStored, removeStored, writeStored } from "./storage.ts";

export const PREVIEW_API_BASE = "https://accounts.mivra.example/qira-api";

const tunnelMode = (preferredMode: string) => ({
  activeMode: null,
  platform: "windows",
  preferredMode,
  tunHelperInstalled: true,
});

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function createPreviewBridge(): QiraBridge {
  const nothing = async () => null;
  return {
    apiBaseUrl: PREVIEW_API_BASE,
    getSession: async () => readStored(StorageKeys.session),
    getDeviceFingerprint: async () => "web-preview",
    setSession: async (token) => {
      writeStored(StorageKeys.session, token);
      return null;
    },
    clearSession: async () => {
      removeStored(StorageKeys.session);
      return null;
    },
    minimize: nothing,
    close: nothing,
    setMiniMode: nothing,
    setTrayLanguage: nothing,
    exit: nothing,
    setStartupEnabled: nothing,
    getStartupEnabled: async () => false,
    getRuleStatus: async () => ({ updatedAt: null, ready: true }),
    updateRules: async () => ({ updatedAt: new Date().toISOString(), reusedCache: true }),
    getAdblockSettings: async () => ({ enabled: false, allowlist: [], ruleCount: 0 }),
    setAdblockSettings: async () => ({ ok: true }),
    updateAdblockRules: async () => ({ ruleCount: 0 }),
    getSubscription: async () => emptySubscription(),
    importSubscription: async () => emptySubscription(),
    removeSubscription: async () => ({ ok: true }),
    getTunnelMode: async () => tunnelMode("tun"),
    setTunnelMode: async (mode) => ({ ...tunnelMode(mode), ok: true }),
    connect: async () => ({ ok: false, message: "Web 预览模式不支持启动本地内核隧道" }),
    pingNodes: async (nodeIds) => {
      const results: Record<string, number> = {};
      await Promise.all(
        nodeIds.map(async (id, i) => {
          await wait(90 + (i % 5) * 45);
          results[id] = 42 + ((i * 23) % 130);
        }),
      );
      return { results };
    },
    testConnection: async () => ({ ok: true, message: "ok", latencyMs: 68 }),
    measureDownload: async () => ({ bytes: 0, elapsedMs: 0, mbps: 0, connected: false }),
    disconnect: async () => ({ ok: true }),
    getVpnStatus: async () => ({ connected: false, mode: null }),
  };
}
