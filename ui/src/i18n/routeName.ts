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
  return tidyName(
    String(name)
      .replace(FLAG_PAIRS, "")
      .replace(COUNTRY_PREFIX, "$1-")
      .replace(PROTOCOL_WORDS, "")
      .replace(PADDED_NUMBER, "$1"),
  );
}

const tidyName = (name: string) => name.replace(/\s+/g, " ").trim();

// The name with only its flags dropped: the protocol words and the numbers stay, for routes
// that the short form would not tell apart.
const detailedRouteName = (name: string) => tidyName(String(name).replace(FLAG_PAIRS, ""));

// Languages that write Chinese characters themselves; in any other a Chinese word the place
// lists could not translate leaves the name half translated.
const WRITES_HAN = new Set(["zh", "zh-tw", "ja"]);
const HAN = /\p{Script=Han}/u;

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

function translatePlaces(data: TranslationData, name: string, language: string): string {
  if (language === "zh") return name;
  let text = name.replace(WORD_HYPHEN, "\ue000");
  const apply = (lang: string) => {
    for (const [re, replacement] of placePairs(data, lang)) text = text.replace(re, replacement);
  };
  apply(language);
  if (!NO_ENGLISH_FALLBACK.has(language)) apply("en");
  // A name that cannot be translated whole is shown as the provider wrote it.
  if (!WRITES_HAN.has(language) && HAN.test(text)) return name;
  return text.replace(/-/g, " · ").replace(HELD_HYPHEN, "-");
}

export function localizeRouteNameWith(data: TranslationData, name: string, language: string): string {
  return translatePlaces(data, normalizeRouteName(name), language);
}

export function localizeRouteName(name: string, language: string): string {
  return localizeRouteNameWith(LOADED_DATA, name, language);
}

export interface NamedRoute {
  id: string;
  name?: string | null;
}

// Each form keeps more of the provider's name than the one before it.
const LABEL_FORMS: ((name: string, language: string) => string)[] = [
  localizeRouteName,
  (name, language) => tidyName(translatePlaces(LOADED_DATA, detailedRouteName(name), language)),
  (name) => tidyName(name),
];

function countOf(labels: Iterable<string>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const label of labels) counts.set(label, (counts.get(label) ?? 0) + 1);
  return counts;
}

// The label of every route in a list, no two alike: a route whose short name another route
// shares keeps what tells them apart (a protocol word, a number), or failing that the name
// as written; routes named exactly alike are numbered in list order.
export function routeLabels(routes: readonly NamedRoute[], language: string): Map<string, string> {
  const labels = new Map<string, string>();
  let open = [...routes];
  for (const form of LABEL_FORMS) {
    if (open.length === 0) break;
    const shown = open.map((route) => form(route.name ?? route.id, language));
    const counts = countOf([...labels.values(), ...shown]);
    open = open.filter((route, index) => {
      if (counts.get(shown[index]) !== 1) return true;
      labels.set(route.id, shown[index]);
      return false;
    });
  }
  const used = new Set(labels.values());
  for (const route of open) {
    const base = tidyName(route.name ?? route.id);
    let label = base;
    for (let n = 1; used.has(label); n++) label = `${base} (${n})`;
    used.add(label);
    labels.set(route.id, label);
  }
  return labels;
}

// The labels of the page's two route lists, computed once for each pair of lists and language.
let lastLabels: { lists: readonly unknown[]; language: string; labels: Map<string, string> } | null = null;
export function routeLabelsOf(
  view: { importedRoutes: readonly NamedRoute[]; accountRoutes: readonly NamedRoute[] },
  language: string,
): Map<string, string> {
  const lists = [view.importedRoutes, view.accountRoutes];
  if (lastLabels && lastLabels.language === language && lastLabels.lists.every((list, i) => list === lists[i]))
    return lastLabels.labels;
  const labels = routeLabels([...view.importedRoutes, ...view.accountRoutes], language);
  lastLabels = { lists, language, labels };
  return labels;
}
