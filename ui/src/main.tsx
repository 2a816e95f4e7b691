import { render } from "preact";
import "./styles.css";
import { App } from "./App.tsx";
import { loadLanguage } from "./i18n/data.ts";
import { initialLanguage } from "./i18n/detect.ts";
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

// The page is drawn once its language's texts are there.
void loadLanguage(initialLanguage()).then(() => render(<App />, document.getElementById("root")!));
