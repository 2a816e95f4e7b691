// A small client of the web engine's debugging protocol: one WebSocket to the page target.
export class PageSession {
  static async attach(port, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
        const page = targets.find((t) => t.type === "page");
        if (page) return await new PageSession(page.webSocketDebuggerUrl).opened;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`no page on debugging port ${port}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  constructor(url) {
    this.nextId = 1;
    this.calls = new Map();
    this.handlers = new Map();
    this.socket = new WebSocket(url);
    this.socket.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if (data.id !== undefined) {
        const call = this.calls.get(data.id);
        this.calls.delete(data.id);
        if (data.error) call.reject(new Error(`${call.method}: ${data.error.message}`));
        else call.resolve(data.result);
      } else {
        for (const handler of this.handlers.get(data.method) ?? []) handler(data.params);
      }
    };
    this.opened = new Promise((resolve, reject) => {
      this.socket.onopen = () => resolve(this);
      this.socket.onerror = () => reject(new Error(`cannot open ${url}`));
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.calls.set(id, { resolve, reject, method }));
  }

  on(event, handler) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(handler);
  }

  // The value of an expression in the page, promises awaited; a page exception throws.
  async evaluate(expression) {
    const answer = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (answer.exceptionDetails) {
      const value = answer.exceptionDetails.exception?.value;
      throw new Error(value !== undefined ? String(value) : answer.exceptionDetails.text);
    }
    return answer.result.value;
  }

  close() {
    this.socket.close();
  }
}
