// Turns the content of a proxy subscription into route records. Loaded on
// demand; keeps no state and calls no command.

import { isPublicEndpointServer, parseIPv6, serializeIPv6, stripBrackets } from "./public_host.ts";

export { isPublicEndpointServer };

export interface RouteRecord {
  id: string;
  name: string;
  region: string;
  proxyTag: string;
  outbounds: Record<string, unknown>[];
}

interface RawRoute {
  name: string;
  outbound: Record<string, unknown>;
}

type Obj = Record<string, any>;

export const ERR_UNRECOGNIZED =
  "无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。";
export const ERR_TOO_MANY = "订阅线路数量超过 500 条，无法导入。";
export const ERR_NOT_PUBLIC = "订阅中包含缺少有效公网服务器信息的线路。";
const ERR_VMESS_FORMAT = "VMess 节点格式无效。";
const ERR_VMESS_MISSING = "VMess 节点缺少必要参数。";
const ERR_LINK_FORMAT = "节点链接格式无效。";
const ERR_LINK_MISSING = "节点链接缺少必要参数。";
const ERR_SCHEME = "暂不支持此节点协议。";

const MAX_ROUTES = 500;
const URI_LINE = /^[a-z][a-z0-9+.-]*:\/\//i;
const PROXIES_LINE = /^\s*proxies\s*:/m;
const OUTBOUND_TYPES = new Set([
  "shadowsocks", "vmess", "vless", "trojan", "anytls", "hysteria", "hysteria2", "tuic", "socks", "http",
]);
const TRANSPORT_TYPES = new Set(["ws", "grpc", "http", "httpupgrade", "quic"]);
const STRING_FIELDS = [
  "uuid", "password", "method", "username", "flow", "security", "network", "packet_encoding", "auth_str",
  "congestion_control", "udp_relay_mode", "idle_session_check_interval", "idle_session_timeout", "heartbeat",
  "plugin_opts",
];
const NUMBER_FIELDS = ["alter_id", "up_mbps", "down_mbps", "min_idle_session"];
const BOOL_FIELDS = ["udp_over_stream", "zero_rtt_handshake"];

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
// Lengths and cuts count Unicode scalar values, not UTF-16 units.
const charLength = (s: string) => Array.from(s).length;
const cut = (s: string, n: number) => (charLength(s) <= n ? s : Array.from(s).slice(0, n).join(""));
const shortString = (v: unknown, max: number): v is string => typeof v === "string" && charLength(v) <= max;
const isPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535;

// Scalars of YAML and JSON subscriptions as text (numbers such as numeric passwords included).
function text(v: unknown): string | undefined {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return undefined;
}

// A port or count given either as a JSON number or as decimal digits.
function integer(v: unknown): number | undefined {
  if (typeof v === "number" && Number.isInteger(v)) return v;
  if (typeof v === "string" && /^\s*\d+\s*$/.test(v)) return Number(v);
  return undefined;
}

function enabledFlag(v: unknown): boolean {
  return v === undefined ? true : v !== false;
}

function sanitizeTls(input: Obj): Obj {
  const tls: Obj = { enabled: enabledFlag(input.enabled) };
  if (shortString(input.server_name, 253) && !/[\s/\\]/.test(input.server_name)) tls.server_name = input.server_name;
  if (input.insecure === true) tls.insecure = true;
  if (Array.isArray(input.alpn)) {
    const alpn = input.alpn.filter((a: unknown) => shortString(a, 32)).slice(0, 8);
    if (alpn.length) tls.alpn = alpn;
  }
  if (isObj(input.utls) && typeof input.utls.fingerprint === "string") {
    tls.utls = { enabled: enabledFlag(input.utls.enabled), fingerprint: cut(input.utls.fingerprint, 48) };
  }
  if (isObj(input.reality) && typeof input.reality.public_key === "string") {
    tls.reality = {
      enabled: enabledFlag(input.reality.enabled),
      public_key: cut(input.reality.public_key, 128),
      short_id: typeof input.reality.short_id === "string" ? cut(input.reality.short_id, 32) : "",
    };
  }
  return tls;
}

