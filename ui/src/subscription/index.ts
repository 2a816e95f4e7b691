// Turns the content of a proxy subscription into route records. Loaded on
// demand; keeps no state and calls no command.

import { isPublicEndpointServer, stripBrackets } from "./public_host.ts";
import { sanitizePluginOptions } from "./plugin.ts";
import { type SkippedEntry, SkipError, skip } from "./skip.ts";
import {
  type Obj,
  MAX_NAME,
  credentialsRefusal,
  cut,
  decodeBase64Text,
  isObj,
  isPort,
  makeWorkable,
  megabits,
  PLUGINS,
  shortString,
} from "./common.ts";
import { PROXIES_LINE, clashProxy, readClashProxies } from "./clash.ts";
import { readProxyUri } from "./links.ts";

export { isPublicEndpointServer };
export type { SkippedEntry };

export interface RouteRecord {
  id: string;
  name: string;
  region: string;
  proxyTag: string;
  outbounds: Record<string, unknown>[];
}

// The routes of a subscription and the entries left out of it, with the reason.
export interface ParsedSubscription {
  routes: RouteRecord[];
  skipped: SkippedEntry[];
}

interface RawRoute {
  name: string;
  outbound: Obj;
}

// What a reader made of a whole document or list: its routes and the entries it left out.
interface Reading {
  routes: RawRoute[];
  skipped: SkippedEntry[];
}

export const ERR_UNRECOGNIZED =
  "无法识别订阅内容。请使用 Clash YAML、sing-box JSON，或 VLESS、VMess、Trojan、AnyTLS、Shadowsocks、Hysteria2、TUIC 节点订阅。";
export const ERR_TOO_MANY = "订阅线路数量超过 500 条，无法导入。";
export const ERR_NOT_PUBLIC = "订阅中包含缺少有效公网服务器信息的线路。";

const MAX_ROUTES = 500;
const URI_LINE = /^[a-z][a-z0-9+.-]*:\/\//i;
const OUTBOUND_TYPES = new Set([
  "shadowsocks",
  "vmess",
  "vless",
  "trojan",
  "anytls",
  "hysteria",
  "hysteria2",
  "tuic",
  "socks",
  "http",
]);
const TRANSPORT_TYPES = new Set(["ws", "grpc", "http", "httpupgrade", "quic"]);
const STRING_FIELDS = [
  "uuid",
  "password",
  "method",
  "username",
  "flow",
  "security",
  "network",
  "packet_encoding",
  "auth_str",
  "congestion_control",
  "udp_relay_mode",
  "idle_session_check_interval",
  "idle_session_timeout",
  "heartbeat",
  "hop_interval",
  "version",
];
const NUMBER_FIELDS = ["alter_id", "up_mbps", "down_mbps", "min_idle_session"];
const BOOL_FIELDS = ["udp_over_stream", "zero_rtt_handshake"];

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
  else if (Array.isArray(input.host))
    transport.host = input.host.filter((h: unknown) => shortString(h, 253)).slice(0, 8);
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

// Port ranges of hysteria and hysteria2 ("5000:6000"), as the core's own sanitiser keeps them.
function sanitizeServerPorts(input: unknown): string[] | undefined {
  if (!Array.isArray(input)) return undefined;
  const ports = input.filter((p) => shortString(p, 32) && /^[0-9:]*$/.test(p)).slice(0, 8);
  return ports.length ? ports : undefined;
}

