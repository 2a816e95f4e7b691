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

const DANGLING_SEPARATORS = /^[\s\-·|]+|[\s\-·|]+$/g;
const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const wordIn = (word: string) => new RegExp(`(?<![\\p{L}\\p{N}])${escapeRegExp(word)}(?![\\p{L}\\p{N}])`, "iu");

// Many names carry a place twice, in Chinese and in the provider's own words ("东京 Tokyo"). The
// translation would then say it twice ("Tokyo Tokyo"), so the words that repeat what a Chinese
// place word translates to are dropped first: the language's own word, and the English one in
// the languages that fall back to English.
function dropRepeatedPlaceWords(data: TranslationData, name: string, language: string): string {
  const own = new Map(placePairs(data, language).map(([re, word]) => [re.source, word]));
  let text = name;
  for (const [re, english] of placePairs(data, "en")) {
    if (text.search(re) < 0) continue;
    for (const word of [own.get(re.source), WRITES_HAN.has(language) ? undefined : english]) {
      const plain = word?.replace(/\$\d/g, "").trim();
      if (plain && !HAN.test(plain)) text = text.replace(wordIn(plain), " ");
    }
  }
  return text === name ? name : tidyName(text).replace(DANGLING_SEPARATORS, "");
}

function translatePlaces(data: TranslationData, name: string, language: string): string {
  if (language === "zh") return name;
  let text = dropRepeatedPlaceWords(data, name, language).replace(WORD_HYPHEN, "\ue000");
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

// Where the part of a label that tells it apart from the others begins, so that a label cut for
// room keeps that part in view: the first letter it differs in from the label most like it,
// moved back to the start of its number or of a short word (Chinese and Japanese characters
// count one by one) or on past blanks, never inside a character. 0: the label differs from all others at its start.
export function distinctTailStarts(labels: Iterable<string>): Map<string, number> {
  const sorted = [...new Set(labels)].sort();
  const starts = new Map<string, number>();
  sorted.forEach((label, index) => {
    const shared = Math.max(commonPrefix(label, sorted[index - 1]), commonPrefix(label, sorted[index + 1]));
    starts.set(label, shared > 0 ? partStart(label, shared) : 0);
  });
  return starts;
}

function commonPrefix(a: string, b: string | undefined): number {
  if (b === undefined) return 0;
  let at = 0;
  while (at < a.length && at < b.length && a[at] === b[at]) at++;
  return at;
}

const DIGIT = /\p{Nd}/u;
const WORD_LETTER = /[\p{L}\p{M}]/u;
const SINGLE_SIGN = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u;
const JOINED_ON = /^[\p{M}\u200d\ufe0e\ufe0f\u{1F3FB}-\u{1F3FF}\udc00-\udfff]/u;
const SHORT_WORD = 3;

function partStart(label: string, differsAt: number): number {
  let at = Math.min(differsAt, label.length - 1);
  const isLetter = (i: number) => WORD_LETTER.test(label[i]) && !SINGLE_SIGN.test(label[i]);
  if (DIGIT.test(label[at]) || DIGIT.test(label[at - 1])) {
    while (at > 0 && DIGIT.test(label[at - 1])) at--;
  } else if (isLetter(at)) {
    let word = at;
    while (word > 0 && isLetter(word - 1)) word--;
    if (at - word <= SHORT_WORD) at = word;
  } else {
    while (at < label.length - 1 && /\s/.test(label[at])) at++;
  }
  // Never between the halves of a character, before a mark, a joiner or a modifier, or
  // inside a flag's pair of letters.
  while (at > 0 && (JOINED_ON.test(label.slice(at)) || label[at - 1] === "\u200d")) at--;
  const flagLetters = /[\u{1F1E6}-\u{1F1FF}]+$/u.exec(label.slice(0, at))?.[0].length ?? 0;
  if ((flagLetters / 2) % 2 === 1) at -= 2;
  return at;
}

export interface RouteLabelText {
  text: string;
  // Where the part that tells the label apart begins in `text` (see `distinctTailStarts`).
  tailFrom: number;
}

const tailCache = new WeakMap<Map<string, string>, Map<string, number>>();

// A route's label with where its telling part begins among the labels of its list (computed
// once for each list).
export function labelText(labels: Map<string, string>, id: string): RouteLabelText {
  let starts = tailCache.get(labels);
  if (!starts) tailCache.set(labels, (starts = distinctTailStarts(labels.values())));
  const text = labels.get(id) ?? id;
  return { text, tailFrom: starts.get(text) ?? 0 };
}
