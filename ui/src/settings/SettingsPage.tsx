// The page behind the "Account" tab: account entry points, connection preferences, app
// preferences and support, with the ad-block, help and about dialogs.
import { useState } from "preact/hooks";
import { deviceLimit, UNKNOWN_COUNT } from "../account/DevicesPage.tsx";
import { Icon } from "../components/Icon.tsx";
import type { ConnectionMachine, ConnectionState } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { isBusyLook } from "../connection/labels.ts";
import { languageMenuOrder } from "../i18n/detect.ts";
import { routeLabelsOf } from "../i18n/routeName.ts";
import { StorageKeys, readStored, removeStored, writeStored } from "../storage.ts";
import { englishCount } from "../util.ts";
import type { SettingsController, SettingsState } from "./controller.ts";
import { AboutDialog, AdblockDialog, HelpDialog } from "./SettingsDialogs.tsx";
import { SUPPORT_EMAIL, chainExitChoices } from "./model.ts";
import { Segmented } from "../components/Segmented.tsx";
import { Badge, SettingsGroup, SettingsRow, Switch } from "./parts.tsx";
import "./settings.css";

export type Theme = "system" | "light" | "dark";
export type CloseBehaviour = "ask" | "tray" | "exit";

const BUILT_IN_DOMAIN_RULES = 31;

export interface SettingsPageProps {
  t: Translate;
  language: string;
  appVersion: string;
  conn: ConnectionState;
  machine: ConnectionMachine;
  settings: SettingsState;
  controller: SettingsController;
  theme: Theme;
  alwaysOnTop: boolean;
  onLanguage(code: string): void;
  onTheme(theme: Theme): void;
  onAlwaysOnTop(onTop: boolean): void;
  // The account pages: the account page (sign-in and subscription), the devices page, the
  // agent-service page; the password reset and sign-out flows when the account pages offer them.
  onOpenAccount(): void;
  onOpenDevices(): void;
  onOpenAgents(): void;
  onResetPassword?(): void;
  onSignOut?(): void;
}

function storedCloseBehaviour(): CloseBehaviour {
  const value = readStored(StorageKeys.closeChoice);
  return value === "tray" || value === "exit" ? value : "ask";
}

