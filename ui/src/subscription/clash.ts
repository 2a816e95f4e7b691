// Clash configurations: the `proxies` list of a YAML document.
import { type PluginOption, pluginFields } from "./plugin.ts";
import { skip } from "./skip.ts";
import {
  type Obj,
  MAX_NAME,
  asciiHost,
  cut,
  decodeBase64Text,
  hopInterval,
  integer,
  isObj,
  isPort,
  megabits,
  portList,
  serverNameFor,
  text,
  textList,
  unsupportedTransport,
  wsTransport,
} from "./common.ts";

export const PROXIES_LINE = /^\s*proxies\s*:/m;

export interface ClashRoute {
  name: string;
  outbound: Obj;
}

const CLASH_TYPES: Record<string, string> = { ss: "shadowsocks", socks5: "socks" };
const TYPES = new Set([
  "shadowsocks",
  "socks",
  "http",
  "vmess",
  "vless",
  "trojan",
  "anytls",
  "hysteria",
  "hysteria2",
  "tuic",
]);
// These always run over TLS; the others only when `tls` is true.
const TLS_TYPES = new Set(["trojan", "anytls", "hysteria", "hysteria2", "tuic"]);

const opts = (entry: Obj, key: string): Obj => (isObj(entry[key]) ? entry[key] : {});

function clashTls(entry: Obj, type: string, server: string, transport: Obj | undefined): Obj | undefined {
  const reality = entry["reality-opts"];
  if (!TLS_TYPES.has(type) && entry.tls !== true && !isObj(reality)) return undefined;
  const tls: Obj = {
    enabled: true,
    server_name: serverNameFor(text(entry.sni) || text(entry.servername), transport, server),
  };
  const alpn = textList(entry.alpn, "alpn");
  if (alpn) tls.alpn = alpn;
  if (entry["skip-cert-verify"] === true) tls.insecure = true;
  if (isObj(reality)) {
    tls.reality = {
      enabled: true,
      public_key: text(reality["public-key"]) ?? text(reality.public_key),
      short_id: text(reality["short-id"]) ?? text(reality.short_id),
    };
  }
  const fingerprint = text(entry["client-fingerprint"]);
  if (fingerprint !== undefined) tls.utls = { enabled: true, fingerprint };
  return tls;
}

function clashTransport(entry: Obj): Obj | undefined {
  const network = (text(entry.network) ?? "").toLowerCase();
  switch (network) {
    case "":
    case "tcp":
      return undefined;
    case "ws": {
      const ws = opts(entry, "ws-opts");
      const host = isObj(ws.headers) ? text(ws.headers.Host) : undefined;
      if (ws["v2ray-http-upgrade"] === true) {
        const t: Obj = { type: "httpupgrade", path: text(ws.path) || "/" };
        if (host) t.host = host;
        return t;
      }
      return wsTransport(text(ws.path), host, ws["max-early-data"], ws["early-data-header-name"]);
    }
    case "h2": {
      const h2 = opts(entry, "h2-opts");
      const t: Obj = { type: "http", path: text(h2.path) || "/" };
      const hosts = textList(h2.host, "h2-opts.host")?.filter(Boolean);
      if (hosts?.length) t.host = hosts;
      return t;
    }
    case "grpc":
      return { type: "grpc", service_name: text(opts(entry, "grpc-opts")["grpc-service-name"]) ?? "" };
    default:
      // "http" is TCP with an HTTP request header in front; kcp, quic, xhttp and the like have no counterpart.
      return unsupportedTransport(network === "http" ? "tcp+http" : network);
  }
}

function clashPlugin(entry: Obj): { plugin: string; plugin_opts: string } | undefined {
  const name = text(entry.plugin);
  if (!name) return undefined;
  const given = opts(entry, "plugin-opts");
  const options: PluginOption[] = [];
  if (name === "obfs") {
    if (text(given.mode) !== undefined) options.push(["obfs", text(given.mode) as string]);
    if (text(given.host) !== undefined) options.push(["obfs-host", text(given.host) as string]);
  } else if (name === "v2ray-plugin") {
    for (const key of ["mode", "host", "path"])
      if (text(given[key]) !== undefined) options.push([key, text(given[key]) as string]);
    if (given.tls === true) options.push(["tls", null]);
    if (typeof given.mux === "boolean") options.push(["mux", given.mux ? "1" : "0"]);
  }
  return pluginFields(name, options);
}

// Clash speaks UDP over TCP version 1 unless told otherwise; the core knows versions 1 and 2.
function clashUdpOverTcp(version: unknown): Obj {
  const given = version === undefined || version === null ? 1 : integer(version);
  if (given !== 1 && given !== 2) throw skip("format", "udp-over-tcp-version");
  return { enabled: true, version: given };
}

