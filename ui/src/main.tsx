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

// The style sheet index.html fetches beside the first frame, applied; the page renders without it
// (in the first frame's styles) rather than not at all when it cannot be had.
function applyPageStyles(): Promise<void> {
  const preloaded = document.getElementById("page-styles") as HTMLLinkElement;
  const sheet = document.createElement("link");
  sheet.rel = "stylesheet";
  sheet.href = preloaded.href;
  return new Promise((resolve) => {
    sheet.onload = sheet.onerror = () => resolve();
    document.head.append(sheet);
  });
}

// The page replaces the first frame of index.html once its language's texts and its styles are
// there.
void Promise.all([loadLanguage(initialLanguage()), applyPageStyles()]).then(() => {
  const pageRoot = document.getElementById("root")!;
  pageRoot.replaceChildren();
  render(<App />, pageRoot);
});