export function SettingsPage(props: SettingsPageProps) {
  const { t, conn, machine, settings, controller } = props;
  // Read at every render: the close dialog may remember a choice while this page is shown.
  const closeBehaviour = storedCloseBehaviour();
  const [, rerender] = useState(0);
  const connectionBusy = isBusyLook(conn);
  const limit = deviceLimit(conn.maxDevices);
  const routeCount = conn.importedRoutes.length + conn.accountRoutes.length;

  const chooseCloseBehaviour = (value: CloseBehaviour) => {
    if (value === "ask") removeStored(StorageKeys.closeChoice);
    else writeStored(StorageKeys.closeChoice, value);
    rerender((n) => n + 1);
  };

  const chooseChainExit = (id: string) => {
    machine.setChainExit(id);
    machine.showError("");
    machine.showNotice(
      id
        ? t("链式代理将在下次连接时生效。", "Chain proxy will apply on the next connection.")
        : t("链式代理已关闭，下次连接生效。", "Chain proxy is off for the next connection."),
    );
  };

  return (
    <div class="settings-page">
      <header class="settings-heading">
        <p class="settings-kicker">{t("MIVRA / 账户", "MIVRA / ACCOUNT")}</p>
        <h1>{t("设置", "Settings")}</h1>
        <p>{t("账户、连接和应用设置", "Account, connection and app settings")}</p>
      </header>

      <IdentityRow {...props} />

      <section class="settings-overview" aria-label={t("账户概览", "Account overview")}>
        <h2 class="visually-hidden">{t("账户概览", "Account overview")}</h2>
        <div class="overview-cell">
          <span>{t("可用线路", "Routes")}</span>
          <strong>{t(routeCount + " 条", String(routeCount))}</strong>
          <small>{t("全球高速", "Global routes")}</small>
        </div>
        <div class="overview-cell">
          <span>{t("同时在线", "Online limit")}</span>
          <strong>
            {limit ?? UNKNOWN_COUNT}
            {limit !== null && <em>{t("台", "max")}</em>}
          </strong>
          <small>{t("多端通用", "All devices")}</small>
        </div>
      </section>

      <SettingsGroup index="01" title={t("账户", "Account")}>
        <SettingsRow
          name="subscription"
          icon="link"
          title={t("订阅与账户", "Subscription & account")}
          note={t("管理订阅链接和登录信息", "Manage subscription and sign-in details")}
          onOpen={props.onOpenAccount}
        />
        <SettingsRow
          name="devices"
          icon="device"
          title={t("设备管理", "Device management")}
          note={
            limit === null
              ? t("同时在线设备上限未知", "Device limit unknown")
              : t("电脑、平板、手机最多 " + limit + " 台同时在线", "Up to " + limit + " PCs, tablets & phones online")
          }
          onOpen={props.onOpenDevices}
        />
      </SettingsGroup>

      <SettingsGroup
        index="02"
        title={t("连接策略", "Connection")}
        note={t("控制分流和更新本机可用线路。", "Control traffic routing and refresh available routes.")}
      >
        <SettingsRow
          name="smart-split"
          icon="route"
          title={t("智能分流", "Smart routing")}
          note={t(
            "国内域名和 IP 直连，其余流量通过 VPN。",
            "Domains and IPs in China (mainland) go direct; other traffic uses VPN.",
          )}
        >
          <Switch
            label={t("智能分流", "Smart routing")}
            on={conn.smartSplit}
            onToggle={() => void machine.toggleSmartSplit()}
          />
        </SettingsRow>
        <SettingsRow
          name="tunnel-status"
          icon="activity"
          title={t("连接状态", "Tunnel status")}
          note={
            conn.connected
              ? conn.tunnelMode === "tun"
                ? t("系统隧道已连接", "System tunnel connected")
                : t("系统代理已连接", "System proxy connected")
              : t("系统隧道当前未连接", "System tunnel is disconnected")
          }
        >
          <Badge tone={conn.connected ? "accent" : "muted"}>
            {conn.connected ? t("已连接", "CONNECTED") : t("待机", "IDLE")}
          </Badge>
        </SettingsRow>
        <SettingsRow
          name="refresh-routes"
          icon="refresh"
          title={t("刷新线路", "Refresh routes")}
          note={t("重新读取账户线路和本机订阅缓存。", "Reload account routes and the local subscription.")}
        >
          <button
            type="button"
            class="settings-button"
            disabled={conn.formBusy}
            onClick={() => void machine.refreshRoutes()}
          >
            {conn.formBusy ? t("刷新中", "Refreshing") : t("刷新", "Refresh")}
          </button>
        </SettingsRow>
        <SettingsRow
          name="rule-sets"
          icon="list"
          title={t("国内分流规则", "China (mainland) routing rules")}
          note={t(
            "当前内置 " + BUILT_IN_DOMAIN_RULES + " 条域名规则；更新后会在需要时恢复连接。",
            BUILT_IN_DOMAIN_RULES + " built-in domain rules. The tunnel may reconnect after an update.",
          )}
        >
          <button
            type="button"
            class="settings-button"
            disabled={conn.formBusy || connectionBusy}
            onClick={() => void controller.updateRuleSets()}
          >
            {conn.formBusy ? t("更新中", "Updating") : t("检查更新", "Update")}
          </button>
        </SettingsRow>
        <TunnelModeRow {...props} connectionBusy={connectionBusy} />
        <SettingsRow
          name="adblock"
          icon="shield"
          title={t("广告与跟踪拦截", "Ad & tracker blocking")}
          note={t(
            "连接时拦截部分广告和跟踪域名；更改会重新连接。",
            "Block some ad and tracker domains while connected. Changes reconnect the VPN.",
          )}
        >
          <button
            type="button"
            class="settings-button"
            disabled={settings.adblockBusy || connectionBusy}
            onClick={() => controller.openAdblockDialog()}
          >
            {t("管理", "Manage")}
          </button>
          <Switch
            label={t("广告与跟踪拦截", "Ad & tracker blocking")}
            on={settings.adblockEnabled}
            disabled={settings.adblockBusy || connectionBusy}
            onToggle={() => void controller.saveAdblockSettings(!settings.adblockEnabled, settings.adblockAllowlist)}
          />
        </SettingsRow>
        <SettingsRow
          name="mainland"
          icon="location"
          title={t("大陆代理线路", "China (mainland) proxy routes")}
          note={t(
            "大陆线路需要专属节点和可用性监测，暂未开放。",
            "China (mainland) routes need dedicated nodes and availability monitoring; not available yet.",
          )}
        >
          <Badge>{t("规划中", "PLANNED")}</Badge>
        </SettingsRow>
        <ChainRow {...props} connectionBusy={connectionBusy} onChoose={chooseChainExit} />
        <AgentServiceRow {...props} />
      </SettingsGroup>

      <SettingsGroup
        index="03"
        title={t("应用偏好", "App preferences")}
        note={t("这些选择仅保存在本机。", "These preferences are stored on this device.")}
      >
        <SettingsRow
          name="startup"
          icon="startup"
          title={t("开机启动", "Launch at startup")}
          note={t("登录系统后自动打开 MIVRA。", "Open MIVRA when you sign in.")}
        >
          <Switch
            label={t("开机启动", "Launch at startup")}
            on={settings.startupEnabled}
            disabled={settings.startupSaving}
            onToggle={() => void controller.setStartup(!settings.startupEnabled)}
          />
        </SettingsRow>
        <SettingsRow
          name="auto-connect"
          icon="play"
          title={t("启动时自动连接", "Connect on launch")}
          note={t("启动后尝试连接当前可用线路。", "Connect to the current available route after startup.")}
        >
          <Switch
            label={t("启动时自动连接", "Connect on launch")}
            on={settings.autoConnect}
            onToggle={() => controller.setAutoConnect(!settings.autoConnect)}
          />
        </SettingsRow>
        <SettingsRow
          name="language"
          icon="language"
          title={t("显示语言", "Language")}
          note={t("设置应用界面语言。", "Choose the interface language.")}
        >
          <select
            class="settings-select"
            aria-label={t("显示语言", "Language")}
            value={props.language}
            onChange={(e) => props.onLanguage((e.target as HTMLSelectElement).value)}
          >
            {languageMenuOrder(props.language).map((row) => (
              <option key={row.code} value={row.code} lang={row.htmlLang}>
                {row.label}
              </option>
            ))}
          </select>
        </SettingsRow>
        <SettingsRow
          name="theme"
          icon="theme"
          title={t("外观主题", "Appearance")}
          note={t("跟随系统或固定使用浅色、深色。", "Follow the system or choose light or dark.")}
        >
          <Segmented
            label={t("外观主题", "Appearance")}
            value={props.theme}
            options={[
              ["system", t("系统", "Auto")],
              ["light", t("浅色", "Light")],
              ["dark", t("深色", "Dark")],
            ]}
            onChoose={props.onTheme}
          />
        </SettingsRow>
        <SettingsRow
          name="always-on-top"
          icon="pin"
          title={t("窗口置顶", "Keep on top")}
          note={t("让 MIVRA 窗口显示在其他窗口上方。", "Keep MIVRA above other windows.")}
        >
          <Switch
            label={t("窗口置顶", "Keep on top")}
            on={props.alwaysOnTop}
            onToggle={() => props.onAlwaysOnTop(!props.alwaysOnTop)}
          />
        </SettingsRow>
        <SettingsRow
          name="close-behaviour"
          icon="power"
          title={t("关闭窗口时", "When closing the window")}
          note={t("每次询问，或记住最小化到托盘、直接退出。", "Ask each time, or always minimize to the tray or quit.")}
        >
          <Segmented
            label={t("关闭窗口时", "When closing the window")}
            value={closeBehaviour}
            options={[
              ["ask", t("询问", "Ask")],
              ["tray", t("托盘", "Tray")],
              ["exit", t("退出", "Quit")],
            ]}
            onChoose={chooseCloseBehaviour}
          />
        </SettingsRow>
      </SettingsGroup>

      <SettingsGroup
        index="04"
        title={t("支持与关于", "Support & about")}
        note={t("需要帮助、报告问题或查看应用版本。", "Get help, report an issue or check the app version.")}
      >
        <SettingsRow
          name="reset-password"
          icon="lock"
          title={t("修改密码", "Reset password")}
          note={
            conn.account?.email
              ? t("通过找回邮箱验证后设置新密码。", "Verify your recovery email to set a new password.")
              : t("需要先绑定找回邮箱。", "Link a recovery email first.")
          }
          onOpen={props.onResetPassword ?? props.onOpenAccount}
        />
        <SettingsRow
          name="help"
          icon="help"
          title={t("帮助中心", "Help center")}
          note={t("连接失败、线路刷新和诊断说明。", "Connection, route refresh and diagnostic guidance.")}
          onOpen={() => controller.openDialog("help")}
        />
        <SettingsRow name="contact" icon="mail" title={t("联系支持", "Contact support")}>
          <a class="settings-link" href={`mailto:${SUPPORT_EMAIL}`}>
            {SUPPORT_EMAIL}
          </a>
        </SettingsRow>
        <SettingsRow
          name="diagnostics"
          icon="diagnostics"
          title={t("连接诊断", "Connection diagnostics")}
          note={t(
            "复制不含账号、订阅和节点配置的摘要。",
            "Copy a summary without account, subscription or node configuration.",
          )}
          onOpen={() => void controller.copyDiagnostics()}
        />
        <SettingsRow
          name="updates"
          icon="arrow"
          title={t("检查更新", "Check for updates")}
          note={t("当前版本", "Current version") + " v" + props.appVersion}
          disabled
        >
          <Badge>{t("检查更新", "Check for updates")}</Badge>
        </SettingsRow>
        <SettingsRow
          name="about"
          icon="info"
          title={t("关于MIVRA", "About MIVRA")}
          note={t("应用版本与项目说明", "App version and project information")}
          onOpen={() => controller.openDialog("about")}
        />
      </SettingsGroup>

      {props.onSignOut && conn.account && !conn.account.isGuest && (
        <button
          type="button"
          class="settings-sign-out"
          disabled={conn.formBusy || connectionBusy}
          onClick={props.onSignOut}
        >
          {t("退出登录", "Sign out")}
        </button>
      )}

      {settings.dialog === "adblock" && <AdblockDialog t={t} conn={conn} settings={settings} controller={controller} />}
      {settings.dialog === "help" && <HelpDialog t={t} onClose={() => controller.openDialog("none")} />}
      {settings.dialog === "about" && (
        <AboutDialog
          t={t}
          appVersion={props.appVersion}
          platform={conn.platform}
          onClose={() => controller.openDialog("none")}
        />
      )}
    </div>
  );
}

