import { test } from "node:test";
import assert from "node:assert/strict";
import { ERR_UNRECOGNIZED } from "../../src/subscription/index.ts";
import { noticeLifetimeMs } from "../../src/notice.ts";
import { daysRemaining, remainingTraffic } from "../../src/subscriptionFigures.ts";
import { accountNode, imported, rig } from "./connection-fakes.ts";

const GIB = 1024 ** 3;
const english = (_zh: string, en: string) => en;
const chinese = (zh: string) => zh;

test("remaining traffic: GiB from 1 GiB on, MiB below; no usable total is not provided", () => {
  const cases: [unknown, string | null][] = [
    [{ totalBytes: 10 * GIB, uploadBytes: 0.5 * GIB, downloadBytes: 9 * GIB }, "512 MiB"],
    [{ totalBytes: 5 * GIB, uploadBytes: GIB, downloadBytes: GIB }, "3.00 GiB"],
    [{ totalBytes: GIB, uploadBytes: 0, downloadBytes: 0 }, "1.00 GiB"],
    [{ totalBytes: GIB, uploadBytes: 2 * GIB, downloadBytes: 0 }, "0 MiB"],
    [{ totalBytes: 2 * GIB, uploadBytes: "lots", downloadBytes: null }, "2.00 GiB"],
    // 100 GB as the provider counts it is 93.13 in the binary unit shown.
    [{ totalBytes: 100e9, uploadBytes: 0, downloadBytes: 0 }, "93.13 GiB"],
    [{ totalBytes: 0, uploadBytes: 0, downloadBytes: 0 }, null],
    [{ totalBytes: "10737418240" }, null],
    [{ totalBytes: Number.NaN }, null],
    [null, null],
    ["10 GB", null],
  ];
  for (const [traffic, expected] of cases) assert.equal(remainingTraffic(traffic), expected, JSON.stringify(traffic));
});

test("days remaining round up; past expiry reads expired", () => {
  const now = Date.UTC(2026, 5, 1);
  const cases: [unknown, string | null, string | null][] = [
    [now / 1000 + 90 * 60, "1 day", "1 天"],
    [now / 1000 + 2.5 * 86400, "3 days", "3 天"],
    [now / 1000, "Expired", "已到期"],
    [now / 1000 - 5, "Expired", "已到期"],
    [null, null, null],
    ["1893456000", null, null],
  ];
  for (const [expireAt, en, zh] of cases) {
    assert.equal(daysRemaining(expireAt, now, english), en, String(expireAt));
    assert.equal(daysRemaining(expireAt, now, chinese), zh, String(expireAt));
  }
});

test("importing: routes and selection replace the old ones, the chain exit goes; failures show the page's sentence and the core's text", async () => {
  const answer = {
    configured: true,
    url: "u",
    host: "h",
    updatedAt: null,
    nodes: [imported("x"), imported("y")],
    traffic: null,
    expireAt: null,
  };
  const cases: [string, unknown, string, string][] = [
    ["https://sub.example.com/s", { value: answer }, "Subscription imported (2 routes added).", ""],
    [
      "https://sub.example.com/one",
      { value: { ...answer, nodes: [imported("x")] } },
      "Subscription imported (1 route added).",
      "",
    ],
    [
      "  http://sub.example.com/s ",
      { value: answer },
      "Subscription imported (2 routes added). This subscription uses unencrypted HTTP: anyone on the network path can alter its routes.",
      "",
    ],
    [
      "https://sub.example.com/s",
      {
        value: {
          ...answer,
          skipped: [
            { reason: "transport", detail: "kcp" },
            { reason: "flow", detail: "xtls-rprx-direct" },
            { reason: "transport", detail: "xhttp" },
            { reason: "transport", detail: "kcp" },
            { reason: "speed", detail: "" },
          ],
        },
      },
      "Subscription imported (2 routes added). Skipped 5 unusable entries: unsupported transport (kcp, xhttp): 3; unsupported flow (xtls-rprx-direct): 1; missing upload or download speed: 1",
      "",
    ],
    // The core's plain text is the detail after the page's own sentence, translated when known.
    [
      "https://sub.example.com/s",
      { error: "订阅服务器返回 HTTP 403。" },
      "",
      "Could not import subscription. Check the URL and try again. The subscription server answered HTTP 403.",
    ],
    [
      "https://sub.example.com/s",
      { error: "无法解析订阅服务器地址。" },
      "",
      "Could not import subscription. Check the URL and try again. Could not resolve the subscription server's address.",
    ],
    [
      "https://sub.example.com/s",
      { error: "订阅内容不是有效的 UTF-8 文本。" },
      "",
      "Could not import subscription. Check the URL and try again. 订阅内容不是有效的 UTF-8 文本。",
    ],
    ["https://sub.example.com/s", { error: new Error("订阅内容无法识别。") }, "", "订阅内容无法识别。"],
    [
      "https://sub.example.com/s",
      { error: Object.assign(new Error(ERR_UNRECOGNIZED), { skipped: [{ reason: "plugin", detail: "shadow-tls" }] }) },
      "",
      "Unrecognized subscription content. Use Clash YAML, sing-box JSON, or a VLESS, VMess, Trojan, AnyTLS, Shadowsocks, Hysteria2 or TUIC subscription. Skipped 1 unusable entry: unsupported plugin (shadow-tls): 1",
    ],
    ["https://sub.example.com/s", { error: "" }, "", "Could not import subscription. Check the URL and try again."],
  ];
  for (const [url, outcome, notice, error] of cases) {
    const result = outcome as { value?: unknown; error?: unknown };
    const r = await rig({
      storage: { "qira.chainExitNodeId": "direct:old" },
      bridge: {
        importSubscription: () => ("value" in result ? (result.value as never) : Promise.reject(result.error)),
      },
    });
    const ok = await r.machine.importSubscriptionUrl(url);
    const s = r.machine.state;
    assert.deepEqual([s.notice, s.error, s.formBusy, ok], [notice, error, false, !error], url + " " + error);
    assert.deepEqual(r.named("importSubscription"), [[url.trim()]]);
    assert.equal(s.noticeStays, url.trim().startsWith("http:"), "only the plain-HTTP warning stays until dismissed");
    if (ok) {
      assert.equal(s.selectedRouteId, "direct:x");
      assert.deepEqual([s.chainExitId, r.storage.has("qira.chainExitNodeId")], ["", false]);
    }
    r.machine.stop();
  }
});

