// Lists what the translation data lacks for the page's texts, per language.
//   npm run i18n:missing [-- [--json] [path/to/ui/src]]
// Exits 1 unless every language is complete.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { extractPageTexts } from "./i18n-texts.mjs";
import { checkTranslations, formatReport, reportComplete } from "./i18n-check.mjs";
import { LOADED_DATA, loadAllLanguages } from "../src/i18n/data.ts";
import { PATTERNS } from "../src/i18n/patterns.ts";
import { LANGUAGES, languageInfo } from "../src/i18n/languages.ts";

await loadAllLanguages();

const here = dirname(fileURLToPath(import.meta.url));

export const TRANSLATED_CODES = LANGUAGES.map((row) => row.code).filter((code) => code !== "zh" && code !== "en");

export function pageReport(srcDir) {
  const { texts, dynamic } = extractPageTexts(srcDir);
  const report = checkTranslations({
    texts,
    dynamic,
    patterns: PATTERNS,
    languages: LOADED_DATA.languages,
    perString: LOADED_DATA.perString,
    codes: TRANSLATED_CODES,
    bcp47Of: (code) => languageInfo(code).bcp47,
  });
  return { texts, report };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const json = args.includes("--json");
  const srcDir = resolve(args.find((arg) => arg !== "--json") ?? join(here, "../src"));
  const { texts, report } = pageReport(srcDir);
  if (json) {
    const listed = Object.fromEntries([...texts].map(([zh, { en }]) => [zh, en]));
    console.log(JSON.stringify({ texts: listed, report }, null, 1));
  } else {
    console.log(formatReport(report, texts));
  }
  process.exitCode = reportComplete(report) ? 0 : 1;
}
