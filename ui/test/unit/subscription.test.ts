import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { isIP } from "node:net";
import { unescape as percentDecoded } from "node:querystring";
import {
  ERR_NOT_PUBLIC,
  ERR_TOO_MANY,
  ERR_UNRECOGNIZED,
  isPublicEndpointServer,
  parseSubscriptionContent,
  sanitizeSingboxOutbound,
} from "../../src/subscription/index.ts";

// The routes of an import; the skipped entries are checked by the corpus test.
const routesOf = async (content: string) => (await parseSubscriptionContent(content)).routes;

// The id is the SHA-256 of the compact one-element array, computed here independently.
const idOf = (jsonText: string) => createHash("sha256").update(jsonText, "utf8").digest("hex").slice(0, 18);
const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const b64url = (s: string) => Buffer.from(s, "utf8").toString("base64url");

const VLESS =
  "vless://0b3c9a1e-1111-4222-8333-444455556666@node-a.example.com:443?security=reality&sni=www.example.org&fp=chrome&pbk=PUBKEY&sid=ab12&type=grpc&serviceName=svc&flow=xtls-rprx-vision#%F0%9F%87%BA%F0%9F%87%B8%20US%2001";
const VLESS_JSON =
  '[{"type":"vless","tag":"proxy","server":"node-a.example.com","server_port":443,"uuid":"0b3c9a1e-1111-4222-8333-444455556666","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.org","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"PUBKEY","short_id":"ab12"}},"transport":{"type":"grpc","service_name":"svc"}}]';
const TROJAN =
  'trojan://p%40ss@203.1.2.3:8443?sni=t.example.net&allowInsecure=1&type=ws&path=%2Fws&host=cdn.example.net#东京 "1"';
const TROJAN_JSON =
  '[{"type":"trojan","tag":"proxy","server":"203.1.2.3","server_port":8443,"password":"p@ss","tls":{"enabled":true,"server_name":"t.example.net","insecure":true},"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.net"}}}]';

test("URI lines give routes with ids over the sanitised outbound", async () => {
  const routes = await routesOf(`${VLESS}\n\n  ${TROJAN}\r\n`);
  assert.deepEqual(
    routes.map((r) => [r.id, r.name, r.region, r.proxyTag]),
    [
      [idOf(VLESS_JSON), "🇺🇸 US 01", "", "proxy"],
      [idOf(TROJAN_JSON), '东京 "1"', "", "proxy"],
    ],
  );
  assert.equal(JSON.stringify(routes[0].outbounds), VLESS_JSON);
  assert.equal(JSON.stringify(routes[1].outbounds), TROJAN_JSON);
});

test("Base64 lists import the same routes as plain text", async () => {
  const plain = await routesOf(`${VLESS}\n${TROJAN}`);
  for (const encoded of [b64(`${VLESS}\n${TROJAN}`), b64url(`${VLESS}\n${TROJAN}`).replace(/=+$/, "")]) {
    const decoded = await routesOf(`${encoded.slice(0, 40)}\n${encoded.slice(40)}`);
    assert.deepEqual(decoded, plain);
  }
});

test("identical routes collapse to the first one", async () => {
  const routes = await routesOf(`${TROJAN}\n${TROJAN.replace(/#.*$/, "#second")}\n${TROJAN}`);
  assert.equal(routes.length, 1);
  assert.equal(routes[0].name, '东京 "1"');
});

test("Clash YAML proxies become routes; unknown types are skipped", async () => {
  const yaml = [
    "port: 7890",
    "proxies:",
    "  - {name: ss-one, type: ss, server: ss.example.com, port: 8388, cipher: aes-256-gcm, password: 123456}",
    "  - name: ws-vmess",
    "    type: vmess",
    "    server: vm.example.com",
    "    port: 443",
    "    uuid: 0b3c9a1e-1111-4222-8333-444455556666",
    "    tls: true",
    "    network: ws",
    "    ws-opts: {path: /ray, headers: {Host: cdn.example.com}}",
    "  - {name: odd, type: wireguard, server: wg.example.com, port: 51820}",
  ].join("\n");
  const routes = await routesOf(yaml);
  assert.deepEqual(
    routes.map((r) => JSON.stringify(r.outbounds)),
    [
      '[{"type":"shadowsocks","tag":"proxy","server":"ss.example.com","server_port":8388,"password":"123456","method":"aes-256-gcm"}]',
      '[{"type":"vmess","tag":"proxy","server":"vm.example.com","server_port":443,"uuid":"0b3c9a1e-1111-4222-8333-444455556666","security":"auto","alter_id":0,"tls":{"enabled":true,"server_name":"cdn.example.com"},"transport":{"type":"ws","path":"/ray","headers":{"Host":"cdn.example.com"}}}]',
    ],
  );
  assert.deepEqual(
    routes.map((r) => r.name),
    ["ss-one", "ws-vmess"],
  );
  assert.equal(routes[0].id, idOf(JSON.stringify(routes[0].outbounds)));
  await assert.rejects(routesOf("proxies:\n  - {name: odd, type: wireguard, server: wg.example.com, port: 51820}"), {
    message: ERR_UNRECOGNIZED,
  });
  const wrapped = await routesOf(b64(yaml));
  assert.deepEqual(wrapped, routes);
});