// UDP over TCP of shadowsocks: on or off, or an object that says so, with protocol version 1 or 2.
function sanitizeUdpOverTcp(input: unknown): boolean | Obj | undefined {
  if (typeof input === "boolean") return input;
  if (!isObj(input) || typeof input.enabled !== "boolean") return undefined;
  if (input.version === undefined) return { enabled: input.enabled };
  return input.version === 1 || input.version === 2 ? { enabled: input.enabled, version: input.version } : undefined;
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
  if (credentialsRefusal(value)) return undefined;
  const out: Obj = { type, tag: "proxy", server, server_port: value.server_port };
  for (const key of STRING_FIELDS) if (shortString(value[key], 512)) out[key] = value[key];
  // A shadowsocks plugin the core lacks refuses the route: without it the node cannot work.
  if (type === "shadowsocks" && typeof value.plugin === "string" && value.plugin && !PLUGINS.has(value.plugin))
    return undefined;
  const plugin = PLUGINS.has(value.plugin) ? value.plugin : undefined;
  if (plugin && shortString(value.plugin_opts, 512)) out.plugin_opts = sanitizePluginOptions(plugin, value.plugin_opts);
  if (plugin) out.plugin = plugin;
  for (const key of NUMBER_FIELDS) {
    const n = value[key];
    if (typeof n === "number" && Number.isFinite(n) && n >= 0 && n <= 100000) out[key] = Math.trunc(n);
  }
  for (const key of BOOL_FIELDS) if (typeof value[key] === "boolean") out[key] = value[key];
  const udpOverTcp = type === "shadowsocks" ? sanitizeUdpOverTcp(value.udp_over_tcp) : undefined;
  if (udpOverTcp !== undefined) out.udp_over_tcp = udpOverTcp;
  const serverPorts = sanitizeServerPorts(value.server_ports);
  if (serverPorts) out.server_ports = serverPorts;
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

async function routeId(outbound: Obj): Promise<string> {
  const bytes = new TextEncoder().encode(JSON.stringify([outbound]));
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0"))
    .join("")
    .slice(0, 18);
}

// Reads each entry; one the core could not run is counted with its reason instead. Reading
// stops once there are more routes than an import may hold: the import fails anyway.
function readEach<T>(items: readonly T[], read: (item: T) => RawRoute | null): Reading {
  const reading: Reading = { routes: [], skipped: [] };
  for (const item of items) {
    if (reading.routes.length > MAX_ROUTES) break;
    try {
      const route = read(item);
      if (!route) continue;
      makeWorkable(route.outbound);
      reading.routes.push(route);
    } catch (error) {
      if (!(error instanceof SkipError)) throw error;
      reading.skipped.push({ reason: error.reason, detail: error.detail });
    }
  }
  return reading;
}

// An outbound that names no server (direct, block, selector, dns, ...) is no route and is passed over.
function singboxRoute(item: unknown): RawRoute | null {
  if (!isObj(item) || item.server === undefined) return null;
  const type = typeof item.type === "string" ? item.type.trim().toLowerCase() : "";
  if (!OUTBOUND_TYPES.has(type)) throw skip("protocol", type);
  if (typeof item.plugin === "string" && item.plugin && !PLUGINS.has(item.plugin)) throw skip("plugin", item.plugin);
  const refusal = credentialsRefusal(item);
  if (refusal) throw refusal;
  if (!sanitizeSingboxOutbound(item)) throw skip("server");
  const outbound = structuredClone(item);
  // The core also reads speeds written as text ("100 Mbps"); the stored form is whole megabits.
  for (const key of ["up", "down"]) {
    const mbps = megabits(item[key]);
    if (item[`${key}_mbps`] === undefined && mbps !== undefined) outbound[`${key}_mbps`] = mbps;
  }
  const name = (typeof item.tag === "string" && item.tag) || stripBrackets(item.server.trim()) || type;
  return { name, outbound };
}

function readSingboxJson(content: string): Reading | null {
  let doc: unknown;
  try {
    doc = JSON.parse(content);
  } catch {
    return null;
  }
  if (!isObj(doc) || !Array.isArray(doc.outbounds)) return null;
  return readEach(doc.outbounds, singboxRoute);
}

async function readClashYaml(content: string): Promise<Reading | null> {
  const proxies = await readClashProxies(content);
  return proxies && readEach(proxies.entries, clashProxy);
}

async function readStructured(content: string): Promise<Reading | null> {
  return readSingboxJson(content) ?? (await readClashYaml(content));
}

const hasUriLine = (content: string) => content.split(/[\r\n]+/).some((l) => URI_LINE.test(l.trim()));

function readUriLines(content: string): Reading {
  const lines = content
    .split(/[\r\n]+/)
    .map((l) => l.trim())
    .filter((l) => URI_LINE.test(l));
  return readEach(lines, readProxyUri);
}

export async function parseSubscriptionContent(content: string): Promise<ParsedSubscription> {
  let textContent = String(content ?? "").trim();
  let reading = await readStructured(textContent);
  if (!reading && !hasUriLine(textContent)) {
    let decoded: string | null = null;
    try {
      decoded = decodeBase64Text(textContent);
    } catch {
      decoded = null;
    }
    if (decoded !== null) {
      reading = await readStructured(decoded);
      if (!reading && (hasUriLine(decoded) || PROXIES_LINE.test(decoded))) textContent = decoded;
    }
  }
  reading ??= readUriLines(textContent);
  const { routes, skipped } = reading;
  // Nothing usable: the error still carries the entries left out, so the page can say why.
  if (!routes.length) throw Object.assign(new Error(ERR_UNRECOGNIZED), { skipped });
  if (routes.length > MAX_ROUTES) throw new Error(ERR_TOO_MANY);
  const records: RouteRecord[] = [];
  const seen = new Set<string>();
  for (const route of routes) {
    const outbound = sanitizeSingboxOutbound(route.outbound);
    if (!outbound) throw new Error(ERR_NOT_PUBLIC);
    const id = await routeId(outbound);
    if (seen.has(id)) continue;
    seen.add(id);
    records.push({
      id,
      name: cut(route.name || outbound.server, MAX_NAME),
      region: "",
      proxyTag: "proxy",
      outbounds: [outbound],
    });
  }
  return { routes: records, skipped };
}