// hysteria's `auth` is Base64 of the bytes sent; the core takes the same bytes as `auth_str` when they are text.
function hysteriaAuth(entry: Obj): string | undefined {
  const authStr = text(entry["auth-str"]) ?? text(entry.auth_str);
  if (authStr !== undefined) return authStr;
  const auth = text(entry.auth);
  if (auth === undefined) return undefined;
  let decoded: string;
  try {
    decoded = decodeBase64Text(auth);
  } catch {
    throw skip("format", "auth");
  }
  if (decoded.includes("\uFFFD")) throw skip("format", "auth");
  return decoded;
}

function hysteriaFields(entry: Obj, o: Obj): void {
  const up = megabits(entry.up);
  const down = megabits(entry.down);
  if (up !== undefined) o.up_mbps = up;
  if (down !== undefined) o.down_mbps = down;
  const ports = text(entry.ports) !== undefined ? portList(text(entry.ports) as string) : undefined;
  if (ports) o.server_ports = ports.ranges;
  const hop = hopInterval(entry["hop-interval"]);
  if (hop && ports) o.hop_interval = hop;
}

function clashProxy(entry: Obj): ClashRoute {
  const given = (text(entry.type) ?? "").toLowerCase();
  const type = CLASH_TYPES[given] ?? given;
  if (!TYPES.has(type)) throw skip("protocol", given);
  const server = asciiHost(text(entry.server)?.trim() ?? "");
  const port = integer(entry.port);
  if (!server || !isPort(port)) throw skip("missing");
  const o: Obj = { type, server, server_port: port };
  const password = text(entry.password);
  switch (type) {
    case "shadowsocks":
      o.method = text(entry.cipher) ?? text(entry.method);
      o.password = password;
      Object.assign(o, clashPlugin(entry));
      if (entry["udp-over-tcp"] === true) o.udp_over_tcp = clashUdpOverTcp(entry["udp-over-tcp-version"]);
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
      if (["xudp", "packetaddr"].includes(text(entry["packet-encoding"]) ?? ""))
        o.packet_encoding = text(entry["packet-encoding"]);
      break;
    case "trojan":
    case "anytls":
      o.password = password;
      break;
    case "hysteria": {
      const protocol = text(entry.protocol) ?? "udp";
      if (protocol.toLowerCase() !== "udp") unsupportedTransport(protocol);
      o.auth_str = hysteriaAuth(entry);
      hysteriaFields(entry, o);
      if (text(entry.obfs)) o.obfs = text(entry.obfs);
      break;
    }
    case "hysteria2":
      o.password = password;
      hysteriaFields(entry, o);
      // Clash names the obfuscation and its password as two strings.
      if (text(entry.obfs)) o.obfs = { type: text(entry.obfs), password: text(entry["obfs-password"]) ?? "" };
      break;
    case "tuic":
      o.uuid = text(entry.uuid);
      o.password = password;
      o.congestion_control = text(entry["congestion-controller"]) ?? text(entry.congestion_control) ?? "bbr";
      o.udp_relay_mode = text(entry["udp-relay-mode"]) ?? text(entry.udp_relay_mode) ?? "native";
      break;
  }
  const transport = clashTransport(entry);
  if (transport) o.transport = transport;
  const tls = clashTls(entry, type, server, transport);
  if (tls) o.tls = tls;
  if (["vmess", "vless", "tuic"].includes(type) && !o.uuid) throw skip("missing");
  if (["shadowsocks", "trojan", "anytls", "hysteria2"].includes(type) && !o.password) throw skip("missing");
  if (type === "shadowsocks" && !o.method) throw skip("missing");
  // A long name is cut here, so that its length costs nothing however often it is referred to.
  const name = typeof entry.name === "string" ? cut(entry.name, MAX_NAME) : text(entry.name);
  return { name: name || server, outbound: o };
}

// The proxies of a Clash document, or null when the text is not one. Merge keys ("<<:") are
// read as the YAML 1.1 readers Clash files are written for read them, and are the only place an
// alias is expanded (the reader bounds the keys merges copy); any other alias is one shared
// value, which the fields read without walking it.
export async function readClashProxies(content: string): Promise<{ entries: Obj[] } | null> {
  if (!PROXIES_LINE.test(content)) return null;
  const yaml = await import("../yaml.ts");
  let doc: unknown;
  try {
    doc = yaml.load(content, { schema: yaml.JSON_SCHEMA.withTags(yaml.mergeTag) });
  } catch {
    return null;
  }
  if (!isObj(doc) || !Array.isArray(doc.proxies)) return null;
  return { entries: doc.proxies.filter(isObj) };
}

export { clashProxy };