function sanitizeTransport(input: Obj): Obj | undefined {
  const type = typeof input.type === "string" ? input.type.toLowerCase() : "";
  if (!TRANSPORT_TYPES.has(type)) return undefined;
  const transport: Obj = { type };
  if (shortString(input.path, 512)) transport.path = input.path;
  if (shortString(input.service_name, 256)) transport.service_name = input.service_name;
  if (shortString(input.host, 253)) transport.host = input.host;
  else if (Array.isArray(input.host)) transport.host = input.host.filter((h: unknown) => shortString(h, 253)).slice(0, 8);
  if (isObj(input.headers) && typeof input.headers.Host === "string") {
    transport.headers = { Host: cut(input.headers.Host, 253) };
  }
  if (Number.isSafeInteger(input.max_early_data)) transport.max_early_data = input.max_early_data;
  if (shortString(input.early_data_header_name, 64)) transport.early_data_header_name = input.early_data_header_name;
  return transport;
}

// hysteria's obfuscation is its password alone; the others' (hysteria2's) an object naming the method.
function sanitizeObfs(type: string, input: unknown): string | Obj | undefined {
  if (type === "hysteria") return shortString(input, 256) ? input : undefined;
  if (!isObj(input) || typeof input.type !== "string") return undefined;
  return { type: cut(input.type, 32), password: typeof input.password === "string" ? cut(input.password, 256) : "" };
}

// The allow-list every route passes: known sing-box fields within fixed limits, public servers only.
// Key order matters: it is part of the route id.
export function sanitizeSingboxOutbound(value: unknown): Obj | undefined {
  if (!isObj(value) || typeof value.type !== "string") return undefined;
  const type = value.type.trim().toLowerCase();
  if (!OUTBOUND_TYPES.has(type)) return undefined;
  if (typeof value.server !== "string") return undefined;
  const server = stripBrackets(value.server.trim());
  if (!isPublicEndpointServer(server) || !isPort(value.server_port)) return undefined;
  const out: Obj = { type, tag: "proxy", server, server_port: value.server_port };
  for (const key of STRING_FIELDS) if (shortString(value[key], 512)) out[key] = value[key];
  if (value.plugin === "obfs-local" || value.plugin === "v2ray-plugin") out.plugin = value.plugin;
  for (const key of NUMBER_FIELDS) {
    const n = value[key];
    if (typeof n === "number" && Number.isFinite(n) && n >= 0 && n <= 100000) out[key] = Math.trunc(n);
  }
  for (const key of BOOL_FIELDS) if (typeof value[key] === "boolean") out[key] = value[key];
  const obfs = sanitizeObfs(type, value.obfs);
  if (obfs !== undefined) out.obfs = obfs;
  if (isObj(value.tls)) out.tls = sanitizeTls(value.tls);
  if (isObj(value.transport)) {
    const transport = sanitizeTransport(value.transport);
    if (transport) out.transport = transport;
  }
  if (isObj(value.multiplex) && value.multiplex.enabled === true) {
    const mux: Obj = { enabled: true };
    if (typeof value.multiplex.protocol === "string") mux.protocol = cut(value.multiplex.protocol, 24);
    if (typeof value.multiplex.padding === "boolean") mux.padding = value.multiplex.padding;
    out.multiplex = mux;
  }
  return out;
}

export function decodeBase64Text(input: string): string {
  let s = input.trim().replace(/-/g, "+").replace(/_/g, "/").replace(/\s+/g, "");
  while (s.length % 4) s += "=";
  const binary = atob(s);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes).replace(/^\uFEFF/, "").trim();
}

async function routeId(outbound: Obj): Promise<string> {
  const bytes = new TextEncoder().encode(JSON.stringify([outbound]));
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, 18);
}