function IdentityRow({ t, conn, onOpenAccount }: SettingsPageProps) {
  const account = conn.account;
  const guest = account?.isGuest === true;
  const signedIn = Boolean(conn.token && account);
  // A stored session the account server has not confirmed yet is not a sign-out.
  const offline = !conn.token && conn.accountOffline;
  const confirming = !conn.token && !offline && conn.accountConfirming;
  const shownName = guest
    ? t("游客账户", "Guest account")
    : account?.username ||
      account?.email ||
      (offline ? t("账户离线", "Account offline") : confirming ? t("账户", "Account") : t("未登录", "Signed out"));
  const initial = !guest && signedIn ? (account?.username || account?.email || "").trim().charAt(0).toUpperCase() : "";
  const below = guest
    ? t("支持激活码一键登录，或绑定账号多端同步", "Sign in with activation code or link an account")
    : offline
      ? t("无法连接账户服务器，正在重试…", "Cannot reach the account server, retrying…")
      : confirming
        ? t("正在连接账户服务器…", "Contacting the account server…")
        : (account?.email ?? "");
  const badge = guest
    ? t("激活码 / 登录", "SIGN IN")
    : signedIn
      ? t("已登录", "ACTIVE")
      : offline
        ? t("离线", "OFFLINE")
        : confirming
          ? ""
          : t("去登录", "SIGN IN");
  return (
    <button type="button" class="settings-identity" onClick={onOpenAccount}>
      <span class="identity-avatar" aria-hidden="true">
        {initial || <Icon name="user" />}
      </span>
      <span class="text-stack identity-text">
        <strong>{shownName}</strong>
        {below && <small>{below}</small>}
      </span>
      {badge && <Badge tone={signedIn && !guest ? "accent" : "warn"}>{badge}</Badge>}
    </button>
  );
}

