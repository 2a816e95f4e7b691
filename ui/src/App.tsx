import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { McpPanel } from "./agent/McpPanel.tsx";
import { Icon } from "./components/Icon.tsx";
import { BrandMark } from "./components/BrandMark.tsx";
import { CloseDialog, type CloseChoice } from "./components/CloseDialog.tsx";
import { ConnectionStage } from "./components/ConnectionStage.tsx";
import { MiniBar } from "./components/MiniBar.tsx";
import { RoutePicker } from "./components/RoutePicker.tsx";
import { SubscriptionPanel } from "./components/SubscriptionPanel.tsx";
import { SettingsPage, type Theme } from "./settings/SettingsPage.tsx";
import { useSettings } from "./settings/useSettings.ts";
import { useConnection } from "./connection/useConnection.ts";
import { AccountDetailsPage, cardMessage, showsProfile } from "./account/AccountDetailsPage.tsx";
import { DevicesPage } from "./account/DevicesPage.tsx";
import { useAccountPages } from "./account/useAccountPages.ts";
import { keptSession } from "./account/controller.ts";
import { routeLabel, stageHint } from "./connection/labels.ts";
import { routeNameInText } from "./connection/common.ts";
import { allRoutes, findRoute, isImportedRouteId, shownLatency } from "./connection/routes.ts";
import { languageInfo, isRtl } from "./i18n/languages.ts";
import { languageMenuOrder } from "./i18n/detect.ts";
import { translate } from "./i18n/translate.ts";
import type { Translate } from "./i18n/types.ts";
import { useLanguage } from "./i18n/useLanguage.ts";
import { noticeClearsItself, noticeLifetimeMs, ownMessageText } from "./notice.ts";
import { ignoreFailure, insideShell, listenShellEvent, shellApi, shellAppVersion } from "./shell.ts";
import { StorageKeys, readStored, writeStored } from "./storage.ts";
import { formatElapsed } from "./util.ts";
import { version } from "../package.json";

export type Tab = "connection" | "account" | "account-details" | "devices" | "mcp";

const MINI_COLLAPSE_DELAY_MS = 140;
const APP_VERSION = version;

// The menu item a key moves the focus to: the next or the previous one (wrapping round), the
// first or the last.
function menuItemFor(key: string, items: HTMLElement[], focus: Element | null): HTMLElement | null {
  if (items.length === 0) return null;
  const at = items.indexOf(focus as HTMLElement);
  if (key === "ArrowDown") return items[(at + 1) % items.length];
  if (key === "ArrowUp") return items[at <= 0 ? items.length - 1 : at - 1];
  if (key === "Home") return items[0];
  if (key === "End") return items[items.length - 1];
  return null;
}

function storedTheme(): Theme {
  const value = readStored(StorageKeys.theme);
  return value === "light" || value === "dark" ? value : "system";
}

function queryFlag(name: string): boolean {
  try {
    return new URLSearchParams(window.location.search).get(name) === "1";
  } catch {
    return false;
  }
}

function qira() {
  return window.qira!;
}

