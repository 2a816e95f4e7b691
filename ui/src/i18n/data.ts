// Translation data: one JSON file per language other than Chinese (English
// carries only its place words, since English texts are written at each use).
// English's place words are the fallback of every route name, so they come with the
// page; every other language's file is a module of its own, loaded when it is chosen.
import en from "./lang/en.json";
import perString from "./per-string.json";

// A template, or one template per plural form ("one", "few", "other", …) of Intl.PluralRules.
export type PatternTemplate = string | Record<string, string>;

export interface LanguageData {
  // exact Chinese text -> translation
  dictionary?: Record<string, string>;
  // pattern id (see patterns.ts) -> template with $1, $2 ... for the captures
  patterns?: Record<string, PatternTemplate>;
  // ordered (regular expression, replacement) pairs over Chinese place and route words
  places?: [string, string][];
}

export interface TranslationData {
  languages: Record<string, LanguageData>;
  // exact Chinese text -> language code -> translation
  perString: Record<string, Record<string, string>>;
}

// The page's translation data: English from the start, each other language once loaded.
export const LOADED_DATA: TranslationData = {
  languages: { en: en as LanguageData },
  perString: perString as Record<string, Record<string, string>>,
};

type LanguageModule = Promise<{ default: unknown }>;

// Each import is written out so that the bundler makes one module per language.
const LANGUAGE_FILES = new Map<string, () => LanguageModule>(
  Object.entries({
    ar: () => import("./lang/ar.json"),
    az: () => import("./lang/az.json"),
    da: () => import("./lang/da.json"),
    de: () => import("./lang/de.json"),
    el: () => import("./lang/el.json"),
    es: () => import("./lang/es.json"),
    fa: () => import("./lang/fa.json"),
    fr: () => import("./lang/fr.json"),
    it: () => import("./lang/it.json"),
    ja: () => import("./lang/ja.json"),
    ko: () => import("./lang/ko.json"),
    nl: () => import("./lang/nl.json"),
    no: () => import("./lang/no.json"),
    pt: () => import("./lang/pt.json"),
    ru: () => import("./lang/ru.json"),
    sv: () => import("./lang/sv.json"),
    tr: () => import("./lang/tr.json"),
    "zh-tw": () => import("./lang/zh-tw.json"),
  }),
);

const loading = new Map<string, Promise<void>>();

// Settles once the language's data is in LOADED_DATA, or at once for a language that has no
// file (Chinese, English, an unknown code). A file that cannot be loaded leaves the language's
// texts in English and is asked for again the next time.
export function loadLanguage(code: string): Promise<void> {
  const file = LANGUAGE_FILES.get(code);
  if (!file || LOADED_DATA.languages[code]) return Promise.resolve();
  let pending = loading.get(code);
  if (!pending) {
    pending = file().then(
      (module) => {
        LOADED_DATA.languages[code] = module.default as LanguageData;
      },
      () => {
        loading.delete(code);
      },
    );
    loading.set(code, pending);
  }
  return pending;
}

export function loadAllLanguages(): Promise<void> {
  return Promise.all([...LANGUAGE_FILES.keys()].map(loadLanguage)).then(() => undefined);
}
