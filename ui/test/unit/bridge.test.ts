import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { installStorage } from "./helpers.ts";
// @ts-expect-error plain JavaScript test double
import { installFakeShell } from "../fake-shell.mjs";
import { createShellBridge, installShellBridge, type QiraBridge } from "../../src/bridge.ts";

const commands = JSON.parse(readFileSync(new URL("../../commands.json", import.meta.url), "utf8")).commands as {
  name: string;
  kind: string;
  args: { key: string; type: string; optional?: boolean }[];
}[];

const storage = installStorage();
const win: any = {};
(globalThis as any).window = win;
const shell = installFakeShell(win, commands, {});

const perms = {
  allowConnect: true,
  allowSwitchNode: false,
  allowAddProxyRules: true,
  allowAddDirectRules: false,
  allowDisconnect: true,
};
const nodes = [{ id: "n1" }];

// Every bridge method with sample arguments, the command it must reach and the exact keys it must send.
const CALLS: [string, (b: QiraBridge) => Promise<unknown>, string, string[]][] = [
  ["getSession", (b) => b.getSession(), "get_session", []],
  ["getDeviceFingerprint", (b) => b.getDeviceFingerprint(), "get_device_fingerprint", []],
  ["setSession", (b) => b.setSession("tok"), "set_session", ["token"]],
  ["clearSession", (b) => b.clearSession(), "clear_session", []],
  ["minimize", (b) => b.minimize(), "minimize", []],
  ["close", (b) => b.close(), "close", []],
  ["setMiniMode", (b) => b.setMiniMode(true, false, true), "set_mini_mode", ["alwaysOnTop", "expanded", "mini"]],
  ["setTrayLanguage", (b) => b.setTrayLanguage("en"), "set_tray_language", ["lang"]],
  ["getStartupEnabled", (b) => b.getStartupEnabled(), "get_startup_enabled", []],
  ["setStartupEnabled", (b) => b.setStartupEnabled(true), "set_startup_enabled", ["enabled"]],
  ["exit", (b) => b.exit(), "exit_app", []],
  ["getRuleStatus", (b) => b.getRuleStatus(), "get_rule_status", []],
  ["updateRules", (b) => b.updateRules(), "update_rules", []],
  ["getAdblockSettings", (b) => b.getAdblockSettings(), "get_adblock_settings", []],
  [
    "setAdblockSettings",
    (b) => b.setAdblockSettings(true, ["a.com"]),
    "set_adblock_settings",
    ["allowlist", "enabled"],
  ],
  ["updateAdblockRules", (b) => b.updateAdblockRules(), "update_adblock_rules", []],
  ["getSubscription", (b) => b.getSubscription(), "get_subscription", []],
  ["removeSubscription", (b) => b.removeSubscription(), "remove_subscription", []],
  ["getTunnelMode", (b) => b.getTunnelMode(), "get_tunnel_mode", []],
  ["setTunnelMode", (b) => b.setTunnelMode("proxy"), "set_tunnel_mode", ["mode"]],
  [
    "connect",
    (b) => b.connect("n1", true, "tok", nodes),
    "connect",
    ["chainNodeId", "nodeId", "nodes", "smartSplit", "token"],
  ],
  ["pingNodes", (b) => b.pingNodes(["n1"], null), "ping_nodes", ["chainNodeId", "nodeIds", "nodes", "runId", "token"]],
  [
    "testConnection",
    (b) => b.testConnection("n1", false, null),
    "test_connection",
    ["chainNodeId", "nodeId", "nodes", "smartSplit", "token"],
  ],
  ["measureDownload", (b) => b.measureDownload(), "measure_download", []],
  ["disconnect", (b) => b.disconnect(), "disconnect", []],
  ["getVpnStatus", (b) => b.getVpnStatus(), "get_vpn_status", []],
  ["getMcpState", (b) => b.getMcpState!(), "get_mcp_state", []],
  ["setMcpEnabled", (b) => b.setMcpEnabled!(true, 38410), "set_mcp_enabled", ["enabled", "port"]],
  [
    "createMcpAgent",
    (b) => b.createMcpAgent!("a", "cli", ["read"], perms),
    "create_mcp_agent",
    ["clientType", "name", "permissions", "scopes"],
  ],
  [
    "updateMcpAgent",
    (b) => b.updateMcpAgent!("id", ["read"], perms),
    "update_mcp_agent",
    ["agentId", "permissions", "scopes"],
  ],
  ["revokeMcpAgent", (b) => b.revokeMcpAgent!("id"), "revoke_mcp_agent", ["agentId"]],
  [
    "resolveMcpConfirmation",
    (b) => b.resolveMcpConfirmation!("c", false),
    "resolve_mcp_confirmation",
    ["approve", "confirmationId"],
  ],
  [
    "previewCustomRouting",
    (b) => b.previewCustomRouting!("add", [], true),
    "preview_custom_routing",
    ["operation", "rules", "smartSplit"],
  ],
  ["applyCustomRouting", (b) => b.applyCustomRouting!("p"), "apply_custom_routing", ["planId"]],
  ["rollbackCustomRouting", (b) => b.rollbackCustomRouting!(), "rollback_custom_routing", []],
  ["removeCustomRule", (b) => b.removeCustomRule!("r"), "remove_custom_rule", ["ruleId"]],
];