test("removing: the imported selection falls back to the account's first route and the status decides the phase", async () => {
  // [case, the core still runs after the removal, the status read fails, connected afterwards]
  const cases: [string, boolean, boolean, boolean][] = [
    ["the core stopped the tunnel", false, false, false],
    ["the tunnel still runs", true, false, true],
    ["the status cannot be read: the last known state stays", false, true, true],
  ];
  for (const [name, stillConnected, statusFails, connected] of cases) {
    const core = { running: false };
    let removed = false;
    const r = await rig({
      core,
      api: { nodes: () => ({ nodes: [accountNode("n1")] }) },
      bridge: {
        getSubscription: () => ({
          configured: true,
          url: "u",
          host: "h",
          updatedAt: new Date(Date.UTC(2026, 0, 1)).toISOString(),
          nodes: [imported("a")],
          traffic: null,
          expireAt: null,
        }),
        removeSubscription: () => {
          core.running = stillConnected;
          removed = true;
          return null;
        },
        getVpnStatus: () =>
          removed && statusFails ? Promise.reject("状态读取失败。") : { connected: core.running, mode: null },
      },
    });
    await r.machine.selectRoute("direct:a");
    await r.machine.toggleConnection();
    await r.machine.removeImportedSubscription();
    const s = r.machine.state;
    assert.deepEqual([s.selectedRouteId, s.importedRoutes.length, s.subscription.configured], ["n1", 0, false], name);
    assert.deepEqual([s.connected, s.phase], [connected, connected ? "connected" : "idle"], name);
    assert.deepEqual(
      [s.notice, s.error, s.formBusy, r.machine.operationBusy],
      ["Removed saved subscription link.", "", false, false],
      name,
    );
    r.machine.stop();
  }
  const failing = await rig({ bridge: { removeSubscription: () => Promise.reject("保险库不可用。") } });
  await failing.machine.removeImportedSubscription();
  assert.deepEqual(
    [failing.machine.state.error, failing.machine.state.formBusy],
    ["Could not remove subscription. 保险库不可用。", false],
  );
});

test("a notice stays long enough to read: short ones 2.8 s, longer ones by their length, at most 15 s", () => {
  const warning =
    "Subscription imported (2 routes added). This subscription uses unencrypted HTTP: anyone on the network path can alter its routes.";
  const cases: [string, number][] = [
    ["Signed in.", 2800],
    ["连接已恢复。", 2800],
    ["x".repeat(1000), 15000],
  ];
  for (const [text, ms] of cases) assert.equal(noticeLifetimeMs(text), ms, text);
  assert.ok(noticeLifetimeMs(warning) > 9000, "the 130-character warning is readable for more than 9 s");
});
