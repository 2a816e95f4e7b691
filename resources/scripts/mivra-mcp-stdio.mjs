#!/usr/bin/env node
// Connects an MCP client that speaks over standard input and output to the MIVRA agent service.
// Each input line is one JSON-RPC message (or batch); it is posted to MIVRA_MCP_URL with the
// token of MIVRA_MCP_TOKEN, and every reply goes to standard output as one compact line. A
// request that cannot be delivered is answered with a JSON-RPC error carrying its own id, so the
// client never waits for an answer that will not come. Nothing but messages is written to
// standard output; notes go to standard error. Needs node 18 or later and nothing else.

import { createInterface } from "node:readline";

const endpoint = process.env.MIVRA_MCP_URL || "http://127.0.0.1:38410/mcp";
const token = (process.env.MIVRA_MCP_TOKEN || "").trim();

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
  let response;
  try {
    response = await fetch(endpoint, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${token}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
      },
      body: line,
    });
  } catch (error) {
    const cause = error.cause && error.cause.message ? `: ${error.cause.message}` : "";
    failAll({ code: TRANSPORT_ERROR, message: `Cannot reach the MIVRA MCP server at ${endpoint}${cause}` });
    return;
  }
  const text = await response.text().catch(() => "");
  if (response.status === 202) return;
  if (!response.ok) {
    failAll(refusal(response.status, text));
    return;
  }
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    failAll({ code: TRANSPORT_ERROR, message: `Unreadable answer from the MIVRA MCP server (HTTP ${response.status})` });
    return;
  }
  (Array.isArray(reply) ? reply : [reply]).forEach(writeMessage);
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
