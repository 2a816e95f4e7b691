// The loopback world of the window tests and the benchmark: a 204 endpoint, a SOCKS5 upstream that
// stands for the test nodes, the sing-box stand-in shipped as the program's core, the repository's
// route rules for split routing, an app-config that keeps the account server on loopback and a
// folder for the desktop user's tools (`id`, `pkexec`) that the program runs in place of the system's.
import { chmodSync, copyFileSync, cpSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createTcpServer, connect as tcpConnect } from "node:net";
import { join } from "node:path";

export function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// A SOCKS5 upstream (no authentication, CONNECT only); test names (".test") and "localhost" are
// loopback.
function socksUpstream() {
  const clients = new Set();
  const server = createTcpServer((client) => {
    clients.add(client);
    client.on("close", () => clients.delete(client));
    client.once("data", () => {
      client.write(Buffer.from([5, 0]));
      client.once("data", (request) => {
        const type = request[3];
        let host, at;
        if (type === 1) [host, at] = [request.subarray(4, 8).join("."), 8];
        else if (type === 3) [host, at] = [request.subarray(5, 5 + request[4]).toString(), 5 + request[4]];
        else return client.destroy();
        const port = request.readUInt16BE(at);
        const loopback = host === "localhost" || host.endsWith(".test");
        const target = tcpConnect(port, loopback ? "127.0.0.1" : host, () => {
          client.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0]));
          client.pipe(target).pipe(client);
        });
        target.on("error", () => client.destroy());
      });
    });
    client.on("error", () => undefined);
  });
  // A core still probing must not hold the test open.
  server.closeAll = () => {
    server.close();
    for (const client of clients) client.destroy();
  };
  return server;
}

export class LoopbackWorld {
  // `work`: a scratch folder; the program's resources and the stand-in's records go there.
  static async start(work, fakeCore) {
    const world = new LoopbackWorld(work);
    world.checkServer = createHttpServer((_, response) => response.writeHead(204).end());
    const checkPort = await listen(world.checkServer);
    world.checkUrl = `http://127.0.0.1:${checkPort}/generate_204`;
    // Latency probes go through a core, which reaches test names only.
    world.probeUrl = `http://check.test:${checkPort}/generate_204`;
    world.upstream = socksUpstream();
    world.upstreamPort = await listen(world.upstream);
    mkdirSync(join(world.resources, "sing-box"), { recursive: true });
    copyFileSync(fakeCore, join(world.resources, "sing-box", "sing-box"));
    chmodSync(join(world.resources, "sing-box", "sing-box"), 0o755);
    cpSync(new URL("../../../resources/route-rules", import.meta.url), join(world.resources, "route-rules"), { recursive: true });
    mkdirSync(world.records, { recursive: true });
    mkdirSync(world.desktopUserTools, { recursive: true });
    // The page asks the account server for a guest at start: the program's own server is outside,
    // so the tests name the local development address, where nothing of theirs answers.
    writeFileSync(join(world.resources, "app-config.json"), JSON.stringify({ apiBaseUrl: "http://127.0.0.1:4310" }));
    world.writeControl({});
    return world;
  }

  constructor(work) {
    this.work = work;
    this.resources = join(work, "resources");
    this.records = join(work, "core-records");
    this.controlFile = join(work, "control.json");
    this.desktopUserTools = join(work, "desktop-user-tools");
  }

  // What the stand-in does on its next starts.
  writeControl(extra) {
    const control = { hosts: { "node-a.test": "127.0.0.1", "check.test": "127.0.0.1" }, record_dir: this.records, ...extra };
    writeFileSync(this.controlFile, JSON.stringify(control));
  }

  // A test node: a SOCKS5 outbound whose server name the stand-in maps to the upstream.
  node(id) {
    return {
      id,
      name: id,
      proxyTag: "proxy",
      outbounds: [{ type: "socks", tag: "proxy", server: "node-a.test", server_port: this.upstreamPort }],
    };
  }

  // A subscription of `count` test nodes as the page saves it after an import; its link is the
  // 204 endpoint, so the program's refresh of the figures stays on loopback.
  subscription(count) {
    const nodes = Array.from({ length: count }, (_, i) => ({ ...this.node(`node-${i + 1}`), name: `Test ${i + 1}` }));
    return { url: this.checkUrl, nodes };
  }

  // The file where the test program started with this debugging port keeps its tray texts.
  trayTexts(port) {
    return join(this.work, `tray-texts-${port}.txt`);
  }

  // The test program's arguments and environment for a data folder and a debugging port; its
  // connectivity check asks `checkUrl`, through the route (the core carries nothing to this
  // machine's own addresses, so the check asks the probes' test name).
  shellCommand(dataDir, port, checkUrl = this.probeUrl) {
    return {
      args: ["--data-dir", dataDir, "--resource-dir", this.resources, "--devtools-port", String(port),
             "--check-url", checkUrl, "--latency-url", this.probeUrl, "--tray-texts", this.trayTexts(port),
             "--desktop-user-tools", this.desktopUserTools],
      env: { ...process.env, FAKE_SING_BOX_CONTROL: this.controlFile },
    };
  }

  close() {
    this.checkServer.close();
    this.checkServer.closeAllConnections();
    this.upstream.closeAll();
  }
}
