// Checks the translation data against the texts the page shows: every
// dictionary (or the per-string table) must hold every literal text, non-empty
// and with the placeholders and numbers of its Chinese or its English; every pattern needs a template per
// language, per plural form where it shows a count; no entry may outlive its
// text; every computed text must be one the pattern table translates.
import { DYNAMIC_PART } from "./i18n-texts.mjs";

// Placeholders and numbers a translation must carry over unchanged.
const PLACEHOLDER = /\$\d|\{[\w.]+\}|%[sd]|\d+(?:[.,]\d+)?/g;

export function placeholders(text) {
  return (text.match(PLACEHOLDER) ?? []).map((p) => p.replace(",", ".")).sort();
}

const sameList = (a, b) => a.length === b.length && a.every((item, index) => item === b[index]);

function captureCount(re) {
  return new RegExp(`${re.source}|`).exec("").length - 1;
}

function captureRefs(count) {
  return Array.from({ length: count }, (_, index) => `$${index + 1}`);
}

// The pattern a computed text falls to, each computed part standing for a
// number or a count such as "3/5".
export function patternOf(patterns, text) {
  for (const value of ["1", "1/1"]) {
    const sample = text.split(DYNAMIC_PART).join(value);
    const found = patterns.find((pattern) => pattern.re.test(sample));
    if (found) return found;
  }
  return null;
}

// A Chinese text the page pairs with English texts of different meaning ("关闭"
// is "Close" and "Off") may carry one translation per meaning under this key.
export function variantKey(zh, en) {
  return `${zh} [${en}]`;
}

function isVariantKey(texts, key) {
  const match = /^(.*) \[(.*)\]$/s.exec(key);
  return Boolean(match && texts.get(match[1])?.variants?.has(match[2]));
}

const WORDED_FORMS = new Set(["zero", "one", "two"]);

function checkTemplate(pattern, template, bcp47) {
  const problems = [];
  const wanted = captureRefs(captureCount(pattern.re));
  let forms;
  if (pattern.count) {
    const categories = new Intl.PluralRules(bcp47).resolvedOptions().pluralCategories.slice().sort();
    const given = template && typeof template === "object" ? Object.keys(template).sort() : [];
    if (!sameList(given, categories))
      problems.push(`plural forms ${given.join(",") || "none"}, wants ${categories.join(",")}`);
    forms = given.map((form) => [form, template[form]]);
  } else if (typeof template !== "string") {
    problems.push("wants one template");
    forms = [];
  } else {
    forms = [["", template]];
  }
  for (const [form, text] of forms) {
    const label = form ? ` (${form})` : "";
    // The forms for exactly 0, 1 or 2 may say the number in words ("one route").
    const allowed = WORDED_FORMS.has(form) ? [wanted, wanted.filter((ref) => ref !== `$${pattern.count}`)] : [wanted];
    if (typeof text !== "string" || !text.trim()) problems.push(`empty${label}`);
    else if (!allowed.some((refs) => sameList([...new Set(text.match(/\$\d/g) ?? [])].sort(), refs)))
      problems.push(`placeholders${label}: ${text}`);
  }
  return problems;
}

// One report per language code: missing, empty and placeholder faults of the
// dictionary texts, pattern faults, and unused entries.
export function checkTranslations({ texts, dynamic, patterns, languages, perString, codes, bcp47Of }) {
  const report = { languages: {}, unmatched: [], noEnglish: [], unusedPerString: [] };
  for (const item of dynamic) if (!patternOf(patterns, item.shape)) report.unmatched.push(item);
  for (const [zh, { en, at }] of texts) if (en === null || en === "") report.noEnglish.push({ zh, at });
  report.unusedPerString = Object.keys(perString).filter((zh) => !texts.has(zh));
  const patternIds = new Set(patterns.map((pattern) => pattern.id));
  for (const code of codes) {
    const data = languages[code] ?? {};
    const dictionary = data.dictionary ?? {};
    const own = (zh) => (Object.hasOwn(dictionary, zh) ? dictionary[zh] : perString[zh]?.[code]);
    const result = { missing: [], empty: [], placeholders: [], patterns: [], unused: [] };
    for (const [zh, { en }] of texts) {
      const text = own(zh);
      for (const variant of texts.get(zh).variants ?? []) {
        const key = variantKey(zh, variant);
        if (Object.hasOwn(dictionary, key) && !String(dictionary[key]).trim()) result.empty.push(key);
      }
      if (text === undefined) result.missing.push(zh);
      else if (typeof text !== "string" || !text.trim()) result.empty.push(zh);
      else if (![zh, en].some((source) => source && sameList(placeholders(text), placeholders(source)))) {
        result.placeholders.push(`${zh} → ${text}`);
      }
    }
    for (const pattern of patterns) {
      const template = data.patterns?.[pattern.id];
      if (template === undefined) result.patterns.push(`${pattern.id}: missing`);
      else
        for (const problem of checkTemplate(pattern, template, bcp47Of(code)))
          result.patterns.push(`${pattern.id}: ${problem}`);
    }
    result.unused.push(...Object.keys(dictionary).filter((key) => !texts.has(key) && !isVariantKey(texts, key)));
    result.unused.push(
      ...Object.keys(data.patterns ?? {})
        .filter((id) => !patternIds.has(id))
        .map((id) => `pattern ${id}`),
    );
    report.languages[code] = result;
  }
  return report;
}

export function languageComplete(result) {
  return Object.values(result).every((list) => list.length === 0);
}

export function reportComplete(report) {
  return (
    !report.unmatched.length &&
    !report.noEnglish.length &&
    !report.unusedPerString.length &&
    Object.values(report.languages).every(languageComplete)
  );
}

const quote = (text) => JSON.stringify(text.length > 70 ? `${text.slice(0, 70)}…` : text);

// A compact listing: each missing text once with the languages lacking it, then
// the other faults per language.
export function formatReport(report, texts) {
  const lines = [];
  for (const item of report.unmatched) {
    lines.push(`computed text no pattern translates: ${quote(item.shape.split(DYNAMIC_PART).join("…"))} at ${item.at}`);
  }
  for (const item of report.noEnglish) lines.push(`no literal English for ${quote(item.zh)} at ${item.at.join(", ")}`);
  for (const zh of report.unusedPerString) lines.push(`per-string table: unused ${quote(zh)}`);
  const lacking = new Map();
  for (const [code, result] of Object.entries(report.languages)) {
    for (const zh of result.missing) lacking.set(zh, [...(lacking.get(zh) ?? []), code]);
  }
  const codes = Object.keys(report.languages);
  for (const [zh, langs] of lacking) {
    const who = langs.length === codes.length ? "all" : langs.join(" ");
    lines.push(`missing ${quote(zh)} (${quote(texts.get(zh)?.en ?? "")}): ${who}`);
  }
  for (const [code, result] of Object.entries(report.languages)) {
    for (const kind of ["empty", "placeholders", "patterns", "unused"]) {
      for (const item of result[kind]) lines.push(`${code} ${kind}: ${quote(item)}`);
    }
  }
  for (const [zh, { variants }] of texts) {
    if (variants?.size > 1)
      lines.push(
        `note: ${quote(zh)} stands for ${[...variants].map(quote).join(" and ")}; a meaning of its own goes under ${quote(variantKey(zh, "English"))}`,
      );
  }
  const complete = codes.filter((code) => languageComplete(report.languages[code]));
  lines.push(
    `complete: ${complete.length}/${codes.length} languages${complete.length ? ` (${complete.join(" ")})` : ""}`,
  );
  return lines.join("\n");
}