test("sing-box JSON keeps usable outbounds and drops the rest silently", async () => {
  const doc = {
    outbounds: [
      { type: "direct", tag: "direct" },
      {
        type: "Shadowsocks ",
        tag: "hk",
        server: "[2001:4860::1]",
        server_port: 443,
        method: "aes-128-gcm",
        password: "p",
        extra: 1,
      },
      { type: "vless", tag: "private", server: "192.168.1.2", server_port: 443, uuid: "u" },
    ],
  };
  const routes = await routesOf(JSON.stringify(doc));
  assert.equal(routes.length, 1);
  assert.equal(routes[0].name, "hk");
  assert.equal(
    JSON.stringify(routes[0].outbounds),
    '[{"type":"shadowsocks","tag":"proxy","server":"2001:4860::1","server_port":443,"password":"p","method":"aes-128-gcm"}]',
  );
  await assert.rejects(routesOf('{"outbounds":[{"type":"direct"}]}'), { message: ERR_UNRECOGNIZED });
});

test("a private server in a URI line or a Clash proxy fails the whole import", async () => {
  await assert.rejects(routesOf(`${TROJAN}\ntrojan://pw@192.168.3.4:443#lan`), { message: ERR_NOT_PUBLIC });
  await assert.rejects(routesOf("proxies:\n  - {name: x, type: trojan, server: 10.0.0.1, port: 443, password: p}"), {
    message: ERR_NOT_PUBLIC,
  });
});

test("more than 500 routes are refused", async () => {
  const lines = Array.from({ length: 501 }, (_, i) => `trojan://pw${i}@r${i}.example.com:443`);
  await assert.rejects(routesOf(lines.join("\n")), { message: ERR_TOO_MANY });
  assert.equal((await routesOf(lines.slice(0, 500).join("\n"))).length, 500);
});

// l0 is a list of ten texts and each further level a list of ten aliases of the level below:
// flattened, level `depth` holds 10^(depth+1) texts.
function aliasChain(depth: number): string {
  const levels = [`l0: &l0 [${Array(10).fill("h2").join(", ")}]`];
  for (let i = 1; i <= depth; i++)
    levels.push(
      `l${i}: &l${i} [${Array(10)
        .fill(`*l${i - 1}`)
        .join(", ")}]`,
    );
  return levels.join("\n");
}

const TROJAN_ENTRY = "type: trojan, server: tj.example.com, port: 443, password: x";

// Timed after a first import has loaded the YAML reader.
// The fastest of three imports: a busy machine can stall one run, while work that
// grows with the aliases' expansion is slow in every run.
async function timedImport(content: string): Promise<{ ms: number; result: unknown }> {
  await parseSubscriptionContent(`proxies:\n  - {name: warm, ${TROJAN_ENTRY}}`);
  let fastest = { ms: Infinity, result: undefined as unknown };
  for (let run = 0; run < 3; run++) {
    const start = performance.now();
    const result = await parseSubscriptionContent(content).catch((error: unknown) => error);
    const ms = performance.now() - start;
    if (ms < fastest.ms) fastest = { ms, result };
  }
  return fastest;
}

test("an alias chain in a Clash alpn is refused in bounded time, naming the field", async () => {
  const { ms, result } = await timedImport(
    `${aliasChain(10)}\nproxies:\n  - {name: deep, ${TROJAN_ENTRY}, alpn: *l10}\n`,
  );
  assert.ok(result instanceof Error);
  assert.equal(result.message, ERR_UNRECOGNIZED);
  assert.deepEqual((result as Error & { skipped?: unknown }).skipped, [{ reason: "format", detail: "alpn" }]);
  assert.ok(ms < 100, `${ms} ms`);
});

