import { test } from "node:test";
import assert from "node:assert/strict";
import { englishCount, errorText, formatElapsed } from "../../src/util.ts";
import { noticeClearsItself } from "../../src/notice.ts";
import { ApiError } from "../../src/api.ts";

test("errorText shows messages unchanged and falls back only when empty", () => {
  const cases: [unknown, string][] = [
    ["连接状态不可用。", "连接状态不可用。"],
    ["", "fallback"],
    [new ApiError(401, "登录已过期", "unauthorized"), "登录已过期"],
    [new Error(""), "fallback"],
    [{ message: "from object" }, "from object"],
    [{ message: 42 }, "fallback"],
    [null, "fallback"],
    [undefined, "fallback"],
  ];
  for (const [error, expected] of cases) assert.equal(errorText(error, "fallback"), expected);
});

test("formatElapsed pads every field and shows hours only when needed", () => {
  const cases: [number, string][] = [
    [-5, "00:00"],
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "01:00:00"],
    [360061, "100:01:01"],
  ];
  for (const [seconds, expected] of cases) assert.equal(formatElapsed(seconds), expected);
});

test("progress notices stay, others clear themselves", () => {
  const cases: [string, boolean][] = [
    ["正在切换到 美国 2…", false],
    ["Switching to US 2…", true],
    ["已切换到 美国 2。", true],
    ["", false],
  ];
  for (const [text, expected] of cases) assert.equal(noticeClearsItself(text), expected, text);
});

test("englishCount puts the noun in the singular for one only", () => {
  const cases: [number, string, string | undefined, string][] = [
    [0, "rule", undefined, "0 rules"],
    [1, "rule", undefined, "1 rule"],
    [2, "rule", undefined, "2 rules"],
    [1, "custom rule", undefined, "1 custom rule"],
    [21, "agent", undefined, "21 agents"],
    [1, "entry", "entries", "1 entry"],
    [3, "entry", "entries", "3 entries"],
  ];
  for (const [count, singular, plural, shown] of cases) assert.equal(englishCount(count, singular, plural), shown);
});