function TunnelModeRow({ t, conn, machine, connectionBusy }: SettingsPageProps & { connectionBusy: boolean }) {
  const proxy = conn.tunnelMode === "proxy";
  const label = conn.tunnelSwitching
    ? t("切换中", "Switching")
    : proxy
      ? t("系统代理 · 升TUN", "Proxy · Use TUN")
      : t("系统隧道 · 切代理", "TUN · Use Proxy");
  return (
    <SettingsRow
      name="tunnel-mode"
      icon="globe"
      title={t("兼容模式", "Tunnel mode")}
      note={
        proxy
          ? t(
              "系统代理接管浏览器与常用桌面应用（免管理员授权即连）。",
              "System proxy routes browser and desktop app traffic without admin prompts.",
            )
          : t(
              "当前使用系统 VPN 隧道，终端与全系统流量由虚拟网卡接管。",
              "The system VPN tunnel routes traffic from terminal and all apps.",
            )
      }
    >
      <button
        type="button"
        class="settings-button"
        disabled={conn.tunnelSwitching || connectionBusy}
        onClick={() => void machine.switchTunnelMode(proxy ? "tun" : "proxy")}
      >
        {label}
      </button>
    </SettingsRow>
  );
}

function ChainRow(props: SettingsPageProps & { connectionBusy: boolean; onChoose(id: string): void }) {
  const { t, conn, language } = props;
  const note = t(
    "当前线路作为入口，导入线路作为出口；更改在下次连接时生效。",
    "The current route is the entry and an imported route the exit; a change applies on the next connection.",
  );
  if (conn.importedRoutes.length === 0) {
    return (
      <SettingsRow name="chain" icon="arrow" title={t("链式代理", "Chain proxy")} note={note}>
        <button type="button" class="settings-button" onClick={props.onOpenAccount}>
          {t("导入线路", "Import")}
        </button>
      </SettingsRow>
    );
  }
  const choices = chainExitChoices(conn);
  const shown = choices.some((route) => route.id === conn.chainExitId) ? conn.chainExitId : "";
  const labels = routeLabelsOf(conn, language);
  return (
    <SettingsRow name="chain" icon="arrow" title={t("链式代理", "Chain proxy")} note={note}>
      <select
        class="settings-select"
        aria-label={t("链式代理出口", "Chain exit route")}
        title={t("链式代理出口", "Chain exit route")}
        disabled={props.connectionBusy}
        value={shown}
        onChange={(e) => props.onChoose((e.target as HTMLSelectElement).value)}
      >
        <option value="">{t("关闭", "Off")}</option>
        {choices.map((route) => (
          <option key={route.id} value={route.id}>
            {labels.get(route.id) ?? route.id}
          </option>
        ))}
      </select>
    </SettingsRow>
  );
}