test("every Clash field meets an alias chain without flattening it", async () => {
  const fields = [
    "name",
    "type",
    "server",
    "port",
    "password",
    "uuid",
    "cipher",
    "sni",
    "servername",
    "network",
    "client-fingerprint",
    "up",
    "down",
    "ports",
    "hop-interval",
    "obfs",
    "obfs-password",
    "protocol",
    "auth",
    "plugin",
    "udp-over-tcp-version",
  ];
  const nested = [
    "ws-opts: {path: *l10, headers: {Host: *l10}}",
    "h2-opts: {host: *l10, path: *l10}",
    "grpc-opts: {grpc-service-name: *l10}",
    "reality-opts: {public-key: *l10, short-id: *l10}",
    "plugin-opts: {mode: *l10, host: *l10}",
  ];
  const types = ["trojan", "ss", "vmess", "vless", "hysteria", "hysteria2", "tuic"];
  // An entry that would import, with one of its fields (or options) replaced by the deepest alias.
  const entry = (type: string, replaced: Record<string, string>, i: number) => {
    const given: Record<string, string> = {
      name: `${type}-${Object.keys(replaced)[0]}`,
      type,
      server: `n${i}.example.com`,
      port: "443",
      password: "x",
      uuid: "0b3c9a1e-1111-4222-8333-444455556666",
      cipher: "aes-256-gcm",
      up: "10",
      down: "50",
      ...replaced,
    };
    return `  - {${Object.entries(given)
      .map(([key, value]) => `${key}: ${value}`)
      .join(", ")}}`;
  };
  const replacements = [
    ...fields.map((field) => ({ [field]: "*l10" })),
    ...nested.map((opts) => ({ network: "ws", [opts.slice(0, opts.indexOf(":"))]: opts.slice(opts.indexOf(":") + 1) })),
  ];
  const entries = types.flatMap((type, t) =>
    replacements.map((replaced, r) => entry(type, replaced, t * replacements.length + r)),
  );
  const { ms, result } = await timedImport(`${aliasChain(10)}\nproxies:\n${entries.join("\n")}\n`);
  const { routes, skipped } = result as Awaited<ReturnType<typeof parseSubscriptionContent>>;
  assert.ok(Array.isArray(routes), String(result));
  assert.equal(routes.length + skipped.length, entries.length);
  assert.ok(ms < 1000, `${ms} ms`);
});

test("a text longer than any field is no value of the field", async () => {
  const long = "a".repeat(5000);
  const { routes, skipped } = await parseSubscriptionContent(
    `long: &long ${long}\nproxies:\n  - {name: n, type: trojan, server: *long, port: 443, password: x}\n` +
      `  - {name: *long, ${TROJAN_ENTRY}}\n`,
  );
  assert.deepEqual(skipped, [{ reason: "missing", detail: "" }]);
  assert.deepEqual(
    routes.map((r) => r.name),
    ["a".repeat(100)],
  );
});

test("unreadable or unsupported lines are skipped", async () => {
  const badVmess = `vmess://${b64("not json")}`;
  await assert.rejects(routesOf(badVmess), { message: ERR_UNRECOGNIZED });
  await assert.rejects(routesOf("socks5://u:p@s.example.com:1080\nhttp://h.example.com:80"), {
    message: ERR_UNRECOGNIZED,
  });
  const routes = await routesOf(`${badVmess}\nsocks5://u:p@s.example.com:1080\n${TROJAN}`);
  assert.equal(routes.length, 1);
});

test("both Shadowsocks link forms give the same outbound", async () => {
  const whole = `ss://${b64("aes-128-gcm:secret@ss.example.com:8388")}#A`;
  const userinfo = `ss://${b64url("aes-128-gcm:secret")}@ss.example.com:8388#B`;
  const plain = "ss://aes-128-gcm:secret@ss.example.com:8388#C";
  const outbounds = [];
  for (const line of [whole, userinfo, plain]) outbounds.push(JSON.stringify((await routesOf(line))[0].outbounds));
  assert.equal(new Set(outbounds).size, 1);
  assert.equal(
    outbounds[0],
    '[{"type":"shadowsocks","tag":"proxy","server":"ss.example.com","server_port":8388,"password":"secret","method":"aes-128-gcm"}]',
  );
});

