// Proxy links, one per line: vmess (Base64 JSON), vless, trojan, anytls, hysteria2 (hy2), tuic, ss.
import { parseIPv6, serializeIPv6 } from "./public_host.ts";
import { type PluginOption, pluginFields, parsePluginOptions } from "./plugin.ts";
import { skip } from "./skip.ts";
import {
  type Obj,
  asciiHost,
  decodeBase64Text,
  integer,
  isObj,
  isPort,
  portList,
  serverNameFor,
  text,
  unsupportedTransport,
  wsTransport,
} from "./common.ts";

export interface LinkRoute {
  name: string;
  outbound: Obj;
}

interface ParsedLink {
  userinfo: string;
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
// controls percent-encoded; null when it is no host. A name written in Unicode
// takes its ASCII form, as a resolver needs it.
function linkHost(host: string): string | null {
  if (host.startsWith("[")) {
    const pieces = host.endsWith("]") ? parseIPv6(host.slice(1, -1)) : null;
    return pieces && serializeIPv6(pieces);
  }
  if (FORBIDDEN_HOST.test(host)) return null;
  if (/[^\x00-\x7f]/.test(host)) return asciiHost(host);
  return host.replace(/[\x00-\x1f\x7f]/g, percentEncode);
}

// Reads scheme://user:pass@host:port/path?query#fragment the way the URL standard
// reads a URL of a scheme without special rules. The web engine the page ships in
// leaves the host of such URLs empty, so the link is read here instead of by `new URL`.
// `portList` lets the port be a list of ports and ranges ("443,5000-6000").
function parseLink(link: string, portListAllowed = false): ParsedLink {
  // Outer controls and blanks go, and so does every tab and newline inside.
  const line = link.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "").replace(/[\t\n\r]/g, "");
  const schemeEnd = line.indexOf("://");
  if (schemeEnd < 0) throw skip("format");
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
  if (at >= 0 && !hostport) throw skip("format");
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
  const portReadable = portListAllowed ? /^[\d,-]*$/.test(port) : /^\d*$/.test(port) && Number(port) <= 65535;
  if (host === null || (portGiven && !host) || !portReadable) throw skip("format");
  return { userinfo, username, password, server: host, port, params: new URLSearchParams(query), fragment };
}

// The transport a link names (`type`, or `net` in vmess), with its parameters.
function transportFromParams(
  kind: string | null | undefined,
  get: (k: string) => string | null | undefined,
): Obj | undefined {
  const host = get("host") || "";
  const name = (kind ?? "").toLowerCase();
  switch (name) {
    case "":
    case "tcp":
    case "raw":
      // TCP with an HTTP request header in front of each connection is not plain TCP.
      if ((get("headerType") ?? get("type") ?? "").toLowerCase() === "http") unsupportedTransport("tcp+http");
      return undefined;
    case "ws":
      return wsTransport(get("path") ?? undefined, host || undefined, get("ed"), get("eh"));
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
      return unsupportedTransport(name);
  }
}

const splitList = (value: string | null | undefined) =>
  value
    ? value
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean)
    : [];

function readVmess(line: string): LinkRoute {
  // A "#name" after the Base64 is the common way to name the link.
  const body = line.slice(line.indexOf("://") + 3).split("#")[0];
  let info: unknown;
  try {
    // Some lists carry the JSON itself instead of its Base64.
    const plain = percentDecode(body).trim();
    info = JSON.parse(plain.startsWith("{") ? plain : decodeBase64Text(body));
  } catch {
    throw skip("format");
  }
  if (!isObj(info)) throw skip("format");
  const server = asciiHost((text(info.add) || text(info.address) || "").trim());
  const port = integer(info.port);
  const uuid = text(info.id) ?? "";
  if (!server || !isPort(port) || !uuid) throw skip("missing");
  const o: Obj = {
    type: "vmess",
    tag: "proxy",
    server,
    server_port: port,
    uuid,
    security: text(info.scy) || "auto",
    alter_id: integer(info.aid) ?? 0,
  };
  const net = (text(info.net) ?? "").toLowerCase();
  // The common form carries a gRPC service name in `path`, and TCP's header type in `type`.
  const transport = transportFromParams(net, (k) => {
    if (net === "grpc" && k === "serviceName") return text(info.serviceName) || text(info.path);
    if (k === "headerType") return net === "tcp" || net === "" ? text(info.type) : undefined;
    return text(info[k]);
  });
  if (transport) o.transport = transport;
  if ((text(info.tls) ?? "").toLowerCase() === "tls") {
    o.tls = { enabled: true, server_name: text(info.sni) || text(info.host) || server };
    const alpn = splitList(text(info.alpn));
    if (alpn.length) o.tls.alpn = alpn;
    if (text(info.fp)) o.tls.utls = { enabled: true, fingerprint: text(info.fp) };
  }
  const name = (() => {
    const hash = line.indexOf("#");
    return hash >= 0 ? percentDecode(line.slice(hash + 1)) : "";
  })();
  return { name: text(info.ps) || name || server, outbound: o };
}

// TLS of a vless or trojan link; a Reality public key makes it Reality whatever `security` says.
function tlsFromLink(p: URLSearchParams, serverName: string): Obj {
  const tls: Obj = { enabled: true, server_name: serverName };
  if (["allowInsecure", "insecure"].some((k) => p.get(k) === "1")) tls.insecure = true;
  const alpn = splitList(p.get("alpn"));
  if (alpn.length) tls.alpn = alpn;
  if (p.get("fp")) tls.utls = { enabled: true, fingerprint: p.get("fp") };
  const publicKey = p.get("pbk") || p.get("publicKey");
  if (publicKey) tls.reality = { enabled: true, public_key: publicKey, short_id: p.get("sid") ?? "" };
  return tls;
}

