import { test } from "node:test";
import assert from "node:assert/strict";
import { ignoreFailure, invoke, listenShellEvent, shellAppVersion, type ShellApi } from "../../src/shell.ts";

const boom = () => {
  throw new Error("bridge gone");
};

// A shell whose every method throws at once, as a broken or half-initialised channel may.
const throwing: ShellApi = {
  invoke: boom,
  listen: boom,
  appVersion: boom,
  setTitle: boom,
  setAlwaysOnTop: boom,
  startDragging: boom,
};

test("a shell that throws at once gives rejections, never a throw", async () => {
  (globalThis as any).window = { __MIVRA_SHELL__: throwing };
  const unlisten = listenShellEvent("close-requested", () => undefined);
  assert.equal(typeof unlisten, "function");
  unlisten();
  await assert.rejects(shellAppVersion(), /bridge gone/);
  await assert.rejects(invoke("get_vpn_status"), /bridge gone/);
  ignoreFailure(() => throwing.setTitle("MIVRA"));
  // A rejection left unhandled would fail the test run; let the microtasks settle.
  await new Promise((resolve) => setTimeout(resolve, 0));
  delete (globalThis as any).window;
});

test("a working shell answers through the same helpers", async () => {
  let removed = 0;
  (globalThis as any).window = {
    __MIVRA_SHELL__: {
      ...throwing,
      appVersion: () => Promise.resolve("2.0.0"),
      listen: () => Promise.resolve(() => removed++),
    },
  };
  assert.equal(await shellAppVersion(), "2.0.0");
  const unlisten = listenShellEvent("close-requested", () => undefined);
  await new Promise((resolve) => setTimeout(resolve, 0));
  unlisten();
  assert.equal(removed, 1);
  delete (globalThis as any).window;
});
