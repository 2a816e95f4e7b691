import { LOADED_DATA, type PatternTemplate, type TranslationData } from "./data.ts";
import { languageInfo } from "./languages.ts";
import { PATTERNS, type TextPattern } from "./patterns.ts";
import { localizeRouteNameWith } from "./routeName.ts";

// A route name the page already wrote in the text's language, isolated from the text around it.
const ISOLATED = /^\u2068[^\u2069]*\u2069$/u;

function fillTemplate(template: string, captures: string[]): string {
  return template.replace(/\$(\d)/g, (whole, digit: string) => captures[Number(digit)] ?? whole);
}

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralRulesFor(language: string): Intl.PluralRules {
  let rules = pluralRules.get(language);
  if (!rules) pluralRules.set(language, (rules = new Intl.PluralRules(languageInfo(language).bcp47)));
  return rules;
}

// A template given per plural form picks the form of the pattern's count.
function pluralForm(template: PatternTemplate, pattern: TextPattern, captures: string[], language: string): string {
  if (typeof template === "string") return template;
  const count = Number(captures[pattern.count ?? 0]);
  return template[pluralRulesFor(language).select(count)] ?? template.other ?? "";
}

export function createTranslator(data: TranslationData) {
  return function translate(language: string, zh: string, en: string): string {
    if (language === "zh") return zh;
    if (language === "en" || !zh) return en;
    // A Chinese text with more than one meaning on the page is told apart by its English.
    const own = data.languages[language]?.dictionary;
    for (const key of [`${zh} [${en}]`, zh]) {
      if (own && Object.prototype.hasOwnProperty.call(own, key) && own[key]) return own[key];
    }
    const perString = data.perString[zh];
    if (perString && Object.prototype.hasOwnProperty.call(perString, language) && perString[language]) {
      return perString[language];
    }
    const templates = data.languages[language]?.patterns ?? {};
    for (const pattern of PATTERNS) {
      const match = pattern.re.exec(zh);
      if (!match) continue;
      const template = templates[pattern.id];
      if (!template) break;
      const captures = match.map((part, index) => {
        if (index > 0 && pattern.routes.includes(index))
          return ISOLATED.test(part) ? part : localizeRouteNameWith(data, part, language);
        if (index > 0 && pattern.texts?.includes(index)) return translate(language, part, part);
        return part;
      });
      const form = pluralForm(template, pattern, captures, language);
      if (!form) break;
      return fillTemplate(form, captures);
    }
    return en || zh;
  };
}

export const translate = createTranslator(LOADED_DATA);
