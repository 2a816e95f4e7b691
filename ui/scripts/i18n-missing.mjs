// Lists what the translation data lacks for the page's texts, per language.
//   npm run i18n:missing [-- [--json] [path/to/ui/src]]
// Exits 1 unless every language is complete.
//
// Pages still being built on other branches can be translated before they are
// merged: `npm run i18n:missing -- --incoming <their ui/src> …` records their
// texts that these sources lack (from the files their branches changed) in
// scripts/i18n-incoming.json, and the check counts those as texts of the page.
// Once those pages are merged the file is no longer needed and can be deleted.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { extractPageTexts } from "./i18n-texts.mjs";
import { checkTranslations, formatReport, patternOf, reportComplete } from "./i18n-check.mjs";
import { BUNDLED_DATA } from "../src/i18n/data.ts";
import { PATTERNS } from "../src/i18n/patterns.ts";
import { LANGUAGES, languageInfo } from "../src/i18n/languages.ts";

const here = dirname(fileURLToPath(import.meta.url));
const INCOMING = join(here, "i18n-incoming.json");

export const TRANSLATED_CODES = LANGUAGES.map((row) => row.code).filter((code) => code !== "zh" && code !== "en");

function readIncoming() {
  return existsSync(INCOMING) ? JSON.parse(readFileSync(INCOMING, "utf8")) : {};
}

export function pageReport(srcDir) {
  const { texts, dynamic } = extractPageTexts(srcDir);
  for (const [zh, en] of Object.entries(readIncoming())) if (!texts.has(zh)) texts.set(zh, { en, at: ["scripts/i18n-incoming.json"] });
  const report = checkTranslations({
    texts,
    dynamic,
    patterns: PATTERNS,
    languages: BUNDLED_DATA.languages,
    perString: BUNDLED_DATA.perString,
    codes: TRANSLATED_CODES,
    bcp47Of: (code) => languageInfo(code).bcp47,
  });
  return { texts, report };
}

// The files of another worktree's page sources that its branch changed since
// it last met this one.
function changedOnTheirSide(dir) {
  const git = (cwd, ...args) => execFileSync("git", ["-C", cwd, ...args], { encoding: "utf8" }).trim();
  const theirs = git(dir, "rev-parse", "HEAD");
  const base = git(here, "merge-base", "HEAD", theirs);
  const top = git(dir, "rev-parse", "--show-toplevel");
  const changed = new Set(git(dir, "diff", "--name-only", base, theirs).split("\n").map((name) => join(top, name)));
  return (file) => changed.has(file);
}

// Adds the texts of other page sources (the files their branches changed) that
// `srcDir` lacks to the recorded ones, dropping those `srcDir` now has; lists
// their computed texts that no pattern translates.
function recordIncoming(srcDir, otherDirs) {
  const own = extractPageTexts(srcDir).texts;
  const incoming = readIncoming();
  for (const dir of otherDirs) {
    const { texts, dynamic } = extractPageTexts(dir, changedOnTheirSide(dir));
    for (const [zh, { en }] of texts) if (!own.has(zh)) incoming[zh] = en;
    for (const item of dynamic) if (!patternOf(PATTERNS, item.shape)) console.log(`no pattern: ${JSON.stringify(item.shape.split("\u0000").join("…"))} at ${dir}/${item.at}`);
  }
  const keys = Object.keys(incoming).filter((zh) => !own.has(zh)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  writeFileSync(INCOMING, JSON.stringify(Object.fromEntries(keys.map((zh) => [zh, incoming[zh]])), null, 1) + "\n");
  console.log(`${keys.length} texts recorded in ${INCOMING}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const ownSrc = join(here, "../src");
  if (args[0] === "--incoming") {
    recordIncoming(ownSrc, args.slice(1).map((dir) => resolve(dir)));
  } else {
    const json = args.includes("--json");
    const srcDir = resolve(args.find((arg) => arg !== "--json") ?? ownSrc);
    const { texts, report } = pageReport(srcDir);
    if (json) {
      const listed = Object.fromEntries([...texts].map(([zh, { en }]) => [zh, en]));
      console.log(JSON.stringify({ texts: listed, report }, null, 1));
    } else {
      console.log(formatReport(report, texts));
    }
    process.exitCode = reportComplete(report) ? 0 : 1;
  }
}
