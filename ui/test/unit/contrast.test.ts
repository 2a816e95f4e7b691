import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

// Reads the theme tokens straight from the style sheet that holds them, so a colour change there is
// checked here.
const STYLES = readFileSync(new URL("../../src/first-frame.css", import.meta.url), "utf8");

type Rgba = [number, number, number, number];

function block(selector: string): string {
  const start = STYLES.indexOf(`${selector} {`);
  assert.ok(start >= 0, `missing ${selector}`);
  return STYLES.slice(start, STYLES.indexOf("}", start));
}

function tokens(body: string): Map<string, string> {
  return new Map([...body.matchAll(/(--[a-z0-9-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

const LIGHT = tokens(block(".ui-v2"));
const THEMES = {
  light: LIGHT,
  dark: new Map([...LIGHT, ...tokens(block('.ui-v2[data-theme="dark"]'))]),
};

function parseColour(text: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(text);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)).concat(1) as Rgba;
  const rgba = /^rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\)$/.exec(text);
  assert.ok(rgba, `unreadable colour ${text}`);
  return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), Number(rgba[4])];
}

/** A colour given as a token or a literal, painted over the layers below it (last = bottom). */
function paint(theme: Map<string, string>, layers: string[]): Rgba {
  const colours = layers.map((layer) => parseColour(layer.startsWith("--") ? theme.get(layer)! : layer));
  return colours.reduceRight((under, over) => {
    const a = over[3];
    return [0, 1, 2].map((i) => over[i] * a + under[i] * (1 - a)).concat(1) as Rgba;
  });
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test("the contrast formula matches the published reference values", () => {
  assert.equal(contrast(parseColour("#000000"), parseColour("#ffffff")).toFixed(0), "21");
  assert.equal(contrast(parseColour("#777777"), parseColour("#ffffff")).toFixed(2), "4.48");
});

// Text colour over the backgrounds it is drawn on (each background listed top layer first).
const TEXT_ON: Array<[string, string[][]]> = [
  ["--text", [["--bg"], ["--surface"], ["--glass-strong", "--bg"]]],
  ["--text-2", [["--bg"], ["--surface"], ["--glass-strong", "--bg"], ["--fill-2", "--surface"]]],
  // The settings cards are glass over the page: a disabled row's title and note (the version note).
  ["--text-3", [["--bg"], ["--surface"], ["--glass-strong", "--bg"], ["--glass", "--bg"]]],
  ["--accent", [["--bg"], ["--surface"], ["--accent-soft", "--surface"], ["--accent-soft", "--bg"]]],
  ["--danger-text", [["--bg"], ["--surface"], ["--danger-soft", "--bg"], ["--danger-soft", "--surface"]]],
  // The warning badge, and a fair latency on the mini bar's field.
  [
    "--warning-text",
    [
      ["--bg"],
      ["--surface"],
      ["--warning-soft", "--bg"],
      ["--warning-soft", "--surface"],
      ["--fill", "--glass-strong", "--bg"],
    ],
  ],
  // Also the avatar's initial.
  ["--on-accent", [["--accent"]]],
  ["--on-danger", [["--danger"]]],
];

for (const [name, theme] of Object.entries(THEMES)) {
  test(`every text colour reads at 4.5:1 or more in the ${name} theme`, () => {
    const weak = TEXT_ON.flatMap(([text, backgrounds]) =>
      backgrounds.map((under) => {
        const ratio = contrast(paint(theme, [text]), paint(theme, under));
        return { pair: `${text} on ${under.join(" over ")}`, ratio: Number(ratio.toFixed(2)) };
      }),
    ).filter(({ ratio }) => ratio < 4.5);
    assert.deepEqual(weak, []);
  });
}
