import { render } from "preact";
import "./styles.css";
import "./primitives.css";
import { App } from "./App.tsx";
import { loadLanguage } from "./i18n/data.ts";
import { initialLanguage } from "./i18n/detect.ts";
import { apiBaseFailed, setApiBase } from "./api.ts";
import { installShellBridge } from "./bridge.ts";
import { createPreviewBridge } from "./preview.ts";
import { insideShell } from "./shell.ts";

const root = document.documentElement;
if (/Mac/i.test(navigator.platform || navigator.userAgent)) root.classList.add("platform-macos");

if (insideShell()) {
  installShellBridge().then(setApiBase, apiBaseFailed);
} else {
  if (!window.qira) window.qira = createPreviewBridge();
  setApiBase(window.qira.apiBaseUrl);
}

// The page replaces the first frame of index.html once its language's texts are there.
void loadLanguage(initialLanguage()).then(() => {
  const pageRoot = document.getElementById("root")!;
  pageRoot.replaceChildren();
  render(<App />, pageRoot);
});
