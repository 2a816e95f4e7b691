import { LANGUAGES, isSupportedLanguage } from "./languages.ts";
import { StorageKeys, readStored } from "../storage.ts";

const PLAIN_CODES = [
  "ar",
  "ru",
  "ja",
  "ko",
  "es",
  "fr",
  "de",
  "pt",
  "it",
  "tr",
  "nl",
  "sv",
  "da",
  "el",
  "fa",
  "az",
  "en",
];

function matchOne(value: string): string | null {
  if (value.startsWith("zh-tw") || value.startsWith("zh-hk") || value.startsWith("zh-mo") || value.includes("hant")) {
    return "zh-tw";
  }
  if (value.startsWith("zh")) return "zh";
  if (value.startsWith("nb") || value.startsWith("nn") || value.startsWith("no")) return "no";
  for (const code of PLAIN_CODES) {
    if (value === code || value.startsWith(`${code}-`)) return code;
  }
  return null;
}

function browserLanguages(): readonly string[] {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (nav.languages && nav.languages.length) return nav.languages;
  return nav.language ? [nav.language] : [];
}

export function detectLanguage(preferred: readonly string[] = browserLanguages()): string | null {
  for (const entry of preferred) {
    const lower = String(entry).toLowerCase();
    const primary = lower.split("-")[0];
    for (const candidate of [lower, primary]) {
      const found = matchOne(candidate);
      if (found) return found;
    }
  }
  return null;
}

export function initialLanguage(preferred?: readonly string[]): string {
  for (const key of [StorageKeys.language, StorageKeys.languageCopy]) {
    const stored = (readStored(key) ?? "").trim().toLowerCase();
    if (stored && isSupportedLanguage(stored)) return stored;
  }
  return detectLanguage(preferred) ?? "en";
}

export function languageMenuOrder(language: string, preferred?: readonly string[]) {
  const order: string[] = [];
  const push = (code: string | null) => {
    if (code && isSupportedLanguage(code) && !order.includes(code)) order.push(code);
  };
  push(language);
  push(detectLanguage(preferred));
  for (const row of LANGUAGES) push(row.code);
  return order.map((code) => LANGUAGES.find((row) => row.code === code)!);
}
