#!/usr/bin/env node
// Connects an MCP client that speaks over standard input and output to the MIVRA agent service.
// Each input line is one JSON-RPC message (or batch); it is posted to MIVRA_MCP_URL with the
// token of MIVRA_MCP_TOKEN, and every reply goes to standard output as one compact line. A
// request that cannot be delivered is answered with a JSON-RPC error carrying its own id, so the
// client never waits for an answer that will not come. Nothing but messages is written to
// standard output; notes go to standard error. Needs node 18 or later and nothing else.
//
// The token belongs to this user's own MIVRA service: it goes only to a loopback address whose
// listener the system names as this user's, checked before connecting and again once connected
// (the same listening socket, still this user's), so a program of another user that holds the
// port while MIVRA is closed never receives it. Where the system does not tell who listens (no
// Linux socket table), nothing is sent.

import { readFileSync } from "node:fs";
import { request } from "node:http";
import { connect, isIP } from "node:net";
import { endianness } from "node:os";
import { createInterface } from "node:readline";

const endpoint = process.env.MIVRA_MCP_URL || "http://127.0.0.1:38410/mcp";
const token = (process.env.MIVRA_MCP_TOKEN || "").trim();
const target = serviceTarget(endpoint);

const TRANSPORT_ERROR = -32603;
const PARSE_ERROR = -32700;

function writeMessage(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function errorReply(id, code, message) {
  return { jsonrpc: "2.0", id, error: { code, message } };
}

// The ids of the requests in a message or batch: only they expect an answer.
function requestIds(payload) {
  const messages = Array.isArray(payload) ? payload : [payload];
  return messages
    .filter((m) => m !== null && typeof m === "object" && !Array.isArray(m) && "id" in m)
    .map((m) => m.id);
}

// The server's JSON-RPC error when its answer carries one, else the status line.
function refusal(status, text) {
  try {
    const body = JSON.parse(text);
    if (body && body.error && typeof body.error.message === "string") {
      return { code: Number.isInteger(body.error.code) ? body.error.code : TRANSPORT_ERROR, message: body.error.message };
    }
    if (body && typeof body.error === "string") return { code: TRANSPORT_ERROR, message: `HTTP ${status}: ${body.error}` };
  } catch {
    // not JSON: fall through to the status alone
  }
  return { code: TRANSPORT_ERROR, message: `HTTP ${status}` };
}

async function forward(line) {
  let payload;
  try {
    payload = JSON.parse(line);
  } catch (error) {
    writeMessage(errorReply(null, PARSE_ERROR, `Parse error: ${error.message}`));
    return;
  }
  const ids = requestIds(payload);
  const failAll = ({ code, message }) => ids.forEach((id) => writeMessage(errorReply(id, code, message)));
  let socket;
  try {
    socket = await connectToOwnService(target);
  } catch (error) {
    failAll({ code: TRANSPORT_ERROR, message: error.message });
    return;
  }
  let response;
  try {
    response = await post(socket, line);
  } catch (error) {
    failAll({ code: TRANSPORT_ERROR, message: `Cannot reach the MIVRA MCP server at ${endpoint}: ${error.message}` });
    return;
  }
  if (response.status === 202) return;
  if (response.status < 200 || response.status > 299) {
    failAll(refusal(response.status, response.text));
    return;
  }
  let reply;
  try {
    reply = JSON.parse(response.text);
  } catch {
    failAll({ code: TRANSPORT_ERROR, message: `Unreadable answer from the MIVRA MCP server (HTTP ${response.status})` });
    return;
  }
  (Array.isArray(reply) ? reply : [reply]).forEach(writeMessage);
}

// Where the token may go: an http address of this machine's loopback. Anything else is an error
// text: the service never listens elsewhere, so another address is never this user's service.
function serviceTarget(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return { error: `MIVRA_MCP_URL is not a URL: ${text}` };
  }
  const host = url.hostname === "localhost" ? "127.0.0.1" : url.hostname.replace(/^\[(.*)\]$/, "$1");
  const loopback = (isIP(host) === 4 && host.startsWith("127.")) || (isIP(host) === 6 && host === "::1");
  if (url.protocol !== "http:" || !loopback) {
    return { error: `Refusing to send the MIVRA token to ${text}: it is only for the MIVRA service on this machine's own loopback address (http://127.0.0.1:PORT/mcp).` };
  }
  const port = Number(url.port || 80);
  return { url, ip: host, port, hostHeader: url.host, path: `${url.pathname}${url.search}` };
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, as in the kernel's socket tables.
function addressBytes(ip) {
  const bytes = Buffer.alloc(16);
  if (isIP(ip) === 4) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    ip.split(".").forEach((part, i) => (bytes[12 + i] = Number(part)));
    return bytes;
  }
  const [head, tail = ""] = ip.split("::");
  const groups = (part) => (part ? part.split(":") : []);
  const all = [...groups(head), ...Array(8 - groups(head).length - groups(tail).length).fill("0"), ...groups(tail)];
  all.forEach((group, i) => bytes.writeUInt16BE(parseInt(group, 16), i * 2));
  return bytes;
}

