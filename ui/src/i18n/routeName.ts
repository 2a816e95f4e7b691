import { LOADED_DATA, type TranslationData } from "./data.ts";

const FLAG_PAIRS = /[\u{1F1E6}-\u{1F1FF}]{2}/gu;
const COUNTRY_PREFIX = /^(美国|日本|韩国|新加坡|香港|台湾|澳大利亚|澳洲|英国|德国|法国)\s*\d+\s*[-·]\s*/;
// Protocol words tell the user nothing about where a route goes; drop them with their separator.
const PROTOCOL_WORDS =
  /(?:[\s\-·_|/()（）]+(?:hy2|hysteria(?:\s*2)?|vless|vmess|trojan|anytls|tuic|shadowsocks|ssr|ss|reality|vision|xtls|edis)\b[)）]?)+/giu;
const PADDED_NUMBER = /(?<!\d)0(\d)(?!\d)/g;

// Languages whose own place-word list is complete enough to skip the English fallback.
const NO_ENGLISH_FALLBACK = new Set(["zh-tw", "en", "ja"]);

export function normalizeRouteName(name: string): string {
  return String(name)
    .replace(FLAG_PAIRS, "")
    .replace(COUNTRY_PREFIX, "$1-")
    .replace(PROTOCOL_WORDS, "")
    .replace(PADDED_NUMBER, "$1")
    .replace(/\s+/g, " ")
    .trim();
}

const compiled = new Map<string, [RegExp, string][]>();

function placePairs(data: TranslationData, language: string): [RegExp, string][] {
  const key = `${language}`;
  if (data === LOADED_DATA && compiled.has(key)) return compiled.get(key)!;
  const pairs = (data.languages[language]?.places ?? []).map(
    ([re, replacement]) => [new RegExp(re, "g"), replacement] as [RegExp, string],
  );
  // A language still loading is compiled again once its data is there.
  if (data === LOADED_DATA && data.languages[language]) compiled.set(key, pairs);
  return pairs;
}

// A hyphen inside a Latin word ("Frankfurt-am-Main") is part of the name; every other one
// separates its parts. The word's own hyphens are held as a private-use mark until the parts
// are joined.
const WORD_HYPHEN = /(?<=[A-Za-z])-(?=[A-Za-z])/g;
const HELD_HYPHEN = /\ue000/g;

export function localizeRouteNameWith(data: TranslationData, name: string, language: string): string {
  let text = normalizeRouteName(name);
  if (language === "zh") return text;
  text = text.replace(WORD_HYPHEN, "\ue000");
  const apply = (lang: string) => {
    for (const [re, replacement] of placePairs(data, lang)) text = text.replace(re, replacement);
  };
  apply(language);
  if (!NO_ENGLISH_FALLBACK.has(language)) apply("en");
  return text.replace(/-/g, " · ").replace(HELD_HYPHEN, "-");
}

export function localizeRouteName(name: string, language: string): string {
  return localizeRouteNameWith(LOADED_DATA, name, language);
}
