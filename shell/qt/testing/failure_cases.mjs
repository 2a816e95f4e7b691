// The failures the window cases bring about as users met them, and what the page must say for each
// in its languages: the account server refusing by error code, the TUN set-up failing (with the
// words the real pkexec writes) and a route whose server never answers.
import { chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createTcpServer } from "node:net";
import { join } from "node:path";

export const HAN = /\p{Script=Han}/u;

// The page's own texts of a language, by their Chinese: Chinese and English are written in the
// page's code, every other language in its file.
const LANGUAGE_FILES = new URL("../../../ui/src/i18n/lang/", import.meta.url);
const dictionaries = new Map();
export function pageText(language, zh, en) {
  if (language === "zh") return zh;
  if (language === "en") return en;
  if (!dictionaries.has(language)) {
    dictionaries.set(language, JSON.parse(readFileSync(new URL(`${language}.json`, LANGUAGE_FILES), "utf8")).dictionary);
  }
  const text = dictionaries.get(language)[zh];
  if (text === undefined) throw new Error(`no ${language} text for "${zh}"`);
  return text;
}

// The account server's refusals as it writes them (its message in Chinese only), with the page's
// text for each error code.
export const ACCOUNT_REFUSALS = [
  // [code, status, the server's message, the page's text in Chinese, in English]
  ["invalid_credentials", 401, "用户名或密码错误。", "用户名或密码错误。", "Incorrect username or password."],
  ["invalid_code", 401, "激活码无效或已失效。", "验证码或激活码无效，或已过期。", "The code is invalid or has expired."],
  ["invalid_password", 403, "当前密码不正确。", "当前密码不正确。", "The current password is incorrect."],
  ["username_taken", 409, "用户名已被占用。", "用户名已被占用。", "That username is already taken."],
  ["unknown_email", 404, "该邮箱未绑定账户。", "该邮箱未绑定账户。", "No account uses that email."],
  ["already_bound", 409, "账户已绑定。", "账户已绑定登录信息。", "This account already has sign-in details."],
  ["device_limit", 403, "在线设备数已达上限。", "在线设备数已达账户上限。", "The account's limit of devices online is reached."],
  ["unauthorized", 401, "登录已失效，请重新登录。", "登录已失效，请重新登录。", "Your session has expired. Please sign in again."],
];

// An account server that accepts connections and never answers them.
export async function silentServer(port) {
  const held = new Set();
  const server = createTcpServer((socket) => {
    held.add(socket);
    socket.on("error", () => undefined);
    socket.on("close", () => held.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    // Closed with the connections it holds, which their clients see fail at once.
    close: () => {
      for (const socket of held) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The words the real pkexec (polkit 122) writes when it runs nothing, and its exit status.
const PKEXEC_EXIT = 127;
const NO_AGENT = "Error executing command as another user: No authentication agent found.";
const NO_SYSTEM_BUS = "Error getting authority: Error initializing authority: Could not connect: No such file or directory";

const PROMPT_NOT_COMPLETED = ["未完成管理员授权，继续使用系统代理模式。", "Administrator authorisation was not completed; MIVRA stays in system proxy mode."];

// The desktop user's tools (`id` answering `uid`, pkexec writing `pkexecWords`, or no pkexec) in `dir`.
function desktopUser(dir, uid, pkexecWords) {
  const tool = (name, body) => {
    writeFileSync(join(dir, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(dir, name), 0o755);
  };
  tool("id", `echo ${uid}`);
  if (pkexecWords) tool("pkexec", `echo '${pkexecWords}' >&2\nexit ${PKEXEC_EXIT}`);
  else rmSync(join(dir, "pkexec"), { force: true });
}

// The TUN set-up failures: what the program's resources and the user's tools are (`helper`: the
// resources hold the tunnel helper; `uid`, `pkexec`: the desktop user's tools, null for no pkexec)
// and the page's sentences, in Chinese and English, joined by a space.
export const TUN_SETUP_FAILURES = [
  {
    name: "helper missing",
    helper: false,
    uid: 1000,
    pkexec: NO_AGENT,
    says: [["找不到内置的 TUN 授权助手组件，请重新安装 MIVRA。", "The built-in TUN helper is missing. Reinstall MIVRA."]],
  },
  {
    name: "run as root",
    helper: true,
    uid: 0,
    pkexec: NO_AGENT,
    says: [["请以普通桌面用户（而非 root）身份运行 MIVRA，再授权 TUN 助手。", "Run MIVRA as your normal desktop user, not as root, to authorise the TUN helper."]],
  },
  {
    name: "pkexec without a polkit agent",
    helper: true,
    uid: 1000,
    pkexec: NO_AGENT,
    says: [PROMPT_NOT_COMPLETED, ["原因：没有正在运行的 polkit 授权代理。", "Reason: no polkit authentication agent is running."]],
  },
  {
    name: "pkexec without the system bus",
    helper: true,
    uid: 1000,
    pkexec: NO_SYSTEM_BUS,
    says: [PROMPT_NOT_COMPLETED, ["原因：无法连接系统总线（D-Bus）。", "Reason: the system bus (D-Bus) cannot be reached."]],
  },
  {
    name: "pkexec not installed",
    helper: true,
    uid: 1000,
    pkexec: null,
    says: [
      ["无法打开管理员授权窗口，继续使用系统代理模式。", "The administrator prompt could not be opened; MIVRA stays in system proxy mode."],
      ["原因：没有安装 polkit 的 pkexec（sudo apt install pkexec）。", "Reason: polkit's pkexec is not installed (sudo apt install pkexec)."],
    ],
  },
];

// Puts the program's resources and the user's tools in the state of `failure`.
export function bringTunSetupFailure(world, fakeCore, failure) {
  const helper = join(world.resources, "sing-box", "mivra-tun-helper");
  if (failure.helper) writeFileSync(helper, readFileSync(fakeCore));
  else rmSync(helper, { force: true });
  desktopUser(world.desktopUserTools, failure.uid, failure.pkexec);
}

// The resources and tools as they were: no helper, the test's own user.
export function endTunSetupFailures(world) {
  rmSync(join(world.resources, "sing-box", "mivra-tun-helper"), { force: true });
  for (const name of ["id", "pkexec"]) rmSync(join(world.desktopUserTools, name), { force: true });
}
