import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { SCREENSHOT_DIR as OUT, coreShell, openPage, registerAccount, shoot, startEnvironment } from "./setup.mjs";

let env;
before(async () => {
  env = await startEnvironment();
});
after(async () => {
  await env?.close();
});

const SHELL = { get_api_base_url: "http://127.0.0.1:4310" };

test("screenshots of the shell, its dialog and the mini bar", async () => {
  const files = [];
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      const { page, errors } = await openPage(env, {
        shell: SHELL,
        storage: { "qira.theme": theme, "qira.language": language },
      });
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

// Each phase of the connection page, reached through the stand-in core.
const PHASES = [
  ["idle", {}, async () => undefined],
  ["connecting", { connect: { delayMs: 600000 } }, (page) => page.locator(".orb").click()],
  ["connected", {}, (page) => page.locator(".orb").click(), ".connection-stage[data-phase=connected]"],
  [
    "failed",
    { connect: { value: { ok: false, message: "节点握手失败。" } } },
    (page) => page.locator(".orb").click(),
    ".connection-stage[data-phase=failed]",
  ],
  [
    "canceling",
    { connect: { delayMs: 600000 }, disconnect: { delayMs: 600000 } },
    async (page) => {
      await page.locator(".orb").click();
      await page.locator(".orb").click();
    },
    ".connection-stage[data-phase=canceling]",
  ],
  [
    "route-list",
    {},
    async (page) => {
      await page.locator(".route-pill").click();
      await page.locator(".route-list").getByRole("button").first().click();
      await page.waitForFunction(
        () =>
          !document.querySelector(".route-batch")?.disabled && document.querySelectorAll(".route-option").length > 3,
      );
    },
  ],
];

test("screenshots of the connection phases, the route list and the mini bar", async () => {
  const files = [];
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      const storage = { "qira.theme": theme, "qira.language": language };
      for (const [name, answers, act, ready] of PHASES) {
        const { page, errors } = await openPage(env, { shell: coreShell(answers), storage });
        await page.locator(".connection-stage").waitFor();
        await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
        await act(page);
        if (ready) await page.locator(ready).waitFor();
        // Effects finish before the picture.
        await page.waitForTimeout(1500);
        files.push(await shoot(page, `connection-${name}-${theme}-${language}`));
        assert.deepEqual(errors, []);
        await page.context().close();
      }
      const account = await openPage(env, { shell: coreShell(), storage });
      await account.page.locator(".nav-tab").nth(1).click();
      await account.page.locator('[data-row="subscription"]').click();
      await account.page.locator(".subscription-panel").waitFor();
      files.push(await shoot(account.page, `subscription-panel-${theme}-${language}`));
      await account.page.context().close();
      const { page } = await openPage(env, {
        path: "/?mini=1",
        shell: coreShell(),
        storage,
        viewport: { width: 300, height: 92 },
      });
      await page.locator(".mini-bar").waitFor();
      await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
      await page.locator(".mini-power").click();
      await page.waitForFunction(() => window.__fakeShell.core.running);
      files.push(await shoot(page, `mini-connected-${theme}-${language}`));
      await page.context().close();
    }
  }
  console.log(`screenshots written to ${OUT}:\n  ${files.map((f) => f.slice(OUT.length + 1)).join("\n  ")}`);
});

const onAccountPage = async (page) => {
  await page.locator(".nav-tab").nth(1).click();
  await page.locator("[data-row=subscription]").click();
};

// Each account page and dialog: [name, signed in as a user, steps, what to wait for].
const ACCOUNT_VIEWS = [
  ["settings-entries", false, (page) => page.locator(".nav-tab").nth(1).click(), "[data-row=subscription]"],
  ["guest-profile", false, onAccountPage, ".user-card"],
  [
    "signin-code",
    false,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".guest-switch button").first().click();
    },
    ".auth-card",
  ],
  [
    "signin-password",
    false,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".guest-switch button").first().click();
      await page.locator(".auth-card .segmented button").nth(1).click();
    },
    ".auth-card",
  ],
  [
    "register",
    false,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".guest-switch button").first().click();
      await page.locator(".auth-links button").first().click();
    },
    ".auth-card[data-auth-view=register]",
  ],
  [
    "forgot",
    false,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".guest-switch button").first().click();
      await page.locator(".auth-links button").nth(1).click();
    },
    ".auth-card[data-auth-view=forgot]",
  ],
  [
    "signin-error",
    false,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".guest-switch button").first().click();
      await page.locator(".auth-card input").fill("MIVR-AAAA-BBBB-CCCC");
      await page.locator(".auth-card button[type=submit]").click();
    },
    ".auth-card .form-error",
  ],
  ["user-profile", true, onAccountPage, ".recovery-card"],
  [
    "user-profile-lower",
    true,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".password-card summary").click();
      await page.locator(".danger-card").scrollIntoViewIfNeeded();
    },
    ".password-card[open]",
  ],
  [
    "rotate-dialog",
    true,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".code-actions button").nth(2).click();
    },
    ".password-dialog",
  ],
  [
    "reveal-password",
    true,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".code-actions button").first().click();
    },
    ".password-dialog",
  ],
  [
    "delete-dialog",
    true,
    async (page) => {
      await onAccountPage(page);
      await page.locator(".danger-card button").click();
    },
    ".delete-dialog",
  ],
  [
    "devices",
    true,
    async (page) => {
      await page.locator(".nav-tab").nth(1).click();
      await page.locator("[data-row=devices]").click();
    },
    ".device-card:nth-child(3)",
  ],
  [
    "remove-device",
    true,
    async (page) => {
      await page.locator(".nav-tab").nth(1).click();
      await page.locator("[data-row=devices]").click();
      await page.locator(".device-card button").first().click();
    },
    ".remove-device-dialog",
  ],
];

test("screenshots of the account pages and their dialogs", async () => {
  const files = [];
  let users = 0;
  for (const theme of ["light", "dark"]) {
    for (const language of ["zh", "en"]) {
      for (const [name, asUser, act, ready] of ACCOUNT_VIEWS) {
        const extra = {};
        if (asUser) {
          users += 1;
          const token = await registerAccount(env, `shot_user_${users}`);
          const accountId = env.account.state.tokens.get(token).accountId;
          env.account.addDevice(accountId, {
            id: "ipad-1",
            name: "iPad · MIVRA · 7F3A",
            platform: "ipad",
            isOnline: true,
          });
          env.account.addDevice(accountId, { id: "win-1", name: "Windows · MIVRA · C09D", platform: "windows" });
          extra.get_session = token;
        }
        const { page, errors } = await openPage(env, {
          shell: coreShell(extra),
          storage: { "qira.theme": theme, "qira.language": language },
        });
        await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === "set_session"));
        await act(page);
        await page.locator(ready).first().waitFor();
        files.push(await shoot(page, `account-${name}-${theme}-${language}`));
        assert.deepEqual(errors, []);
        await page.context().close();
      }
    }
  }
  console.log(`screenshots written to ${OUT}:\n  ${files.map((f) => f.slice(OUT.length + 1)).join("\n  ")}`);
});
