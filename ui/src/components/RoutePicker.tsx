import { memo, createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { JSX, RefObject } from "preact";
import type { Translate } from "../i18n/types.ts";
import { latencyKind, latencyText } from "../connection/labels.ts";
import { fastestOf, type Latencies, type RouteRecord } from "../connection/routes.ts";
import { routeLabelsOf } from "../i18n/routeName.ts";

export interface Placement {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  above: boolean;
}

type Box = Pick<DOMRect, "top" | "bottom" | "right" | "width">;

// Rows and group headings share one height, so only the rows in view need to exist.
export const ROW_PX = 31;
const OVERSCAN_ROWS = 8;

export function visibleWindow(scrollTop: number, viewHeight: number, count: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_PX) - OVERSCAN_ROWS);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / ROW_PX) + OVERSCAN_ROWS);
  return [first, last];
}

// The list takes the room long route names need, up to half the window and at least the trigger.
const WIDE_LIST_PX = 560;

// Floats below the trigger, or above it when the main area has more room there.
export function placeRouteList(trigger: Box, main: Pick<DOMRect, "top" | "bottom">, windowWidth: number): Placement {
  const below = Math.max(0, main.bottom - trigger.bottom - 8);
  const aboveRoom = Math.max(0, trigger.top - main.top - 8);
  const above = aboveRoom > below;
  const maxHeight = Math.min(320, Math.max(96, above ? aboveRoom : below));
  const width = Math.min(Math.max(190, trigger.width, Math.min(WIDE_LIST_PX, windowWidth / 2)), windowWidth - 16);
  const left = Math.min(Math.max(8, trigger.right - width), windowWidth - width - 8);
  return { top: above ? trigger.top - 6 : trigger.bottom + 6, left, width, maxHeight, above };
}

interface RowProps {
  id: string;
  label: string;
  // The name as the provider wrote it, for the row's tooltip when the label is shorter.
  fullName?: string;
  latency: number | null | undefined;
  pinging: boolean;
  selected: boolean;
  t: Translate;
  onSelect(id: string): void;
}

// A row renders again only when its own values change.
const RouteRow = memo(function RouteRow({ id, label, fullName, latency, pinging, selected, t, onSelect }: RowProps) {
  const kind = latencyKind(latency, 180, 180);
  return (
    <button
      type="button"
      role="option"
      aria-selected={selected}
      class={`route-option${selected ? " is-selected" : ""}`}
      data-route-id={id}
      title={fullName && fullName !== label ? fullName : undefined}
      onClick={() => onSelect(id)}
    >
      <span class="route-option-name" dir="auto">
        {label}
      </span>
      <span class={`route-option-latency latency-${pinging ? "pinging" : kind}`}>
        {pinging ? t("测速中…", "Testing…") : latencyText(latency, t)}
      </span>
      <span class="route-option-check" aria-hidden="true">
        {selected ? "✓" : ""}
      </span>
    </button>
  );
});

export interface RoutePickerProps {
  t: Translate;
  language: string;
  triggerRef: RefObject<HTMLElement | null>;
  mainRef: RefObject<HTMLElement | null>;
  importedRoutes: readonly RouteRecord[];
  accountRoutes: readonly RouteRecord[];
  accountRoutesLoading: boolean;
  accountListArrived: boolean;
  selectedRouteId: string;
  latencies: Latencies;
  pinging: ReadonlySet<string>;
  batchRunning: boolean;
  batchTotal: number;
  onSelect(id: string): void;
  onClose(): void;
  onSpeedTest(): void;
  onReload(): void;
}

// Arrow keys move focus to the next or previous built row; the row scrolls into view, which builds
// the rows beyond it.
function moveRouteFocus(list: HTMLElement, step: 1 | -1) {
  const rows = [...list.querySelectorAll<HTMLElement>(".route-option")];
  const at = rows.indexOf(document.activeElement as HTMLElement);
  const next = rows[at < 0 ? 0 : Math.min(rows.length - 1, Math.max(0, at + step))];
  next?.focus({ preventScroll: true });
  next?.scrollIntoView({ block: "nearest" });
}