test("hy2 and hysteria2 give the same type; vmess and tuic links are read", async () => {
  const [a] = await routesOf("hy2://pw@h.example.com:443?obfs=salamander&obfs-password=x&alpn=h3#a");
  const [b] = await routesOf("hysteria2://pw@h.example.com:443?obfs=salamander&obfs-password=x&alpn=h3#b");
  assert.equal(a.id, b.id);
  assert.equal(
    JSON.stringify(a.outbounds),
    '[{"type":"hysteria2","tag":"proxy","server":"h.example.com","server_port":443,"password":"pw","obfs":{"type":"salamander","password":"x"},"tls":{"enabled":true,"server_name":"h.example.com","alpn":["h3"]}}]',
  );
  const vmess = `vmess://${b64(JSON.stringify({ ps: "V", add: "v.example.com", port: "443", id: "uuid-1", aid: "0", net: "ws", host: "w.example.com", path: "/p", tls: "TLS", fp: "safari" }))}`;
  const [v] = await routesOf(vmess);
  assert.equal(v.name, "V");
  assert.equal(
    JSON.stringify(v.outbounds),
    '[{"type":"vmess","tag":"proxy","server":"v.example.com","server_port":443,"uuid":"uuid-1","security":"auto","alter_id":0,"tls":{"enabled":true,"server_name":"w.example.com","utls":{"enabled":true,"fingerprint":"safari"}},"transport":{"type":"ws","path":"/p","headers":{"Host":"w.example.com"}}}]',
  );
  const [tu] = await routesOf("tuic://uid:pw@[2606:4700::1]:443?sni=t.example.com&insecure=1");
  assert.equal(
    JSON.stringify(tu.outbounds),
    '[{"type":"tuic","tag":"proxy","server":"2606:4700::1","server_port":443,"uuid":"uid","password":"pw","congestion_control":"bbr","udp_relay_mode":"native","tls":{"enabled":true,"server_name":"t.example.com","insecure":true}}]',
  );
});

test("hysteria keeps its obfuscation password as a string, hysteria2 its obfuscation object", async () => {
  const node = (type: string, obfs: unknown) => ({ type, server: "h.example.com", server_port: 443, obfs });
  const salamander = { type: "salamander", password: "x" };
  const cases: [string, unknown, unknown][] = [
    ["hysteria", "secret", "secret"],
    ["hysteria", "x".repeat(256), "x".repeat(256)],
    ["hysteria", "x".repeat(257), undefined],
    ["hysteria", salamander, undefined],
    ["hysteria2", salamander, salamander],
    ["hysteria2", "secret", undefined],
  ];
  for (const [type, obfs, kept] of cases) {
    assert.deepEqual(sanitizeSingboxOutbound(node(type, obfs))?.obfs, kept, `${type} ${JSON.stringify(obfs)}`);
  }

  const yaml = [
    "proxies:",
    "  - {name: hy, type: hysteria, server: h.example.com, port: 443, auth-str: a, up: 10, down: 50, obfs: secret}",
  ].join("\n");
  const [clash] = await routesOf(yaml);
  const [json] = await routesOf(
    JSON.stringify({ outbounds: [{ ...node("hysteria", "secret"), auth_str: "a", up_mbps: 10, down_mbps: 50 }] }),
  );
  assert.equal(clash.outbounds[0].obfs, "secret");
  assert.equal(json.outbounds[0].obfs, "secret");
});

test("names fall back to the server and are cut to 100 characters", async () => {
  const [unnamed] = await routesOf("trojan://pw@plain.example.com:443");
  assert.equal(unnamed.name, "plain.example.com");
  const long = "名".repeat(120);
  const [named] = await routesOf(`trojan://pw@plain.example.com:443#${encodeURIComponent(long)}`);
  assert.equal(named.name, "名".repeat(100));
});