test("the command list holds the 40 commands, 14 of them sync", () => {
  assert.equal(commands.length, 40);
  assert.equal(new Set(commands.map((c) => c.name)).size, 40);
  assert.equal(commands.filter((c) => c.kind === "sync").length, 14);
});

test("every bridge method sends exactly its documented keys, accepted by the command list", async () => {
  const bridge = createShellBridge();
  for (const [method, call, command, keys] of CALLS) {
    shell.calls.length = 0;
    await call(bridge);
    assert.equal(shell.calls.length, 1, method);
    assert.equal(shell.calls[0].command, command, method);
    assert.deepEqual(shell.calls[0].keys, keys, method);
    assert.deepEqual(shell.calls[0].unknownKeys, [], method);
  }
  const reached = new Set([...CALLS.map((c) => c[2]), "fetch_subscription", "save_subscription", "get_api_base_url"]);
  const unreached = commands.map((c) => c.name).filter((name) => !reached.has(name));
  assert.deepEqual(unreached, ["build_mobile_config"]);
});

test("route calls carry the stored chain exit unless it is the route itself", async () => {
  const bridge = createShellBridge();
  const cases: [string | null, () => Promise<unknown>, unknown][] = [
    [null, () => bridge.connect("direct:a", true), null],
    ["direct:b", () => bridge.connect("direct:a", true), "direct:b"],
    ["direct:a", () => bridge.testConnection("direct:a", true), null],
    ["direct:a", () => bridge.pingNodes(["direct:a"]), "direct:a"],
  ];
  for (const [stored, call, expected] of cases) {
    storage.clear();
    if (stored) storage.setItem("qira.chainExitNodeId", stored);
    shell.calls.length = 0;
    await call();
    assert.equal(shell.calls[0].args.chainNodeId, expected);
    assert.deepEqual(shell.calls[0].args.nodes, []);
  }
  storage.clear();
});

test("a missing optional argument is left out, a null one is sent as null", async () => {
  const bridge = createShellBridge();
  shell.calls.length = 0;
  await bridge.setMcpEnabled!(false);
  await bridge.connect("n", false, null, []);
  assert.deepEqual(shell.calls[0].args, { enabled: false });
  assert.equal(shell.calls[1].args.token, null);
});

test("errors of a command reach the caller unchanged", async () => {
  const bridge = createShellBridge();
  shell.answers.disconnect = { error: "连接状态不可用。" };
  await assert.rejects(bridge.disconnect(), (e) => e === "连接状态不可用。");
  delete shell.answers.disconnect;
});

test("installing the bridge asks for the base address", async () => {
  shell.answers.get_api_base_url = "https://acct.test/qira-api";
  assert.equal(await installShellBridge(), "https://acct.test/qira-api");
  assert.equal(win.qira.apiBaseUrl, "https://acct.test/qira-api");
  shell.answers.get_api_base_url = { error: "boom" };
  await assert.rejects(installShellBridge(), (e) => e === "boom");
});

test("an import answers the entries the parser and the core left out, in one list", async () => {
  const vmess = {
    v: "2",
    ps: "kcp",
    add: "a.example.com",
    port: "443",
    id: "0b2f4d5e-1111-4222-8333-944455556666",
    net: "kcp",
  };
  const content = [
    "trojan://pw@b.example.com:443#ok",
    "vmess://" + Buffer.from(JSON.stringify(vmess)).toString("base64"),
  ].join("\n");
  shell.answers.fetch_subscription = { url: "https://sub.example.com/s", content, traffic: null, expireAt: null };
  shell.answers.save_subscription = {
    configured: true,
    url: "https://sub.example.com/s",
    host: "sub.example.com",
    updatedAt: null,
    nodes: [],
    traffic: null,
    expireAt: null,
    skipped: [{ id: "x", name: "x", reason: "线路使用了代理核心不支持的设置：method bf-cfb" }],
  };
  const answer = await createShellBridge().importSubscription("https://sub.example.com/s");
  assert.deepEqual(answer.skipped, [
    { reason: "transport", detail: "kcp" },
    { reason: "cipher", detail: "bf-cfb" },
  ]);
  delete shell.answers.fetch_subscription;
  delete shell.answers.save_subscription;
});
