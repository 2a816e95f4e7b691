// window.__MIVRA_SHELL__ over the QWebChannel object "shell". Runs inside the shell's own
// function scope right after qwebchannel.js, before any script of the page.
"use strict";
// Each document numbers its channel requests and command calls from the start again, and a reply
// sent before a reload reached the shell still arrives in the new document: every id carries this
// document's own tag, and replies and answers with another document's tag are dropped.
const documentTag = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
const CHANNEL_RESPONSE = 10;
const transport = {
  onmessage: null,
  send(text) {
    const message = JSON.parse(text);
    if (message.id !== undefined) message.id = `${documentTag}:${message.id}`;
    qt.webChannelTransport.send(JSON.stringify(message));
  },
};
qt.webChannelTransport.onmessage = (event) => {
  const message = typeof event.data === "string" ? JSON.parse(event.data) : event.data;
  if (message.type === CHANNEL_RESPONSE) {
    const [tag, id] = String(message.id).split(":");
    if (tag !== documentTag) return;
    message.id = Number(id);
  }
  transport.onmessage({ data: message });
};
const shellObject = new Promise((resolve) => {
  new QWebChannel(transport, (channel) => resolve(channel.objects.shell));
});
const pending = new Map();
const listeners = new Map();
// A close request, or the news that the page was loaded again after its renderer ended, that
// arrives before the page listens for it is handed to its first listener.
const CLOSE_REQUESTED = "close-requested";
const held = new Map([
  [CLOSE_REQUESTED, []],
  ["page-restored", []],
]);
let nextId = 1;

// The shell closes the window itself when the page does not take its close request in time.
function handedOver(name) {
  if (name === CLOSE_REQUESTED) shellObject.then((shell) => shell.closeRequestTaken());
}

function deliver(name, payload) {
  const handlers = listeners.get(name);
  if (handlers && handlers.size > 0) {
    for (const handler of [...handlers]) handler(payload);
    handedOver(name);
  } else if (held.has(name)) {
    held.get(name).push(payload);
  }
}

shellObject.then((shell) => {
  shell.settled.connect((id, ok, answer) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const value = JSON.parse(answer);
    if (ok) call.resolve(value);
    else call.reject(value);
  });
  shell.shellEvent.connect((name, payload) => deliver(name, JSON.parse(payload)));
  shell.ready();
});

function call(method, ...args) {
  return shellObject.then((shell) => new Promise((resolve) => shell[method](...args, resolve)));
}

const api = {
  invoke(command, args) {
    const text = JSON.stringify(args ?? {});
    return shellObject.then(
      (shell) =>
        new Promise((resolve, reject) => {
          const id = `${documentTag}:${nextId++}`;
          pending.set(id, { resolve, reject });
          shell.invoke(id, String(command), text);
        }),
    );
  },
  listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const handlers = listeners.get(name);
    handlers.add(handler);
    for (const payload of held.get(name)?.splice(0) ?? []) {
      handler(payload);
      handedOver(name);
    }
    return Promise.resolve(() => handlers.delete(handler));
  },
  appVersion: () => call("appVersion"),
  // The window's title stays the product name.
  setTitle: () => Promise.reject("setTitle is not allowed"),
  setAlwaysOnTop: (onTop) => call("setAlwaysOnTop", Boolean(onTop)).then(() => undefined),
  startDragging: () => call("startDragging").then(() => undefined),
};
Object.defineProperty(window, "__MIVRA_SHELL__", { value: Object.freeze(api) });