function AgentServiceRow({ t, settings, onOpenAgents }: SettingsPageProps) {
  const mcp = settings.mcp;
  const note = mcp.running
    ? t(
        "运行中 (127.0.0.1:" +
          mcp.port +
          ") · " +
          mcp.activeAgents +
          " 个授权 Agent · " +
          mcp.customRules +
          " 条自定义分流规则",
        "Running (127.0.0.1:" +
          mcp.port +
          ") · " +
          englishCount(mcp.activeAgents, "agent") +
          " · " +
          englishCount(mcp.customRules, "custom rule"),
      )
    : t(
        "默认关闭。开启后，Claude Code、Codex 等本机 AI Agent 可以读取连接状态、诊断连接并管理分流规则。",
        "Off by default. Once on, local AI agents such as Claude Code or Codex can read the status, diagnose connections and manage routing rules.",
      );
  const badge =
    mcp.pendingConfirmations > 0 ? (
      <Badge tone="warn">{t(mcp.pendingConfirmations + " 待确认", mcp.pendingConfirmations + " PENDING")}</Badge>
    ) : mcp.running ? (
      <Badge tone="accent">{t("已开启", "ACTIVE")}</Badge>
    ) : (
      <Badge>{t("管理", "CONFIGURE")}</Badge>
    );
  return (
    <SettingsRow
      name="agent-service"
      icon="zap"
      title={t("本地 MCP（AI Agent 控制）", "Local MCP (AI Agent Control)")}
      note={note}
      onOpen={onOpenAgents}
    >
      {badge}
    </SettingsRow>
  );
}
