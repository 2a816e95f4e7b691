// `window.qira`: one method per core command, each sending exactly its documented keys.
import { invoke } from "./shell.ts";
import { StorageKeys, readStored } from "./storage.ts";
import type { SkipReason, SkippedEntry } from "./subscription/skip.ts";

export interface SubscriptionState {
  configured: boolean;
  url: string | null;
  host: string;
  updatedAt: string | null;
  nodes: unknown[];
  traffic: unknown;
  expireAt: number | null;
  // An import's answer only: the entries of the subscription left out, each with its reason.
  skipped?: SkippedEntry[];
}

export const emptySubscription = (): SubscriptionState => ({
  configured: false,
  url: null,
  host: "",
  updatedAt: null,
  nodes: [],
  traffic: null,
  expireAt: null,
});

// The core leaves out nodes whose setting it lacks, answering "…：<setting> <value>" for each;
// read as the parser's own reasons so the notice words them alike.
const CORE_SETTING_REASONS: Record<string, SkipReason> = {
  plugin: "plugin",
  method: "cipher",
  security: "cipher",
  flow: "flow",
  transport: "transport",
};

function coreSkipped(entries: unknown): SkippedEntry[] {
  if (!Array.isArray(entries)) return [];
  return entries.map((entry) => {
    const text = String(entry?.reason ?? "");
    const [setting = "", ...value] = text.slice(text.lastIndexOf("：") + 1).split(" ");
    return { reason: CORE_SETTING_REASONS[setting] ?? "protocol", detail: value.join(" ") || text };
  });
}

interface FetchedSubscription {
  url: string;
  content: string;
  traffic: unknown;
  expireAt?: number | null;
}

type P<T = any> = Promise<T>;

export interface QiraBridge {
  apiBaseUrl: string;
  getSession(): P<string | null>;
  getDeviceFingerprint(): P<string | null>;
  setSession(token: string): P<null>;
  clearSession(): P<null>;
  minimize(): P<null>;
  close(): P<null>;
  setMiniMode(mini: boolean, expanded: boolean, alwaysOnTop: boolean): P<null>;
  setTrayLanguage(lang: string): P<null>;
  getStartupEnabled(): P<boolean>;
  setStartupEnabled(enabled: boolean): P<null>;
  exit(): P<null>;
  getRuleStatus(): P;
  updateRules(): P;
  getAdblockSettings(): P;
  setAdblockSettings(enabled: boolean, allowlist: string[]): P;
  updateAdblockRules(): P;
  getSubscription(): P<SubscriptionState>;
  importSubscription(url: string): P<SubscriptionState>;
  removeSubscription(): P;
  getTunnelMode(): P;
  setTunnelMode(mode: string): P;
  connect(nodeId: string, smartSplit: boolean, token?: string | null, nodes?: unknown[]): P;
  pingNodes(nodeIds: string[], token?: string | null, nodes?: unknown[], runId?: string): P;
  testConnection(nodeId: string, smartSplit: boolean, token?: string | null, nodes?: unknown[]): P;
  measureDownload(): P;
  disconnect(): P;
  getVpnStatus(): P<{ connected: boolean; mode: string | null }>;
  getMcpState?(): P;
  setMcpEnabled?(enabled: boolean, port?: number): P;
  createMcpAgent?(name: string, clientType: string, scopes: string[], permissions: unknown): P;
  updateMcpAgent?(agentId: string, scopes: string[], permissions: unknown): P;
  revokeMcpAgent?(agentId: string): P;
  resolveMcpConfirmation?(confirmationId: string, approve: boolean): P;
  previewCustomRouting?(operation: string, rules: unknown[], smartSplit?: boolean): P;
  applyCustomRouting?(planId: string): P;
  rollbackCustomRouting?(snapshotId?: string): P;
  removeCustomRule?(ruleId: string): P;
}

declare global {
  interface Window {
    qira?: QiraBridge;
  }
}

// The stored chain exit, unless it is the route itself (a route is never chained to itself).
export function chainExitFor(nodeId: string): string | null {
  const exit = readStored(StorageKeys.chainExitNodeId);
  return exit && exit !== nodeId ? exit : null;
}

// JSON leaves out undefined members, which the core then treats as absent.
function omitUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

export function loadSubscriptionParser() {
  return import("./subscription/index.ts");
}

