// A stand-in for the desktop shell's page API. `installFakeShell` is also sent
// into the browser as source text, so it must stay self-contained.
//
// Answers: `answers[command]` is a plain value, { value, delayMs } or { error, delayMs };
// `state.script(command, ...answers)` queues answers for the next calls, one per call.
// With `answers.__core` set the connection commands run against a stand-in core that keeps
// its state: a connect starts it (after the answer's delayMs), a disconnect stops it and
// answers a pending connect as cancelled, a latency batch sends one progress event per node.
export function installFakeShell(win, commands, answers) {
  const table = new Map(commands.map((c) => [c.name, c]));
  const isUint = (v, max) => Number.isInteger(v) && v >= 0 && v <= max;
  const checks = {
    text: (v) => typeof v === "string",
    bool: (v) => typeof v === "boolean",
    array: (v) => Array.isArray(v),
    text_array: (v) => Array.isArray(v) && v.every((s) => typeof s === "string"),
    u16: (v) => isUint(v, 65535),
    u64: (v) => isUint(v, Number.MAX_SAFE_INTEGER),
    any: () => true,
    // The five flags as an object, or as an array in the order below.
    permissions: (v) =>
      Array.isArray(v)
        ? v.length === 5 && v.every((b) => typeof b === "boolean")
        : v !== null &&
          typeof v === "object" &&
          ["allowConnect", "allowSwitchNode", "allowAddProxyRules", "allowAddDirectRules", "allowDisconnect"].every(
            (k) => typeof v[k] === "boolean",
          ),
  };
  const listeners = new Map();
  const queues = new Map();
  const core = { running: false, mode: "proxy", nodeId: null, cancelPending: null };
  const state = {
    calls: [],
    answers: { ...answers },
    windowCalls: [],
    core,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listenerCount(event) {
      return (listeners.get(event) ?? new Set()).size;
    },
    script(command, ...entries) {
      queues.set(command, [...(queues.get(command) ?? []), ...entries]);
    },
    // The core stops by itself.
    stopCore() {
      core.running = false;
      core.nodeId = null;
    },
  };
  const delayOf = (answer) => (answer && typeof answer === "object" && "delayMs" in answer ? answer.delayMs : 0);
  // An answer without a value of its own (absent, or only a delay) takes the fallback's.
  const answerWith = (answer, fallback, resolve, reject) => {
    if (answer && typeof answer === "object" && "error" in answer) reject(answer.error);
    else if (answer && typeof answer === "object" && "value" in answer) resolve(answer.value);
    else if (answer === undefined || (answer && typeof answer === "object" && "delayMs" in answer)) resolve(fallback());
    else resolve(answer);
  };
  const settle = (answer, fallback) =>
    new Promise((resolve, reject) => setTimeout(() => answerWith(answer, fallback, resolve, reject), delayOf(answer)));
  const coreCommands = {
    connect(args, answer) {
      return new Promise((resolve, reject) => {
        const start = () => {
          core.running = true;
          core.nodeId = args.nodeId;
          return { ok: true, message: "VPN 已连接。", mode: core.mode };
        };
        const timer = setTimeout(() => {
          core.cancelPending = null;
          answerWith(answer, start, resolve, reject);
        }, delayOf(answer));
        core.cancelPending = () => {
          clearTimeout(timer);
          core.cancelPending = null;
          resolve({ ok: false, cancelled: true, message: "已取消连接。" });
        };
      });
    },
    disconnect(args, answer) {
      if (core.cancelPending) core.cancelPending();
      state.stopCore();
      return settle(answer, () => ({ ok: true, message: "VPN 已断开。" }));
    },
    get_vpn_status(args, answer) {
      return settle(answer, () => ({ connected: core.running, mode: core.running ? core.mode : null }));
    },
    test_connection(args, answer) {
      return settle(answer, () => ({ ok: true, message: "ok", latencyMs: 68 }));
    },
    // Node i answers after 90 + (i mod 5) * 45 ms with 42 + ((i * 23) mod 130) ms.
    ping_nodes(args, answer) {
      const results = {};
      const sent = args.nodeIds.map(
        (nodeId, i) =>
          new Promise((resolve) =>
            setTimeout(
              () => {
                results[nodeId] = 42 + ((i * 23) % 130);
                state.emit("node-ping-progress", { runId: args.runId, nodeId, latencyMs: results[nodeId] });
                resolve();
              },
              90 + (i % 5) * 45,
            ),
          ),
      );
      return Promise.all(sent).then(
        () => new Promise((resolve, reject) => answerWith(answer, () => ({ results }), resolve, reject)),
      );
    },
  };
  win.__fakeShell = state;
  win.__MIVRA_SHELL__ = {
    invoke(command, args) {
      const copy = JSON.parse(JSON.stringify(args ?? {}));
      const entry = { command, args: copy, keys: Object.keys(copy).sort() };
      state.calls.push(entry);
      const spec = table.get(command);
      if (!spec) return Promise.reject(`command ${command} not found`);
      const known = new Set(spec.args.map((a) => a.key));
      entry.unknownKeys = entry.keys.filter((k) => !known.has(k));
      for (const arg of spec.args) {
        const value = copy[arg.key];
        if (value === undefined || value === null) {
          if (arg.optional) continue;
          return Promise.reject(`invalid args \`${arg.key}\` for command \`${command}\`: missing`);
        }
        if (!checks[arg.type](value)) {
          return Promise.reject(`invalid args \`${arg.key}\` for command \`${command}\`: expected ${arg.type}`);
        }
      }
      const queued = queues.get(command)?.shift();
      const answer = queued ?? state.answers[command];
      if (state.answers.__core && coreCommands[command]) return coreCommands[command](copy, answer);
      return settle(answer, () => null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    appVersion: () => Promise.resolve(state.answers.__appVersion ?? "1.0.6"),
    setTitle: (title) => {
      state.windowCalls.push(["setTitle", title]);
      return Promise.resolve();
    },
    setAlwaysOnTop: (onTop) => {
      state.windowCalls.push(["setAlwaysOnTop", onTop]);
      return Promise.resolve();
    },
    startDragging: () => {
      state.windowCalls.push(["startDragging"]);
      return Promise.resolve();
    },
  };
  return state;
}
