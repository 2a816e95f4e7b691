import { useEffect, useRef } from "preact/hooks";
import { Icon } from "./Icon.tsx";
import { BrandMark } from "./BrandMark.tsx";
import { RouteLabel } from "./RouteLabel.tsx";
import type { RouteLabelText } from "../i18n/routeName.ts";
import "./miniBar.css";
import type { ConnectionPhase } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { isStarting, isStopping, latencyKind, latencyText } from "../connection/labels.ts";

export interface MiniBarProps {
  t: Translate;
  expanded: boolean;
  phase: ConnectionPhase;
  connected: boolean;
  busy: boolean;
  routeTesting: boolean;
  smartSplit: boolean;
  miniNote: string;
  routeLabel: RouteLabelText;
  latency: number | null | undefined;
  elapsedLabel: string;
  onToggle(): void;
  onRestore(): void;
  onTestRoute(): void;
  onToggleSmartSplit(): void;
  onClose(): void;
  onMouseEnter(): void;
  onMouseLeave(): void;
  onMouseDown(e: MouseEvent): void;
  // Whether the keyboard's focus is in the bar (a pointer's click does not count).
  onKeyboardFocus(inside: boolean): void;
}

// The logo's single click waits out the double-click interval, so a double click only restores
// the window and never toggles the connection on the way.
const DOUBLE_CLICK_MS = 500;

function useClickOrDoubleClick(onClick: () => void, onDoubleClick: () => void) {
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  };
  useEffect(() => cancel, []);
  return {
    onClick(e: MouseEvent) {
      cancel();
      // Enter or Space (no pointer, detail 0) acts at once; the second click of a double click leaves
      // it to the double click.
      if (e.detail === 0) onClick();
      else if (e.detail === 1)
        pending.current = setTimeout(() => {
          pending.current = null;
          onClick();
        }, DOUBLE_CLICK_MS);
    },
    onDblClick() {
      cancel();
      onDoubleClick();
    },
  };
}

function rightText(p: MiniBarProps, starting: boolean): string {
  const { t } = p;
  if (p.phase === "canceling") return t("正在取消…", "Canceling…");
  if (p.miniNote) return p.miniNote;
  if (starting) return t("连接中 · 点按取消", "Connecting · Tap to cancel");
  if (p.connected) return t("已连接", "Protected") + " · " + p.elapsedLabel;
  return "";
}

function powerTitle(p: MiniBarProps, starting: boolean): string {
  const { t } = p;
  if (p.phase === "canceling") return t("正在取消连接…", "Canceling…");
  if (starting) return t("再次点击取消连接", "Click again to cancel");
  return p.connected ? t("断开 VPN 连接", "Disconnect VPN") : t("开启 VPN 连接", "Connect VPN");
}

export function MiniBar(p: MiniBarProps) {
  const { t } = p;
  const starting = isStarting(p);
  const stopping = isStopping(p.phase);
  const lockedOrb = p.routeTesting || stopping;
  const restore = t("恢复完整窗口", "Restore full window");
  const smart = p.smartSplit
    ? t("智能分流已开启（国内直连）", "Smart routing on (China (mainland) direct)")
    : t("全局代理模式", "Global proxy mode");
  const test = t("测试当前线路延迟", "Test current route latency");
  const logo = useClickOrDoubleClick(p.onToggle, p.onRestore);
  return (
    <div
      class={`mini-bar${p.expanded ? " is-expanded" : ""}`}
      data-phase={p.phase}
      data-drag-region
      onMouseEnter={p.onMouseEnter}
      onMouseLeave={p.onMouseLeave}
      onMouseDown={p.onMouseDown}
      onFocusCapture={(e) => p.onKeyboardFocus((e.target as Element).matches(":focus-visible"))}
      onBlurCapture={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) p.onKeyboardFocus(false);
      }}
    >
      <div class="mini-row">
        <button
          type="button"
          class="mini-orb-button"
          title={
            starting
              ? t("点击取消连接 · 双击恢复主窗口", "Click to cancel · Double-click to restore the window")
              : t("双击或点击右侧方框恢复主窗口", "Double-click or use the box on the right to restore the window")
          }
          disabled={lockedOrb}
          onClick={logo.onClick}
          onDblClick={logo.onDblClick}
        >
          <BrandMark class="mini-orb" label="MIVRA" />
        </button>
        <button
          type="button"
          class={`icon-button mini-power${p.connected ? " is-active" : ""}`}
          title={powerTitle(p, starting)}
          aria-label={powerTitle(p, starting)}
          disabled={lockedOrb}
          onClick={p.onToggle}
        >
          <Icon name="power" />
        </button>
        <button
          type="button"
          class="icon-button"
          title={test}
          aria-label={test}
          disabled={p.routeTesting || p.busy || stopping}
          onClick={p.onTestRoute}
        >
          <Icon name="zap" />
        </button>
        <button
          type="button"
          class={`icon-button${p.smartSplit ? " is-active" : ""}`}
          title={smart}
          aria-label={smart}
          aria-pressed={p.smartSplit}
          onClick={p.onToggleSmartSplit}
        >
          <Icon name="route" />
        </button>
        <span class="mini-spacer" />
        <button
          type="button"
          class="icon-button window-close"
          title={t("关闭", "Close")}
          aria-label={t("关闭", "Close")}
          onClick={p.onClose}
        >
          ×
        </button>
        <button
          type="button"
          class="icon-button mini-restore"
          title={restore}
          aria-label={restore}
          onClick={p.onRestore}
        >
          <Icon name="restoreWindow" />
        </button>
      </div>
      {p.expanded && (
        <div class="mini-drawer">
          <span class={`mini-dot dot-${p.phase}`} aria-hidden="true" />
          <span class="mini-route" title={p.routeLabel.text}>
            <RouteLabel {...p.routeLabel} />
          </span>
          <span class={`mini-latency latency-${latencyKind(p.latency, 119, 259)}`}>
            {p.routeTesting ? t("测速中…", "Pinging…") : latencyText(p.latency, t)}
          </span>
          <span class="mini-status">{rightText(p, starting)}</span>
        </div>
      )}
    </div>
  );
}