export function createShellBridge(): QiraBridge {
  const call = (command: string, args: Record<string, unknown> = {}) => invoke<any>(command, omitUndefined(args));
  const routeArgs = (nodeId: string, smartSplit: boolean, token?: string | null, nodes?: unknown[]) => ({
    nodeId,
    smartSplit,
    token,
    nodes: nodes ?? [],
    chainNodeId: chainExitFor(nodeId),
  });
  return {
    apiBaseUrl: "",
    getSession: () => call("get_session"),
    getDeviceFingerprint: () => call("get_device_fingerprint"),
    setSession: (token) => call("set_session", { token }),
    clearSession: () => call("clear_session"),
    minimize: () => call("minimize"),
    close: () => call("close"),
    setMiniMode: (mini, expanded, alwaysOnTop) => call("set_mini_mode", { mini, expanded, alwaysOnTop }),
    setTrayLanguage: (lang) => call("set_tray_language", { lang }),
    getStartupEnabled: () => call("get_startup_enabled"),
    setStartupEnabled: (enabled) => call("set_startup_enabled", { enabled }),
    exit: () => call("exit_app"),
    getRuleStatus: () => call("get_rule_status"),
    updateRules: () => call("update_rules"),
    getAdblockSettings: () => call("get_adblock_settings"),
    setAdblockSettings: (enabled, allowlist) => call("set_adblock_settings", { enabled, allowlist }),
    updateAdblockRules: () => call("update_adblock_rules"),
    getSubscription: () => call("get_subscription"),
    async importSubscription(url) {
      // The parser loads while the core downloads.
      const [parser, fetched] = await Promise.all([
        loadSubscriptionParser(),
        call("fetch_subscription", { url }) as Promise<FetchedSubscription>,
      ]);
      const { routes, skipped } = await parser.parseSubscriptionContent(fetched.content);
      const saved: SubscriptionState = await call("save_subscription", {
        url: fetched.url || url,
        nodes: routes,
        traffic: fetched.traffic,
        expireAt: fetched.expireAt,
      });
      return { ...saved, skipped: [...skipped, ...coreSkipped(saved.skipped)] };
    },
    removeSubscription: () => call("remove_subscription"),
    getTunnelMode: () => call("get_tunnel_mode"),
    setTunnelMode: (mode) => call("set_tunnel_mode", { mode }),
    connect: (nodeId, smartSplit, token, nodes) => call("connect", routeArgs(nodeId, smartSplit, token, nodes)),
    pingNodes: (nodeIds, token, nodes, runId) =>
      call("ping_nodes", { nodeIds, token, nodes: nodes ?? [], chainNodeId: chainExitFor(""), runId: runId ?? "" }),
    testConnection: (nodeId, smartSplit, token, nodes) =>
      call("test_connection", routeArgs(nodeId, smartSplit, token, nodes)),
    measureDownload: () => call("measure_download"),
    disconnect: () => call("disconnect"),
    getVpnStatus: () => call("get_vpn_status"),
    getMcpState: () => call("get_mcp_state"),
    setMcpEnabled: (enabled, port) => call("set_mcp_enabled", { enabled, port }),
    createMcpAgent: (name, clientType, scopes, permissions) =>
      call("create_mcp_agent", { name, clientType, scopes, permissions }),
    updateMcpAgent: (agentId, scopes, permissions) => call("update_mcp_agent", { agentId, scopes, permissions }),
    revokeMcpAgent: (agentId) => call("revoke_mcp_agent", { agentId }),
    resolveMcpConfirmation: (confirmationId, approve) => call("resolve_mcp_confirmation", { confirmationId, approve }),
    previewCustomRouting: (operation, rules, smartSplit) =>
      call("preview_custom_routing", { operation, rules, smartSplit }),
    applyCustomRouting: (planId) => call("apply_custom_routing", { planId }),
    rollbackCustomRouting: (snapshotId) => call("rollback_custom_routing", { snapshotId }),
    removeCustomRule: (ruleId) => call("remove_custom_rule", { ruleId }),
  };
}

// Installs the bridge inside the shell and asks for the account server's base address.
// Answers the base address to hand to the account client; a failed call rejects with its error.
export async function installShellBridge(): Promise<string> {
  const bridge = createShellBridge();
  window.qira = bridge;
  const base = await invoke<string>("get_api_base_url");
  bridge.apiBaseUrl = typeof base === "string" ? base : "";
  return bridge.apiBaseUrl;
}