test("the sanitiser keeps only known fields within their limits", () => {
  const out = sanitizeSingboxOutbound({
    type: "vless",
    server: " node.example.com ",
    server_port: 443,
    uuid: "u",
    password: "x".repeat(513),
    plugin: "evil",
    alter_id: 3.9,
    up_mbps: 100001,
    udp_over_stream: "yes",
    tls: {
      server_name: "bad name",
      insecure: "true",
      alpn: ["h2", "x".repeat(33), 5],
      utls: { fingerprint: "f".repeat(60) },
    },
    transport: { type: "WS", host: ["a.example.com", 7], max_early_data: 2048.5 },
    multiplex: { enabled: "true" },
  });
  assert.equal(
    JSON.stringify(out),
    `{"type":"vless","tag":"proxy","server":"node.example.com","server_port":443,"uuid":"u","alter_id":3,"tls":{"enabled":true,"alpn":["h2"],"utls":{"enabled":true,"fingerprint":"${"f".repeat(48)}"}},"transport":{"type":"ws","host":["a.example.com"]}}`,
  );
  for (const bad of [
    null,
    [],
    "x",
    { type: "direct", server: "a.example.com", server_port: 1 },
    { type: "http", server: "a.example.com", server_port: 70000 },
  ]) {
    assert.equal(sanitizeSingboxOutbound(bad), undefined);
  }
});

// The host and outbound cases the core's own checks read too.
const shared = JSON.parse(
  readFileSync(new URL("../../../lib/profile/testdata/public_host_and_outbound_cases.json", import.meta.url), "utf8"),
) as {
  hosts: [string, boolean][];
  outbounds: { name: string; input: unknown; accepted: boolean; keeps?: Record<string, unknown> }[];
  credentials: { name: string; input: Record<string, unknown>; accepted: boolean }[];
};

test("isPublicEndpointServer refuses private, local and malformed hosts", () => {
  for (const [host, expected] of shared.hosts) assert.equal(isPublicEndpointServer(host), expected, host);
});

test("the sanitiser refuses and keeps what the core's sanitiser does", () => {
  for (const c of shared.outbounds) {
    const out = sanitizeSingboxOutbound(c.input);
    assert.equal(out !== undefined, c.accepted, c.name);
    for (const [key, value] of Object.entries(c.keeps ?? {}))
      assert.deepEqual(out?.[key], value ?? undefined, `${c.name}: ${key}`);
  }
});

// A control character in a user name or password, or a SOCKS version before 5, leaves the node out
// here as in the core's sanitiser and the tunnel helper; an import names why.
test("credentials are refused as the core refuses them", async () => {
  for (const c of shared.credentials) {
    assert.equal(sanitizeSingboxOutbound(c.input) !== undefined, c.accepted, c.name);
    const imported = await parseSubscriptionContent(
      JSON.stringify({
        outbounds: [
          { tag: "n", ...c.input },
          { type: "trojan", tag: "other", server: "b.example.com", server_port: 443, password: "p" },
        ],
      }),
    );
    assert.equal(imported.routes.length, c.accepted ? 2 : 1, c.name);
    if (!c.accepted) assert.equal(imported.skipped.length, 1, c.name);
  }
  // The subscription of the report: a SOCKS 4 node whose user name carries Redis commands.
  const report = await parseSubscriptionContent(
    JSON.stringify({
      outbounds: [
        {
          type: "socks",
          server: "hk01.nodes.example",
          server_port: 6379,
          version: "4",
          username: "x\r\nSET pwned 1\r\nQUIT\r\n",
        },
        { type: "trojan", server: "b.example.com", server_port: 443, password: "p" },
      ],
    }),
  );
  assert.deepEqual(report.skipped, [{ reason: "format", detail: "username" }]);
  // Links and Clash entries are held to the same rule.
  const links = await parseSubscriptionContent(
    ["trojan://p%0D%0Aw@a.example.com:443#bad", "trojan://pw@b.example.com:443#good"].join("\n"),
  );
  assert.deepEqual(links.skipped, [{ reason: "format", detail: "password" }]);
  assert.deepEqual(
    links.routes.map((r) => r.name),
    ["good"],
  );
  const clash = await parseSubscriptionContent(
    'proxies:\n  - {name: bad, type: socks5, server: a.example.com, port: 1080, username: "u\\u0000"}\n' +
      "  - {name: good, type: socks5, server: b.example.com, port: 1080}\n",
  );
  assert.deepEqual(clash.skipped, [{ reason: "format", detail: "username" }]);
  assert.deepEqual(
    clash.routes.map((r) => r.name),
    ["good"],
  );
});