function readShadowsocks(line: string, link: ParsedLink, o: Obj): void {
  let method = percentDecode(link.username);
  let password = percentDecode(link.password);
  let server = link.server;
  let port = link.port;
  if (!link.server || !link.port) {
    // The whole-Base64 form; a "/?plugin=..." may follow the Base64.
    const body = line
      .slice(line.indexOf("://") + 3)
      .split("#")[0]
      .split("?")[0]
      .replace(/\/$/, "");
    let decoded: string;
    try {
      decoded = decodeBase64Text(body);
    } catch {
      throw skip("format");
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
  // A node wrapped in ShadowTLS needs a second outbound this route cannot hold.
  if (link.params.get("shadow-tls")) throw skip("plugin", "shadow-tls");
  const transport = transportFromParams(link.params.get("type"), (k) => link.params.get(k));
  if (transport) o.transport = transport;
  if (["1", "true"].includes(link.params.get("uot") ?? "")) o.udp_over_tcp = { enabled: true, version: 2 };
  const plugin = link.params.get("plugin");
  if (plugin) {
    const [name, ...options] = parsePluginOptions(plugin);
    // Some lists give the plugin's options as query parameters of their own ("?plugin=obfs-local&obfs=tls").
    const given: PluginOption[] = options.length
      ? options
      : [...link.params].filter(([key]) => key !== "plugin").map(([key, value]) => [key, value === "" ? null : value]);
    Object.assign(o, pluginFields(name[0], given));
  }
}

// hysteria2's authority may list ports and ranges ("443,5000-6000"); without a port it is 443.
function readHysteria2Ports(link: ParsedLink, o: Obj): void {
  if (!link.port) {
    o.server_port = 443;
    return;
  }
  const ports = portList(link.port);
  if (!ports) throw skip("format");
  o.server_port = ports.first;
  if (link.port.includes(",") || link.port.includes("-")) o.server_ports = ports.ranges;
}

export function readProxyUri(line: string): LinkRoute {
  const scheme = line.slice(0, line.indexOf("://")).toLowerCase();
  if (scheme === "vmess") return readVmess(line);
  const hysteria2 = scheme === "hysteria2" || scheme === "hy2";
  const link = parseLink(line, hysteria2);
  const p = link.params;
  const server = link.server;
  const user = percentDecode(link.username);
  const pass = percentDecode(link.password);
  const o: Obj = { tag: "proxy", server, server_port: link.port ? Number(link.port) : 0 };
  switch (scheme) {
    case "vless":
    case "trojan": {
      o.type = scheme;
      if (scheme === "vless") o.uuid = user;
      else o.password = pass || user;
      if (p.get("flow")) o.flow = p.get("flow");
      const transport = transportFromParams(p.get("type"), (k) => p.get(k));
      if (transport) o.transport = transport;
      const security = (p.get("security") ?? "").toLowerCase();
      const tlsWanted = scheme === "trojan" || ["tls", "reality", "xtls"].includes(security) || !!p.get("pbk");
      if (tlsWanted) {
        const given = p.get("sni") || (scheme === "trojan" ? p.get("peer") : p.get("host"));
        o.tls = tlsFromLink(p, serverNameFor(given, transport, server));
      }
      const packetEncoding = p.get("packetEncoding");
      if (scheme === "vless" && (packetEncoding === "xudp" || packetEncoding === "packetaddr")) {
        o.packet_encoding = packetEncoding;
      }
      break;
    }
    case "anytls": {
      o.type = scheme;
      o.password = pass || user;
      o.tls = { enabled: true, server_name: p.get("sni") || p.get("peer") || p.get("host") || server };
      if (["allowInsecure", "insecure"].some((k) => p.get(k) === "1")) o.tls.insecure = true;
      if (p.get("fp")) o.tls.utls = { enabled: true, fingerprint: p.get("fp") };
      const alpn = splitList(p.get("alpn"));
      if (alpn.length) o.tls.alpn = alpn;
      if (p.has("idle_session_check_interval")) o.idle_session_check_interval = p.get("idle_session_check_interval");
      if (p.has("idle_session_timeout")) o.idle_session_timeout = p.get("idle_session_timeout");
      const minIdle = integer(p.get("min_idle_session"));
      if (minIdle !== undefined && minIdle >= 0) o.min_idle_session = minIdle;
      break;
    }
    case "hysteria2":
    case "hy2": {
      o.type = "hysteria2";
      // The whole user information is the password, "user:pass" included.
      o.password = percentDecode(link.userinfo);
      readHysteria2Ports(link, o);
      // Some lists carry the hopping ports in a parameter of their own instead of the authority.
      const hopPorts = p.get("mport");
      if (hopPorts && !o.server_ports) {
        const ports = portList(hopPorts);
        if (!ports) throw skip("format", "mport");
        o.server_ports = ports.ranges;
      }
      o.tls = { enabled: true, server_name: p.get("sni") || p.get("peer") || server };
      if (p.get("insecure") === "1") o.tls.insecure = true;
      const alpn = splitList(p.get("alpn"));
      if (alpn.length) o.tls.alpn = alpn;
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
      if (alpn.length) o.tls.alpn = alpn;
      break;
    }
    case "ss":
      readShadowsocks(line, link, o);
      break;
    default:
      throw skip("protocol", scheme);
  }
  const missing =
    !o.server ||
    !isPort(o.server_port) ||
    (scheme !== "vless" && !o.password) ||
    ((scheme === "vless" || scheme === "tuic") && !o.uuid) ||
    (scheme === "ss" && (!o.method || !o.password));
  if (missing) throw skip("missing");
  return { name: percentDecode(link.fragment) || o.server, outbound: o };
}
