import { test } from "node:test";
import assert from "node:assert/strict";
import { formatSignInCode, maskSignInCode } from "../../src/account/signInCode.ts";

test("a code field formats every keystroke", () => {
  const cases: [string, string][] = [
    ["", ""],
    ["--  ", ""],
    ["m", "M"],
    ["mi", "MI"],
    ["miv", "MIV"],
    ["mivr", "MIVR"],
    ["mivr1", "MIVR-1"],
    ["mivra", "MIVR-A"],
    ["mivrab12cd34ef56gh", "MIVR-AB12-CD34-EF56"],
    ["MIVR-AB12-CD34-EF5", "MIVR-AB12-CD34-EF5"],
    ["mi vr-ab 12", "MIVR-AB12"],
    ["1234 5678 9012 3456 7890", "1234-5678-9012"],
    ["ab", "AB"],
    ["mx", "MX"],
    ["abcd", "ABCD"],
    ["abcde", "ABCD-E"],
    ["中文MIVR🙂ab", "MIVR-AB"],
  ];
  for (const [typed, shown] of cases) assert.equal(formatSignInCode(typed), shown, JSON.stringify(typed));
});

test("a formatted code is a fixed point of the formatting", () => {
  for (const code of ["MIVR-AB12-CD34-EF56", "MIVR-AB", "MI", "ABCD-EFGH-IJKL"])
    assert.equal(formatSignInCode(code), code);
});

test("a masked code shows only the last group of a four-part code", () => {
  const cases: [string, string][] = [
    ["", "MIVR-••••-••••-••••"],
    ["MIVR-AB12-CD34-EF56", "MIVR-••••-••••-EF56"],
    ["MIVR-••••-••••-EF56", "MIVR-••••-••••-EF56"],
    ["MIVR-AB12-CD34", "MIVR-••••-••••-••••"],
    ["••••-••••", "MIVR-••••-••••-••••"],
    ["A-B-C-D-E", "MIVR-••••-••••-••••"],
  ];
  for (const [code, masked] of cases) assert.equal(maskSignInCode(code), masked, code);
});
