import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
// @ts-expect-error plain JavaScript tool
import { DYNAMIC_PART, textCallsIn } from "../../scripts/i18n-texts.mjs";
// @ts-expect-error plain JavaScript tool
import { checkTranslations, formatReport, reportComplete } from "../../scripts/i18n-check.mjs";
// @ts-expect-error plain JavaScript tool
import { TRANSLATED_CODES, pageReport } from "../../scripts/i18n-missing.mjs";
import { PATTERNS } from "../../src/i18n/patterns.ts";
import { createTranslator, translate } from "../../src/i18n/translate.ts";
import { LOADED_DATA, loadAllLanguages } from "../../src/i18n/data.ts";

await loadAllLanguages();

test("the text finder reads literal pairs and marks computed texts", () => {
  const source = [
    'const a = t("连接", "Connect"); // t("注释", "comment")',
    'const b = /t\\("正则"/.test(x) ? t(\'单引号\', `Single`) : obj.t("成员", "member");',
    'const c = t("正在切换到 " + name + "…", "Switching to " + name + "…");',
    'const d = t(`${n} 天`, n === 1 ? "1 day" : `${n} days`);',
    'const e = t(ok ? "是" : "否", "Yes or no");',
    "const f = t(`多行",
    '文本`, "Multi\\nline");',
    'class M { get t(): Translate { return this.deps.t; } f() { return this.t("成员调用", "Member call"); } }',
    "const fail = (error, zh, en) => show(error, t(zh, en));",
    'fail(err, "保存失败。", "Could not save."); log("日志", "文本");',
  ].join("\n");
  type Call = { zh: string; en: string | null; literal: boolean; line: number; pair?: boolean; passThrough?: boolean };
  const calls = textCallsIn(source).map(({ zh, en, literal, line, pair, passThrough }: Call) => [
    zh.split(DYNAMIC_PART).join("<>"),
    en,
    literal,
    line,
    pair ? "pair" : passThrough ? "pass-through" : "",
  ]);
  assert.deepEqual(calls, [
    ["连接", "Connect", true, 1, ""],
    ["单引号", "Single", true, 2, ""],
    ["成员", "member", true, 2, "pair"],
    ["正在切换到 <>…", null, false, 3, ""],
    ["<> 天", null, false, 4, ""],
    ["<>是<>否", "Yes or no", false, 5, ""],
    ["多行\n文本", "Multi\nline", true, 6, ""],
    ["成员调用", "Member call", true, 8, ""],
    ["<>", null, false, 9, "pass-through"],
    ["保存失败。", "Could not save.", true, 10, "pair"],
  ]);
});

test("the check finds missing, empty, changed and unused entries", () => {
  const texts = new Map([
    ["连接", { en: "Connect", at: ["a.tsx:1"] }],
    ["超过 500 条", { en: "Over 500", at: ["a.tsx:2"] }],
    ["空", { en: "Empty", at: ["a.tsx:3"] }],
  ]);
  const patterns = [
    { id: "count", re: /^(\d+) 条$/, routes: [], count: 1 },
    { id: "route", re: /^到 (.+)$/, routes: [1] },
  ];
  const report = checkTranslations({
    texts,
    dynamic: [
      { shape: `${DYNAMIC_PART} 条`, en: null, at: "a.tsx:4" },
      { shape: `${DYNAMIC_PART}个`, en: null, at: "a.tsx:5" },
    ],
    patterns,
    perString: { 连接: { ru: "Подключить" }, 旧: { ru: "x" } },
    languages: {
      ru: {
        dictionary: { 超过: "больше", "超过 500 条": "больше 50", 空: " " },
        patterns: { count: { one: "$1 строка", few: "$1 строки", other: "$1 строк" }, route: "к $1", old: "x" },
      },
      ja: {
        dictionary: { 连接: "接続", "超过 500 条": "500 件超", 空: "空" },
        patterns: { count: "$1 件", route: "$2 へ" },
      },
    },
    codes: ["ru", "ja"],
    bcp47Of: (code: string) => (code === "ru" ? "ru-RU" : "ja-JP"),
  });
  assert.deepEqual(
    report.unmatched.map((item: { at: string }) => item.at),
    ["a.tsx:5"],
  );
  assert.deepEqual(report.unusedPerString, ["旧"]);
  assert.deepEqual(report.languages.ru, {
    missing: [],
    empty: ["空"],
    placeholders: ["超过 500 条 → больше 50"],
    patterns: ["count: plural forms few,one,other, wants few,many,one,other"],
    unused: ["超过", "pattern old"],
  });
  assert.deepEqual(report.languages.ja, {
    missing: [],
    empty: [],
    placeholders: [],
    patterns: ["count: plural forms none, wants other", "route: placeholders: $2 へ"],
    unused: [],
  });
  assert.equal(reportComplete(report), false);
});

