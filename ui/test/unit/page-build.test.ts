// The built page (npm run build writes it before these run, where page-output.mjs says).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { RELEASE_PAGE_DIR } from "../../page-output.mjs";

const dist = pathToFileURL(`${RELEASE_PAGE_DIR}/`);
const assets = readdirSync(new URL("assets/", dist));
const indexHtml = readFileSync(new URL("index.html", dist), "utf8");
const firstName = /src="\/assets\/(boot-[\w-]+\.js)"/.exec(indexHtml)?.[1];
const firstScript = firstName ? readFileSync(new URL(`assets/${firstName}`, dist), "utf8") : "";
const entryName = /import\("\.\/(index-[\w-]+\.js)"\)/.exec(firstScript)?.[1];

// The first script runs before the first frame is drawn and holds only the wait for that frame and
// the main script's import; the main script runs before the page can draw anything of its own, and
// is kept small by leaving every language's texts (and the other on-demand modules) out of it. The
// brand mark (under 1,000 bytes) is part of it: the page draws the mark itself.
const FIRST_SCRIPT_BUDGET_BYTES = 400;
const ENTRY_SCRIPT_BUDGET_BYTES = 249_000;

test("the first script and the main script it loads stay within their size budgets", () => {
  assert.ok(firstName, "index.html names its first script");
  assert.ok(entryName, "the first script loads the main script");
  for (const [name, budget] of [
    [firstName, FIRST_SCRIPT_BUDGET_BYTES],
    [entryName, ENTRY_SCRIPT_BUDGET_BYTES],
  ] as const) {
    const size = statSync(new URL(`assets/${name}`, dist)).size;
    assert.ok(size <= budget, `${name} is ${size} bytes, over its budget of ${budget}`);
  }
});

// index.html is parsed before the first frame is drawn: it holds the first frame's styles, and
// names the page's style sheet, which the page applies as it first renders. The first frame draws
// no gradient, which the engine's software rasteriser takes longer for than for all the rest.
const INDEX_HTML_BUDGET_BYTES = 8_000;

test("index.html holds only the first frame's styles, without gradients, and names the page's style sheet", () => {
  const size = statSync(new URL("index.html", dist)).size;
  assert.ok(
    size <= INDEX_HTML_BUDGET_BYTES,
    `index.html is ${size} bytes, over its budget of ${INDEX_HTML_BUDGET_BYTES}`,
  );
  assert.match(indexHtml, /\.first-frame-bar\{/, "the first frame's bar is styled in index.html");
  assert.doesNotMatch(indexHtml, /[{;]background(-image)?:[^;}]*gradient\(/, "the first frame draws a gradient");
  const sheetName = /<link rel="preload" as="style" id="page-styles" href="\/assets\/(index-[\w-]+\.css)"/.exec(
    indexHtml,
  )?.[1];
  assert.ok(sheetName && assets.includes(sheetName), `the page's style sheet ${sheetName} is built`);
  assert.match(readFileSync(new URL(`assets/${sheetName}`, dist), "utf8"), /\.title-actions\{/);
});

test("the first frame draws the brand mark into the document and loads no image", () => {
  const mark = readFileSync(new URL("../../public/mivra-mark.svg", import.meta.url), "utf8").trim();
  assert.ok(indexHtml.includes(mark.replace("<svg ", '<svg class="brand-logo" aria-hidden="true" ')));
  assert.doesNotMatch(indexHtml, /<img\b|<link rel="icon"/);
  assert.ok(!readdirSync(dist).includes("mivra-mark.svg"), "the mark is not shipped as a file");
});

test("each language's texts are a module of their own, outside the main script", () => {
  const entry = readFileSync(new URL(`assets/${entryName}`, dist), "utf8");
  const languageDir = new URL("../../src/i18n/lang/", import.meta.url);
  const codes = readdirSync(languageDir)
    .map((file) => file.replace(/\.json$/, ""))
    .filter((code) => code !== "en");
  assert.ok(codes.length >= 18, "the languages were found");
  for (const code of codes) {
    const own = assets.filter((file) => new RegExp(`^lang-${code}-[\\w-]+\\.js$`).test(file));
    assert.equal(own.length, 1, `one module for ${code}: ${own.join(", ")}`);
    const { dictionary } = JSON.parse(readFileSync(new URL(`${code}.json`, languageDir), "utf8"));
    const longest = Object.values(dictionary as Record<string, string>).reduce((a, b) => (b.length > a.length ? b : a));
    assert.ok(!entry.includes(longest), `the main script holds ${code}'s text "${longest.slice(0, 40)}"`);
    assert.ok(
      readFileSync(new URL(`assets/${own[0]}`, dist), "utf8").includes(longest),
      `${own[0]} holds ${code}'s texts`,
    );
  }
});
