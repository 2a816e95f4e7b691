import { test } from "node:test";
import assert from "node:assert/strict";
import { createTranslator } from "../../src/i18n/translate.ts";

// The account pages build these texts at run time; each reaches its language's template.
test("the account pages' dynamic texts are matched by the pattern table", () => {
  const translate = createTranslator({
    languages: {
      de: {
        patterns: {
          guestId: "Gast-ID: $1 · Anmeldedaten jederzeit verknüpfbar",
          deviceLimit: "Bis zu $1 Geräte gleichzeitig online",
          onlineCounts: "Angemeldet $1 · VPN online $2",
          revokeDevice: "Die Sitzung auf $1 wird sofort beendet.",
        },
      },
    },
    perString: {},
  });
  const cases: [string, string][] = [
    ["游客 ID：acct-1234abcd · 可绑定登录信息", "Gast-ID: acct-1234abcd · Anmeldedaten jederzeit verknüpfbar"],
    ["电脑、平板、手机最多 5 台同时在线", "Bis zu 5 Geräte gleichzeitig online"],
    ["已登录 3/5 · VPN 在线 1/5", "Angemeldet 3/5 · VPN online 1/5"],
    // A kept session before the account server answers: counts and limit unknown.
    ["已登录 –/– · VPN 在线 –/–", "Angemeldet –/– · VPN online –/–"],
    [
      "iPad · MIVRA · 7F3A 的登录会话将立即失效并释放 1 个在线设备名额；若该设备正在连接 VPN，将在下一次心跳校验时自动断开。",
      "Die Sitzung auf iPad · MIVRA · 7F3A wird sofort beendet.",
    ],
  ];
  for (const [zh, de] of cases) assert.equal(translate("de", zh, "english"), de, zh);
});
