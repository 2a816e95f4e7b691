// The desktop shell's page API. Inside the Qt window the shell injects
// `window.__MIVRA_SHELL__` before the page's own scripts run (backed by
// QWebChannel); in a plain browser it is absent and the page runs as a preview.
//
// Contract of the injected object:
//   invoke(command, args)      -> Promise of the command's JSON answer; rejects with the error text
//   listen(event, handler)     -> Promise of a function that removes the listener
//   appVersion()               -> Promise<string>
//   setTitle(title)            -> Promise<void>
//   setAlwaysOnTop(onTop)      -> Promise<void>
//   startDragging()            -> Promise<void>

export type Unlisten = () => void;

export interface ShellApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  appVersion(): Promise<string>;
  setTitle(title: string): Promise<void>;
  setAlwaysOnTop(onTop: boolean): Promise<void>;
  startDragging(): Promise<void>;
}

declare global {
  interface Window {
    __MIVRA_SHELL__?: ShellApi;
  }
}

export function shellApi(): ShellApi | null {
  return typeof window !== "undefined" && window.__MIVRA_SHELL__ ? window.__MIVRA_SHELL__ : null;
}

export function insideShell(): boolean {
  return shellApi() !== null;
}

// A shell call as a promise: an injected object that throws at once rejects instead, so no
// caller (an effect, an event handler) is cut short by it.
function settle<T>(call: () => Promise<T> | T): Promise<T> {
  try {
    return Promise.resolve(call());
  } catch (error) {
    return Promise.reject(error);
  }
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = shellApi();
  if (!shell) return Promise.reject(new Error(`shell unavailable: ${command}`));
  return settle(() => shell.invoke(command, args) as Promise<T>);
}

export function shellAppVersion(): Promise<string> {
  const shell = shellApi();
  if (!shell) return Promise.reject(new Error("shell unavailable: appVersion"));
  return settle(() => shell.appVersion());
}

// Runs `fn` and swallows its failure; for shell calls whose failure the page ignores.
export function ignoreFailure(fn: () => Promise<unknown> | undefined): void {
  settle(fn).catch(() => undefined);
}

// Registers a listener and returns a disposer that also works when it runs
// before the registration has completed (the late registration is released at once).
export function listenShellEvent(event: string, handler: (payload: unknown) => void): Unlisten {
  const shell = shellApi();
  if (!shell) return () => undefined;
  let disposed = false;
  let unlisten: Unlisten | null = null;
  settle(() => shell.listen(event, handler))
    .then((fn) => {
      if (disposed) fn();
      else unlisten = fn;
    })
    .catch(() => undefined);
  return () => {
    disposed = true;
    if (unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}