function readSingboxJson(content: string): RawRoute[] | null {
  let doc: unknown;
  try {
    doc = JSON.parse(content);
  } catch {
    return null;
  }
  if (!isObj(doc) || !Array.isArray(doc.outbounds)) return null;
  const routes: RawRoute[] = [];
  for (const item of doc.outbounds) {
    const outbound = sanitizeSingboxOutbound(item);
    if (!outbound) continue;
    const name = (typeof item.tag === "string" && item.tag) || outbound.server || outbound.type;
    routes.push({ name, outbound });
  }
  return routes;
}

function clashTls(entry: Obj, type: string, server: string): Obj | undefined {
  const wants =
    entry.tls === true || entry.sni !== undefined || entry.servername !== undefined ||
    entry["reality-opts"] !== undefined || ["trojan", "anytls", "hysteria", "hysteria2", "tuic"].includes(type);
  if (!wants) return undefined;
  const tls: Obj = { enabled: true, server_name: text(entry.sni) || text(entry.servername) || server };
  if (Array.isArray(entry.alpn)) tls.alpn = entry.alpn.map((a: unknown) => String(a));
  else if (entry.alpn !== undefined && entry.alpn !== null) tls.alpn = [String(entry.alpn)];
  if (entry["skip-cert-verify"] === true) tls.insecure = true;
  const reality = entry["reality-opts"];
  if (isObj(reality)) {
    tls.reality = {
      enabled: true,
      public_key: text(reality["public-key"]) ?? text(reality.public_key),
      short_id: text(reality["short-id"]) ?? text(reality.short_id),
    };
  }
  if (typeof entry["client-fingerprint"] === "string") {
    tls.utls = { enabled: true, fingerprint: entry["client-fingerprint"] };
  }
  return tls;
}

function clashTransport(entry: Obj): Obj | undefined {
  const network = typeof entry.network === "string" ? entry.network.toLowerCase() : "";
  if (network === "ws") {
    const opts = isObj(entry["ws-opts"]) ? entry["ws-opts"] : {};
    const transport: Obj = { type: "ws", path: text(opts.path) ?? "/" };
    if (isObj(opts.headers) && text(opts.headers.Host)) transport.headers = { Host: text(opts.headers.Host) };
    return transport;
  }
  if (network === "grpc") {
    const opts = isObj(entry["grpc-opts"]) ? entry["grpc-opts"] : {};
    return { type: "grpc", service_name: text(opts["grpc-service-name"]) ?? "" };
  }
  return undefined;
}

function clashProxy(entry: Obj): RawRoute | null {
  let type = typeof entry.type === "string" ? entry.type.toLowerCase() : "";
  if (type === "ss") type = "shadowsocks";
  if (type === "socks5") type = "socks";
  if (!OUTBOUND_TYPES.has(type)) return null;
  const server = text(entry.server)?.trim() ?? "";
  const port = entry.port;
  if (!server || !isPort(port)) return null;
  const o: Obj = { type, server, server_port: port };
  const password = text(entry.password);
  switch (type) {
    case "shadowsocks":
      o.method = text(entry.cipher) ?? text(entry.method);
      o.password = password;
      break;
    case "socks":
    case "http":
      if (text(entry.username) !== undefined) o.username = text(entry.username);
      if (password !== undefined) o.password = password;
      break;
    case "vmess":
      o.uuid = text(entry.uuid);
      o.security = text(entry.cipher) || "auto";
      o.alter_id = integer(entry.alterId) ?? 0;
      break;
    case "vless":
      o.uuid = text(entry.uuid);
      if (text(entry.flow)) o.flow = text(entry.flow);
      break;
    case "trojan":
    case "anytls":
      o.password = password;
      break;
    case "hysteria": {
      o.auth_str = text(entry.auth) ?? password;
      const up = parseInt(String(entry.up ?? ""), 10);
      const down = parseInt(String(entry.down ?? ""), 10);
      if (Number.isFinite(up)) o.up_mbps = up;
      if (Number.isFinite(down)) o.down_mbps = down;
      if (text(entry.obfs)) o.obfs = text(entry.obfs);
      break;
    }
    case "hysteria2":
      o.password = password;
      if (isObj(entry.obfs) && text(entry.obfs.type)) {
        o.obfs = { type: text(entry.obfs.type), password: text(entry.obfs.password) ?? "" };
      }
      break;
    case "tuic":
      o.uuid = text(entry.uuid);
      o.password = password;
      o.congestion_control = text(entry["congestion-controller"]) ?? text(entry.congestion_control) ?? "bbr";
      o.udp_relay_mode = text(entry["udp-relay-mode"]) ?? text(entry.udp_relay_mode) ?? "native";
      break;
  }
  const tls = clashTls(entry, type, server);
  if (tls) o.tls = tls;
  const transport = clashTransport(entry);
  if (transport) o.transport = transport;
  if (["vmess", "vless", "tuic"].includes(type) && !o.uuid) return null;
  if (["shadowsocks", "trojan", "anytls", "hysteria2"].includes(type) && !o.password) return null;
  if (type === "shadowsocks" && !o.method) return null;
  return { name: text(entry.name) || server, outbound: o };
}