// "0100007F:960A": each 32-bit word of the address as a number in the machine's byte order.
function tableEndpoint(text) {
  const [hex, port] = text.split(":");
  const bytes = Buffer.alloc(16);
  const words = hex.length / 8;
  for (let i = 0; i < words; i += 1) {
    const word = parseInt(hex.slice(i * 8, i * 8 + 8), 16);
    const at = words === 1 ? 12 : i * 4;
    if (endianness() === "LE") bytes.writeUInt32LE(word, at);
    else bytes.writeUInt32BE(word, at);
  }
  if (words === 1) bytes.fill(0xff, 10, 12);
  return { bytes, port: parseInt(port, 16) };
}

const ANY_V6 = Buffer.alloc(16);
const ANY_V4 = addressBytes("0.0.0.0");
const TCP_LISTEN = 0x0a;

// The listening sockets that would take a connection to ip:port, with their owners; null when
// the system keeps no socket table that names them.
function listenersFor(ip, port) {
  const wanted = addressBytes(ip);
  let tables = 0;
  const listeners = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text;
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    tables += 1;
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || parseInt(fields[3], 16) !== TCP_LISTEN) continue;
      const local = tableEndpoint(fields[1]);
      if (local.port !== port) continue;
      if (local.bytes.equals(wanted) || local.bytes.equals(ANY_V4) || local.bytes.equals(ANY_V6)) {
        listeners.push({ uid: Number(fields[7]), inode: fields[9] });
      }
    }
  }
  return process.platform === "linux" && tables > 0 ? listeners : null;
}

// Every listener that could take the connection is this user's; an error text names the first
// one that is not, or says that nothing tells.
function ownListeners(target) {
  const where = `${target.hostHeader}`;
  const listeners = listenersFor(target.ip, target.port);
  if (listeners === null) {
    return { error: `Refusing to send the MIVRA token: this system does not tell which user listens on ${where}, so it cannot be known to be your own MIVRA service.` };
  }
  if (listeners.length === 0) return { error: `Cannot reach the MIVRA MCP server at ${endpoint}: nothing listens on ${where}. Open MIVRA and turn on its local MCP service.` };
  const stranger = listeners.find((listener) => listener.uid !== process.getuid());
  if (stranger) {
    return { error: `Refusing to send the MIVRA token: ${where} is held by a program of another user (uid ${stranger.uid}), not by your own MIVRA service. Have that program stopped, then turn MIVRA's local MCP service off and on again.` };
  }
  return { inodes: listeners.map((listener) => listener.inode).sort().join(",") };
}

function openSocket(target) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: target.ip, port: target.port });
    socket.once("connect", () => {
      socket.removeListener("error", reject);
      resolve(socket);
    });
    socket.once("error", reject);
  });
}

// A connection to this user's own service, checked before and after it is made: the same
// listening sockets, still this user's, so the connection reached one of them.
async function connectToOwnService(targetOrError) {
  if (targetOrError.error) throw new Error(targetOrError.error);
  const before = ownListeners(targetOrError);
  if (before.error) throw new Error(before.error);
  let socket;
  try {
    socket = await openSocket(targetOrError);
  } catch (error) {
    throw new Error(`Cannot reach the MIVRA MCP server at ${endpoint}: ${error.message}`);
  }
  const after = ownListeners(targetOrError);
  if (after.error || after.inodes !== before.inodes) {
    socket.destroy();
    throw new Error(after.error || `Refusing to send the MIVRA token: the listener on ${targetOrError.hostHeader} changed while connecting.`);
  }
  return socket;
}

// One POST over the checked connection; its status and body text.
function post(socket, body) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        createConnection: () => socket,
        method: "POST",
        path: target.path,
        headers: {
          Host: target.hostHeader,
          Authorization: `Bearer ${token}`,
          "Content-Type": "application/json",
          Accept: "application/json, text/event-stream",
          "Content-Length": Buffer.byteLength(body),
        },
      },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
        response.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

const inFlight = new Set();
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  if (line.trim() === "") return;
  const job = forward(line).catch((error) => process.stderr.write(`mivra-mcp-stdio: ${error.message}\n`));
  inFlight.add(job);
  job.finally(() => inFlight.delete(job));
});
lines.on("close", async () => {
  await Promise.all(inFlight);
  process.exit(0);
});
