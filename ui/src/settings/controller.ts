// The settings page's state and operations: ad blocking, the domestic rule update, launch at
// login, connecting on launch, the agent-service summary and the diagnostics copy. Operations
// that restart the tunnel take the connection machine's operation slot, so they never overlap a
// connect, a disconnect, a route switch or a route test.
import { ExpiryWatch } from "../agent/requests.ts";
import type { QiraBridge } from "../bridge.ts";
import type { Clock } from "../connection/common.ts";
import type { ConnectionMachine, Store } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { PageState } from "../pageState.ts";
import { StorageKeys } from "../storage.ts";
import { errorText } from "../util.ts";
import { MCP_OFF, type McpSummary, diagnosticSummary, mcpSummary } from "./model.ts";

export type SettingsDialog = "none" | "adblock" | "help" | "about";

export interface SettingsState {
  adblockEnabled: boolean;
  adblockAllowlist: string[];
  adblockRuleCount: number;
  adblockBusy: boolean;
  adblockMessage: string;
  // The allowlist field of the ad-block dialog.
  allowlistText: string;
  dialog: SettingsDialog;
  startupEnabled: boolean;
  startupSaving: boolean;
  autoConnect: boolean;
  mcp: McpSummary;
}

export type SettingsBridge = Pick<
  QiraBridge,
  | "getAdblockSettings"
  | "setAdblockSettings"
  | "updateAdblockRules"
  | "updateRules"
  | "getStartupEnabled"
  | "setStartupEnabled"
  | "getVpnStatus"
  | "getMcpState"
>;

export type ConnectionHost = Pick<
  ConnectionMachine,
  | "state"
  | "operationBusy"
  | "beginExclusive"
  | "endExclusive"
  | "isCurrent"
  | "settleFromStatus"
  | "setFormBusy"
  | "reconnectCurrentRoute"
  | "showNotice"
  | "showError"
>;

export interface SettingsDeps {
  bridge: SettingsBridge;
  connection: ConnectionHost;
  store: Store;
  t: Translate;
  writeClipboard(text: string): Promise<void>;
  now(): Date;
  timers: Pick<Clock, "setTimeout" | "clearTimeout">;
  appVersion(): string;
}

const count = (value: unknown) =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
const textList = (value: unknown) =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

export class SettingsController extends PageState<SettingsState> {
  private readonly deps: SettingsDeps;
  private mcpRequest = 0;
  // The agent service's last state; the summary counts its requests again as they expire.
  private mcpState: unknown = null;
  private readonly mcpExpiry: ExpiryWatch;

  constructor(deps: SettingsDeps) {
    super({
      adblockEnabled: false,
      adblockAllowlist: [],
      adblockRuleCount: 0,
      adblockBusy: false,
      adblockMessage: "",
      allowlistText: "",
      dialog: "none",
      startupEnabled: false,
      startupSaving: false,
      autoConnect: deps.store.read(StorageKeys.autoConnect) === "true",
      mcp: MCP_OFF,
    });
    this.deps = deps;
    const clock = {
      now: () => deps.now().getTime(),
      setTimeout: (fn: () => void, ms: number) => deps.timers.setTimeout(fn, ms),
      clearTimeout: (handle: unknown) => deps.timers.clearTimeout(handle),
    };
    this.mcpExpiry = new ExpiryWatch(clock, () => this.summariseMcp());
  }

  private get t(): Translate {
    return this.deps.t;
  }

  private get conn(): ConnectionHost {
    return this.deps.connection;
  }

  // Start-up: the ad-block settings (a failure is shown) and the launch-at-login state (ignored).
  async start(): Promise<void> {
    const { bridge } = this.deps;
    await Promise.all([
      bridge.getAdblockSettings().then(
        (answer) => this.applyAdblock(answer),
        (error) =>
          this.conn.showError(
            errorText(error, this.t("无法读取广告拦截设置。", "Could not read ad blocking settings.")),
          ),
      ),
      bridge.getStartupEnabled().then(
        (enabled) => this.set({ startupEnabled: enabled === true }),
        () => undefined,
      ),
    ]);
  }

  private applyAdblock(answer: unknown): void {
    const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
    this.set({
      adblockEnabled: a.enabled === true,
      adblockAllowlist: textList(a.allowlist),
      adblockRuleCount: count(a.ruleCount),
    });
  }

  // The agent-service row; the preview has no agent service and shows the off state.
  async refreshMcp(): Promise<void> {
    const request = ++this.mcpRequest;
    const getState = this.deps.bridge.getMcpState;
    if (!getState) return;
    let state: unknown;
    try {
      state = await getState();
    } catch {
      return; // the row keeps what it showed
    }
    if (request !== this.mcpRequest) return;
    this.mcpState = state;
    this.summariseMcp();
  }

  private summariseMcp(): void {
    const state = this.mcpState as { pendingConfirmations?: unknown } | null;
    this.set({ mcp: mcpSummary(state, this.deps.now().getTime()) });
    const requests = state?.pendingConfirmations;
    this.mcpExpiry.watch(Array.isArray(requests) ? requests : []);
  }

  // ---- dialogs ----

  openAdblockDialog(): void {
    this.conn.showError("");
    this.set({ adblockMessage: "", allowlistText: this.state.adblockAllowlist.join("\n"), dialog: "adblock" });
  }

  openDialog(dialog: SettingsDialog): void {
    this.set({ dialog });
  }

  setAllowlistText(allowlistText: string): void {
    this.set({ allowlistText });
  }

  // ---- ad blocking ----

  private get adblockRefused(): boolean {
    return this.state.adblockBusy || this.conn.operationBusy;
  }