test("a Chinese text with two meanings takes a translation per English text", () => {
  const texts = new Map([["关闭", { en: "Close", at: ["a.tsx:1"], variants: new Set(["Close", "Off"]) }]]);
  const languages = { de: { dictionary: { 关闭: "Schließen", "关闭 [Off]": "Aus", "关闭 [Open]": "Auf" } } };
  const report = checkTranslations({
    texts,
    dynamic: [],
    patterns: [],
    perString: {},
    languages,
    codes: ["de"],
    bcp47Of: () => "de-DE",
  });
  assert.deepEqual(report.languages.de.unused, ["关闭 [Open]"]);
  const t = createTranslator({ languages, perString: {} });
  assert.equal(t("de", "关闭", "Close"), "Schließen");
  assert.equal(t("de", "关闭", "Off"), "Aus");
  assert.equal(translate("ru", "关闭", "Off"), "Выкл.");
  assert.equal(translate("ru", "关闭", "Close"), "Закрыть");
});

test("plural templates follow the language's plural rules", () => {
  const t = createTranslator({
    languages: {
      ru: {
        patterns: {
          routesImported: { one: "$1 маршрут", few: "$1 маршрута", many: "$1 маршрутов", other: "$1 маршрута" },
        },
      },
    },
    perString: {},
  });
  const cases: [string, string][] = [
    ["1", "1 маршрут"],
    ["3", "3 маршрута"],
    ["11", "11 маршрутов"],
    ["21", "21 маршрут"],
    ["25", "25 маршрутов"],
  ];
  for (const [n, expected] of cases) assert.equal(t("ru", `${n} 条线路已导入`, "x"), expected);
});

test("every text the page shows is translated into every language", () => {
  const { texts, report } = pageReport(new URL("../../src", import.meta.url).pathname);
  assert.ok(texts.size > 50, "the page's texts were found");
  assert.ok(reportComplete(report), `\n${formatReport(report, texts)}`);
});

test("the loaded patterns translate with plural forms and route names", () => {
  for (const pattern of PATTERNS) assert.ok(LOADED_DATA.languages.de.patterns?.[pattern.id], pattern.id);
  assert.equal(translate("ru", "正在切换到 美国 2…", "Switching to US 2…"), "Переключение на США 2…");
  assert.equal(translate("ru", "1 天", "1 day"), "1 день");
  assert.equal(translate("ru", "5 天", "5 days"), "5 дней");
  assert.equal(translate("ar", "2 天", "2 days"), "يومان");
});

// The tray menu's labels live in the desktop shell's own table; the page's
// "quit" wording in the close dialog must say the same in every language.
function trayQuitTexts(): Map<string, string> {
  const source = readFileSync(new URL("../../../shell/core/tray.cpp", import.meta.url), "utf8");
  const named = new Map([...source.matchAll(/TrayLabels (k\w+)\{"([^"]*)", "([^"]*)"\}/g)].map((m) => [m[1], m[3]]));
  const rows = new Map<string, string>();
  for (const m of source.matchAll(/\{"([a-z-]+)", (?:(k\w+)|\{"[^"]*", "([^"]*)"\})\}/g))
    rows.set(m[1], m[3] ?? named.get(m[2])!);
  return rows;
}

test("the page's quit wording agrees with the tray menu's", () => {
  const tray = trayQuitTexts();
  for (const code of TRANSLATED_CODES) {
    assert.ok(tray.has(code), `tray row for ${code}`);
    assert.equal(translate(code, "退出MIVRA", "Quit MIVRA"), tray.get(code), code);
  }
});