async function readClashYaml(content: string): Promise<RawRoute[] | null> {
  if (!PROXIES_LINE.test(content)) return null;
  const yaml = await import("../yaml.ts");
  let doc: unknown;
  try {
    doc = yaml.load(content, { schema: yaml.JSON_SCHEMA });
  } catch {
    return null;
  }
  if (!isObj(doc) || !Array.isArray(doc.proxies)) return null;
  const routes: RawRoute[] = [];
  for (const entry of doc.proxies) {
    if (!isObj(entry)) continue;
    const route = clashProxy(entry);
    if (route) routes.push(route);
  }
  return routes;
}

interface ParsedLink {
  username: string;
  password: string;
  server: string; // the host; an IPv6 address in its normal form, without brackets
  port: string;
  params: URLSearchParams;
  fragment: string;
}

// Percent-decoding as the URL standard does it: a "%" without two hex digits
// after it stays as written, and the bytes are read as UTF-8.
function percentDecode(s: string): string {
  return s.replace(/(?:%[0-9a-f]{2})+/gi, (run) =>
    new TextDecoder().decode(Uint8Array.from(run.slice(1).split("%"), (hex) => parseInt(hex, 16))),
  );
}

// Code points no host may hold, beyond the ones that end the authority.
const FORBIDDEN_HOST = /[\0\t\n\r #/:<>?@[\\\]^|]/;
const percentEncode = (ch: string) =>
  Array.from(new TextEncoder().encode(ch), (b) => `%${b.toString(16).toUpperCase().padStart(2, "0")}`).join("");

// The host of a link as the URL standard reads the host of a URL without special
// rules: an IPv6 literal in its normal form, anything else as written with
// controls and non-ASCII percent-encoded; null when it is no host.
function linkHost(host: string): string | null {
  if (host.startsWith("[")) {
    const pieces = host.endsWith("]") ? parseIPv6(host.slice(1, -1)) : null;
    return pieces && serializeIPv6(pieces);
  }
  if (FORBIDDEN_HOST.test(host)) return null;
  return host.replace(/[\x00-\x1f\x7f-\u{10ffff}]/gu, percentEncode);
}

// Reads scheme://user:pass@host:port/path?query#fragment the way the URL standard
// reads a URL of a scheme without special rules. The web engine the page ships in
// leaves the host of such URLs empty, so the link is read here instead of by `new URL`.
function parseLink(link: string): ParsedLink {
  // Outer controls and blanks go, and so does every tab and newline inside.
  const line = link.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "").replace(/[\t\n\r]/g, "");
  const schemeEnd = line.indexOf("://");
  if (schemeEnd < 0) throw new Error(ERR_LINK_FORMAT);
  let rest = line.slice(schemeEnd + 3);
  let fragment = "";
  const hash = rest.indexOf("#");
  if (hash >= 0) {
    fragment = rest.slice(hash + 1);
    rest = rest.slice(0, hash);
  }
  let query = "";
  const question = rest.indexOf("?");
  if (question >= 0) {
    query = rest.slice(question + 1);
    rest = rest.slice(0, question);
  }
  const slash = rest.indexOf("/");
  const authority = slash >= 0 ? rest.slice(0, slash) : rest;
  const at = authority.lastIndexOf("@");
  const userinfo = at >= 0 ? authority.slice(0, at) : "";
  const hostport = at >= 0 ? authority.slice(at + 1) : authority;
  if (at >= 0 && !hostport) throw new Error(ERR_LINK_FORMAT);
  const colon = userinfo.indexOf(":");
  const username = colon >= 0 ? userinfo.slice(0, colon) : userinfo;
  const password = colon >= 0 ? userinfo.slice(colon + 1) : "";
  // The host ends at the first ":" outside brackets.
  let insideBrackets = false;
  let portColon = hostport.length;
  for (let i = 0; i < hostport.length && portColon === hostport.length; i++) {
    if (hostport[i] === "[") insideBrackets = true;
    if (hostport[i] === "]") insideBrackets = false;
    if (hostport[i] === ":" && !insideBrackets) portColon = i;
  }
  const host = linkHost(hostport.slice(0, portColon));
  const port = hostport.slice(portColon + 1);
  const portGiven = portColon < hostport.length;
  if (host === null || (portGiven && !host) || !/^\d*$/.test(port) || Number(port) > 65535) {
    throw new Error(ERR_LINK_FORMAT);
  }
  return { username, password, server: host, port, params: new URLSearchParams(query), fragment };
}