  async saveAdblockSettings(enabled: boolean, allowlist: string[]): Promise<void> {
    if (this.state.adblockBusy) return;
    const generation = this.conn.beginExclusive();
    if (generation === null) return;
    const t = this.t;
    const wasConnected = this.conn.state.connected;
    let saved = false;
    this.set({ adblockBusy: true });
    this.conn.showError("");
    try {
      await this.deps.bridge.setAdblockSettings(enabled, allowlist);
      saved = true;
      this.set({ adblockEnabled: enabled, adblockAllowlist: allowlist, dialog: "none" });
      if (this.conn.state.connected) await this.conn.reconnectCurrentRoute();
      if (!this.conn.isCurrent(generation)) return;
      this.conn.showNotice(
        enabled
          ? t("广告拦截已开启，连接 VPN 后生效。", "Ad blocking is enabled while the VPN is connected.")
          : t("广告拦截已关闭。", "Ad blocking is off."),
      );
    } catch (error) {
      if (!this.conn.isCurrent(generation)) return;
      if (saved && wasConnected) await this.conn.settleFromStatus(generation);
      this.conn.showError(errorText(error, t("保存广告拦截设置失败。", "Could not save ad blocking settings.")));
    } finally {
      this.conn.endExclusive(generation);
      this.set({ adblockBusy: false });
    }
  }

  async updateAdblockList(): Promise<void> {
    if (this.adblockRefused) return;
    const t = this.t;
    this.set({ adblockBusy: true, adblockMessage: "" });
    this.conn.showError("");
    try {
      const answer = await this.deps.bridge.updateAdblockRules();
      const ruleCount = count((answer as { ruleCount?: unknown } | null)?.ruleCount);
      const waiting = this.conn.state.connected && this.state.adblockEnabled;
      this.set({
        adblockRuleCount: ruleCount,
        adblockMessage: waiting
          ? t("规则已更新，重新连接后生效。", "Rules updated. Reconnect to apply them.")
          : t("广告拦截规则已更新。", "Ad blocking rules updated."),
      });
    } catch (error) {
      this.conn.showError(
        errorText(
          error,
          t(
            "规则更新失败，请检查网络；继续使用现有规则。",
            "Update failed. Check your connection; existing rules remain in use.",
          ),
        ),
      );
    } finally {
      this.set({ adblockBusy: false });
    }
  }

  // ---- domestic routing rules ----

  async updateRuleSets(): Promise<void> {
    const generation = this.conn.beginExclusive();
    if (generation === null) return;
    const t = this.t;
    const wasConnected = this.conn.state.connected;
    this.conn.setFormBusy(true);
    this.conn.showError("");
    try {
      const answer = (await this.deps.bridge.updateRules()) as { reusedCache?: unknown } | null;
      const reused = answer?.reusedCache === true;
      if (this.conn.state.connected && !reused) await this.conn.reconnectCurrentRoute();
      if (!this.conn.isCurrent(generation)) return;
      this.conn.showNotice(
        reused
          ? t("规则源暂时不可达，已继续使用上次缓存。", "Rule source unreachable; continuing with cached rules.")
          : t("国内分流规则已更新。", "China (mainland) routing rules updated."),
      );
    } catch (error) {
      if (!this.conn.isCurrent(generation)) return;
      if (wasConnected) await this.conn.settleFromStatus(generation);
      this.conn.showError(errorText(error, t("规则更新失败。", "Could not update rules.")));
    } finally {
      this.conn.endExclusive(generation);
      this.conn.setFormBusy(false);
    }
  }

  // ---- app preferences ----

  async setStartup(enabled: boolean): Promise<void> {
    if (this.state.startupSaving) return;
    const t = this.t;
    this.set({ startupSaving: true });
    this.conn.showError("");
    try {
      await this.deps.bridge.setStartupEnabled(enabled);
      this.set({ startupEnabled: enabled });
      this.conn.showNotice(
        enabled
          ? t("已设置开机启动。", "Launch at startup enabled.")
          : t("已关闭开机启动。", "Launch at startup disabled."),
      );
    } catch (error) {
      this.conn.showError(errorText(error, t("开机启动设置失败。", "Could not update startup setting.")));
    } finally {
      this.set({ startupSaving: false });
    }
  }

  setAutoConnect(autoConnect: boolean): void {
    this.deps.store.write(StorageKeys.autoConnect, String(autoConnect));
    this.set({ autoConnect });
  }

  // ---- support ----

  async copyDiagnostics(): Promise<void> {
    const t = this.t;
    this.conn.showError("");
    const status = await this.deps.bridge.getVpnStatus().catch(() => null);
    const s = this.conn.state;
    const text = diagnosticSummary({
      now: this.deps.now(),
      appVersion: this.deps.appVersion(),
      status,
      tunnelMode: s.tunnelMode,
      platform: s.platform,
      phase: s.phase,
      smartSplit: s.smartSplit,
      lastLineMeasurement: s.lastLineMeasurement,
      downloadMeasurements: this.deps.store.read(StorageKeys.downloadMeasurements),
    });
    try {
      await this.deps.writeClipboard(text);
      this.conn.showNotice(
        t(
          "诊断摘要已复制，不包含账号、订阅或节点配置。",
          "Diagnostic summary copied without account, subscription or node configuration.",
        ),
      );
    } catch {
      this.conn.showError(
        t(
          "无法复制诊断摘要，请检查系统剪贴板权限。",
          "Could not copy the diagnostic summary. Check clipboard permissions.",
        ),
      );
    }
  }
}
