// Debian's chromium, driven headless by playwright-core. Never a downloaded browser.
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.MIVRA_CHROMIUM || "/usr/bin/chromium";

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Playwright starts the browser on a fresh temporary profile directory each launch.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

export async function newPageIn(browser, viewport = { width: 380, height: 690 }) {
  const context = await browser.newContext({ viewport });
  return context.newPage();
}
