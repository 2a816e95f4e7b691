// A stand-in for the desktop shell's page API. `installFakeShell` is also sent
// into the browser as source text, so it must stay self-contained.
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
        : v !== null && typeof v === "object" &&
          ["allowConnect", "allowSwitchNode", "allowAddProxyRules", "allowAddDirectRules", "allowDisconnect"].every(
            (k) => typeof v[k] === "boolean",
          ),
  };
  const listeners = new Map();
  const state = {
    calls: [],
    answers: { ...answers },
    windowCalls: [],
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listenerCount(event) {
      return (listeners.get(event) ?? new Set()).size;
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
      const answer = state.answers[command];
      const delay = answer && typeof answer === "object" && "delayMs" in answer ? answer.delayMs : 0;
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (answer && typeof answer === "object" && "error" in answer) reject(answer.error);
          else if (answer && typeof answer === "object" && "value" in answer) resolve(answer.value);
          else resolve(answer === undefined ? null : answer);
        }, delay);
      });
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
