import { test } from "node:test";
import assert from "node:assert/strict";
import { loadAllLanguages } from "../../src/i18n/data.ts";
import { LANGUAGES } from "../../src/i18n/languages.ts";
import { distinctTailStarts, localizeRouteName, routeLabels } from "../../src/i18n/routeName.ts";
import { translate } from "../../src/i18n/translate.ts";
// @ts-expect-error plain JavaScript fixture
import { importedRoutes300 } from "../fixtures/routes/route-names.mjs";

await loadAllLanguages();

const routes: { id: string; name: string }[] = importedRoutes300();
const named = (...names: string[]) => names.map((name, index) => ({ id: `r${index}`, name }));

test("300 real-world route names get 300 different labels in every language", () => {
  for (const { code } of LANGUAGES) {
    const labels = routeLabels(routes, code);
    const shown = routes.map((route) => labels.get(route.id));
    assert.equal(new Set(shown).size, routes.length, code);
    assert.ok(
      shown.every((label) => typeof label === "string" && label.trim() !== ""),
      code,
    );
  }
});

test("routes that the short form would merge keep what tells them apart", () => {
  const cases: [string, string[], string[]][] = [
    [
      "en",
      ["🇭🇰 HK 01 VMess", "🇭🇰 HK 01 Trojan", "HK 01 Hysteria2"],
      ["HK 01 VMess", "HK 01 Trojan", "HK 01 Hysteria2"],
    ],
    [
      "en",
      ["🇺🇸美国 03 - 洛杉矶 Hysteria2", "🇺🇸美国 04 - 洛杉矶 Hysteria2"],
      ["US 03 · Los Angeles Hysteria2", "US 04 · Los Angeles Hysteria2"],
    ],
    [
      "zh",
      ["🇺🇸美国 03 - 洛杉矶 Hysteria2", "🇺🇸美国 04 - 洛杉矶 Hysteria2"],
      ["美国 03 - 洛杉矶 Hysteria2", "美国 04 - 洛杉矶 Hysteria2"],
    ],
    // A route no other route resembles keeps its short form.
    ["en", ["🇺🇸美国 03 - 洛杉矶 Hysteria2", "🇯🇵 JP 01 VMess"], ["US · Los Angeles", "JP 1"]],
    // The same name twice: numbered in list order.
    ["en", ["Free node", "Free node"], ["Free node", "Free node (1)"]],
    // A short label that equals another route's name as written does not take it.
    ["en", ["HK 1", "HK 01 VMess", "HK 01 Trojan"], ["HK 1", "HK 01 VMess", "HK 01 Trojan"]],
  ];
  for (const [language, names, expected] of cases) {
    const labels = routeLabels(named(...names), language);
    assert.deepEqual(
      names.map((_, index) => labels.get(`r${index}`)),
      expected,
      `${language}: ${names.join(", ")}`,
    );
  }
});

test("a name the place lists translate only in part is shown as the provider wrote it", () => {
  const cases: [string, string, string][] = [
    ["en", "日本东京 IPLC 专线 001", "日本东京 IPLC 专线 001"],
    ["de", "日本东京 IPLC 专线 001", "日本东京 IPLC 专线 001"],
    ["ar", "🇯🇵 日本东京 IPLC 专线 001", "日本东京 IPLC 专线 001"],
    ["ru", "香港 HKT 家宽 解锁流媒体 高速专线 07", "香港 HKT 家宽 解锁流媒体 高速专线 7"],
    // Translated whole: translated.
    ["en", "🇺🇸美国 03 - 洛杉矶 Hysteria2", "US · Los Angeles"],
    // Languages that write Chinese characters keep what their list translated.
    ["ja", "日本东京 IPLC 专线 001", localizeRouteName("日本东京 IPLC 专线 001", "ja")],
  ];
  for (const [language, name, expected] of cases)
    assert.equal(localizeRouteName(name, language), expected, `${language}: ${name}`);
  assert.doesNotMatch(localizeRouteName("日本东京 IPLC 专线 001", "en"), /Japan|Tokyo/);
});

