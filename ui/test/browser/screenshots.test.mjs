import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { UI_DIR, openPage, startEnvironment } from "./setup.mjs";

const OUT = process.env.MIVRA_SCREENSHOT_DIR || join(UI_DIR, "test-output", "screenshots");

let env;
before(async () => {
  env = await startEnvironment();
  await mkdir(OUT, { recursive: true });
});
after(async () => {
  await env?.close();
});

const SHELL = { get_api_base_url: "http://127.0.0.1:4310" };

async function shoot(page, name) {
  // Fonts and images settle before the picture is taken.
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => Array.from(document.images).every((img) => img.complete && img.naturalWidth > 0));
  await page.waitForTimeout(400);
  const file = join(OUT, `${name}.png`);
  await page.screenshot({ path: file });
  assert.ok((await stat(file)).size > 1000);
  return file;
}

test("screenshots of the shell, its dialog and the mini bar", async () => {
  const files = [];
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      const { page, errors } = await openPage(env, { shell: SHELL, storage: { "qira.theme": theme, "qira.language": language } });
      await page.locator(".title-bar").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      files.push(await shoot(page, `shell-${theme}-${language}`));
      await page.locator(".language-button").click();
      files.push(await shoot(page, `language-menu-${theme}-${language}`));
      await page.keyboard.press("Escape");
      await page.locator(".title-bar .window-close").click();
      await page.getByRole("dialog").waitFor();
      files.push(await shoot(page, `close-dialog-${theme}-${language}`));
      assert.deepEqual(errors, []);
      await page.context().close();
    }
    const { page } = await openPage(env, {
      path: "/?mini=1",
      shell: SHELL,
      storage: { "qira.theme": theme, "qira.language": "zh" },
      viewport: { width: 222, height: 56 },
    });
    await page.locator(".mini-bar").waitFor();
    files.push(await shoot(page, `mini-${theme}`));
    await page.context().close();
  }
  console.log(`screenshots written to ${OUT}:\n  ${files.map((f) => f.slice(OUT.length + 1)).join("\n  ")}`);
});
