// Readings shared by the link, Clash and sing-box readers: scalars, hosts, transports,
// and the checks that leave out a node the core could not run.
import { SkipError, skip } from "./skip.ts";

export type Obj = Record<string, any>;

export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
// Lengths and cuts count Unicode scalar values, not UTF-16 units. A scalar value takes one or
// two units, so a text is looked at no further than twice the bound, however long it is.
export const cut = (s: string, n: number) =>
  s.length <= n
    ? s
    : Array.from(s.slice(0, 2 * n))
        .slice(0, n)
        .join("");
export const shortString = (v: unknown, max: number): v is string =>
  typeof v === "string" && (v.length <= max || (v.length <= 2 * max && Array.from(v).length <= max));
// Route names are cut to this many characters.
export const MAX_NAME = 100;
export const isPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535;

// A YAML document may refer to one value from many places (anchors and aliases), so a value
// is read only in the shape its field has: a scalar of bounded length, or a short list of them.
// Longer texts and longer lists are no value of any field.
const MAX_FIELD_TEXT = 4096;
const MAX_FIELD_LIST = 64;

// Scalars of YAML and JSON subscriptions as text (numbers such as numeric passwords included).
export function text(v: unknown): string | undefined {
  if (typeof v === "string") return v.length <= MAX_FIELD_TEXT ? v : undefined;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return undefined;
}

// A field that holds one text or a list of texts, as a list; a list of anything else, or a
// longer one, leaves the entry out with the field named.
export function textList(v: unknown, field: string): string[] | undefined {
  if (v === undefined || v === null) return undefined;
  if (!Array.isArray(v)) {
    const single = text(v);
    if (single === undefined) throw skip("format", field);
    return [single];
  }
  if (v.length > MAX_FIELD_LIST) throw skip("format", field);
  return v.map((item) => {
    const entry = text(item);
    if (entry === undefined) throw skip("format", field);
    return entry;
  });
}

// A port or count given either as a JSON number or as decimal digits.
export function integer(v: unknown): number | undefined {
  if (typeof v === "number" && Number.isInteger(v)) return v;
  if (typeof v === "string" && v.length <= 32 && /^\s*\d+\s*$/.test(v)) return Number(v);
  return undefined;
}

// A host name written in Unicode takes its ASCII (IDNA) form; one that has none leaves its node out.
export function asciiHost(host: string): string {
  if (!/[^\x00-\x7f]/.test(host)) return host;
  try {
    return new URL(`http://${host}/`).hostname;
  } catch {
    throw skip("format", "host");
  }
}

// A list of ports and ranges ("443", "5000-6000", "443,8443-8500") as the core's
// server_ports entries ("5000:6000"; a single port as a range of one) and the first port.
export function portList(value: string): { first: number; ranges: string[] } | undefined {
  const entries = value.split(",").map((s) => s.trim());
  const ranges: string[] = [];
  for (const entry of entries) {
    const m = /^(\d{1,5})(?:[-:](\d{1,5}))?$/.exec(entry);
    if (!m) return undefined;
    const low = Number(m[1]);
    const high = m[2] === undefined ? low : Number(m[2]);
    if (!isPort(low) || !isPort(high) || high < low) return undefined;
    ranges.push(`${low}:${high}`);
  }
  return { first: Number(entries[0].split(/[-:]/)[0]), ranges };
}

// Clash's hop interval: seconds as a number, or a duration the core reads as written.
export function hopInterval(v: unknown): string | undefined {
  const seconds = integer(v);
  if (seconds !== undefined) return `${seconds}s`;
  const given = text(v)?.trim();
  return given !== undefined && /^\d+(ms|s|m|h)$/.test(given) ? given : undefined;
}

// A speed such as "30 Mbps", "1 Gbps", "100" (megabits) or "12 MB" (bytes) in whole megabits, at least 1.
export function megabits(v: unknown): number | undefined {
  const m = /^\s*(\d+(?:\.\d+)?)\s*(?:([kmgt]?)(b)(?:ps)?)?\s*$/i.exec(text(v) ?? "");
  if (!m) return undefined;
  const scale = { "": 1e-6, k: 1e-3, m: 1, g: 1e3, t: 1e6 }[(m[2] ?? "").toLowerCase()] as number;
  const perByte = m[3] === "B" ? 8 : 1;
  const value = m[3] === undefined ? Number(m[1]) : Number(m[1]) * scale * perByte;
  return value > 0 ? Math.max(1, Math.round(value)) : undefined;
}

// A WebSocket path may carry its early-data length ("/ray?ed=2048"): the core takes it apart.
export function wsTransport(
  pathText: string | undefined,
  host: string | undefined,
  earlyData?: unknown,
  earlyHeader?: unknown,
): Obj {
  let path = pathText || "/";
  let maxEarly = integer(earlyData);
  let header = text(earlyHeader);
  const ed = /^([^?]*)\?(.*)$/.exec(path);
  if (ed) {
    const params = new URLSearchParams(ed[2]);
    const early = integer(params.get("ed") ?? undefined);
    if (early !== undefined) {
      params.delete("ed");
      const rest = params.toString();
      path = (ed[1] || "/") + (rest ? `?${rest}` : "");
      maxEarly = early;
      header ??= "Sec-WebSocket-Protocol";
    }
  }
  const t: Obj = { type: "ws", path };
  if (host) t.headers = { Host: host };
  if (maxEarly !== undefined && maxEarly > 0) {
    t.max_early_data = maxEarly;
    t.early_data_header_name = header || "Sec-WebSocket-Protocol";
  }
  return t;
}