function transportFromParams(kind: string | null, get: (k: string) => string | null | undefined): Obj | undefined {
  const host = get("host") || "";
  switch ((kind ?? "").toLowerCase()) {
    case "ws": {
      const t: Obj = { type: "ws", path: get("path") || "/" };
      if (host) t.headers = { Host: host };
      return t;
    }
    case "grpc":
      return { type: "grpc", service_name: get("serviceName") || get("service_name") || "" };
    case "http":
    case "h2": {
      const t: Obj = { type: "http", path: get("path") || "/" };
      if (host) t.host = host.split(",");
      return t;
    }
    case "httpupgrade": {
      const t: Obj = { type: "httpupgrade", path: get("path") || "/" };
      if (host) t.host = host;
      return t;
    }
    default:
      return undefined;
  }
}

function readVmess(line: string): RawRoute {
  let info: unknown;
  try {
    info = JSON.parse(decodeBase64Text(line.slice(line.indexOf("://") + 3)));
  } catch {
    throw new Error(ERR_VMESS_FORMAT);
  }
  if (!isObj(info)) throw new Error(ERR_VMESS_FORMAT);
  const server = (text(info.add) || text(info.address) || "").trim();
  const port = integer(info.port);
  const uuid = text(info.id) ?? "";
  if (!server || !isPort(port) || !uuid) throw new Error(ERR_VMESS_MISSING);
  const o: Obj = {
    type: "vmess",
    tag: "proxy",
    server,
    server_port: port,
    uuid,
    security: text(info.scy) || "auto",
    alter_id: integer(info.aid) ?? 0,
  };
  if (typeof info.tls === "string" && info.tls.toLowerCase() === "tls") {
    o.tls = { enabled: true, server_name: text(info.sni) || text(info.host) || server };
    if (text(info.fp)) o.tls.utls = { enabled: true, fingerprint: text(info.fp) };
  }
  const transport = transportFromParams(text(info.net) ?? null, (k) => text(info[k]));
  if (transport) o.transport = transport;
  return { name: text(info.ps) || server, outbound: o };
}