export function App() {
  const shell = insideShell();
  const [tab, setTab] = useState<Tab>("connection");
  const [language, setLanguage] = useLanguage();
  const [theme, setTheme] = useState<Theme>(storedTheme);
  const [alwaysOnTop, setAlwaysOnTop] = useState(() => readStored(StorageKeys.alwaysOnTop) === "true");
  const [languageMenuOpen, setLanguageMenuOpen] = useState(false);
  const [closeDialogOpen, setCloseDialogOpen] = useState(false);
  const [closeChoice, setCloseChoice] = useState<CloseChoice>("tray");
  const [rememberClose, setRememberClose] = useState(false);
  const [mini, setMini] = useState(() => queryFlag("mini"));
  const [miniHover, setMiniHover] = useState(() => queryFlag("miniHover"));
  // The keyboard focus is in the mini bar: its drawer opens as it does under the pointer.
  const [miniFocus, setMiniFocus] = useState(false);
  const [appVersion, setAppVersion] = useState(APP_VERSION);

  const [routeListOpen, setRouteListOpen] = useState(false);

  const t: Translate = useCallback((zh, en) => translate(language, zh, en), [language]);
  const [conn, machine] = useConnection({ t, language, mini, appVersion });
  const [settings, settingsController] = useSettings(machine, { t, appVersion });
  const { notice, error } = conn;
  const [pages, accounts] = useAccountPages({ machine, conn, t, language, tab, setTab });
  // Removing the subscription stops a tunnel that runs on one of its routes, so that asks first.
  const removeSubscription = async () => {
    const stopsTunnel = conn.connected && isImportedRouteId(conn.selectedRouteId);
    const question = t(
      "移除订阅会断开当前使用其线路的 VPN 连接。确定要移除吗？",
      "Removing the subscription disconnects the VPN, which runs on one of its routes. Remove it?",
    );
    if (stopsTunnel && !(await accounts.confirmChoice(question))) return;
    await machine.removeImportedSubscription();
  };
  const showNotice = (text: string) => machine.showNotice(text);
  const clearNotices = () => {
    machine.showNotice("");
    machine.showError("");
  };

  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mainRef = useRef<HTMLElement>(null);
  const routeTriggerRef = useRef<HTMLButtonElement>(null);
  const languageMenuRef = useRef<HTMLDivElement>(null);
  const miniSent = useRef<{ expanded: boolean; alwaysOnTop: boolean } | null>(null);
  // The close flow runs from a shell event listener registered once; it reads the latest state here.
  const live = useRef({ mini, alwaysOnTop });
  live.current = { mini, alwaysOnTop };

  const cancelHover = () => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
  };

  // Start-up: the shell's close request and version, and the news that this page was loaded again
  // because the last one's renderer ended.
  useEffect(() => {
    if (!shell) return;
    const unlisten = listenShellEvent("close-requested", () => requestCloseRef.current());
    const unlistenRestored = listenShellEvent("page-restored", () =>
      machine.showNotice(t("页面意外停止，已重新载入。", "The page stopped unexpectedly and was loaded again.")),
    );
    shellAppVersion()
      .then((version) => typeof version === "string" && version && setAppVersion(version))
      .catch(() => undefined);
    return () => {
      unlisten();
      unlistenRestored();
    };
  }, []);

  // A request an agent makes for the user's approval is announced on whatever page is open, so
  // the agent service's state is followed from the start, not only on its own page.
  useEffect(() => {
    if (!shell) return;
    void settingsController.refreshMcp();
    return listenShellEvent("mcp-state-changed", () => void settingsController.refreshMcp());
  }, []);

  // The document's language, theme and mini mode are set before the first frame the page draws, so
  // it is drawn once, in the right colours.
  // Language: storage, document attributes, window title and tray labels.
  useLayoutEffect(() => {
    writeStored(StorageKeys.language, language);
    writeStored(StorageKeys.languageCopy, language);
    const root = document.documentElement;
    root.lang = languageInfo(language).htmlLang;
    root.dir = isRtl(language) ? "rtl" : "ltr";
    root.dataset.lang = language;
    document.title = "MIVRA";
    if (shell) {
      ignoreFailure(() => shellApi()!.setTitle("MIVRA"));
      ignoreFailure(() => qira().setTrayLanguage(language));
    }
  }, [language]);

  // Theme, re-applied when the system's preference changes.
  useLayoutEffect(() => {
    writeStored(StorageKeys.theme, theme);
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = () => {
      const dark = theme === "dark" || (theme === "system" && query.matches);
      document.documentElement.dataset.theme = dark ? "dark" : "light";
    };
    apply();
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme]);

  // Always on top; in mini mode the core keeps the bar on top itself.
  useEffect(() => {
    writeStored(StorageKeys.alwaysOnTop, alwaysOnTop ? "true" : "false");
    if (shell && !live.current.mini) ignoreFailure(() => shellApi()!.setAlwaysOnTop(alwaysOnTop));
  }, [alwaysOnTop]);

  // Notices clear themselves once there was time to read them; warnings and errors stay.
  useEffect(() => {
    if (conn.noticeStays || !noticeClearsItself(notice)) return;
    const timer = setTimeout(() => machine.showNotice(""), noticeLifetimeMs(ownMessageText(notice, t)));
    return () => clearTimeout(timer);
  }, [notice, conn.noticeStays]);

  useLayoutEffect(() => {
    document.documentElement.classList.toggle("is-mini-mode", mini);
  }, [mini]);

  const miniExpanded =
    miniHover ||
    miniFocus ||
    conn.miniHeld ||
    conn.routeTesting ||
    conn.phase === "connecting" ||
    conn.phase === "reconnecting" ||
    conn.phase === "canceling";
  useEffect(() => {
    if (!mini) {
      miniSent.current = null;
      return;
    }
    const last = miniSent.current;
    if (last && last.expanded === miniExpanded && last.alwaysOnTop === alwaysOnTop) return;
    miniSent.current = { expanded: miniExpanded, alwaysOnTop };
    ignoreFailure(() => qira().setMiniMode(true, miniExpanded, alwaysOnTop));
  }, [mini, miniExpanded, alwaysOnTop]);

  useEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
    if (tab === "account" || tab === "mcp") void settingsController.refreshMcp();
  }, [tab]);

  // The connection page shown while signed in without account routes loads them.
  useEffect(() => {
    if (tab === "connection" && conn.token && conn.accountRoutes.length === 0)
      void machine.loadAccountNodes(conn.token);
  }, [tab, conn.token]);

  // The language list closes on a press outside it or on Escape. The listeners are in
  // place as soon as the list is shown, not a frame later, so a quick Escape is not lost.
  // As a menu it takes the focus on its current language, the arrows, Home and End move
  // through it, and when it closes with the focus inside, the focus goes back to its button.
  useLayoutEffect(() => {
    if (!languageMenuOpen) return;
    const switcher = languageMenuRef.current;
    const items = () => [...(switcher?.querySelectorAll<HTMLElement>(".language-item") ?? [])];
    (items().find((item) => item.getAttribute("aria-checked") === "true") ?? items()[0])?.focus();
    const onPointer = (e: MouseEvent) => {
      if (switcher && !switcher.contains(e.target as Node)) setLanguageMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setLanguageMenuOpen(false);
      else {
        const next = menuItemFor(e.key, items(), document.activeElement);
        if (!next) return;
        e.preventDefault();
        next.focus();
      }
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
      const focus = document.activeElement;
      if (!focus || focus === document.body || switcher?.querySelector(".language-menu")?.contains(focus))
        switcher?.querySelector<HTMLElement>(".language-button")?.focus();
    };
  }, [languageMenuOpen]);

  // A control to take the focus once the next render has built it, when a change takes the
  // focused control away (the focus would otherwise fall to the page's body).
  const pendingFocus = useRef<string | null>(null);
  // After a sign-in the form is gone: the focus goes on to the signed-in account's card.
  const signInShown = useRef(false);
  const signInCardShown = tab === "account-details" && !showsProfile(pages, conn.token, conn.account);
  useEffect(() => {
    if (signInShown.current && !signInCardShown && tab === "account-details")
      pendingFocus.current = ".user-card button";
    signInShown.current = signInCardShown;
  });
  useEffect(() => {
    const selector = pendingFocus.current;
    if (!selector) return;
    pendingFocus.current = null;
    const focus = document.activeElement;
    if (!focus || focus === document.body) document.querySelector<HTMLElement>(selector)?.focus();
  });

  const showTab = (next: Tab) => {
    pendingFocus.current = ".bottom-nav .nav-tab.is-active";
    setTab(next);
  };

  const leaveMiniMode = () => {
    pendingFocus.current = ".title-actions .mini-enter";
    setMiniFocus(false);
    cancelHover();
    machine.releaseMiniHold();
    setMiniHover(false);
    setMini(false);
    ignoreFailure(() => qira().setMiniMode(false, false, live.current.alwaysOnTop));
  };

  const enterMiniMode = () => {
    pendingFocus.current = ".mini-bar .mini-restore";
    cancelHover();
    setLanguageMenuOpen(false);
    setRouteListOpen(false);
    setMiniHover(false);
    setMini(true);
    miniSent.current = { expanded: false, alwaysOnTop };
    ignoreFailure(() => qira().setMiniMode(true, false, alwaysOnTop));
  };

  const closeTo = (choice: CloseChoice) => {
    ignoreFailure(() => (choice === "tray" ? qira().close() : qira().exit()));
  };

  const requestClose = () => {
    const remembered = readStored(StorageKeys.closeChoice);
    if (shell && (remembered === "tray" || remembered === "exit")) {
      closeTo(remembered);
      return;
    }
    if (live.current.mini) leaveMiniMode();
    setCloseChoice("tray");
    setRememberClose(false);
    setCloseDialogOpen(true);
  };
  const requestCloseRef = useRef(requestClose);
  requestCloseRef.current = requestClose;

  const confirmClose = () => {
    if (rememberClose) writeStored(StorageKeys.closeChoice, closeChoice);
    if (shell) closeTo(closeChoice);
    else
      showNotice(
        closeChoice === "tray"
          ? t(
              "预览模式：最小化到托盘仅在桌面应用中生效。",
              "Preview mode: minimizing to the tray only works in the desktop app.",
            )
          : t("预览模式：退出操作仅在桌面应用中生效。", "Preview mode: quitting only works in the desktop app."),
      );
    setCloseDialogOpen(false);
  };

  const startDrag = (e: MouseEvent) => {
    if (!shell || e.button !== 0) return;
    if ((e.target as Element).closest("button, input, a, [role=menu]")) return;
    ignoreFailure(() => shellApi()!.startDragging());
  };

  const chooseLanguage = (code: string) => {
    setLanguage(code);
    setLanguageMenuOpen(false);
  };

  // The sign-in card shows its own form's messages beside the form; every other message (a
  // subscription's, the connection's) is in the bar.
  const cardError = signInCardShown ? cardMessage(accounts, error) : "";
  const cardNotice = signInCardShown ? cardMessage(accounts, notice) : "";
  const barError = cardError ? "" : error;
  const barNotice = cardNotice ? "" : notice;
  const noticeBar = (barError || barNotice) && (
    <div class={`notice-bar${barError ? " is-error" : ""}`} role={barError ? "alert" : "status"}>
      <span class="notice-text">{ownMessageText(barError || barNotice, t)}</span>
      <button
        type="button"
        class="notice-close"
        aria-label={t("关闭提示", "Dismiss notice")}
        title={t("关闭提示", "Dismiss notice")}
        onClick={clearNotices}
      >
        ×
      </button>
    </div>
  );

  const closeDialog = closeDialogOpen && (
    <CloseDialog
      t={t}
      choice={closeChoice}
      remember={rememberClose}
      onChoice={setCloseChoice}
      onRemember={setRememberClose}
      onCancel={() => setCloseDialogOpen(false)}
      onConfirm={confirmClose}
    />
  );

  const label = routeLabel(conn, language, t);
  const routeNameOf = (id: string) => {
    const route = findRoute(conn, id);
    return route ? routeNameInText(conn, route, language) : undefined;
  };
  const elapsedLabel = formatElapsed(conn.elapsedSeconds);
  const toggleConnection = () => void machine.toggleConnection();
  const toggleSmartSplit = () => void machine.toggleSmartSplit();

  const chooseRoute = useCallback((id: string) => {
    setRouteListOpen(false);
    void machine.selectRoute(id);
  }, []);

  if (mini) {
    const firstRoute = allRoutes(conn)[0]?.id ?? "";
    return (
      <MiniBar
        t={t}
        expanded={miniExpanded}
        phase={conn.phase}
        connected={conn.connected}
        busy={conn.busy}
        routeTesting={conn.routeTesting}
        smartSplit={conn.smartSplit}
        miniNote={conn.miniNote}
        routeLabel={label}
        latency={conn.latencies[conn.selectedRouteId || firstRoute]}
        elapsedLabel={elapsedLabel}
        onToggle={toggleConnection}
        onRestore={leaveMiniMode}
        onTestRoute={() => void machine.runRouteTest(true)}
        onToggleSmartSplit={toggleSmartSplit}
        onClose={requestClose}
        onMouseEnter={() => {
          cancelHover();
          setMiniHover(true);
        }}
        onMouseLeave={() => {
          cancelHover();
          hoverTimer.current = setTimeout(() => setMiniHover(false), MINI_COLLAPSE_DELAY_MS);
        }}
        onMouseDown={startDrag}
        onKeyboardFocus={setMiniFocus}
      />
    );
  }

  const openRouteList = () => {
    if (!routeListOpen && conn.token && conn.accountRoutes.length === 0) void machine.loadAccountNodes(conn.token);
    setRouteListOpen(!routeListOpen);
  };
  const current = languageInfo(language);
  const accountTab = tab !== "connection";
  return (
    <div class="app-shell">
      <header class="title-bar" data-drag-region onMouseDown={startDrag}>
        <div class="brand">
          <BrandMark class="brand-logo" />
          <span class="brand-name">MIVRA</span>
        </div>
        <div class="title-actions">
          <div class="language-switch" ref={languageMenuRef}>
            <button
              type="button"
              class="language-button"
              title={t("快速切换语言", "Switch language")}
              aria-haspopup="menu"
              aria-expanded={languageMenuOpen}
              onClick={() => setLanguageMenuOpen(!languageMenuOpen)}
            >
              <Icon name="language" />
              <span>{current.short}</span>
            </button>
            {languageMenuOpen && (
              <div class="language-menu" role="menu">
                {languageMenuOrder(language).map((row) => (
                  <button
                    type="button"
                    role="menuitemradio"
                    aria-checked={row.code === language}
                    class="language-item"
                    key={row.code}
                    lang={row.htmlLang}
                    onClick={() => chooseLanguage(row.code)}
                  >
                    <span>{row.label}</span>
                    {row.code === language && <span class="language-check">✓</span>}
                  </button>
                ))}
              </div>
            )}
          </div>
          <button
            type="button"
            class="icon-button mini-enter"
            title={t("迷你小窗模式", "Mini floating bar")}
            aria-label={t("迷你小窗模式", "Mini floating bar")}
            onClick={enterMiniMode}
          >
            <Icon name="miniWindow" />
          </button>
          {shell && (
            <button
              type="button"
              class={`icon-button${alwaysOnTop ? " is-active" : ""}`}
              aria-pressed={alwaysOnTop}
              title={alwaysOnTop ? t("取消窗口置顶", "Unpin window") : t("窗口置顶", "Keep window on top")}
              aria-label={alwaysOnTop ? t("取消窗口置顶", "Unpin window") : t("窗口置顶", "Keep window on top")}
              onClick={() => setAlwaysOnTop(!alwaysOnTop)}
            >
              <Icon name="pin" />
            </button>
          )}
          <button
            type="button"
            class="icon-button"
            title={t("最小化", "Minimize")}
            aria-label={t("最小化", "Minimize")}
            onClick={() => ignoreFailure(() => qira().minimize())}
          >
            −
          </button>
          <button
            type="button"
            class="icon-button window-close"
            title={t("关闭", "Close")}
            aria-label={t("关闭", "Close")}
            onClick={requestClose}
          >
            ×
          </button>
        </div>
      </header>
      <main class="main-area" data-page={tab} data-notice={noticeBar ? "" : undefined} ref={mainRef}>
        {noticeBar}
        {tab !== "mcp" && settings.mcp.pendingConfirmations > 0 && (
          <div class="notice-bar approval-bar" role="alert">
            <span class="notice-text">
              {t("有 Agent 请求等待您的批准", "An agent request is waiting for your approval")}
            </span>
            <button type="button" class="button primary approval-open" onClick={() => setTab("mcp")}>
              {t("查看请求", "Review request")}
            </button>
          </div>
        )}
        <section class={`page page-${tab}`} data-page={tab} data-version={appVersion}>
          {tab === "connection" ? (
            <ConnectionStage
              t={t}
              phase={conn.phase}
              connected={conn.connected}
              busy={conn.busy}
              elapsedLabel={elapsedLabel}
              hint={stageHint(conn, t)}
              routeLabel={label}
              latency={shownLatency(conn)}
              routeListOpen={routeListOpen}
              routeTesting={conn.routeTesting}
              smartSplit={conn.smartSplit}
              routeTriggerRef={routeTriggerRef}
              onToggle={toggleConnection}
              onOpenRoutes={openRouteList}
              onToggleSmartSplit={toggleSmartSplit}
              onTestRoute={() => void machine.runRouteTest(false)}
            />
          ) : tab === "account" ? (
            <SettingsPage
              t={t}
              language={language}
              appVersion={appVersion}
              conn={conn}
              machine={machine}
              settings={settings}
              controller={settingsController}
              theme={theme}
              alwaysOnTop={alwaysOnTop}
              onLanguage={setLanguage}
              onTheme={setTheme}
              onAlwaysOnTop={setAlwaysOnTop}
              onOpenAccount={() => accounts.openAccountDetails(true)}
              onOpenDevices={() => void accounts.loadDevices()}
              onResetPassword={() => accounts.startPasswordReset()}
              onSignOut={() => void accounts.signOut()}
              onOpenAgents={() => setTab("mcp")}
            />
          ) : tab === "mcp" ? (
            <McpPanel
              t={t}
              locale={current.bcp47}
              tunnelMode={conn.tunnelMode}
              connected={conn.connected}
              routeName={routeNameOf}
              onBack={() => setTab("account")}
              showNotice={machine.showNotice.bind(machine)}
              showError={machine.showError.bind(machine)}
            />
          ) : tab === "devices" ? (
            <DevicesPage
              t={t}
              locale={current.bcp47}
              pages={pages}
              accounts={accounts}
              maxDevices={conn.maxDevices}
              onlineDevices={conn.onlineDevices}
              kept={keptSession(conn)}
              contacting={conn.accountConfirming}
              onBack={() => setTab("account")}
            />
          ) : (
            <AccountDetailsPage
              t={t}
              pages={pages}
              accounts={accounts}
              token={conn.token}
              account={conn.account}
              kept={keptSession(conn)}
              contacting={conn.accountConfirming}
              formBusy={conn.formBusy}
              error={error}
              notice={notice}
              onBack={() => setTab("account")}
            >
              <SubscriptionPanel
                t={t}
                locale={current.bcp47}
                subscription={conn.subscription}
                routeCount={conn.importedRoutes.length}
                formBusy={conn.formBusy}
                onImport={(url) => machine.importSubscriptionUrl(url)}
                onRemove={() => void removeSubscription()}
              />
            </AccountDetailsPage>
          )}
        </section>
        {tab === "connection" && routeListOpen && (
          <RoutePicker
            t={t}
            language={language}
            triggerRef={routeTriggerRef}
            mainRef={mainRef}
            importedRoutes={conn.importedRoutes}
            accountRoutes={conn.accountRoutes}
            accountRoutesLoading={conn.accountRoutesLoading}
            accountListArrived={conn.accountListArrived}
            selectedRouteId={conn.selectedRouteId}
            latencies={conn.latencies}
            pinging={conn.pinging}
            batchRunning={conn.batchRunning}
            batchTotal={conn.batchTotal}
            onSelect={chooseRoute}
            onClose={() => setRouteListOpen(false)}
            onSpeedTest={() => void machine.runLatencyBatch()}
            onReload={() => void machine.reloadAccountRoutes()}
          />
        )}
      </main>
      <nav class="bottom-nav" aria-label={t("主导航", "Primary navigation")}>
        <span class={`nav-indicator${accountTab ? " at-account" : ""}`} aria-hidden="true" />
        <button
          type="button"
          class={`nav-tab${!accountTab ? " is-active" : ""}`}
          aria-current={!accountTab ? "page" : undefined}
          onClick={() => showTab("connection")}
        >
          <Icon name="power" />
          <span>{t("连接", "Connect")}</span>
        </button>
        <button
          type="button"
          class={`nav-tab${accountTab ? " is-active" : ""}`}
          aria-current={accountTab ? "page" : undefined}
          onClick={() => showTab("account")}
        >
          <Icon name="user" />
          <span>{t("账户", "Account")}</span>
        </button>
      </nav>
      {closeDialog}
    </div>
  );
}
