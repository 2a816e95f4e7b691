// Languages load when they are chosen; nothing in this file loads them beforehand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { LOADED_DATA, loadLanguage } from "../../src/i18n/data.ts";
import { localizeRouteName } from "../../src/i18n/routeName.ts";
import { translate } from "../../src/i18n/translate.ts";

test("a language's texts and place words are there once it has loaded", async () => {
  assert.deepEqual(Object.keys(LOADED_DATA.languages), ["en"]);
  assert.equal(translate("de", "关闭MIVRA", "Close MIVRA"), "Close MIVRA");
  assert.equal(localizeRouteName("德国-法兰克福", "de"), "Germany · Frankfurt");
  const first = loadLanguage("de");
  assert.equal(loadLanguage("de"), first, "a language still loading is not asked for twice");
  await first;
  assert.equal(translate("de", "关闭MIVRA", "Close MIVRA"), "MIVRA schließen");
  assert.equal(localizeRouteName("德国-法兰克福", "de"), "Deutschland · Frankfurt");
  assert.deepEqual(Object.keys(LOADED_DATA.languages).sort(), ["de", "en"]);
});

test("Chinese, English and unknown codes have nothing to load", async () => {
  for (const code of ["zh", "en", "xx", "toString"]) await loadLanguage(code);
  assert.deepEqual(Object.keys(LOADED_DATA.languages).sort(), ["de", "en"]);
});