test("a route name already written in the page's language passes through a translated text unchanged", () => {
  const name = "\u2068HK 01 VMess\u2069";
  for (const language of ["de", "ru", "ar"]) {
    const text = translate(
      language,
      "⚡ 已自动优选最快节点：" + name + "（42 ms）",
      "⚡ Selected fastest route: " + name + " (42 ms)",
    );
    assert.ok(text.includes(name), `${language}: ${text}`);
  }
  // A plain name is still localised there.
  assert.equal(translate("ru", "正在切换到 美国 2…", "Switching to US 2…"), "Переключение на США 2…");
});

test("a name that carries its place in Chinese and in the provider's words says it once", () => {
  const cases: [string, string, string][] = [
    ["en", "🇯🇵 VMess 东京 Tokyo", "Tokyo"],
    ["en", "🇸🇬 新加坡 Singapore 01", "Singapore 1"],
    ["en", "🇭🇰 香港 Hong Kong HKT 02", "Hong Kong HKT 2"],
    ["en", "东京 - Tokyo 03", localizeRouteName("东京 - 03", "en")],
    ["ar", "🇯🇵 VMess 东京 Tokyo", localizeRouteName("东京", "ar")],
    ["de", "🇯🇵 东京 Tokyo 01", localizeRouteName("东京 01", "de")],
    ["ru", "🇸🇬 新加坡 Singapore 01", localizeRouteName("新加坡 01", "ru")],
    // Chinese shows the name as the provider wrote it, both words kept.
    ["zh", "🇯🇵 VMess 东京 Tokyo", "东京 Tokyo"],
    // A word that only begins like the place is another word.
    ["en", "东京 Tokyoites", "Tokyo Tokyoites"],
  ];
  for (const [language, name, expected] of cases)
    assert.equal(localizeRouteName(name, language), expected, `${language}: ${name}`);
  assert.doesNotMatch(localizeRouteName("🇯🇵 VMess 东京 Tokyo", "ar"), /Tokyo/);
});

test("the part of a label kept in view begins where it differs from the label most like it", () => {
  const cases: [string[], string[]][] = [
    [
      ["Hong Kong HKT Home Broadband 9", "Hong Kong HKT Home Broadband 10"],
      ["9", "10"],
    ],
    [
      ["Singapore SG-Premium-IPLC-01", "Singapore SG-Premium-BGP-01"],
      ["IPLC-01", "BGP-01"],
    ],
    [
      ["Hong Kong HKT Home Broadband", "Hong Kong HKT Home Business"],
      ["Broadband", "Business"],
    ],
    [
      ["US 1 · Los Angeles", "US 2 · Los Angeles", "US 10 · Los Angeles"],
      ["1 · Los Angeles", "2 · Los Angeles", "10 · Los Angeles"],
    ],
    // Chinese characters count one by one; a long word is cut where it differs.
    [
      ["日本东京 专线 1", "日本大阪 专线 1"],
      ["东京 专线 1", "大阪 专线 1"],
    ],
    [
      ["Residential NativeIPv4", "Residential NativeIPv6"],
      ["4", "6"],
    ],
    [
      ["هونغ كونغ 001", "هونغ كونغ 002"],
      ["001", "002"],
    ],
    // Never inside a character, a flag or a joined emoji.
    [
      ["Relay 🇯🇵", "Relay 🇸🇬"],
      ["🇯🇵", "🇸🇬"],
    ],
    [
      ["Relay 🇯🇵", "Relay 🇯🇲"],
      ["🇯🇵", "🇯🇲"],
    ],
    [
      ["Relay 👩‍💻", "Relay 👩‍🔬"],
      ["👩‍💻", "👩‍🔬"],
    ],
    // Labels that differ at their start keep all of it.
    [
      ["US 1", "JP 1"],
      ["US 1", "JP 1"],
    ],
    // A label that another one continues keeps its last word.
    [
      ["Free node", "Free node (1)"],
      ["node", "(1)"],
    ],
  ];
  for (const [labels, tails] of cases) {
    const starts = distinctTailStarts(labels);
    assert.deepEqual(
      labels.map((label) => label.slice(starts.get(label))),
      tails,
      labels.join(" | "),
    );
  }
});
