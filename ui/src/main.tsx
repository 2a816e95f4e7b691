import { render } from "preact";
import "./styles.css";
import "./primitives.css";
import { App } from "./App.tsx";
import { apiBaseFailed, setApiBase } from "./api.ts";
import { installShellBridge } from "./bridge.ts";
import { createPreviewBridge } from "./preview.ts";
import { insideShell } from "./shell.ts";

const root = document.documentElement;
root.classList.add("ui-v2");
if (/Mac/i.test(navigator.platform || navigator.userAgent)) root.classList.add("platform-macos");

if (insideShell()) {
  installShellBridge().then(setApiBase, apiBaseFailed);
} else {
  if (!window.qira) window.qira = createPreviewBridge();
  setApiBase(window.qira.apiBaseUrl);
}

render(<App />, document.getElementById("root")!);