// The server name of a TLS node: the one given, else a WebSocket's Host header, else the server.
export function serverNameFor(given: string | null | undefined, transport: Obj | undefined, server: string): string {
  const wsHost = transport?.type === "ws" ? transport.headers?.Host : undefined;
  return given || wsHost || server;
}

// Transports the core has no counterpart for (mKCP, XHTTP, V2Ray QUIC, TCP with HTTP header
// obfuscation) leave the node out instead of importing it as a plain one.
export function unsupportedTransport(kind: string): never {
  throw skip("transport", kind);
}

const VLESS_FLOWS = new Set(["", "xtls-rprx-vision"]);
const VMESS_SECURITY = new Set(["auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"]);
const SHADOWSOCKS_METHODS = new Set([
  "none",
  "2022-blake3-aes-128-gcm",
  "2022-blake3-aes-256-gcm",
  "2022-blake3-chacha20-poly1305",
  "aes-128-gcm",
  "aes-192-gcm",
  "aes-256-gcm",
  "chacha20-ietf-poly1305",
  "xchacha20-ietf-poly1305",
  "aes-128-ctr",
  "aes-192-ctr",
  "aes-256-ctr",
  "aes-128-cfb",
  "aes-192-cfb",
  "aes-256-cfb",
  "rc4-md5",
  "chacha20-ietf",
  "xchacha20",
]);
export const PLUGINS = new Set(["obfs-local", "v2ray-plugin"]);
const DEFAULT_FINGERPRINT = "chrome";
// The uTLS fingerprints the core knows ("" is its default, chrome).
const FINGERPRINTS = new Set([
  "",
  "chrome",
  "chrome_psk",
  "chrome_psk_shuffle",
  "chrome_padding_psk_shuffle",
  "chrome_pq",
  "chrome_pq_psk",
  "firefox",
  "edge",
  "safari",
  "360",
  "qq",
  "ios",
  "android",
  "random",
  "randomized",
]);

// C0 controls, DEL and C1 controls.
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f-\u009f]/;

// Why a node is left out for its credentials: a user name or password is sent to the server as
// written, and a control character in one (a line break, say) could make it a command to
// whatever service the server turns out to be. SOCKS 4 and 4a send the user name before the
// server has answered anything, so only SOCKS 5 is spoken (an empty version is 5).
export function credentialsRefusal(o: Obj): SkipError | undefined {
  for (const key of ["username", "password"])
    if (typeof o[key] === "string" && CONTROL_CHARACTER.test(o[key])) return skip("format", key);
  const type = typeof o.type === "string" ? o.type.trim().toLowerCase() : "";
  if (type === "socks" && typeof o.version === "string" && o.version !== "" && o.version !== "5")
    return skip("protocol", `socks${o.version}`);
  return undefined;
}

// Leaves out a node the core would refuse to start (a flow, cipher, plugin or transport it does
// not implement, hysteria without speeds, hysteria2 obfuscation without a password) or whose
// credentials are refused, gives Reality the uTLS fingerprint it requires and
// puts the default fingerprint in place of one the core does not know.
export function makeWorkable(o: Obj): void {
  const refusal = credentialsRefusal(o);
  if (refusal) throw refusal;
  const type = typeof o.type === "string" ? o.type.trim().toLowerCase() : "";
  const flow = typeof o.flow === "string" ? o.flow : "";
  if (type === "vless" && !VLESS_FLOWS.has(flow)) throw skip("flow", flow);
  if (type === "trojan" && flow) throw skip("flow", flow);
  if (type === "vmess" && typeof o.security === "string" && !VMESS_SECURITY.has(o.security))
    throw skip("cipher", o.security);
  if (type === "shadowsocks" && typeof o.method === "string" && !SHADOWSOCKS_METHODS.has(o.method))
    throw skip("cipher", o.method);
  if (type === "shadowsocks" && typeof o.plugin === "string" && o.plugin && !PLUGINS.has(o.plugin))
    throw skip("plugin", o.plugin);
  if (type === "hysteria" && !(Number(o.up_mbps) > 0 && Number(o.down_mbps) > 0)) throw skip("speed");
  if (type === "hysteria2" && isObj(o.obfs) && !o.obfs.password) throw skip("missing", "obfs-password");
  // Shadowsocks runs over plain TCP only: one over WebSocket or another transport is another protocol.
  if (type === "shadowsocks" && isObj(o.transport)) throw skip("transport", text(o.transport.type) ?? "");
  if (isObj(o.tls) && isObj(o.tls.reality) && !isObj(o.tls.utls)) {
    o.tls.utls = { enabled: true, fingerprint: DEFAULT_FINGERPRINT };
  }
  if (isObj(o.tls?.utls) && typeof o.tls.utls.fingerprint === "string" && !FINGERPRINTS.has(o.tls.utls.fingerprint)) {
    o.tls.utls.fingerprint = DEFAULT_FINGERPRINT;
  }
}

export function decodeBase64Text(input: string): string {
  let s = input.trim().replace(/-/g, "+").replace(/_/g, "/").replace(/\s+/g, "");
  while (s.length % 4) s += "=";
  const binary = atob(s);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { ignoreBOM: true })
    .decode(bytes)
    .replace(/^\uFEFF/, "")
    .trim();
}