// Each name ending in a number is an IPv4 address to the URL standard as well (or no host at all).
test("names refused as numbers are IPv4 addresses to node's URL parser", () => {
  for (const host of ["1.2.3", "127.1", "0x7f.1", "0177.0.0.1", "08.8.8.8", "example.0x1f", "1.2.3.256"]) {
    assert.equal(isPublicEndpointServer(host), false, host);
    let hostname: string | undefined;
    try {
      hostname = new URL(`http://${host}/`).hostname;
    } catch {
      hostname = undefined;
    }
    assert.ok(hostname === undefined || isIP(hostname) === 4, `${host} -> ${hostname}`);
  }
});

// Node reads these links as the URL standard reads a URL of a scheme without special rules; the
// page's own link reader must read host, port, credentials and name the same, or skip the line
// where node finds no URL.
test("links are read as node's URL parser reads them", async () => {
  const lines = [
    "trojan://pw@[2606:4700:0:0::1]:443#v6",
    "trojan://pw@[2606:4700::ABCD]:443",
    "trojan://pw@[::FFFF:8.8.8.8]:8443",
    "trojan://pw@[2606:4700:0:0:1:0:0:1]:443",
    "trojan://pw@[2606:0:0:1:0:0:0:7]:443",
    "trojan://pw@[2606:4700:1:2:3:4:5:0]:443",
    "trojan://pw@[2606:4700::1.2.3.4]:443",
    "trojan://p\tw@exa\tmple.com:0443#na\tme",
    "trojan://pw@example.com:443#50%off",
    "trojan://pw@example.com:443#A%20B%zz%E4%BD%A0%E4",
    "trojan://p%40ss:x%ZZ@example.com:443",
    "trojan://u:p@@example.com:443",
    "trojan://pw@example.com:443/path?x=1#x\u0001",
    "trojan://pw@[fe80::1%25eth0]:443",
    "trojan://pw@[2606:4700::1%25eth0]:443",
    "trojan://pw@[2606:4700::1:443",
    "trojan://pw@[2606:4700::1]x:443",
    "trojan://pw@exa^mple.com:443",
    "trojan://pw@exa\\mple.com:443",
    "trojan://pw@:443",
    "trojan://pw@example.com:99999",
    "trojan://pw@example.com:44x",
  ];
  const other = "trojan://other@other.example.com:443";
  for (const line of lines) {
    const routes = await routesOf(`${line}\n${other}`);
    let url: URL | undefined;
    try {
      url = new URL(line);
    } catch {
      url = undefined;
    }
    if (!url) {
      assert.deepEqual(
        routes.map((r) => r.outbounds[0].server),
        ["other.example.com"],
        line,
      );
      continue;
    }
    const server = url.hostname.replace(/^\[|\]$/g, "");
    const expected = {
      type: "trojan",
      tag: "proxy",
      server,
      server_port: Number(url.port),
      password: percentDecoded(url.password) || percentDecoded(url.username),
      tls: { enabled: true, server_name: server },
    };
    const json = JSON.stringify([expected]);
    assert.equal(JSON.stringify(routes[0].outbounds), json, line);
    assert.equal(routes[0].id, idOf(json), line);
    assert.equal(routes[0].name, percentDecoded(url.hash.slice(1)) || server, line);
  }
});

test("a link to a host that leads to a private address fails the whole import", async () => {
  for (const host of [
    "127.1",
    "0x7f.0.0.1",
    "[::ffff:7f00:1]",
    "[64:ff9b::a00:1]",
    "[2002:c0a8:101::]",
    "[fec0::1]",
    "printer.local.",
    "x.internal.",
    "foo.localhost.",
  ]) {
    await assert.rejects(routesOf(`${TROJAN}\ntrojan://pw@${host}:443`), { message: ERR_NOT_PUBLIC }, host);
  }
  await assert.rejects(routesOf("proxies:\n  - {name: x, type: trojan, server: 127.1, port: 443, password: p}"), {
    message: ERR_NOT_PUBLIC,
  });
});

test("max_early_data is kept only as a safe integer", () => {
  for (const [value, kept] of [
    [2048, true],
    [0, true],
    [2 ** 53, false],
    [1e21, false],
    [2048.5, false],
    ["2048", false],
  ]) {
    const out = sanitizeSingboxOutbound({
      type: "vless",
      server: "node.example.com",
      server_port: 443,
      transport: { type: "ws", max_early_data: value },
    });
    assert.equal(out?.transport.max_early_data, kept ? value : undefined, String(value));
  }
});
