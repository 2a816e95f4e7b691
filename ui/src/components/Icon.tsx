import type { JSX } from "preact";
import { memo } from "preact/compat";

type Shape = JSX.Element;
const p = (d: string) => <path d={d} />;
const c = (cx: number, cy: number, r: number) => <circle cx={cx} cy={cy} r={r} />;
const r = (x: number, y: number, w: number, h: number, rx = 2) => <rect x={x} y={y} width={w} height={h} rx={rx} />;

// Line icons on a 24 x 24 view box, one or two shapes each.
const ICONS: Record<string, Shape[]> = {
  power: [p("M12 3v8"), p("M6.3 6.6a8 8 0 1 0 11.4 0")],
  users: [
    p(
      "M16 20v-1.5a3.5 3.5 0 0 0-3.5-3.5h-5A3.5 3.5 0 0 0 4 18.5V20M20 20v-1.5a3.5 3.5 0 0 0-2.5-3.35M15 4.15a3.5 3.5 0 0 1 0 6.7",
    ),
    c(10, 7.5, 3.5),
  ],
  user: [c(12, 8, 4), p("M4.5 20a7.5 7.5 0 0 1 15 0")],
  device: [r(3, 4, 18, 12), p("M8 20h8M12 16v4")],
  tablet: [r(5, 2.5, 14, 19), p("M11 18h2")],
  phone: [r(7, 2.5, 10, 19), p("M11 18.5h2")],
  zap: [p("M13 2.5 4.5 13.5H12l-1 8 8.5-11H12z")],
  route: [c(6, 18, 2.5), p("M8.5 18H16a3.5 3.5 0 0 0 0-7H8a3.5 3.5 0 0 1 0-7h8.5")],
  activity: [p("M3 12h4l3-8 4 16 3-8h4")],
  refresh: [p("M20 11a8 8 0 0 0-14.5-4.5L4 8"), p("M4 3.5V8h4.5M4 13a8 8 0 0 0 14.5 4.5L20 16m0 4.5V16h-4.5")],
  list: [p("M9 6h11M9 12h11M9 18h11"), p("M4.5 6h.01M4.5 12h.01M4.5 18h.01")],
  shield: [p("M12 21s7.5-3.5 7.5-9.5V5.5L12 3 4.5 5.5v6C4.5 17.5 12 21 12 21z")],
  globe: [c(12, 12, 9), p("M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18")],
  link: [
    p("M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1"),
    p("M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"),
  ],
  startup: [p("M12 3v10m-4-4 4 4 4-4"), p("M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3")],
  play: [p("M7 4.5v15l12-7.5z")],
  language: [p("M4 5h9M8.5 3v2c0 4-2 7.5-5 9M6 9c1 2.5 3 4.5 6 5.5"), p("M12.5 21l4.5-10 4.5 10M14 17.5h6")],
  theme: [c(12, 12, 8.5), p("M12 3.5v17a8.5 8.5 0 0 0 0-17z")],
  pin: [p("M9 3.5h6l-1 5.5 3.5 3.5v1.5h-11V12.5L10 9z"), p("M12 14v6.5")],
  lock: [r(4.5, 10.5, 15, 10), p("M8 10.5V7a4 4 0 0 1 8 0v3.5")],
  help: [c(12, 12, 9), p("M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6M12 17h.01")],
  mail: [r(3, 5, 18, 14), p("M3.5 6.5 12 13l8.5-6.5")],
  diagnostics: [r(3.5, 3.5, 17, 17), p("M7 13h2.5l1.5-4 2 7 1.5-3H17")],
  info: [c(12, 12, 9), p("M12 11v5.5M12 7.5h.01")],
  location: [p("M12 21s-6.5-6-6.5-11a6.5 6.5 0 0 1 13 0c0 5-6.5 11-6.5 11z"), c(12, 10, 2.5)],
  check: [p("M4.5 12.5 9.5 17.5 19.5 7")],
  chevron: [p("M9 5.5 15.5 12 9 18.5")],
  down: [p("M5.5 9 12 15.5 18.5 9")],
  arrow: [p("M4.5 12h15m-6-6 6 6-6 6")],
  external: [
    p("M14 4h6v6M20 4l-9 9"),
    p("M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10"),
  ],
  copy: [r(8.5, 8.5, 12, 12), p("M15.5 8.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h3.5")],
  miniWindow: [r(3, 4, 18, 16), r(11, 12, 7, 5, 1)],
  restoreWindow: [r(3, 4, 18, 16), p("M8 15l5-5m-4 0h4v4")],
  prevNode: [p("M15 5.5 8.5 12l6.5 6.5")],
  nextNode: [p("M9 5.5 15.5 12 9 18.5")],
};

export const ICON_NAMES = Object.keys(ICONS);

// Drawn again only when its name or class changes, not with every page state it sits in.
export const Icon = memo(function Icon({ name, class: extra }: { name: string; class?: string }) {
  const shapes = ICONS[name] ?? ICONS.info;
  return (
    <svg
      class={extra ? `ui-icon ${extra}` : "ui-icon"}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {shapes}
    </svg>
  );
});
