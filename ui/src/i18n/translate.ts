import { BUNDLED_DATA, type TranslationData } from "./data.ts";
import { PATTERNS } from "./patterns.ts";
import { localizeRouteNameWith } from "./routeName.ts";

function fillTemplate(template: string, captures: string[]): string {
  return template.replace(/\$(\d)/g, (whole, digit: string) => captures[Number(digit)] ?? whole);
}

export function createTranslator(data: TranslationData) {
  return function translate(language: string, zh: string, en: string): string {
    if (language === "zh") return zh;
    if (language === "en" || !zh) return en;
    const own = data.languages[language]?.dictionary;
    if (own && Object.prototype.hasOwnProperty.call(own, zh) && own[zh]) return own[zh];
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
      const captures = match.map((part, index) =>
        index > 0 && pattern.routes.includes(index) ? localizeRouteNameWith(data, part, language) : part,
      );
      return fillTemplate(template, captures);
    }
    return en || zh;
  };
}

export const translate = createTranslator(BUNDLED_DATA);