function tlsFromLink(p: URLSearchParams, serverName: string, insecureKeys: string[]): Obj {
  const tls: Obj = { enabled: true, server_name: serverName };
  if (insecureKeys.some((k) => p.get(k) === "1")) tls.insecure = true;
  if (p.get("fp")) tls.utls = { enabled: true, fingerprint: p.get("fp") };
  return tls;
}

function readShadowsocks(line: string, link: ParsedLink, o: Obj): void {
  let method = percentDecode(link.username);
  let password = percentDecode(link.password);
  let server = link.server;
  let port = link.port;
  if (!link.server || !link.port) {
    const body = line.slice(line.indexOf("://") + 3).split("#")[0];
    let decoded: string;
    try {
      decoded = decodeBase64Text(body);
    } catch {
      throw new Error(ERR_LINK_FORMAT);
    }
    const at = decoded.lastIndexOf("@");
    const credentials = at >= 0 ? decoded.slice(0, at) : decoded;
    const colon = credentials.indexOf(":");
    method = colon >= 0 ? credentials.slice(0, colon) : credentials;
    password = colon >= 0 ? credentials.slice(colon + 1) : "";
    const hostLink = parseLink(`ss://${at >= 0 ? decoded.slice(at + 1) : ""}`);
    server = hostLink.server;
    port = hostLink.port;
  }
  if (!password && !method.includes("@") && !method.includes(":")) {
    try {
      const decoded = decodeBase64Text(method);
      if (decoded.includes(":")) method = decoded;
    } catch {
      /* the method stays as written */
    }
  }
  if (!password && method.includes(":")) {
    const colon = method.indexOf(":");
    password = method.slice(colon + 1);
    method = method.slice(0, colon);
  }
  o.type = "shadowsocks";
  o.server = server;
  o.server_port = port ? Number(port) : 0;
  o.method = method;
  o.password = password;
}

function splitList(value: string | null, trimEntries = false): string[] | undefined {
  if (!value) return undefined;
  const parts = value.split(",");
  return trimEntries ? parts.map((s) => s.trim()).filter(Boolean) : parts;
}