export function RoutePicker(props: RoutePickerProps) {
  const { t, language, importedRoutes, accountRoutes, latencies, pinging } = props;
  const listRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const live = useRef(props);
  live.current = props;

  useLayoutEffect(() => {
    const place = () => {
      const trigger = live.current.triggerRef.current;
      const main = live.current.mainRef.current;
      if (trigger && main)
        setPlacement(placeRouteList(trigger.getBoundingClientRect(), main.getBoundingClientRect(), window.innerWidth));
    };
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    // The trigger changes size with its label (a speed test choosing another route).
    const resized = new ResizeObserver(place);
    if (live.current.triggerRef.current) resized.observe(live.current.triggerRef.current);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      resized.disconnect();
    };
  }, [accountRoutes.length, props.accountRoutesLoading]);

  useEffect(() => {
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node;
      if (listRef.current?.contains(target) || live.current.triggerRef.current?.contains(target)) return;
      live.current.onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") live.current.onClose();
      else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (listRef.current) moveRouteFocus(listRef.current, e.key === "ArrowDown" ? 1 : -1);
      }
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    // Held here: the ref is already empty when the list is taken down.
    const list = listRef.current;
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
      // Closed from the keyboard (a choice with Enter, or Escape): focus goes back to the pill.
      const focus = document.activeElement;
      if (!focus || focus === document.body || list?.contains(focus)) live.current.triggerRef.current?.focus();
    };
  }, []);

  // The list is reached right after its pill: its chosen row (or its first) takes focus once placed.
  const placed = placement !== null;
  useEffect(() => {
    if (!placed || !listRef.current) return;
    const rows = listRef.current.querySelectorAll<HTMLElement>(".route-option");
    const chosen = listRef.current.querySelector<HTMLElement>(".route-option.is-selected") ?? rows[0];
    chosen?.focus({ preventScroll: true });
  }, [placed]);

  const total = importedRoutes.length + accountRoutes.length;
  const waiting = props.accountRoutesLoading && !props.accountListArrived;
  const labels = routeLabelsOf(props, language);
  const routeRow = (route: RouteRecord) => (
    <RouteRow
      key={route.id}
      id={route.id}
      label={labels.get(route.id) ?? route.id}
      fullName={route.name}
      latency={latencies[route.id]}
      pinging={pinging.has(route.id)}
      selected={props.selectedRouteId === route.id}
      t={t}
      onSelect={props.onSelect}
    />
  );
  const fastest = fastestOf([...importedRoutes, ...accountRoutes], latencies);
  const items: (() => JSX.Element)[] = [
    () => (
      <RouteRow
        key=""
        id=""
        label={t("自动选择", "Auto select")}
        latency={fastest ? latencies[fastest.id] : undefined}
        pinging={false}
        selected={props.selectedRouteId === ""}
        t={t}
        onSelect={props.onSelect}
      />
    ),
  ];
  const group = (label: string) => () => (
    <div key={`group:${label}`} class="route-group">
      {label}
    </div>
  );
  if (importedRoutes.length > 0) items.push(group(t("订阅线路", "Imported routes")));
  for (const route of importedRoutes) items.push(() => routeRow(route));
  if (accountRoutes.length > 0) items.push(group(t("账户线路", "Account routes")));
  for (const route of accountRoutes) items.push(() => routeRow(route));
  const [first, last] = visibleWindow(scrollTop, placement?.maxHeight ?? 320, items.length);
  const style = placement && {
    top: `${placement.top}px`,
    left: `${placement.left}px`,
    width: `${placement.width}px`,
    maxHeight: `${placement.maxHeight}px`,
    transform: placement.above ? "translateY(-100%)" : undefined,
  };
  return createPortal(
    <div
      class={`route-list${placement?.above ? " is-above" : ""}`}
      ref={listRef}
      role="listbox"
      aria-label={t("线路选择", "Route selection")}
      style={style ?? { visibility: "hidden" }}
      onScroll={(e) => setScrollTop((e.currentTarget as HTMLElement).scrollTop)}
    >
      <div class="route-list-head">
        <span>{t("线路选择", "Route selection")}</span>
        {total > 0 && (
          <button type="button" class="route-batch" disabled={props.batchRunning} onClick={props.onSpeedTest}>
            {props.batchRunning
              ? t(
                  "测速中 " + (props.batchTotal - pinging.size) + "/" + props.batchTotal,
                  "Testing " + (props.batchTotal - pinging.size) + "/" + props.batchTotal,
                )
              : t("一键测速", "Speed test")}
          </button>
        )}
      </div>
      <div
        class="route-rows"
        style={{ paddingTop: `${first * ROW_PX}px`, paddingBottom: `${(items.length - last) * ROW_PX}px` }}
      >
        {items.slice(first, last).map((item) => item())}
      </div>
      {(total === 0 || waiting) && (
        <button type="button" class="route-reload" disabled={props.accountRoutesLoading} onClick={props.onReload}>
          {props.accountRoutesLoading
            ? t("正在同步全球高速线路，请稍候…", "Syncing global high-speed routes…")
            : t("暂未获取到节点列表 · 点击立即刷新线路 ↻", "Routes not loaded yet · Tap to refresh ↻")}
        </button>
      )}
    </div>,
    document.body,
  );
}
