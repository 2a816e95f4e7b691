import { memo, createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { JSX, RefObject } from "preact";
import type { Translate } from "../i18n/types.ts";
import { latencyKind, latencyText } from "../connection/labels.ts";
import { fastestOf, type Latencies, type RouteRecord } from "../connection/routes.ts";
import { labelText, routeLabelsOf } from "../i18n/routeName.ts";
import { RouteLabel } from "./RouteLabel.tsx";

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

// The items to build: those in view, and the focused one wherever it is, so that scrolling
// never takes the focused row away. Each run of items left out becomes one spacer.
export function builtItems(window: [number, number], focused: number, count: number): (number | { gap: number })[] {
  const [first, last] = window;
  const shown = Array.from({ length: last - first }, (_, i) => first + i);
  if (focused >= 0 && focused < count && (focused < first || focused >= last)) {
    shown.push(focused);
    shown.sort((a, b) => a - b);
  }
  const built: (number | { gap: number })[] = [];
  let next = 0;
  for (const index of shown) {
    if (index > next) built.push({ gap: index - next });
    built.push(index);
    next = index + 1;
  }
  if (count > next) built.push({ gap: count - next });
  return built;
}

const FOCUS_KEYS = new Set(["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"]);

// Where a key moves the focus among `count` rows, from row `at` (-1: none yet), a page being
// `pageRows` rows.
export function focusTarget(key: string, at: number, count: number, pageRows: number): number {
  const last = count - 1;
  const step: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: pageRows, PageUp: -pageRows };
  if (key === "Home") return 0;
  if (key === "End") return last;
  if (at < 0) return 0;
  return Math.min(last, Math.max(0, at + (step[key] ?? 0)));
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
  // Where the label's telling part begins (see `distinctTailStarts`).
  tailFrom: number;
  // The name as the provider wrote it, for the row's tooltip when the label is shorter.
  fullName?: string;
  latency: number | null | undefined;
  pinging: boolean;
  selected: boolean;
  t: Translate;
  onSelect(id: string): void;
}

// A row renders again only when its own values change.
const RouteRow = memo(function RouteRow(props: RowProps) {
  const { id, label, tailFrom, fullName, latency, pinging, selected, t, onSelect } = props;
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
      <span class="route-option-name">
        <RouteLabel text={label} tailFrom={tailFrom} />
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

const rowElement = (list: HTMLElement, id: string) =>
  list.querySelector<HTMLElement>(`.route-option[data-route-id="${CSS.escape(id)}"]`);

// Keys act on the list while the focus is in it, on its pill or nowhere in particular.
function keysBelongToList(list: HTMLElement): boolean {
  const focus = document.activeElement;
  return !focus || focus === document.body || list.contains(focus) || Boolean(focus.closest(".route-pill"));
}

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

// Scrolls the list just enough to show the item at `index` below the sticky heading; on opening,
// an item out of view comes to sit right below the heading, so no row opens half under it.
function scrollItemIntoView(list: HTMLElement, index: number, opening = false) {
  const rows = list.querySelector<HTMLElement>(".route-rows");
  const head = list.querySelector<HTMLElement>(".route-list-head")?.offsetHeight ?? 0;
  if (!rows) return;
  const top = rows.offsetTop + index * ROW_PX;
  const below = top + ROW_PX > list.scrollTop + list.clientHeight;
  if (top - head < list.scrollTop || (opening && below)) list.scrollTop = top - head;
  else if (below) list.scrollTop = top + ROW_PX - list.clientHeight;
}

export function RoutePicker(props: RoutePickerProps) {
  const { t, language, importedRoutes, accountRoutes, latencies, pinging } = props;
  const listRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // The route whose row has focus (or is to take it), by id; its row is always built.
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const focusRequest = useRef(false);
  // Read by the keys before the focus of a previous key has landed.
  const wantedFocus = useRef<string | null>(null);
  const live = useRef(props);
  live.current = props;
  const rowIds = useRef<(string | null)[]>([]);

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
      // Tab leaves the open list: it closes and the pill, which opened it, takes the focus.
      else if (e.key === "Tab" && listRef.current?.contains(document.activeElement)) {
        e.preventDefault();
        live.current.onClose();
      } else if (FOCUS_KEYS.has(e.key) && listRef.current && keysBelongToList(listRef.current)) {
        e.preventDefault();
        moveFocus(e.key);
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

  // Moves the focus to another row: the row is scrolled into view and focused, at once when it
  // is built, else once the render has built it.
  const focusItem = (index: number, opening = false) => {
    const list = listRef.current;
    const id = rowIds.current[index];
    if (!list || id == null) return;
    scrollItemIntoView(list, index, opening);
    setScrollTop(list.scrollTop);
    wantedFocus.current = id;
    setFocusedId(id);
    const row = rowElement(list, id);
    if (row) row.focus({ preventScroll: true });
    else focusRequest.current = true;
  };
  const moveFocus = (key: string) => {
    const list = listRef.current!;
    const rows = rowIds.current.flatMap((id, index) => (id === null ? [] : [index]));
    const at = wantedFocus.current === null ? -1 : rowIds.current.indexOf(wantedFocus.current);
    const head = list.querySelector<HTMLElement>(".route-list-head")?.offsetHeight ?? 0;
    const pageRows = Math.max(1, Math.floor((list.clientHeight - head) / ROW_PX) - 1);
    const target = focusTarget(key, rows.indexOf(at), rows.length, pageRows);
    if (target >= 0) focusItem(rows[target]);
  };
  useEffect(() => {
    if (!focusRequest.current || focusedId === null) return;
    focusRequest.current = false;
    if (listRef.current) rowElement(listRef.current, focusedId)?.focus({ preventScroll: true });
  });

  // The list is reached right after its pill: its chosen row (or its first) takes focus once placed.
  const placed = placement !== null;
  useEffect(() => {
    if (!placed) return;
    const chosen = rowIds.current.indexOf(live.current.selectedRouteId);
    focusItem(chosen >= 0 ? chosen : 0, true);
  }, [placed]);

  const total = importedRoutes.length + accountRoutes.length;
  const waiting = props.accountRoutesLoading && !props.accountListArrived;
  const labels = routeLabelsOf(props, language);
  const routeRow = (route: RouteRecord, { text, tailFrom } = labelText(labels, route.id)) => (
    <RouteRow
      key={route.id}
      id={route.id}
      label={text}
      tailFrom={tailFrom}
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
        tailFrom={0}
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
  const ids: (string | null)[] = [""];
  if (importedRoutes.length > 0) ids.push(null, ...importedRoutes.map((route) => route.id));
  if (accountRoutes.length > 0) ids.push(null, ...accountRoutes.map((route) => route.id));
  rowIds.current = ids;
  const built = builtItems(
    visibleWindow(scrollTop, placement?.maxHeight ?? 320, items.length),
    focusedId === null ? -1 : ids.indexOf(focusedId),
    items.length,
  );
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
      onFocusCapture={(e) => {
        const row = (e.target as HTMLElement).closest<HTMLElement>(".route-option");
        if (!row) return;
        wantedFocus.current = row.dataset.routeId ?? null;
        setFocusedId(wantedFocus.current);
      }}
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
      <div class="route-rows">
        {built.map((entry, at) =>
          typeof entry === "number" ? (
            items[entry]()
          ) : (
            <div key={`gap:${at}`} class="route-gap" style={{ height: `${entry.gap * ROW_PX}px` }} aria-hidden="true" />
          ),
        )}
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