function readProxyUri(line: string): RawRoute {
  const scheme = line.slice(0, line.indexOf("://")).toLowerCase();
  if (scheme === "vmess") return readVmess(line);
  const link = parseLink(line);
  const p = link.params;
  const server = link.server;
  const user = percentDecode(link.username);
  const pass = percentDecode(link.password);
  const o: Obj = { tag: "proxy", server, server_port: link.port ? Number(link.port) : 0 };
  switch (scheme) {
    case "vless": {
      o.type = "vless";
      o.uuid = user;
      if (p.get("flow")) o.flow = p.get("flow");
      const security = (p.get("security") ?? "").toLowerCase();
      if (security === "tls" || security === "reality" || security === "xtls") {
        const tls = tlsFromLink(p, p.get("sni") || p.get("host") || server, ["allowInsecure", "insecure"]);
        const alpn = splitList(p.get("alpn"));
        if (alpn) tls.alpn = alpn;
        if (security === "reality") {
          tls.reality = { enabled: true, public_key: p.get("pbk") || p.get("publicKey"), short_id: p.get("sid") ?? undefined };
        }
        o.tls = tls;
      }
      const transport = transportFromParams(p.get("type"), (k) => p.get(k));
      if (transport) o.transport = transport;
      break;
    }
    case "trojan":
    case "anytls": {
      o.type = scheme;
      o.password = pass || user;
      const serverName =
        scheme === "trojan"
          ? p.get("sni") || p.get("peer") || server
          : p.get("sni") || p.get("peer") || p.get("host") || server;
      o.tls = tlsFromLink(p, serverName, ["allowInsecure", "insecure"]);
      if (scheme === "trojan") {
        const transport = transportFromParams(p.get("type"), (k) => p.get(k));
        if (transport) o.transport = transport;
      } else {
        const alpn = splitList(p.get("alpn"), true);
        if (alpn && alpn.length) o.tls.alpn = alpn;
        if (p.has("idle_session_check_interval")) o.idle_session_check_interval = p.get("idle_session_check_interval");
        if (p.has("idle_session_timeout")) o.idle_session_timeout = p.get("idle_session_timeout");
        const minIdle = integer(p.get("min_idle_session"));
        if (minIdle !== undefined && minIdle >= 0) o.min_idle_session = minIdle;
      }
      break;
    }
    case "hysteria2":
    case "hy2": {
      o.type = "hysteria2";
      o.password = user || pass;
      o.tls = { enabled: true, server_name: p.get("sni") || p.get("peer") || server };
      if (p.get("insecure") === "1") o.tls.insecure = true;
      const alpn = splitList(p.get("alpn"));
      if (alpn) o.tls.alpn = alpn;
      if (p.get("obfs")) o.obfs = { type: p.get("obfs"), password: p.get("obfs-password") ?? "" };
      break;
    }
    case "tuic": {
      o.type = "tuic";
      o.uuid = user;
      o.password = pass;
      o.congestion_control = p.get("congestion_control") || "bbr";
      o.udp_relay_mode = p.get("udp_relay_mode") || "native";
      o.tls = { enabled: true, server_name: p.get("sni") || server };
      if (p.get("insecure") === "1") o.tls.insecure = true;
      const alpn = splitList(p.get("alpn"));
      if (alpn) o.tls.alpn = alpn;
      break;
    }
    case "ss":
      readShadowsocks(line, link, o);
      break;
    default:
      throw new Error(ERR_SCHEME);
  }
  const missing =
    !o.server ||
    !isPort(o.server_port) ||
    (scheme !== "vless" && !o.password) ||
    ((scheme === "vless" || scheme === "tuic") && !o.uuid) ||
    (scheme === "ss" && (!o.method || !o.password));
  if (missing) throw new Error(ERR_LINK_MISSING);
  return { name: percentDecode(link.fragment) || o.server, outbound: o };
}

async function readStructured(content: string): Promise<RawRoute[] | null> {
  return readSingboxJson(content) ?? (await readClashYaml(content));
}

const hasUriLine = (content: string) => content.split(/[\r\n]+/).some((l) => URI_LINE.test(l.trim()));

export async function parseSubscriptionContent(content: string): Promise<RouteRecord[]> {
  let textContent = String(content ?? "").trim();
  let routes = await readStructured(textContent);
  if (!routes && !hasUriLine(textContent)) {
    let decoded: string | null = null;
    try {
      decoded = decodeBase64Text(textContent);
    } catch {
      decoded = null;
    }
    if (decoded !== null) {
      routes = await readStructured(decoded);
      if (!routes && (hasUriLine(decoded) || PROXIES_LINE.test(decoded))) textContent = decoded;
    }
  }
  if (!routes) {
    routes = [];
    for (const raw of textContent.split(/[\r\n]+/)) {
      const line = raw.trim();
      if (!URI_LINE.test(line)) continue;
      try {
        routes.push(readProxyUri(line));
      } catch {
        /* an unreadable line is skipped */
      }
    }
  }
  if (!routes.length) throw new Error(ERR_UNRECOGNIZED);
  if (routes.length > MAX_ROUTES) throw new Error(ERR_TOO_MANY);
  const records: RouteRecord[] = [];
  const seen = new Set<string>();
  for (const route of routes) {
    const outbound = sanitizeSingboxOutbound(route.outbound);
    if (!outbound) throw new Error(ERR_NOT_PUBLIC);
    const id = await routeId(outbound);
    if (seen.has(id)) continue;
    seen.add(id);
    records.push({ id, name: cut(route.name || outbound.server, 100), region: "", proxyTag: "proxy", outbounds: [outbound] });
  }
  return records;
}
