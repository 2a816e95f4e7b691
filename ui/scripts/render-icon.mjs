// Renders the logo into public/frog-icon.png (256 x 256, transparent corners).
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPageIn } from "../test/browser/chromium.mjs";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const svg = await readFile(join(ui, "public", "mivra-mark.svg"), "utf8");
const browser = await launchBrowser();
const page = await newPageIn(browser, { width: 256, height: 256 });
await page.setContent(
  `<html><body style="margin:0;background:transparent">${svg.replace('width="512" height="512"', 'width="256" height="256"')}</body></html>`,
);
await page.screenshot({ path: join(ui, "public", "frog-icon.png"), omitBackground: true });
await browser.close();
